// The relay model of tests/relaymodel.h run long: case after case of pairs
// drawn at random, each through the whole program (its real windows,
// offscreen), every pair checked against what the model says must happen.
// The suite runs a few cases of the same draw; a case that fails here
// replays alone there by its number.
//
//   bench_model [pairs=5000] [first case=1]
//
// Prints pairs, bytes, mismatches (0 expected), what the cases went through,
// and each failing case with how to replay it. Exit status 0 only with no
// mismatch.

#include "quietoffscreen.h"
#include "relaymodel.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    quietOffscreenNotes();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    stress::raiseDescriptorLimit();
    const int target = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5000;
    const quint64 first = argc > 2 ? QByteArray(argv[2]).toULongLong() : 1;

    relaymodel::CaseReport total;
    int cases = 0, failedCases = 0;
    double slowest = 0;
    quint64 slowestCase = 0;
    QElapsedTimer clock;
    clock.start();
    for (quint64 n = first; total.pairs < target; ++n) {
        const relaymodel::CaseReport r = relaymodel::runCase(n);
        ++cases;
        total.pairs += r.pairs;
        total.bytes += r.bytes;
        total.logged += r.logged;
        total.mismatchedPairs += r.mismatchedPairs;
        total.resets += r.resets;
        total.halfCloses += r.halfCloses;
        total.continued += r.continued;
        total.pending += r.pending;
        total.heldBack += r.heldBack;
        total.unopened += r.unopened;
        total.exact += r.exact;
        total.menuUses += r.menuUses;
        total.clears += r.clears;
        total.lineEntries += r.lineEntries;
        total.mismatches.insert(total.mismatches.end(), r.mismatches.begin(), r.mismatches.end());
        if (r.seconds > slowest) {
            slowest = r.seconds;
            slowestCase = n;
        }
        if (!r.mismatches.empty()) {
            ++failedCases;
            std::printf("%s\n", relaymodel::failureText(r).c_str());
        }
        if (cases % 10 == 0)
            std::printf("... %d cases, %d pairs, %zu mismatches, %.0f s\n", cases, total.pairs, total.mismatches.size(),
                        double(clock.elapsed()) / 1000.0);
        std::fflush(stdout);
    }
    const double seconds = double(clock.elapsed()) / 1000.0;
    std::printf("cases:         %d (%llu to %llu), %d failed\n", cases, static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + quint64(cases) - 1), failedCases);
    std::printf("pairs:         %d, %d of them with a mismatch; %d with nothing reset, checked to the last byte both ways\n",
                total.pairs, total.mismatchedPairs, total.exact);
    std::printf("bytes:         %.1f MiB sent by both sides, %.1f MiB read back from the logs\n",
                double(total.bytes) / 1048576.0, double(total.logged) / 1048576.0);
    std::printf("mismatches:    %zu\n", total.mismatches.size());
    std::printf("went through:  %d resets, %d half-closes, %d pairs going on after one direction ended, "
                "%d pairs holding bytes before their destination answered, %d holding a side back, "
                "%d never opened; %d menu uses, %d of them Clear; %lld entries in line mode\n",
                total.resets, total.halfCloses, total.continued, total.pending, total.heldBack, total.unopened,
                total.menuUses, total.clears, static_cast<long long>(total.lineEntries));
    std::printf("time:          %.1f s, %.0f pairs/s; slowest case %llu, %.1f s\n", seconds,
                seconds > 0 ? total.pairs / seconds : 0.0, static_cast<unsigned long long>(slowestCase), slowest);
    return total.mismatches.empty() ? 0 : 1;
}
