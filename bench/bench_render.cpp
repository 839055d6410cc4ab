// Throughput of the log renderers.
//
//   bench_render [benchmark flags]      Google Benchmark runs
//   bench_render --vs-xxd [dir]         DumpHex against `xxd file > /dev/null` on the
//                                       same 100 MiB of random bytes (file in dir, /tmp by default)

#include "logrender.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The seed is fixed, so every call with the same size yields the same bytes, and separate runs and
// renderers work on equal input.
QByteArray randomBytes(qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(20240305);
    // The generator fills whole 32-bit words and the loop below adds the one to three bytes left
    // over. For n = 10, two words cover bytes 0 to 7 and the loop writes 8 and 9.
    gen.fillRange(reinterpret_cast<quint32 *>(out.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i)
        out[i] = static_cast<char>(gen.bounded(256));
    return out;
}

// The input is built before the timed loop, so generating it costs the result nothing. Each result
// is destroyed at the end of its iteration, so releasing it is part of the measured time.
template <typename Render>
void renderBench(benchmark::State &state, Render render)
{
    const QByteArray input = randomBytes(state.range(0));
    for (auto _ : state) {
        auto out = render(input);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts input bytes rather than rendered ones, which keeps the rates comparable between
    // renderers whose output sizes differ.
    state.SetBytesProcessed(state.iterations() * input.size());
}

void BM_DumpHex(benchmark::State &state)
{
    renderBench(state, [](const QByteArray &in) { return DumpHex(in); });
}

void BM_PrintableText(benchmark::State &state)
{
    renderBench(state, [](const QByteArray &in) { return PrintableText(in); });
}

void BM_Cp1252ToString(benchmark::State &state)
{
    renderBench(state, [](const QByteArray &in) { return Cp1252ToString(in); });
}

BENCHMARK(BM_DumpHex)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_PrintableText)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Cp1252ToString)->Arg(64 << 10)->Arg(16 << 20);

constexpr qsizetype kCompareSize = qsizetype(100) << 20;
constexpr qsizetype kChunk = 64 << 10; // a large relayed chunk as the log receives it
constexpr int kRounds = 3;

// Gives MiB per second, or 0 when no time was measured. 104857600 bytes in 500000000 ns is 100 MiB
// in 0.5 s, so 200.
double mbPerSecond(qsizetype bytes, qint64 nsecs)
{
    return nsecs > 0 ? double(bytes) / (1 << 20) / (double(nsecs) / 1e9) : 0.0;
}

int compareWithXxd(const QString &dir)
{
    const QByteArray input = randomBytes(kCompareSize);
    QTemporaryFile file(QDir(dir).filePath(QStringLiteral("bench_render-XXXXXX.bin")));
    // xxd opens the file by name in another process, so buffered bytes must be flushed first. The
    // file is removed when this function returns.
    if (!file.open() || file.write(input) != input.size() || !file.flush()) {
        std::fprintf(stderr, "cannot write the input file in %s\n", qPrintable(dir));
        return 1;
    }

    // Best of a few rounds each, so a busy neighbour on the machine hurts neither side.
    qint64 xxdBest = -1;
    for (int round = 0; round < kRounds; ++round) {
        QProcess xxd;
        xxd.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        // The timer is already running, so launching the process counts towards xxd's time.
        xxd.start(QStringLiteral("xxd"), {file.fileName()});
        if (!xxd.waitForFinished(300'000) || xxd.exitStatus() != QProcess::NormalExit || xxd.exitCode() != 0) {
            std::fprintf(stderr, "xxd failed: %s\n", qPrintable(xxd.errorString()));
            return 1;
        }
        const qint64 ns = timer.nsecsElapsed();
        // -1 marks that no round has finished yet; without that test the minimum would stay at -1.
        xxdBest = xxdBest < 0 ? ns : std::min(xxdBest, ns);
    }

    qint64 dumpBest = -1;
    qsizetype outputBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Reset each round, so the size printed is that of one pass, not the sum of all.
        outputBytes = 0;
        QElapsedTimer timer;
        timer.start();
        // 100 MiB in 64 KiB steps makes 1600 calls per round; the min would shorten the last chunk
        // if the sizes did not divide evenly.
        for (qsizetype at = 0; at < input.size(); at += kChunk) {
            const QByteArray out = DumpHex(input.constData() + at, std::min(kChunk, input.size() - at));
            benchmark::DoNotOptimize(out.constData());
            outputBytes += out.size();
        }
        const qint64 ns = timer.nsecsElapsed();
        dumpBest = dumpBest < 0 ? ns : std::min(dumpBest, ns);
    }

    const double xxdRate = mbPerSecond(input.size(), xxdBest);
    const double dumpRate = mbPerSecond(input.size(), dumpBest);
    std::printf("input: %lld MiB of random bytes, best of %d rounds\n", static_cast<long long>(input.size() >> 20), kRounds);
    std::printf("xxd file > /dev/null : %8.1f MiB/s input (%.3f s)\n", xxdRate, xxdBest / 1e9);
    std::printf("DumpHex, %lld KiB chunks: %8.1f MiB/s input (%.3f s, %lld MiB output)\n",
                static_cast<long long>(kChunk >> 10), dumpRate, dumpBest / 1e9,
                static_cast<long long>(outputBytes >> 20));
    // Above 1 means DumpHex got through the input faster than xxd.
    std::printf("ratio DumpHex / xxd  : %8.1fx\n", xxdRate > 0 ? dumpRate / xxdRate : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // This option is looked for before Google Benchmark parses the arguments, since it would be
    // reported there as unrecognized.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vs-xxd") == 0) {
            QCoreApplication app(argc, argv);
            const QString dir = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QDir::tempPath();
            return compareWithXxd(dir);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
