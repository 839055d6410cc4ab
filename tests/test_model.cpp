// The whole relay against a model of what it promises each pair: many pairs
// at once through the real program, both sides of each drawn at random from
// a case number (see relaymodel.h). A failing case names itself and how to
// run it again alone; bench_model runs thousands of pairs the same way.

#include "relaymodel.h"

#include <gtest/gtest.h>

using namespace relaymodel;

namespace {

// A few hundred pairs in all, every kind of destination and side among them.
constexpr quint64 kSuiteCases[] = {1, 2, 3, 4, 5};

// QUILL_MODEL_CASE=n runs case n alone, as a failing case says.
std::vector<quint64> casesToRun()
{
    bool ok = false;
    const quint64 one = qEnvironmentVariable("QUILL_MODEL_CASE").toULongLong(&ok);
    if (ok)
        return {one};
    return std::vector<quint64>(std::begin(kSuiteCases), std::end(kSuiteCases));
}

} // namespace

TEST(RelayModel, EveryPairAsTheModelSays)
{
    stress::raiseDescriptorLimit();
    for (const quint64 number : casesToRun()) {
        const CaseReport r = runCase(number);
        EXPECT_TRUE(r.mismatches.empty()) << failureText(r);
        std::printf("case %llu: %d pairs, %.1f MiB, %d resets, %d half-closes, %d continued after an end, "
                    "%d pending, %d held back, %d unopened, %d menu uses (%d clears), %.2f s\n",
                    static_cast<unsigned long long>(number), r.pairs, double(r.bytes) / 1048576.0, r.resets,
                    r.halfCloses, r.continued, r.pending, r.heldBack, r.unopened, r.menuUses, r.clears, r.seconds);
    }
}
