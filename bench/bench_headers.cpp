// Cost of the local time in entry headers, with TZ unset and with TZ naming
// the zone file: a header formatted from a time stamp through the C library's
// local time, the log text of many short entries, each with a header of its
// own, and appending such entries a second apart. Processor time per entry.
//
//   bench_headers [entries]      default 200000

#include "logrender.h"
#include "logstore.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kRounds = 15;

// Entries a second apart from a fixed day on, so every header is a new second.
qint64 stamp(int i)
{
    static const qint64 start = QDateTime(QDate(2024, 5, 17), QTime(9, 0, 0)).toMSecsSinceEpoch();
    return start + qint64(i) * 1000;
}

// Processor time of this thread, kernel time included, so other processes
// on a busy machine do not count.
qint64 threadNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <typename Run>
double bestNsPer(int n, Run run)
{
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const qint64 start = threadNs();
        run();
        best = std::min(best, double(threadNs() - start) / n);
    }
    return best;
}

void measure(const char *setting, int n)
{
    const QString caption = QStringLiteral("From Remote");
    qint64 sink = 0;
    const double header = bestNsPer(n, [&] {
        for (int i = 0; i < n; ++i)
            sink += EntryHeader(QDateTime::fromMSecsSinceEpoch(stamp(i)), caption).size();
    });

    TLogStore store;
    for (int i = 0; i < n; ++i)
        store.append(clNavy, caption, stamp(i) * 1000, TLogStore::Render::Text, "PING :irc.example.net");
    const double text = bestNsPer(n, [&] { sink += store.text().size(); });

    const double append = bestNsPer(n, [&] {
        TLogStore fresh;
        for (int i = 0; i < n; ++i)
            fresh.append(clNavy, caption, stamp(i) * 1000, TLogStore::Render::Text, "PING :irc.example.net");
    });
    std::printf("%-22s header from a time stamp %7.0f ns; log text %7.0f ns per entry; append, new second each %7.0f ns\n",
                setting, header, text, append);
    if (sink == 42)
        std::puts("");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
    std::printf("%d entries, best of %d rounds\n", n, kRounds);
    // glibc and Qt read TZ again at every conversion, so it can change in between.
    qunsetenv("TZ");
    measure("TZ unset:", n);
    qputenv("TZ", ":/etc/localtime");
    measure("TZ=:/etc/localtime:", n);
    qunsetenv("TZ");
    measure("TZ unset again:", n);
    return 0;
}
