// Cost of one entry (append plus repaint) on an empty log and after 1 GiB of
// entries, in text and dump mode; append throughput and resident memory per
// stored byte while the log grows; how long a large Copy takes to reach the
// clipboard and how long the event loop waits for it at most. First the
// store alone: how fast it appends 64 KiB and 1 MiB chunks (the most the
// relay reads at once) of protocol lines and of random bytes in text mode,
// beside dump mode, which only copies them.

#include "benchutil.h"
#include "logstore.h"
#include "uLog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimeZone>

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
constexpr qint64 kT0Usecs = qint64(1700000000) * 1000000;   // November 2023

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

// Megabytes a second of appending total bytes to a fresh store in pieces of
// source of chunk bytes, taken in turn.
double storeAppendMBs(const QByteArray &source, qint64 chunk, TLogStore::Render render, qint64 total)
{
    TLogStore store(QLocale::c(), QTimeZone::utc());
    const QString caption = QStringLiteral("From Remote");
    const TLogPair pair{1, {QStringLiteral("127.0.0.1"), 40000}, {QStringLiteral("127.0.0.1"), 6667}};
    const qint64 pieces = source.size() / chunk;
    QElapsedTimer timer;
    timer.start();
    for (qint64 k = 0; k * chunk < total; ++k) {
        store.append(clBlack, caption, kT0Usecs + k, render, QByteArrayView(source).sliced(k % pieces * chunk, chunk),
                     pair, TLogEvent::FromDestination);
    }
    return double(total) / 1e6 / (double(timer.nsecsElapsed()) / 1e9);
}

// The store alone, as the relay's thread appends to it. Each kind of chunk
// and mode in turn, run after run, so that all see the same minutes of a
// shared machine; the best run of each.
void storeRates()
{
    constexpr qint64 kSource = qint64(16) << 20;
    constexpr qint64 kStoreTotal = qint64(256) << 20;
    constexpr int kRuns = 5;
    QRandomGenerator rng(7);
    const QByteArray sources[] = {textChunk(kSource, rng), binaryChunk(kSource, rng)};
    const qint64 chunks[] = {kChunk, qint64(1) << 20};
    double best[2][2][2] = {};
    for (int run = 0; run < kRuns; ++run) {
        for (int size = 0; size < 2; ++size) {
            for (int kind = 0; kind < 2; ++kind) {
                for (int mode = 0; mode < 2; ++mode) {
                    const auto render = mode == 0 ? TLogStore::Render::Text : TLogStore::Render::Dump;
                    best[size][kind][mode] = std::max(best[size][kind][mode],
                                                      storeAppendMBs(sources[kind], chunks[size], render, kStoreTotal));
                }
            }
        }
    }
    const char *names[] = {"protocol lines", "random bytes"};
    const char *sizes[] = {"64 KiB", "1 MiB"};
    for (int size = 0; size < 2; ++size) {
        for (int kind = 0; kind < 2; ++kind) {
            const double *b = best[size][kind];
            std::printf("store: %s in %s chunks, best of %d runs of %lld MiB: text %.0f MB/s, dump %.0f MB/s "
                        "(text at %.2f of dump)\n",
                        names[kind], sizes[size], kRuns, static_cast<long long>(kStoreTotal >> 20), b[0], b[1],
                        b[0] / b[1]);
        }
    }
    std::fflush(stdout);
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
    // One process per part, so memory freed by one cannot flatter another's figures.
    const pid_t store = fork();
    if (store == 0) {
        storeRates();
        return 0;
    }
    int storeStatus = 0;
    waitpid(store, &storeStatus, 0);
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
