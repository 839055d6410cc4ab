// A long run of chatty traffic through the whole program, to see that nothing
// but the log grows. The program's windows start as main/main.cpp starts them
// (on the X server DISPLAY names, as under xvfb-run, else offscreen, unless
// QT_QPA_PLATFORM says otherwise) and listen as a user sets them up; the log keeps every entry, as a
// user's does when nobody clears it. Clients open short connections all the
// time (some close, some half-close, some reset, some let the destination
// close) beside a few long-lived pairs that talk for the whole run; every
// request is a protocol line or a frame of random bytes, and every answer is
// checked byte for byte. Every few minutes one line: what went through, the
// log, resident memory and what of it is not the log's, descriptors, pairs,
// orderly closers, and the worst lateness of a 1 ms timer in the program's
// loop over the interval. At the end a verdict: whether anything but the log
// grew over the run's second half against the first report, and whether the
// loop kept the timer waiting 50 ms or more.
//
//   bench_soak [minutes=60] [report every N minutes=5] [salt=1]
//
// Exit status 0 only when the verdict finds nothing wrong.

#include "application.h"
#include "startup.h"
#include "chattypeers.h"
#include "latenessprobe.h"
#include "orderlyclosers.h"
#include "programwindows.h"
#include "quietoffscreen.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// What the run's second half may exceed the first report by before it counts
// as growth: the allocator's and Qt's caches move by a few MiB, and a report
// can catch a few connections between their client's end and the program's.
constexpr qint64 kMemoryNoise = 16 << 20;
constexpr int kDescriptorNoise = 8;
constexpr int kPairNoise = 8;
constexpr int kCloserNoise = 8;
constexpr double kLatenessBoundMs = 50;
// The traffic is sized to keep an hour's log well under this.
constexpr qint64 kHourLogBound = qint64(2) << 30;

struct Report {
    double minutes = 0;
    qint64 connections = 0;
    qint64 bytes = 0;           // relayed both ways, as the clients sent and received them
    qint64 entries = 0;
    qint64 resident = 0;
    qint64 logBytes = 0;        // what the log store says its entries cost
    qint64 nonLog = 0;          // resident - at start - logBytes
    stress::Descriptors fds;
    int pairs = 0;
    int closers = 0;
    int clientsOpen = 0;        // descriptors the clients hold
    int destinationOpen = 0;    // and the destination
    double lateMs = 0;
    double lateCpuMs = 0;
    double lateAt = 0;          // minutes into the run when the worst lateness ended
    qint64 failures = 0;

    // Descriptors the connections under way do not account for: each client
    // and destination connection holds one, each pair at most two, each closer one.
    int descriptorsBeyond() const
    {
        return fds.withoutWakeups() - clientsOpen - destinationOpen - 2 * pairs - closers;
    }
    // Pairs with no client connection under way behind them.
    int pairsBeyond() const { return pairs - clientsOpen; }
};

