// Bounded memory without loss, through the whole program: a source sends as
// fast as the relay takes it toward a destination that reads about 10 MB/s.
// The program's windows run on the main thread as a user starts them; both
// peers are threads of this process with fixed small buffers, so what the
// process holds beyond its start is the relay, the windows and the log. The
// log keeps every relayed byte by design: that much is taken off before the
// figure is held against the bound. After the slow phase the destination
// reads the rest at full speed and every byte is checked, in order.
//
//   bench_memory [seconds=10] [text|dump|both=both] [bound MiB=64] [rate MB/s=10]
//
// Exit status 0 only when every mode stayed under the bound and lost nothing.

#include "about.h"
#include "application.h"
#include "programwindows.h"
#include "stressrun.h"
#include "uLog.h"
#include "uMain.h"

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

bool runMode(bool dump, int seconds, qint64 bound, double rate)
{
    TLog log;
    TAboutBox about;
    auto main = std::make_unique<TMain>();
    main->AttachWindows(&log, &about);
    main->show();
    if (dump)
        log.Debugstring1->trigger();
    if (log.Debugstring1->isChecked() != dump) {
        std::fprintf(stderr, "Debugstring did not take\n");
        return false;
    }

    const quint64 key = stress::streamKey(dump ? 2 : 1);
    stress::PacedReader reader(key, rate);
    if (!startListening(*main, reader.port())) {
        std::fprintf(stderr, "Listen failed\n");
        return false;
    }

    const stress::MemoryReport r = stress::runMemory(*main, reader, key, seconds * 1000);
    const bool ok = r.intact && r.complete && r.overheadPeak < bound;
    std::printf("mode %s, %d s at %.0f MB/s then full speed (%.1f s in all)\n", dump ? "dump" : "text", seconds,
                rate / 1e6, r.seconds);
    std::printf("  relayed and logged:   %.1f MiB (%llu bytes), %s, %s\n", double(r.received) / kMiB,
                static_cast<unsigned long long>(r.received), r.intact ? "every byte in order" : "BYTES DIFFER",
                r.complete ? "all of it" : "INCOMPLETE");
    std::printf("  resident before:      %.1f MiB\n", double(r.rssBefore) / kMiB);
    std::printf("  resident peak:        %.1f MiB\n", double(r.rssPeak) / kMiB);
    std::printf("  peak less log bytes:  %.1f MiB while slow, %.1f MiB overall (bound %.0f MiB): %s\n",
                double(r.overheadPeakWhileSlow) / kMiB, double(r.overheadPeak) / kMiB, double(bound) / kMiB,
                r.overheadPeak < bound ? "under" : "OVER");
    std::fflush(stdout);
    main.reset();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    const QByteArray modes = argc > 2 ? QByteArray(argv[2]) : QByteArray("both");
    const qint64 bound = (argc > 3 ? QByteArray(argv[3]).toLongLong() : 64) * 1024 * 1024;
    const double rate = (argc > 4 ? QByteArray(argv[4]).toDouble() : 10.0) * 1e6;

    if (modes == "text" || modes == "dump")
        return runMode(modes == "dump", seconds, bound, rate) ? 0 : 1;
    // Each mode in a fresh process, so neither starts from what the other left.
    bool ok = true;
    for (const char *mode : {"text", "dump"}) {
        const QStringList args = {QString::number(seconds), QLatin1String(mode), QString::number(bound >> 20),
                                  QString::number(rate / 1e6)};
        ok = QProcess::execute(QCoreApplication::applicationFilePath(), args) == 0 && ok;
    }
    return ok ? 0 : 1;
}
