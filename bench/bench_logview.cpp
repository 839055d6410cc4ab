// Cost of one entry (append plus repaint) on an empty log and after 1 GiB of
// entries, in text and dump mode; append throughput and resident memory per
// stored byte while the log grows; how long a large Copy takes to reach the
// clipboard and how long the event loop waits for it at most.

#include "benchutil.h"
#include "uLog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kTotal = qint64(1) << 30;
constexpr qint64 kChunk = 64 << 10;
constexpr qint64 kEntry = 4 << 10;
constexpr int kSamples = 50;

QByteArray binaryChunk(qint64 size, QRandomGenerator &rng)
{
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out)
        c = char(rng.bounded(256));
    return out;
}

// Median microseconds of appending one entry and repainting the view at once.
double appendAndRepaintMicros(TLog &log, const QByteArray &entry)
{
    std::vector<double> samples;
    QElapsedTimer timer;
    for (int i = 0; i < kSamples; ++i) {
        timer.start();
        log.AddEntry(entry);
        log.LogWnd->viewport()->repaint();
        samples.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::nth_element(samples.begin(), samples.begin() + kSamples / 2, samples.end());
    return samples[kSamples / 2];
}

// Mean microseconds of appending one small entry, the cost each relayed
// message of a chatty protocol adds to the loop; the view repaints later.
double smallEntryMicros(TLog &log, const QByteArray &entry)
{
    constexpr int kEntries = 20'000;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kEntries; ++i)
        log.AddEntry(entry);
    return double(timer.nsecsElapsed()) / 1000.0 / kEntries;
}

void run(const char *mode, bool dump)
{
    QRandomGenerator rng(42);
    const QByteArray chunk = dump ? binaryChunk(kChunk, rng) : textChunk(kChunk, rng);
    const QByteArray entry = dump ? binaryChunk(kEntry, rng) : textChunk(kEntry, rng);

    TLog log;
    log.EntryCaption = QStringLiteral("From Remote");
    log.Debugstring1->setChecked(dump);
    log.show();
    QApplication::processEvents();

    const double empty = appendAndRepaintMicros(log, entry);
    log.Clear1->trigger();
    const double small = smallEntryMicros(log, entry.left(64));
    log.Clear1->trigger();

    const qint64 before = residentBytes();
    QElapsedTimer timer;
    timer.start();
    for (qint64 done = 0; done < kTotal; done += kChunk)
        log.AddEntry(chunk);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const qint64 grown = residentBytes() - before;
    QApplication::processEvents();

    const double full = appendAndRepaintMicros(log, entry);

    timer.start();
    log.Copy1->trigger();
    const double copyMicros = double(timer.nsecsElapsed()) / 1000.0;

    // Copying the first 64 M characters, which replaces the Copy of the whole
    // log before it renders: how long until the clipboard has them, and the
    // longest the event loop is kept from other work meanwhile.
    TLogView *view = log.LogWnd;
    view->setCaretCharPosition(0);
    view->setCaretCharPosition(qint64(64) << 20, true);
    QElapsedTimer step;
    timer.start();
    view->copy();
    double longestStepMs = 0;
    while (view->copying()) {
        step.start();
        QApplication::processEvents();
        longestStepMs = std::max(longestStepMs, double(step.nsecsElapsed()) / 1e6);
    }
    const double copyReadyMs = double(timer.nsecsElapsed()) / 1e6;
    const qsizetype copiedChars = QGuiApplication::clipboard()->text().size();

    // Producing text on request: the first 64 MiB characters of the log.
    timer.start();
    const QString text = log.LogWnd->store().text(0, 64 << 20);
    const double renderMBs = double(text.size()) / (1 << 20) / (double(timer.nsecsElapsed()) / 1e9);

    std::printf("%s: append 1 GiB in 64 KiB chunks: %.0f MB/s, resident %.3f bytes per stored byte, %lld lines\n", mode,
                double(kTotal) / (1 << 20) / seconds, double(grown) / double(kTotal),
                static_cast<long long>(log.LogWnd->store().lineCount()));
    std::printf("%s: one 4 KiB entry + repaint: %.0f us on an empty log, %.0f us after 1 GiB\n", mode, empty, full);
    std::printf("%s: one 64-byte entry, repaint left to the view's pace: %.2f us\n", mode, small);
    std::printf("%s: Copy click %.0f us; text on request %.0f M characters/s\n", mode, copyMicros, renderMBs);
    std::printf("%s: Copy of %lld M characters on the clipboard after %.0f ms, longest event-loop step %.1f ms\n", mode,
                static_cast<long long>(copiedChars >> 20), copyReadyMs, longestStepMs);
    QGuiApplication::clipboard()->clear();  // lets the copied log go
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // One process per mode, so memory freed by one cannot flatter the other's figures.
    for (const bool dump : {false, true}) {
        const pid_t child = fork();
        if (child == 0) {
            QApplication app(argc, argv);
            run(dump ? "dump" : "text", dump);
            return 0;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