QString clock(double minutes)
{
    const qint64 s = qint64(minutes * 60 + 0.5);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

void printRow(const Report &r)
{
    std::printf("%8s %12lld %12.1f %10lld %8.1f %8.1f %12.1f %5d %6d %8d %8.1f (%4.1f) %9lld\n",
                qPrintable(clock(r.minutes)), static_cast<long long>(r.connections), double(r.bytes) / kMiB,
                static_cast<long long>(r.entries), double(r.resident) / kMiB, double(r.logBytes) / kMiB,
                double(r.nonLog) / kMiB, r.fds.withoutWakeups(), r.pairs, r.closers, r.lateMs, r.lateCpuMs,
                static_cast<long long>(r.failures));
    std::fflush(stdout);
}

// One figure over the run's second half against the first report.
template <class Figure>
bool steady(const char *what, const std::vector<Report> &reports, double total, Figure figure, double noise,
            double scale, const char *unit)
{
    const double first = double(figure(reports.front()));
    double worst = first;
    int later = 0;
    for (const Report &r : reports) {
        if (&r != &reports.front() && r.minutes >= total / 2) {
            worst = std::max(worst, double(figure(r)));
            ++later;
        }
    }
    const bool ok = worst - first <= noise;
    // Counts print whole, sizes to a tenth.
    const int places = scale == 1 ? 0 : 1;
    std::printf("  %-36s %.*f%s at first, at most %.*f%s in %d later report%s (%+.*f, allowed %.0f%s): %s\n", what,
                places, first / scale, unit, places, worst / scale, unit, later, later == 1 ? "" : "s", places,
                (worst - first) / scale, noise / scale, unit, ok ? "steady" : "GREW");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    quietOffscreenNotes();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");

    // Start-up as in main/main.cpp.
    stress::raiseDescriptorLimit();
    QApplication app(argc, argv);
    const Application::Windows windows = Application::StartUp();
    TMain *Main = windows.Main;
    TLog *Log = windows.Log;

    const double minutes = argc > 1 ? std::max(0.05, QByteArray(argv[1]).toDouble()) : 60.0;
    const double every = argc > 2 ? std::max(0.05, QByteArray(argv[2]).toDouble()) : 5.0;
    chat::TrafficOptions traffic;
    if (argc > 3)
        traffic.salt = QByteArray(argv[3]).toULongLong();

    chat::Responder destination;
    if (!startListening(*Main, destination.port())) {
        std::fprintf(stderr, "Listen failed\n");
        return 1;
    }
    const TLogStore *store = &Log->LogWnd->store();
    const auto closers = [Main] { return Main->Closers.count() + TOrderlyClosers::processWide()->count(); };

    std::printf("soak: %s through the program's windows (%s), a report every %s; salt %llu\n",
                qPrintable(clock(minutes)), qPrintable(QGuiApplication::platformName()), qPrintable(clock(every)),
                static_cast<unsigned long long>(traffic.salt));
    std::printf("traffic: short connections at %.0f a second (0 to %d exchanges, pauses up to %d ms; closing, "
                "half-closing, resetting or asking the destination to close), %d long-lived pairs (pauses %d to "
                "%d ms); %.0f %% of requests protocol lines, the rest frames of random bytes\n",
                traffic.arrivalsPerSecond, traffic.maxExchanges, traffic.shortThinkMs, traffic.longPairs,
                traffic.longThinkMinMs, traffic.longThinkMaxMs, traffic.textShare * 100);
    chat::Chatter clients(Main->WSocketServer->boundPort(), traffic);
    const qint64 residentAtStart = stress::residentBytes();
    const stress::Descriptors fdsAtStart = stress::openDescriptors();
    std::printf("at start: resident %.1f MiB, %d descriptors\n", double(residentAtStart) / kMiB,
                fdsAtStart.withoutWakeups());
    std::printf("%8s %12s %12s %10s %8s %8s %12s %5s %6s %8s %15s %9s\n", "elapsed", "connections", "MiB relayed",
                "entries", "RSS MiB", "log MiB", "non-log MiB", "fds", "pairs", "closers", "late ms (cpu)",
                "failures");
    std::fflush(stdout);

    auto *lateness = new LatenessProbe(&app);
    lateness->start();
    QElapsedTimer elapsed;
    elapsed.start();
    clients.begin();

    std::vector<Report> reports;
    const auto take = [&] {
        Report r;
        r.minutes = double(elapsed.nsecsElapsed()) / 60e9;
        r.connections = clients.connected();
        r.bytes = clients.bytesSent() + clients.bytesReceived();
        // Log->LogWnd shows the whole log: no pair is picked out and nothing is cleared.
        store = &Log->LogWnd->store();
        r.entries = store->entryCount();
        r.logBytes = store->memoryBytes();
        r.resident = stress::residentBytes();
        r.nonLog = r.resident - residentAtStart - r.logBytes;
        r.fds = stress::openDescriptors();
        r.pairs = Main->WSocketServer->ClientCount();
        r.closers = closers();
        r.clientsOpen = clients.openNow();
        r.destinationOpen = destination.openConnections();
        r.lateMs = double(lateness->worstNs) / 1e6;
        r.lateCpuMs = double(lateness->worstCpuNs) / 1e6;
        r.lateAt = reports.empty() ? double(lateness->worstAtNs) / 60e9
                                   : reports.back().minutes + double(lateness->worstAtNs) / 60e9;
        r.failures = clients.failures();
        return r;
    };

    // Reports at every interval from the start, and one at the end.
    const qint64 endMs = qint64(minutes * 60'000);
    const qint64 everyMs = qint64(every * 60'000);
    qint64 nextMs = std::min(everyMs, endMs);
    QTimer reportTimer;
    reportTimer.setSingleShot(true);
    reportTimer.setTimerType(Qt::PreciseTimer);   // a coarse one may be 5 % late
    const auto schedule = [&] { reportTimer.start(int(std::max<qint64>(0, nextMs - elapsed.elapsed()))); };
    QObject::connect(&reportTimer, &QTimer::timeout, &app, [&] {
        reports.push_back(take());
        printRow(reports.back());
        lateness->reset();
        if (nextMs >= endMs) {
            QCoreApplication::exit(0);   // the loop only: the windows stay for the wind-down
            return;
        }
        nextMs = std::min(nextMs + everyMs, endMs);
        schedule();
    });
    schedule();
    QApplication::exec();
    reportTimer.stop();
    const double ranMinutes = double(elapsed.nsecsElapsed()) / 60e9;

    // The traffic stops; everything it opened should close.
    clients.wind();
    const int kept = fdsAtStart.withoutWakeups();
    const bool allClosed = stress::runUntil([&] {
        return clients.openNow() == 0 && destination.openConnections() == 0 && Main->WSocketServer->ClientCount() == 0
            && closers() == 0 && stress::openDescriptors().withoutWakeups() <= kept;
    }, 90'000, 50);
    const stress::Descriptors fdsAfter = stress::openDescriptors();
    const int pairsAfter = Main->WSocketServer->ClientCount();
    const int closersAfter = closers();

    std::printf("verdict, the run's second half against the first report at %s:\n",
                qPrintable(clock(reports.front().minutes)));
    bool ok = true;
    ok = steady("memory beyond the log's entries:", reports, ranMinutes, [](const Report &r) { return r.nonLog; },
                double(kMemoryNoise), kMiB, " MiB") && ok;
    // A slow rise can stay within the allowance over one run: say how fast it is.
    const Report &first = reports.front(), &last = reports.back();
    if (last.connections > first.connections) {
        const double perConnection = double(last.nonLog - first.nonLog) / double(last.connections - first.connections);
        std::printf("  %-36s %+.1f bytes a connection from the first report to the last\n",
                    "memory beyond the log, per connection:", perConnection);
    }
    ok = steady("descriptors beyond the connections:", reports, ranMinutes,
                [](const Report &r) { return r.descriptorsBeyond(); }, kDescriptorNoise, 1, "") && ok;
    ok = steady("pairs beyond the client connections:", reports, ranMinutes,
                [](const Report &r) { return r.pairsBeyond(); }, kPairNoise, 1, "") && ok;
    ok = steady("orderly closers:", reports, ranMinutes, [](const Report &r) { return r.closers; }, kCloserNoise, 1,
                "") && ok;
    const Report *latest = &reports.front();
    for (const Report &r : reports)
        latest = r.lateMs > latest->lateMs ? &r : latest;
    const bool timely = latest->lateMs < kLatenessBoundMs;
    std::printf("  %-36s %.1f ms at %s, %.1f ms of it the loop's own CPU (bound %.0f ms): %s\n",
                "worst event-loop lateness:", latest->lateMs, qPrintable(clock(latest->lateAt)), latest->lateCpuMs,
                kLatenessBoundMs, timely ? "under" : "OVER");
    const qint64 failures = clients.failures();
    std::printf("  %-36s %lld exchanges by %lld connections (%lld closed, %lld half-closed, %lld reset, %lld closed "
                "by the destination), %lld failures\n",
                "answers checked byte for byte:", static_cast<long long>(clients.exchanges()),
                static_cast<long long>(clients.connected()), static_cast<long long>(clients.endings(chat::Ending::Close)),
                static_cast<long long>(clients.endings(chat::Ending::HalfClose)),
                static_cast<long long>(clients.endings(chat::Ending::Reset)),
                static_cast<long long>(clients.endings(chat::Ending::DestCloses)), static_cast<long long>(failures));
    for (const std::string &note : clients.failureNotes())
        std::printf("    %s\n", note.c_str());
    const qint64 logBytes = store->memoryBytes();
    const double hourLog = ranMinutes > 0 ? double(logBytes) * 60 / ranMinutes : 0;
    std::printf("  %-36s %.1f MiB for %lld entries after %s (%.1f bytes an entry beyond its data); an hour at this "
                "rate: %.0f MiB, %s 2 GiB\n",
                "the log:", double(logBytes) / kMiB, static_cast<long long>(store->entryCount()),
                qPrintable(clock(ranMinutes)),
                store->entryCount() > 0 ? double(logBytes - (clients.bytesSent() + clients.bytesReceived()))
                        / double(store->entryCount())
                                        : 0.0,
                hourLog / kMiB, hourLog < double(kHourLogBound) ? "under" : "OVER");
    std::printf("  %-36s pairs %d, closers %d, clients %d, destination %d, descriptors %d (%d before the traffic): "
                "%s\n",
                "after the traffic stopped:", pairsAfter, closersAfter, clients.openNow(),
                destination.openConnections(), fdsAfter.withoutWakeups(), kept,
                allClosed ? "all closed" : "NOT ALL CLOSED");
    ok = ok && timely && failures == 0 && allClosed;
    std::printf("result: %s\n", ok ? "nothing but the log grew, and the loop kept its time"
                                   : "FOUND SOMETHING, see above");
    std::fflush(stdout);

    Application::SetTerminated(true);
    Application::DestroyWindows(windows);
    return ok ? 0 : 1;
}
