// Find in a large log: how fast the sliced search runs through a gigabyte of
// text-mode log, and the longest the event loop waits meanwhile.
//
//   bench_find [GiB]     (default 1)
//
// For each log (large chunks as a bulk transfer gives, small ones as a chatty
// protocol gives) and each pattern, the search starts at the top and either
// finds its pattern in the very last entry or goes through the whole log
// without finding it. Reported: characters searched per second through the
// event loop (slices, as the find bar runs it), the same search in one call,
// the longest slice, and the longest gap between two turns of a zero timer.

#include "logsearch.h"
#include "logstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// This thread's processor time: on a machine shared with other work the wall
// clock also counts the time others had the processor.
qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Words of the protocols the program watches; none has a 'z', so a pattern with one is absent.
const char *const kWords[] = {
    "GET", "POST", "/index.html", "HTTP/1.1", "Host:", "example.org", "Content-Length:", "200", "OK",
    "the", "quick", "brown", "fox", "jumps", "over", "a", "dog", "SELECT", "FROM", "users", "WHERE",
    "id", "=", "42", "Accept:", "text/plain", "keep-alive", "Connection:", "user", "agent", "Firefox/115.0",
    "session", "token", "value", "error", "warning", "info", "debug", "request", "response", "data",
    "header", "body", "cookie", "server", "client", "port", "6667", "PRIVMSG", "#channel", ":hello",
    "NICK", "guest", "JOIN", "PING", "PONG", "entered", "the", "room", "message", "of", "the", "day",
};

QByteArray makeText(qint64 size)
{
    QRandomGenerator rng(2024);
    QByteArray text;
    text.reserve(size + 256);
    while (text.size() < size) {
        const int words = 5 + rng.bounded(11);
        for (int i = 0; i < words; ++i) {
            if (i)
                text += ' ';
            text += kWords[rng.bounded(int(std::size(kWords)))];
        }
        text += "\r\n";
    }
    text.truncate(size);
    return text;
}

struct Pattern {
    const char *what;
    QString text;
    Qt::CaseSensitivity cs;
};

struct Result {
    double slicedGBps;
    double cpuGBps;   // the same per processor second
    double oneCallGBps;
    double longestSliceMs;
    double longestGapMs;
    int slices;
    bool ok;
};

Result run(const std::shared_ptr<const TLogStore> &store, const Pattern &p, qint64 expected)
{
    Result r{};
    const TLogFinder finder(p.text, p.cs);

    // In one call, for the search's own speed.
    QElapsedTimer t;
    t.start();
    const qint64 direct = finder.findFirst(*store, 0, store->charCount());
    const qint64 directNs = t.nsecsElapsed();
    const qint64 directChars = direct >= 0 ? direct : store->charCount();
    r.oneCallGBps = double(directChars) / double(directNs);

    // Through the event loop, with a zero timer standing for everything else the loop serves.
    TLogSearchJob job(store, finder, 0, TLogSearchJob::Direction::Forward);
    QElapsedTimer sinceTurn;
    qint64 longestGap = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        longestGap = std::max(longestGap, sinceTurn.nsecsElapsed());
        sinceTurn.start();
    });
    qint64 found = -2;
    QObject::connect(&job, &TLogSearchJob::finished, &job, [&](qint64 start, bool) {
        found = start;
        QCoreApplication::exit(0);
    });
    t.start();
    const qint64 cpuStart = threadCpuNs();
    sinceTurn.start();
    probe.start();
    job.start();
    QCoreApplication::exec();
    const qint64 ns = t.nsecsElapsed();
    r.cpuGBps = double(job.searched()) / double(threadCpuNs() - cpuStart);
    probe.stop();
    r.slicedGBps = double(job.searched()) / double(ns);
    r.longestSliceMs = double(job.longestSliceNs()) / 1e6;
    r.longestGapMs = double(longestGap) / 1e6;
    r.slices = job.slices();
    r.ok = found == expected && direct == expected;
    return r;
}

void bench(const char *name, qint64 total, qint64 chunk, TLogStore::Render render, const QByteArray &text)
{
    auto store = std::make_shared<TLogStore>(QLocale::c(), QTimeZone::utc());
    QElapsedTimer t;
    t.start();
    qint64 appended = 0;
    qint64 usecs = 1715951045000000;
    qint64 offset = 0;
    while (appended < total) {
        const qint64 n = std::min(chunk, total - appended);
        if (offset + n > text.size())
            offset = 0;
        store->append(clBlack, appended % (2 * chunk) ? u"From Remote"_s : u"From Local"_s, usecs, render,
                      QByteArrayView(text.constData() + offset, n));
        offset += 4099;   // chunks start at different places in the text
        appended += n;
        usecs += 3000;
    }
    store->append(clBlack, u"From Remote"_s, usecs, render, "the end: a Zebra crossing, a qZ and an x entered the realm");
    const double buildS = double(t.nsecsElapsed()) / 1e9;
    std::printf("\n%s: %.2f GiB of data in %lld entries, %.2f G characters of text (built in %.1f s)\n", name,
                double(total) / double(1 << 30), store->entryCount(), double(store->charCount()) / 1e9, buildS);
    std::printf("  %-44s %9s %9s %9s %8s %9s %7s\n", "pattern", "sliced", "(cpu)", "one call", "slices", "slice ms",
                "gap ms");

    const QString all = store->text(store->entry(store->entryCount() - 1).start, store->charCount());
    const qint64 lastStart = store->entry(store->entryCount() - 1).start;
    const Pattern patterns[] = {
        {"absent, 15 characters", u"zebra crosswalk"_s, Qt::CaseInsensitive},
        {"absent, common first and last letters", u"entered the realm of"_s, Qt::CaseInsensitive},
        {"absent, case matched", u"zebra"_s, Qt::CaseSensitive},
        {"in the last entry, 14 characters", u"zebra crossing"_s, Qt::CaseInsensitive},
        {"in the last entry, 2 characters", u"qz"_s, Qt::CaseInsensitive},
        {"in the last entry, 1 character", u"Z"_s, Qt::CaseInsensitive},
        {"in the last entry, common letters", u"x entered the realm"_s, Qt::CaseInsensitive},
        {"absent, across a line break", u"realm\r\n\r\n"_s, Qt::CaseInsensitive},
    };
    for (const Pattern &p : patterns) {
        const qsizetype at = all.indexOf(p.text, 0, p.cs);
        const qint64 expected = at >= 0 ? lastStart + at : -1;
        const Result r = run(store, p, expected);
        std::printf("  %-44s %6.2f GB/s %5.2f GB/s %5.2f GB/s %6d %9.1f %7.1f%s\n", p.what, r.slicedGBps, r.cpuGBps,
                    r.oneCallGBps,
                    r.slices, r.longestSliceMs, r.longestGapMs, r.ok ? "" : "   WRONG ANSWER");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    const qint64 total = qint64(gib * double(qint64(1) << 30));
    const QByteArray text = makeText(qint64(16) << 20);
    std::printf("Find: characters of log text searched per second (1 GB/s = 1e9 characters/s)\n");
    bench("Text, 16 KiB chunks", total, 16 << 10, TLogStore::Render::Text, text);
    bench("Text, 512-byte chunks", total, 512, TLogStore::Render::Text, text);
    bench("Hex dump, 16 KiB chunks", total / 16, 16 << 10, TLogStore::Render::Dump, text);
    return 0;
}
