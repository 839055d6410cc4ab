// How connections of the socket layer end: the program's closes, abortive,
// delayed and orderly, the peer's reset, and each direction ending on its own.

#include "WSocketS.h"
#include "loopback.h"
#include "processprobe.h"
#include "sockettest.h"

#include <QTest>
#include <gtest/gtest.h>

using loopback::Peer;
using loopback::kWaitMs;
using namespace sockettest;

TEST(Close, IsAbortiveAndReportedOnce)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    c->SendStr("dropped?");
    c->Close();
    c->Close();
    EXPECT_EQ(s.events, QList<QString>{QStringLiteral("closed:0")});
    ASSERT_TRUE(peer.waitEnd());
    EXPECT_EQ(peer.error(), ECONNRESET);
    EXPECT_EQ(c->GetPeerAddr(), QStringLiteral("127.0.0.1"));   // kept after close
}

TEST(Close, LaterRunsAfterTheCurrentHandlerAndAfterQueuedReads)
{
    Server s;
    QList<QString> order;
    s.onAccept = [&](TWSocketClient *c) {
        c->OnDataAvailable = [&](TWSocket *so, quint16) {
            order << QStringLiteral("data:") + QString::fromLatin1(so->ReceiveStr());
            so->CloseDelayed();
            order << QStringLiteral("handler returns");
        };
        c->OnSessionClosed = [&](TWSocket *, quint16 e) { order << QStringLiteral("closed:%1").arg(e); };
    };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    ASSERT_TRUE(peer.send("x"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() >= 3; }, kWaitMs));
    EXPECT_EQ(order, (QList<QString>{QStringLiteral("data:x"), QStringLiteral("handler returns"), QStringLiteral("closed:0")}));
}

TEST(Close, LineModeHandsTheHeldPartialLineOverBeforeAProgramClose)
{
    Server s;
    s.server.ClientClass = [] { return new ProbedClient; };
    s.onAccept = [](TWSocketClient *c) { c->setLineMode(true); };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    auto *c = static_cast<ProbedClient *>(s.waitClient());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.send("line\r\npart"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() == 1; }, kWaitMs));
    ASSERT_TRUE(waitAllRead(peer, c));   // the partial line is held, not left with the system
    EXPECT_EQ(s.chunks.size(), 1);
    c->Close();
    EXPECT_EQ(s.chunks, (QList<QByteArray>{"line\r\n", "part"}));
    EXPECT_EQ(s.events.last(), QStringLiteral("closed:0"));
}

// Bytes that were waiting when the reset came still arrive, then the reset is
// reported with its code, whatever read size the bytes took.
TEST(Close, PeerResetIsReportedWithItsCode)
{
    for (const qsizetype waiting : {qsizetype(0), qsizetype(100), qsizetype(16 * 1024), qsizetype(16 * 1024 + 1)}) {
        SCOPED_TRACE(waiting);
        Server s;
        Peer peer;
        TWSocketClient *c = s.accept(peer);
        ASSERT_NE(c, nullptr);
        c->Pause();
        const QByteArray sent = pattern(waiting, 3);
        ASSERT_TRUE(peer.send(sent));
        peer.reset();
        c->Resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("closed:%1").arg(ECONNRESET)); },
                                    kWaitMs))
            << s.events.join(u' ').toStdString();
        EXPECT_EQ(s.all(), sent);
        EXPECT_EQ(s.events.last(), QStringLiteral("closed:%1").arg(ECONNRESET));
    }
}

TEST(Close, DestroyingASocketDropsWhatItWouldStillReport)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(peer.send("pending data"));   // sits in the system; its event has not run
    c->CloseDelayed();
    int disconnects = 0;
    s.server.OnClientDisconnect = [&](TWSocketServer *, TWSocketClient *, quint16) { ++disconnects; };
    delete c;
    EXPECT_EQ(s.server.ClientCount(), 0);
    // A call queued after the delete runs after anything the socket had queued.
    bool flushed = false;
    QMetaObject::invokeMethod(&s.server, [&] { flushed = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return flushed; }, kWaitMs));
    EXPECT_TRUE(s.events.isEmpty());
    EXPECT_EQ(disconnects, 0);
    ASSERT_TRUE(peer.waitEnd());
    EXPECT_EQ(peer.error(), ECONNRESET);
}

