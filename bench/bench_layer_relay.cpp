// Relay throughput of the socket layer alone: a source thread writes through a
// pair of layer sockets (accept, connect, forward in the data handlers) to a
// sink thread, beside the same source writing straight to the sink.
//
//   bench_layer_relay [MiB=512]

#include "WSocketS.h"
#include "rawsocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr int kIdleMs = 15'000;   // longest a peer waits for the other before the run fails

void source(quint16 port, qint64 total)
{
    const int fd = loopback::connectTo(port, kIdleMs);
    if (fd < 0)
        return;
    const std::vector<char> block(kBlock, 'x');
    for (qint64 sent = 0; sent < total;) {
        const size_t n = size_t(std::min<qint64>(kBlock, total - sent));
        if (!loopback::sendAll(fd, block.data(), n))
            break;
        sent += qint64(n);
    }
    ::close(fd);
}

qint64 sink(int listenFd)
{
    const int fd = loopback::acceptWithin(listenFd, kIdleMs);
    if (fd < 0)
        return 0;
    std::vector<char> block(kBlock);
    qint64 got = 0;
    for (ssize_t n; (n = ::recv(fd, block.data(), block.size(), 0)) > 0;)
        got += n;
    ::close(fd);
    return got;
}

// Megabytes are 1e6 bytes here although the size is given in MiB: 512 MiB in half a second gives
// about 1074 MB/s.
double mbPerSecond(qint64 bytes, qint64 ns) { return double(bytes) / 1e6 / (double(ns) / 1e9); }

double direct(qint64 total)
{
    quint16 port = 0;
    const int lfd = loopback::listenOn(port);
    qint64 got = 0;
    QElapsedTimer t;
    t.start();
    std::thread s([&] { got = sink(lfd); });
    source(port, total);
    s.join();
    const qint64 ns = t.nsecsElapsed();
    ::close(lfd);
    return got == total ? mbPerSecond(total, ns) : -1;
}

double throughLayer(qint64 total)
{
    quint16 sinkPort = 0;
    const int lfd = loopback::listenOn(sinkPort);
    TWSocketServer server;
    server.setAddr(QStringLiteral("127.0.0.1"));
    server.setPort(QStringLiteral("0"));
    TWSocket remote;
    QByteArray pending;
    bool sourceDone = false;
    server.OnClientConnect = [&](TWSocketServer *, TWSocketClient *client, quint16) {
        remote.OnSessionConnected = [&](TWSocket *s, quint16) {
            s->SendStr(pending);
            pending.clear();
        };
        client->OnDataAvailable = [&](TWSocket *s, quint16) {
            const QByteArray data = s->ReceiveStr();
            if (remote.State() == wsConnected)
                remote.SendStr(data);
            else
                pending += data;
        };
        client->OnSessionClosed = [&](TWSocket *, quint16) { sourceDone = true; };
        remote.setAddr(QStringLiteral("127.0.0.1"));
        remote.setPort(QString::number(sinkPort));
        remote.Connect();
    };
    server.Listen();
    std::atomic<qint64> got = -1;
    QElapsedTimer t;
    t.start();
    std::thread s([&] { got = sink(lfd); });
    std::thread src([&] { source(server.boundPort(), total); });
    // The relay runs on this thread's event loop; once the source has closed and
    // the queue has drained, an orderly close ends the sink's stream.
    while (got < 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (sourceDone && remote.BufferedByteCount() == 0 && remote.State() == wsConnected)
            remote.Abort();
    }
    const qint64 ns = t.nsecsElapsed();
    s.join();
    src.join();
    ::close(lfd);
    return got == total ? mbPerSecond(total, ns) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
    const qint64 total = mib * 1024 * 1024;
    const double d = direct(total);
    const double l = throughLayer(total);
    std::printf("bytes: %lld MiB\n", static_cast<long long>(mib));
    std::printf("direct loopback:       %8.1f MB/s\n", d);
    std::printf("through layer relay:   %8.1f MB/s\n", l);
    std::printf("ratio relay/direct:    %8.2f\n", d > 0 ? l / d : 0.0);
    // A run that lost bytes returned -1, so the exit code is 0 only if both transfers were
    // complete.
    return d > 0 && l > 0 ? 0 : 1;
}
