// What the log does with what it holds, on a log of 1 GiB relayed in 64 KiB
// chunks by two connections in turn: Save As and Export pcapng (time to the
// finished file and the longest the event loop waits meanwhile), and switching
// "Only this connection" on and off; the same switch on a log of a million
// small entries of a hundred connections.

#include "benchutil.h"
#include "uLog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// With the chunk size below this makes 2^30 / 2^16 = 16384 data entries.
constexpr qint64 kTotal = qint64(1) << 30;
constexpr qint64 kChunk = 64 << 10;

// The log takes an entry's pair, event and caption from its own fields, so they are set before
// AddEntry(). The local port tells the connections apart: pair 1 is 40001, pair 100 is 40100.
void entryOf(TLog &log, quint32 pair, TLogEvent event, const QString &caption, QByteArrayView data = {})
{
    log.EntryPair = {pair, {QStringLiteral("127.0.0.1"), quint16(40000 + pair)}, {QStringLiteral("127.0.0.1"), 6667}};
    log.EntryEvent = event;
    log.EntryCaption = caption;
    log.AddEntry(data);
}

// Runs the event loop until the file is written: milliseconds in all, and the longest single step.
std::pair<double, double> untilWritten(TLog &log)
{
    QElapsedTimer all, step;
    all.start();
    double longest = 0;
    // The write must have been started before the call; otherwise the loop ends at once and both
    // figures are close to zero.
    while (log.WritingFile()) {
        step.start();
        QApplication::processEvents();
        longest = std::max(longest, double(step.nsecsElapsed()) / 1e6);
    }
    return {double(all.nsecsElapsed()) / 1e6, longest};
}

// Returns the time of switching on plus switching off, which leaves the log unfiltered again. No
// event-loop turn is timed, so work the switch puts off until later is not included.
double toggleMs(TLog &log, qint64 caretChar)
{
    QElapsedTimer timer;
    // The caret is placed before the clock starts, as the position the switch works from.
    log.LogWnd->setCaretCharPosition(caretChar);
    timer.start();
    log.OnlyThisConnection1->trigger();
    const double on = double(timer.nsecsElapsed()) / 1e6;
    timer.start();
    log.OnlyThisConnection1->trigger();
    return on + double(timer.nsecsElapsed()) / 1e6;
}

void files()
{
    // A fixed seed gives the same text on every run, so figures can be compared.
    QRandomGenerator rng(42);
    const QByteArray chunk = textChunk(kChunk, rng);
    TLog log;
    log.show();
    QApplication::processEvents();
    entryOf(log, 1, TLogEvent::Opened, QStringLiteral("Connection Opened"));
    entryOf(log, 2, TLogEvent::Opened, QStringLiteral("Connection Opened"));
    // The pair changes with every chunk and the direction with every second one: chunks 0 to 3 are
    // pair 1 from the client, pair 2 from the client, pair 1 from the destination, pair 2 from the
    // destination. So each connection carries traffic both ways.
    for (qint64 done = 0; done < kTotal; done += kChunk)
        entryOf(log, 1 + quint32(done / kChunk % 2), done / kChunk % 4 < 2 ? TLogEvent::FromClient : TLogEvent::FromDestination,
                QStringLiteral("From Local"), chunk);
    // Pair 2 gets no closing entry, so the export meets one finished connection and one still
    // open.
    entryOf(log, 1, TLogEvent::Closed, QStringLiteral("Connection Closed"));
    // Handles the events left over from filling the log, so they do not count towards the first
    // save step.
    QApplication::processEvents();

    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("log.txt"));
    log.SaveLog(text);
    const auto [saveMs, saveStep] = untilWritten(log);
    // The size can be read only now, after untilWritten() has seen the write end, and before the
    // file is removed.
    const qint64 textSize = QFile(text).size();
    // Frees the disk space before the capture, of similar bulk, is written.
    QFile::remove(text);

    const QString capture = dir.filePath(QStringLiteral("log.pcapng"));
    log.ExportPcapng(capture);
    const auto [exportMs, exportStep] = untilWritten(log);
    const qint64 captureSize = QFile(capture).size();
    QFile::remove(capture);

    const double toggle = toggleMs(log, log.LogWnd->store().charCount() / 2);
    // Sizes and rates count 2^20 bytes as a megabyte.
    std::printf("1 GiB log, 2 pairs: Save As %lld MB in %.0f ms (%.0f MB/s), longest event-loop step %.1f ms\n",
                static_cast<long long>(textSize >> 20), saveMs, double(textSize) / (1 << 20) / (saveMs / 1000), saveStep);
    std::printf("1 GiB log, 2 pairs: Export pcapng %lld MB in %.0f ms (%.0f MB/s), longest event-loop step %.1f ms\n",
                static_cast<long long>(captureSize >> 20), exportMs, double(captureSize) / (1 << 20) / (exportMs / 1000),
                exportStep);
    std::printf("1 GiB log, 2 pairs: Only this connection on and off %.1f ms\n", toggle);
}

// This log is never shown and no events run while it fills, so the time per entry contains no
// painting.
void manySmall()
{
    constexpr int kEntries = 1'000'000;
    constexpr quint32 kPairs = 100;
    TLog log;
    const QByteArray message("PRIVMSG #channel :a line of chat of about the usual length\r\n");
    QElapsedTimer timer;
    timer.start();
    // The pairs take turns, so each of the 100 gets 10,000 entries, spread evenly over the whole
    // log.
    for (int i = 0; i < kEntries; ++i)
        entryOf(log, 1 + quint32(i) % kPairs, TLogEvent::FromClient, QStringLiteral("From Local"), message);
    // Nanoseconds to microseconds, then per entry: 2 seconds in all would be 2 us each.
    const double addUs = double(timer.nsecsElapsed()) / 1000 / kEntries;
    const double toggle = toggleMs(log, log.LogWnd->store().charCount() / 2);
    QTemporaryDir dir;
    log.ExportPcapng(dir.filePath(QStringLiteral("small.pcapng")));
    // Also keeps the temporary directory alive until the export is done, as it is deleted when the
    // function returns.
    const auto [exportMs, exportStep] = untilWritten(log);
    std::printf("%d entries of %lld bytes, %u pairs: AddEntry %.2f us each; Only this connection on and off %.1f ms; "
                "Export %.0f ms, longest step %.1f ms\n",
                kEntries, static_cast<long long>(message.size()), kPairs, addUs, toggle, exportMs, exportStep);
}

} // namespace

int main(int argc, char **argv)
{
    // Has to precede QApplication, which picks its platform plugin on construction. A platform set
    // by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Each function owns its log, so the small entries are released before the 1 GiB log is built.
    manySmall();
    files();
    return 0;
}
