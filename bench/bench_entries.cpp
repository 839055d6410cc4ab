// What a chatty protocol costs the log: ten million entries of 40 bytes, each
// a line ending in CR LF, through the real log window as the relay writes
// them, in text and in dump mode. Prints the resident memory each entry adds
// (all of it, and beyond its own 40 bytes), the append rate, and the cost of
// one more entry plus a repaint on an empty log and on the full one.
//
//   bench_entries [entries=10000000] [text|dump|both=both]

#include "benchutil.h"
#include "uLog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kSamples = 200;
constexpr qint64 kEntryBytes = 40;
constexpr quint32 kPairs = 10;

// A request or answer line as a text protocol sends it: 38 printable bytes and CR LF.
QByteArray message(qint64 n)
{
    QByteArray out = QByteArray::number(n).rightJustified(10, '0');
    out.prepend("SET key:");
    while (out.size() < kEntryBytes - 2)
        out += 'x';
    return out + "\r\n";
}

// Entries alternate between the two directions of ten interleaved pairs, as a
// connection pool's traffic does.
void addEntry(TLog &log, qint64 n, const QByteArray &data)
{
    log.EntryPair.number = quint32(n / 2 % kPairs) + 1;
    const bool fromClient = n % 2 == 0;
    log.EntryCaption = fromClient ? QStringLiteral("From Local") : QStringLiteral("From Remote");
    log.EntryColor = fromClient ? clBlue : clGreen;
    log.EntryEvent = fromClient ? TLogEvent::FromClient : TLogEvent::FromDestination;
    log.AddEntry(data);
}

// Median microseconds of appending one entry and repainting the view at once.
double appendAndRepaintMicros(TLog &log, qint64 first)
{
    std::vector<double> samples;
    QElapsedTimer timer;
    const QByteArray data = message(first);
    for (int i = 0; i < kSamples; ++i) {
        timer.start();
        addEntry(log, first + i, data);
        log.LogWnd->viewport()->repaint();
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::nth_element(samples.begin(), samples.begin() + kSamples / 2, samples.end());
    return samples[kSamples / 2];
}

void run(const char *mode, bool dump, qint64 entries)
{
    TLog log;
    log.Debugstring1->setChecked(dump);
    log.show();
    QApplication::processEvents();

    const double empty = appendAndRepaintMicros(log, 0);
    log.Clear1->trigger();
    QApplication::processEvents();

    // The messages differ only in their number; building them is kept out of the timing.
    QByteArray data = message(0);
    const qint64 before = residentBytes();
    QElapsedTimer timer;
    timer.start();
    for (qint64 n = 0; n < entries; ++n) {
        const QByteArray number = QByteArray::number(n).rightJustified(10, '0');
        std::memcpy(data.data() + 8, number.constData(), 10);
        addEntry(log, n, data);
        // The window paints at its own pace while the relay writes.
        if (n % 100'000 == 0)
            QApplication::processEvents();
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QApplication::processEvents();
    const qint64 grown = residentBytes() - before;

    const double full = appendAndRepaintMicros(log, entries);
    const double perEntry = double(grown) / double(entries);
    std::printf("%s: %lld entries of %lld bytes: resident %.1f bytes per entry (%.1f beyond its data), "
                "%.2f us per append, %lld lines\n",
                mode, static_cast<long long>(entries), static_cast<long long>(kEntryBytes), perEntry,
                perEntry - double(kEntryBytes), seconds * 1e6 / double(entries),
                static_cast<long long>(log.LogWnd->store().lineCount()));
    std::printf("%s: one entry + repaint: %.1f us on an empty log, %.1f us at the end (x%.2f)\n", mode, empty, full,
                full / empty);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const qint64 entries = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
    const QByteArray modes = argc > 2 ? QByteArray(argv[2]) : QByteArray("both");
    // One process per mode, so memory freed by one cannot flatter the other's figures.
    for (const bool dump : {false, true}) {
        if (modes != "both" && modes != (dump ? "dump" : "text"))
            continue;
        const pid_t child = fork();
        if (child == 0) {
            QApplication app(argc, argv);
            run(dump ? "dump" : "text", dump, entries);
            return 0;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
