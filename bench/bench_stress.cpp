// Load through the whole program: its real windows (offscreen), listening as
// a user starts them, relay hundreds of simultaneous connections to a
// loopback echo destination. Each client sends a random amount and checks
// every byte that comes back; the destination checks every byte it gets. The
// mix has clients that read their whole echo, that let the destination close
// first, that half-close, that reset part way, that connect and say nothing,
// and some that send before the destination can be reached. Reports bytes,
// time, throughput, failures (0 expected) and the process's open descriptors
// before, at the peak and after everything has closed.
//
//   bench_stress [connections=300] [max KiB per connection=2048] [salt=1]
//                [early=connections/20] [handshakes under way at once=64]
//
// Exit status 0 only when nothing failed and no descriptor was left behind.

#include "about.h"
#include "application.h"
#include "programwindows.h"
#include "stressrun.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    stress::raiseDescriptorLimit();

    stress::LoadOptions o;
    if (argc > 1)
        o.connections = std::max(1, QByteArray(argv[1]).toInt());
    if (argc > 2)
        o.maxLength = QByteArray(argv[2]).toULongLong() * 1024;
    if (argc > 3)
        o.salt = QByteArray(argv[3]).toULongLong();
    o.early = argc > 4 ? QByteArray(argv[4]).toInt() : std::max(1, o.connections / 20);

    TLog log;
    TAboutBox about;
    auto main = std::make_unique<TMain>();
    main->AttachWindows(&log, &about);
    main->show();

    if (argc > 5)
        o.maxConnecting = std::max(1, QByteArray(argv[5]).toInt());
    stress::EchoDestination dest(o.early > 0);
    if (!startListening(*main, dest.port())) {
        std::fprintf(stderr, "Listen failed\n");
        return 1;
    }

    const stress::LoadReport r = stress::runLoad(*main, dest, o);

    const double mib = double(r.bytesToDest + r.bytesBack) / (1024.0 * 1024.0);
    std::printf("connections:        %d (%d early; echo %d, dest-closes %d, half-close %d, reset %d, silent %d)\n",
                r.connections, r.early, r.kinds[0], r.kinds[1], r.kinds[2], r.kinds[3], r.kinds[4]);
    std::printf("simultaneous pairs: %d at the peak\n", r.pairsPeak);
    std::printf("bytes:              %.1f MiB to the destination, %.1f MiB back (%.1f MiB logged)\n",
                double(r.bytesToDest) / 1048576.0, double(r.bytesBack) / 1048576.0, mib);
    std::printf("time:               %.2f s\n", r.seconds);
    std::printf("throughput:         %.1f MiB/s both ways together\n", r.seconds > 0 ? mib / r.seconds : 0.0);
    std::printf("slowest connect:    %.0f ms (at most %d handshakes under way at once)\n", r.connectMsMax,
                o.maxConnecting);
    std::printf("early bytes held:   %s\n", r.early == 0 ? "no early clients"
                                           : r.earlyHeld ? "yes, all pending until the destination was reached"
                                                         : "NO");
    std::printf("silent left alone:  %s\n", r.silentLeftAlone ? "yes" : "NO");
    std::printf("descriptors:        %d before, %d at the peak, %d after (sockets %d, %d, %d; "
                "thread wake-ups %d, %d, %d)\n",
                r.fdBefore.all, r.fdPeak.all, r.fdAfter.all, r.fdBefore.sockets, r.fdPeak.sockets, r.fdAfter.sockets,
                r.fdBefore.wakeups, r.fdPeak.wakeups, r.fdAfter.wakeups);
    std::printf("resident memory:    %.1f MiB before, %.1f MiB at the peak\n", double(r.rssBefore) / 1048576.0,
                double(r.rssPeak) / 1048576.0);
    std::printf("all closed:         %s\n", r.allClosed ? "yes" : "NO");
    std::printf("failures:           %zu\n", r.failures.size());
    for (size_t i = 0; i < r.failures.size() && i < 20; ++i)
        std::printf("  %s\n", r.failures[i].c_str());

    main.reset();
    const bool ok = r.failures.empty() && r.finished && r.allClosed && r.earlyHeld && r.silentLeftAlone
        && r.fdAfter.withoutWakeups() <= r.fdBefore.withoutWakeups();
    return ok ? 0 : 1;
}
