// The whole relay against a model of what it promises each pair: many pairs
// at once through the real program, both sides of each drawn at random from
// a case number (see relaymodel.h). A failing case names itself and how to
// run it again alone; bench_model runs thousands of pairs the same way.

#include "relaymodel.h"

#include <QPointer>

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
        std::printf("case %llu: %d pairs (%d checked to the last byte), %.1f MiB, %d resets, %d half-closes, "
                    "%d continued after an end, %d pending, %d held back, %d unopened, %d menu uses (%d clears), "
                    "%.2f s\n",
                    static_cast<unsigned long long>(number), r.pairs, r.exact, double(r.bytes) / 1048576.0, r.resets,
                    r.halfCloses, r.continued, r.pending, r.heldBack, r.unopened, r.menuUses, r.clears, r.seconds);
    }
}

// Watching for a client's TLS changes nothing for a client that does not
// speak it: the same cases, the same promises, with "Decrypt TLS" checked.
TEST(RelayModel, PlainTrafficPassesAsBeforeWhileTlsIsWatchedFor)
{
    stress::raiseDescriptorLimit();
    for (const quint64 number : {quint64(1), quint64(2)}) {
        const CaseReport r = runCase(number, {}, RunOptions{.decryptTls = true});
        EXPECT_TRUE(r.mismatches.empty()) << failureText(r);
        EXPECT_GT(r.exact, 0) << number;
    }
}

// The model is no bystander. The program made to do what it must not to two
// pairs of a case, nothing else changed: it cuts one pair's client off with
// its own abortive close, and logs a chunk that never came for another. The
// model names those two pairs, and no other.
TEST(RelayModel, TellsThePairsTheProgramWrongs)
{
    stress::raiseDescriptorLimit();
    constexpr quint64 kCase = 1;
    const CasePlan plan = drawCase(kCase);
    const auto quiet = [](const SidePlan &s) { return s.resetAtMs < 0 && s.finish != Finish::Reset && s.finish != Finish::Close; };
    std::vector<int> victims;
    for (const PairPlan &p : plan.pairs) {
        if (p.where == Where::Answers && quiet(p.client) && quiet(p.dest) && p.client.total() > 0 && victims.size() < 2)
            victims.push_back(p.id);
    }
    ASSERT_EQ(victims.size(), 2u);
    const CaseReport r = runCase(kCase, [&](TClient *pair, const PairPlan &p, TLog &log) {
        if (p.id == victims[0]) {
            QPointer<TClient> cut(pair);
            QMetaObject::invokeMethod(pair, [cut] { if (cut) cut->Close(); }, Qt::QueuedConnection);
        } else if (p.id == victims[1]) {
            log.EntryCaption = QStringLiteral("From Local");
            log.EntryPair = pair->LogPair();
            log.EntryEvent = TLogEvent::FromClient;
            log.AddEntry("never sent");
        }
    });
    EXPECT_EQ(r.mismatchedPairs, 2) << failureText(r);
    for (const int id : victims) {
        const std::string name = "pair " + std::to_string(id) + " (";
        EXPECT_TRUE(std::any_of(r.mismatches.begin(), r.mismatches.end(),
                                [&](const std::string &m) { return m.starts_with(name); }))
            << "pair " << id << " not named in:\n" << failureText(r);
    }
}