TEST(GracefulClose, QueuedBytesStillArriveThenTheStreamEnds)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    QPointer<TWSocketClient> guard(c);
    const QByteArray big = pattern(16 * 1024 * 1024, 9);
    c->SendStr(big);
    ASSERT_TRUE(peer.send("late words from the peer"));   // unread bytes must not turn the close into a reset
    c->CloseGracefully();
    EXPECT_EQ(s.events.last(), QStringLiteral("closed:0"));   // reported at once
    EXPECT_NE(c->State(), wsConnected);
    ASSERT_TRUE(peer.waitEnd(30000));
    EXPECT_TRUE(peer.eof());
    EXPECT_EQ(peer.error(), 0);
    EXPECT_EQ(peer.data(), big);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !guard; }, kWaitMs));   // the listener let it go
}

// A peer that ended its side first may still be reading: an orderly close
// after its end still delivers everything queued, then ends ours.
TEST(GracefulClose, APeerThatEndedFirstStillGetsEverything)
{
    Server s;
    s.onAccept = [&](TWSocketClient *c) {
        c->OnPeerEnded = [&](TWSocket *, quint16) { s.events << QStringLiteral("ended"); };
    };
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    peer.shutdownWrite();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("ended")); }, kWaitMs));
    const QByteArray big = pattern(16 * 1024 * 1024, 25);
    c->SendStr(big);
    ASSERT_GT(c->BufferedByteCount(), 0);
    c->CloseGracefully();
    ASSERT_TRUE(peer.waitEnd(30000));
    EXPECT_TRUE(peer.eof());
    EXPECT_EQ(peer.error(), 0);
    EXPECT_EQ(peer.data().size(), big.size());
    EXPECT_TRUE(peer.data() == big);
}

// A peer that never reads keeps the last bytes from ever leaving: at its time
// bound the closer gives up, resets the connection and closes the descriptor.
TEST(GracefulClose, GivesUpAtItsTimeBoundWhenThePeerNeverReads)
{
    TOrderlyClosers closers;
    closers.setBoundMs(100);
    Server s;
    s.server.setClosers(&closers);   // accepted connections take the listener's
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->closers(), &closers);
    fillUntilQueued(c);
    ASSERT_GT(c->BufferedByteCount(), 0);
    c->CloseGracefully();
    EXPECT_EQ(closers.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closers.count() == 0; }, kWaitMs));
    ASSERT_TRUE(peer.waitEnd(30000));   // what the system held, then the reset
    EXPECT_EQ(peer.error(), ECONNRESET);
}

// Each closer is counted by the owner its socket was given (the process-wide
// one when none), from the socket's close until the peer has closed too; the
// owner can end all of its own at once.
TEST(GracefulClose, OwnersAccountForTheirClosersAndAbortThemAll)
{
    TOrderlyClosers closers;
    Server s;
    s.server.OnClientDisconnect = nullptr;   // they leave in any order
    Peer done, stuck, elsewhere;
    ASSERT_TRUE(done.connectTo(s.port()));
    ASSERT_TRUE(stuck.connectTo(s.port()));
    ASSERT_TRUE(elsewhere.connectTo(s.port()));
    TWSocketClient *cDone = s.waitClient(0);
    TWSocketClient *cStuck = s.waitClient(1);
    TWSocketClient *cElsewhere = s.waitClient(2);
    ASSERT_NE(cElsewhere, nullptr);
    cDone->setClosers(&closers);
    cStuck->setClosers(&closers);
    EXPECT_EQ(cElsewhere->closers(), TOrderlyClosers::processWide());
    fillUntilQueued(cStuck);   // its stream cannot end: the peer never reads
    const int wideBefore = TOrderlyClosers::processWide()->count();

    cDone->CloseGracefully();
    cStuck->CloseGracefully();
    cElsewhere->CloseGracefully();
    EXPECT_EQ(closers.count(), 2);
    EXPECT_EQ(TOrderlyClosers::processWide()->count(), wideBefore + 1);

    // A closer stays while its peer has not closed, though its own stream has ended.
    ASSERT_TRUE(done.waitEnd());
    EXPECT_TRUE(done.eof());
    EXPECT_EQ(closers.count(), 2);
    done.close();
    elsewhere.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closers.count() == 1; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return TOrderlyClosers::processWide()->count() == wideBefore; }, kWaitMs));

    closers.abortAll();
    EXPECT_EQ(closers.count(), 0);
    ASSERT_TRUE(stuck.waitEnd(30000));
    EXPECT_EQ(stuck.error(), ECONNRESET);   // reset, not ended: what was queued never went
}

