#pragma once
// What the socket layer's tests share: raised texts, reproducible bytes, a
// look at a socket's descriptor, and a listener that writes down its events.

#include "WSocketS.h"
#include "loopback.h"

#include <QTest>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <functional>
#include <random>

namespace sockettest {

using loopback::Peer;
using loopback::kWaitMs;

inline QString raisedBy(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ESocketException &e) {
        return e.Message();
    }
    return QStringLiteral("<nothing raised>");
}

// Random bytes, the same for the same salt.
inline QByteArray pattern(qsizetype n, quint32 salt)
{
    QByteArray out(n, Qt::Uninitialized);
    std::mt19937 rng(salt);
    for (char &c : out)
        c = char(rng());
    return out;
}

// Expose the descriptor, to ask the system how a connection stands.
class ProbedClient : public TWSocketClient
{
public:
    int fd() const { return m_fd; }
};
class ProbedSocket : public TWSocket
{
public:
    int fd() const { return m_fd; }
};

// Waits until every byte the peer sent has been acknowledged, so it sits with
// the receiving socket, and that socket has read it all from the system.
inline bool waitAllRead(Peer &peer, const ProbedClient *receiver)
{
    return QTest::qWaitFor([&] {
        int unacked = -1;
        int unread = -1;
        return ::ioctl(peer.fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0
               && ::ioctl(receiver->fd(), FIONREAD, &unread) == 0 && unread == 0;
    }, kWaitMs);
}

// A listener on an ephemeral port whose accepted connections record what they receive.
struct Server
{
    TWSocketServer server;
    QList<QByteArray> chunks;         // one per data event, in order
    QList<QString> events;            // "data", "closed:N", "disconnect"
    std::function<void(TWSocketClient *)> onAccept;

    Server()
    {
        server.setAddr(QStringLiteral("127.0.0.1"));
        server.setPort(QStringLiteral("0"));
        server.OnClientConnect = [this](TWSocketServer *, TWSocketClient *c, quint16) {
            c->OnDataAvailable = [this](TWSocket *s, quint16) {
                chunks << s->ReceiveStr();
                events << QStringLiteral("data");
            };
            c->OnSessionClosed = [this](TWSocket *, quint16 e) { events << QStringLiteral("closed:%1").arg(e); };
            if (onAccept)
                onAccept(c);
        };
        server.OnClientDisconnect = [this](TWSocketServer *s, TWSocketClient *c, quint16) {
            events << QStringLiteral("disconnect:%1").arg(s->ClientCount());
            EXPECT_EQ(s->Client(s->ClientCount() - 1), c);
        };
        server.Listen();
    }
    quint16 port() const { return server.boundPort(); }
    TWSocketClient *waitClient(int index = 0)
    {
        (void)QTest::qWaitFor([&] { return server.ClientCount() > index; }, kWaitMs);
        return server.Client(index);
    }
    QByteArray all() const { return chunks.join(); }
    // Connects the peer and waits for its accepted client; null when either fails.
    TWSocketClient *accept(Peer &peer)
    {
        return peer.connectTo(port()) ? waitClient() : nullptr;
    }
};

// Sends until the system takes no more and bytes wait in the socket's own queue.
inline void fillUntilQueued(TWSocket *s)
{
    for (quint32 i = 0; i < 4096 && s->BufferedByteCount() == 0; ++i)
        s->SendStr(pattern(64 * 1024, i));
}

} // namespace sockettest
