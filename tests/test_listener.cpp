#include "WSocketS.h"
#include "loopback.h"
#include "processprobe.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using loopback::Peer;
using loopback::kWaitMs;
using processprobe::Exhausted;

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
    const qint64 cpuBefore = processprobe::cpuNs();
    QTest::qWait(1000);
    EXPECT_LT(processprobe::cpuNs() - cpuBefore, 250'000'000) << "the loop kept running for nothing";

    clients.clear();
    limit.restore();
    EXPECT_TRUE(echoes(port, "after"));
    EXPECT_EQ(echo.refusals.size(), 1);
}