// With OnPeerEnded set, each direction ends on its own: the peer's end comes
// after its last bytes (a partial line too) and leaves us sending; ours goes
// out behind everything queued and leaves us reading. Once both have ended,
// the connection closes, reported once.
TEST(HalfClose, EachDirectionEndsOnItsOwn)
{
    for (const bool oursFirst : {false, true}) {
        SCOPED_TRACE(oursFirst ? "ours first" : "the peer's first");
        Server s;
        s.onAccept = [&](TWSocketClient *c) {
            c->setLineMode(true);
            c->OnPeerEnded = [&](TWSocket *so, quint16 e) {
                s.events << QStringLiteral("ended:%1").arg(e);
                EXPECT_EQ(so->State(), wsConnected);
            };
        };
        Peer peer;
        TWSocketClient *c = s.accept(peer);
        ASSERT_NE(c, nullptr);
        QPointer<TWSocketClient> guard(c);
        const QByteArray big = pattern(16 * 1024 * 1024, 21);
        auto endOurs = [&] {
            c->SendStr(big);
            c->ShutDownSend();
            EXPECT_EQ(raisedBy([&] { c->SendStr("more"); }), QStringLiteral("Send: sending side shut down"));
            ASSERT_TRUE(peer.waitEnd(30000));
            EXPECT_TRUE(peer.eof());
            EXPECT_EQ(peer.data().size(), big.size());
            EXPECT_TRUE(peer.data() == big);
        };
        auto endTheirs = [&] {
            ASSERT_TRUE(peer.send("line\r\npart"));
            peer.shutdownWrite();
            ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("ended:0")); }, kWaitMs));
        };
        if (oursFirst) {
            endOurs();
            endTheirs();
        } else {
            endTheirs();
            EXPECT_EQ(s.events, (QList<QString>{QStringLiteral("data"), QStringLiteral("data"), QStringLiteral("ended:0")}));
            endOurs();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !guard; }, kWaitMs));   // closed, and the listener let it go
        EXPECT_EQ(s.chunks, (QList<QByteArray>{"line\r\n", "part"}));
        EXPECT_EQ(s.events, (QList<QString>{QStringLiteral("data"), QStringLiteral("data"), QStringLiteral("ended:0"),
                                            QStringLiteral("closed:0"), QStringLiteral("disconnect:1")}));
    }
    TWSocket unopened;
    EXPECT_EQ(raisedBy([&] { unopened.ShutDownSend(); }), QStringLiteral("Shutdown: socket not connected"));
}

// A socket that reads nothing (paused, or after the peer's end) leaves the
// loop quiet, even once both directions are shut and the system reports a
// hang-up on every look; yet a reset still ends it at once, after what the
// system held has been delivered.
TEST(HalfClose, SocketsThatReadNothingLeaveTheLoopQuietAndStillHearOfAReset)
{
    struct Case
    {
        const char *name;
        bool paused;
        bool peerEnded;    // the peer shuts its side down (with OnPeerEnded set)
        bool oursShut;     // we shut ours down
        int closedWith;    // the peer resets (the system's code for it), or 0: we resume and it ends
    };
    const QList<Case> cases = {
        {"paused, bytes waiting", true, false, false, ECONNRESET},
        {"the peer ended", false, true, false, EPIPE},   // a reset after the end of stream
        {"paused, both sides shut", true, true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        s.onAccept = [&](TWSocketClient *cl) {
            cl->OnPeerEnded = [&](TWSocket *, quint16 e) { s.events << QStringLiteral("ended:%1").arg(e); };
        };
        Peer peer;
        TWSocketClient *client = s.accept(peer);
        ASSERT_NE(client, nullptr);
        if (c.paused)
            client->Pause();
        if (c.oursShut) {
            client->ShutDownSend();
            ASSERT_TRUE(peer.waitEnd());
        }
        const QByteArray sent = pattern(100 * 1024, 23);
        ASSERT_TRUE(peer.send(sent));
        if (c.peerEnded)
            peer.shutdownWrite();
        if (!c.paused) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("ended:0")); }, kWaitMs));
        }

        const qint64 cpuBefore = processprobe::cpuNs();
        QTest::qWait(500);
        EXPECT_LT(processprobe::cpuNs() - cpuBefore, 150'000'000) << "the loop kept running for nothing";

        const QString end = QStringLiteral("closed:%1").arg(c.closedWith);
        if (c.closedWith != 0)
            peer.reset();
        else
            client->Resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s.events.isEmpty() && s.events.last().startsWith(u"disconnect"); }, kWaitMs))
            << s.events.join(u' ').toStdString();
        EXPECT_EQ(s.all(), sent);
        EXPECT_EQ(s.events.indexOf(end), s.events.size() - 2);
    }
}
