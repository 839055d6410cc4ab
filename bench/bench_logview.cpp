// Cost of one entry (append plus repaint) on an empty log and after 1 GiB of
// entries, in text and dump mode; of a 64-byte entry following the last,
// with and without the event loop turning between them; append throughput
// and resident memory per stored byte while the log grows; how long a large
// Copy takes to reach the clipboard and how long the event loop waits for it
// at most. First the store alone: how fast it appends 64 KiB and 1 MiB
// chunks (the most the relay reads at once) of protocol lines and of random
// bytes in text mode, beside dump mode, which only copies them; each run in
// a fresh process, as a log starts.
//
//   bench_logview [parts=store,text,dump]

#include "benchutil.h"
#include "logstore.h"
#include "uLog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimeZone>

#include <sys/resource.h>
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

// Page faults the calling thread has taken: each a first touch of a fresh page.
long threadFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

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

// The same with the event loop turning after every entry, as the relay's
// does between chunks: the view paints at its own pace meanwhile, and only
// the appends are timed (mean microseconds, the clock's own reading included).
double smallEntryInLoopMicros(TLog &log, const QByteArray &entry)
{
    constexpr int kEntries = 20'000;
    QElapsedTimer timer;
    qint64 nsecs = 0;
    for (int i = 0; i < kEntries; ++i) {
        timer.start();
        log.AddEntry(entry);
        nsecs += timer.nsecsElapsed();
        QApplication::processEvents();
    }
    return double(nsecs) / 1000.0 / kEntries;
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

// The same in a process of its own: a store made after another in the same
// process would be given the memory that one freed, resident already, and
// its figure would leave out the first touch of every page that a log pays.
double freshStoreAppendMBs(const QByteArray &source, qint64 chunk, TLogStore::Render render, qint64 total)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 0;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        const double rate = storeAppendMBs(source, chunk, render, total);
        const bool written = write(pipeFds[1], &rate, sizeof rate) == ssize_t(sizeof rate);
        _exit(written ? 0 : 1);
    }
    close(pipeFds[1]);
    double rate = 0;
    if (child < 0 || read(pipeFds[0], &rate, sizeof rate) != ssize_t(sizeof rate))
        rate = 0;
    close(pipeFds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return rate;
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
                    best[size][kind][mode] = std::max(
                        best[size][kind][mode], freshStoreAppendMBs(sources[kind], chunks[size], render, kStoreTotal));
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
    const double smallInLoop = smallEntryInLoopMicros(log, entry.left(64));
    log.Clear1->trigger();

    const qint64 before = residentBytes();
    const long faultsBefore = threadFaults();
    QElapsedTimer timer;
    timer.start();
    for (qint64 done = 0; done < kTotal; done += kChunk)
        log.AddEntry(chunk);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const long faults = threadFaults() - faultsBefore;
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

    std::printf("%s: append 1 GiB in 64 KiB chunks: %.0f MB/s, resident %.3f bytes per stored byte, %lld lines, "
                "%ld page faults on the appending thread\n",
                mode, double(kTotal) / (1 << 20) / seconds, double(grown) / double(kTotal),
                static_cast<long long>(log.LogWnd->store().lineCount()), faults);
    std::printf("%s: one 4 KiB entry + repaint: %.0f us on an empty log, %.0f us after 1 GiB\n", mode, empty, full);
    std::printf("%s: one 64-byte entry, repaint left to the view's pace: %.2f us; with the event loop turning "
                "between entries: %.2f us\n",
                mode, small, smallInLoop);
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
    // One process per part, so memory freed by one cannot flatter another's
    // figures within the process. The system may still hand a part the pages
    // the one before it gave back, which on a virtual machine can be much
    // quicker to touch than pages its host has taken back: the parts run in
    // the order given, a comma-separated list of store, text and dump, and
    // two orders tell how much that counts.
    const QByteArray parts = argc > 1 ? QByteArray(argv[1]) : QByteArray("store,text,dump");
    for (const QByteArray &part : parts.split(',')) {
        if (part == "store") {
            const pid_t store = fork();
            if (store == 0) {
                storeRates();
                return 0;
            }
            waitpid(store, nullptr, 0);
            continue;
        }
        if (part != "text" && part != "dump") {
            std::fprintf(stderr, "bench_logview: no part %s (store, text, dump)\n", part.constData());
            return 2;
        }
        const bool dump = part == "dump";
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
