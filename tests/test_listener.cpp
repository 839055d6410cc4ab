#include "WSocketS.h"
#include "loopback.h"

#include <QTest>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

using loopback::Peer;
using loopback::kWaitMs;

namespace {

// An echo listener on 127.0.0.1 at port (0: any).
struct EchoServer
{
    TWSocketServer server;
    QList<quint16> refusals;

    explicit EchoServer(quint16 port = 0)
    {
        server.setAddr(QStringLiteral("127.0.0.1"));
        server.setPort(QString::number(port));
        server.OnClientConnect = [](TWSocketServer *, TWSocketClient *c, quint16) {
            c->OnDataAvailable = [](TWSocket *s, quint16) { s->SendStr(s->ReceiveStr()); };
        };
        server.OnAcceptError = [this](TWSocketServer *, quint16 error) { refusals << error; };
    }
};

bool echoes(quint16 port, const QByteArray &message)
{
    Peer p;
    if (!p.connectTo(port) || !p.send(message) || !p.waitFor(message.size()))
        return false;
    return p.data() == message;
}

int highestDescriptor()
{
    int highest = -1;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d))
            highest = std::max(highest, atoi(e->d_name));
        ::closedir(d);
    }
    return highest;
}

qint64 processCpuNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The soft limit of open files, put back when the test ends.
// Lowers the soft limit of open files to what is open now and fills the
// holes below it, so the next descriptor asked for is refused; all put back
// when the test ends.
struct Exhausted
{
    rlimit saved{};
    std::vector<int> fillers;
    Exhausted() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~Exhausted() { restore(); }
    bool exhaust()
    {
        rlimit l = saved;
        l.rlim_cur = rlim_t(highestDescriptor() + 1);
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0)
            return false;
        for (int i = 0; i < 100'000; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == EMFILE;
            fillers.push_back(fd);
        }
        return false;
    }
    void restore()
    {
        for (int fd : fillers)
            ::close(fd);
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

} // namespace

// Our own connections that closed first leave the port in TIME_WAIT; a new
// Listen on it right after must not fail because of them.
TEST(ListenerEdges, ListenAgainAtOnceAfterOurOwnCloses)
{
    quint16 port = 0;
    {
        EchoServer first;
        first.server.OnClientConnect = [](TWSocketServer *, TWSocketClient *c, quint16) {
            c->OnDataAvailable = [](TWSocket *s, quint16) {
                s->SendStr(s->ReceiveStr());
                s->CloseGracefullyDelayed();   // we close first: the TIME_WAIT is ours
            };
        };
        first.server.Listen();
        port = first.server.boundPort();
        Peer p;
        ASSERT_TRUE(p.connectTo(port));
        ASSERT_TRUE(p.send("bye"));
        ASSERT_TRUE(p.waitEnd());
    }
    EchoServer again(port);
    EXPECT_NO_THROW(again.server.Listen());
    EXPECT_TRUE(echoes(port, "still here"));
}

// With every descriptor in use, a waiting connection is refused at once
// instead of leaving the listener ready on every pass of the loop; the owner
// hears of it once, and service comes back by itself when descriptors free up.
TEST(ListenerEdges, OutOfDescriptorsRefusesWithoutSpinningAndRecovers)
{
    EchoServer echo;
    echo.server.Listen();
    const quint16 port = echo.server.boundPort();
    ASSERT_TRUE(echoes(port, "before"));
    // Its descriptor on our side must be gone before the count is taken.
    ASSERT_TRUE(QTest::qWaitFor([&] { return echo.server.ClientCount() == 0; }, kWaitMs));

    constexpr int kClients = 5;
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Peer>());
    // Their descriptors exist before the limit falls; connecting needs no more.
    for (auto &c : clients)
        c->makeSocket();

    Exhausted limit;
    ASSERT_TRUE(limit.exhaust());
    for (auto &c : clients)
        ASSERT_TRUE(c->connectStarted(port));

    // Every client learns it was refused: its connection ends.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto &c : clients) {
            c->poll();
            if (!c->ended())
                return false;
        }
        return true;
    }, kWaitMs));
    ASSERT_EQ(echo.refusals.size(), 1);
    EXPECT_EQ(echo.refusals.first(), EMFILE);

    // Nothing left to take: the loop sleeps rather than spin on the listener.
    const qint64 cpuBefore = processCpuNs();
    QTest::qWait(1000);
    EXPECT_LT(processCpuNs() - cpuBefore, 250'000'000) << "the loop kept running for nothing";

    clients.clear();
    limit.restore();
    EXPECT_TRUE(echoes(port, "after"));
    EXPECT_EQ(echo.refusals.size(), 1);
}
