// Connections of the socket layer: listening and accepting, connecting,
// receiving in either framing, sending, lookups and flow control.

#include "WSocketS.h"
#include "loopback.h"
#include "sockettest.h"

#include <QTest>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <random>

using loopback::Peer;
using loopback::kWaitMs;
using namespace sockettest;

// A listener on port 0 takes whatever free port the system picks. Its number, read back with
// boundPort, becomes the busy port of the last case, so holder has to stay open until the loop
// ends.
TEST(Listener, StartFailuresRaiseTheLayersTexts)
{
    TWSocketServer holder;
    holder.setAddr(QStringLiteral("0.0.0.0"));
    holder.setPort(QStringLiteral("0"));
    holder.Listen();
    const QString busy = QString::number(holder.boundPort());

    struct Case { QString port; QString text; };
    // A port of blanks counts as missing, just like an empty one. Thirty-two digits are turned
    // down as an invalid port rather than one that cannot be converted, and ' nosuch ' is quoted
    // without its surrounding spaces. The numbers 22 and 98 are the Linux values of EINVAL and
    // EADDRINUSE.
    const QList<Case> cases = {
        {QString(), QStringLiteral("Error 22 in function listen: port not assigned\r\nInvalid argument")},
        {QStringLiteral("   "), QStringLiteral("Error 22 in function listen: port not assigned\r\nInvalid argument")},
        {QString(32, u'7'), QStringLiteral("listen: WSocketResolvePort: Invalid Port.")},
        {QStringLiteral(" nosuch "), QStringLiteral("listen: WSocketResolvePort: Cannot convert port 'nosuch'")},
        {busy, QStringLiteral("Error 98 in function Bind\r\nAddress already in use")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        TWSocketServer s;
        s.setAddr(QStringLiteral("0.0.0.0"));
        s.setPort(c.port);
        EXPECT_EQ(raisedBy([&] { s.Listen(); }), c.text);
        // A failed start must not leave the socket looking as if it listened.
        EXPECT_NE(s.State(), wsListening);
    }
}

// The event loop is never run in this test, so the closed event can only be recorded if Close
// calls the handler before it returns.
TEST(Listener, CloseReportsAtOnceAndForgetsAddressAndPort)
{
    TWSocketServer s;
    s.setAddr(QStringLiteral("0.0.0.0"));
    s.setPort(QStringLiteral("0"));
    s.Listen();
    EXPECT_EQ(s.State(), wsListening);
    // The exact wording is left open for these two. The checks only reject a result that starts
    // with '<'.
    EXPECT_FALSE(raisedBy([&] { s.setPort(QStringLiteral("1")); }).startsWith(u'<'));
    EXPECT_FALSE(raisedBy([&] { s.setAddr(QStringLiteral("127.0.0.1")); }).startsWith(u'<'));
    QList<quint16> closed;
    s.OnSessionClosed = [&](TWSocket *, quint16 e) { closed << e; };
    s.Close();
    EXPECT_EQ(closed, QList<quint16>{0});
    EXPECT_TRUE(s.Addr().isEmpty());
    EXPECT_TRUE(s.Port().isEmpty());
    // The same setter that is expected to raise at port "1" above must go through here; an
    // exception would fail the test.
    s.setPort(QStringLiteral("0"));   // settable again once closed
}

// The peer connects and sends before the event loop gets to run, so its bytes may already be
// waiting when the server accepts. The data handler is only installed inside OnClientConnect, and
// the bytes must still reach it.
TEST(Listener, AcceptsIntoTheListAndDeliversEarlyDataAfterTheHandler)
{
    TWSocketServer server;
    server.setAddr(QStringLiteral("127.0.0.1"));
    server.setPort(QStringLiteral("0"));
    QByteArray got;
    int made = 0;
    // The factory counts its calls, so one connection can be checked to create exactly one client
    // object.
    server.ClientClass = [&] { ++made; return new TWSocketClient; };
    server.OnClientConnect = [&](TWSocketServer *s, TWSocketClient *c, quint16 e) {
        EXPECT_EQ(e, 0);
        // The client is already in the list and connected when this handler runs. An index past
        // the end gives a null pointer instead of failing.
        EXPECT_EQ(s->ClientCount(), 1);
        EXPECT_EQ(s->Client(0), c);
        EXPECT_EQ(s->Client(1), nullptr);
        EXPECT_EQ(c->State(), wsConnected);
        EXPECT_EQ(c->GetPeerAddr(), QStringLiteral("127.0.0.1"));
        c->OnDataAvailable = [&](TWSocket *so, quint16) { got += so->ReceiveStr(); };
    };
    server.Listen();
    Peer peer;
    ASSERT_TRUE(peer.connectTo(server.boundPort()));
    ASSERT_TRUE(peer.send("sent before the handler ran"));   // likely queued before accept
    ASSERT_TRUE(QTest::qWaitFor([&] { return got == "sent before the handler ran"; }, kWaitMs));
    EXPECT_EQ(made, 1);
    // The layer itself never writes to the client.
    server.Client(0)->SendStr("only this");
    // The expected text is nine bytes long. Anything the layer wrote by itself would come ahead of
    // it and spoil the comparison that follows.
    ASSERT_TRUE(peer.waitFor(9));
    EXPECT_EQ(peer.data(), QByteArray("only this"));
}

TEST(Listener, DisconnectFiresWhileListedThenTheClientIsDestroyed)
{
    Server s;
    Peer a, b;
    ASSERT_TRUE(a.connectTo(s.port()));
    ASSERT_TRUE(b.connectTo(s.port()));
    TWSocketClient *cb = s.waitClient(1);
    ASSERT_NE(cb, nullptr);
    // A QPointer turns null when its object is destroyed, so waiting on it waits for the real
    // destruction and not just for the removal from the list.
    QPointer<TWSocketClient> guard(cb);
    b.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !guard; }, kWaitMs));
    // The list must hold exactly these two entries in this order: the session's close first, then
    // the server's disconnect. Peer a stays connected, which leaves one client in the list.
    EXPECT_EQ(s.events, (QList<QString>{QStringLiteral("closed:0"), QStringLiteral("disconnect:2")}));
    EXPECT_EQ(s.server.ClientCount(), 1);
}

// The listener's list is the one owner of its clients: a parent the factory
// gave is dropped, one deleted elsewhere leaves the list, and the rest go with
// the listener.
TEST(Listener, OwnsItsClientsThroughTheListAlone)
{
    // This object is declared outside the inner block and outlives the server, so a client that
    // still had it as parent would survive the listener and show up in the last check.
    QObject elsewhere;
    QPointer<TWSocketClient> kept;
    {
        Server s;
        s.server.ClientClass = [&] { return new TWSocketClient(&elsewhere); };
        Peer a, b;
        ASSERT_TRUE(a.connectTo(s.port()));
        ASSERT_TRUE(b.connectTo(s.port()));
        TWSocketClient *first = s.waitClient(0);
        TWSocketClient *second = s.waitClient(1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->parent(), nullptr);
        EXPECT_TRUE(elsewhere.children().isEmpty());
        kept = first;
        // Deleting a client directly must take it out of the list at once, because the count is
        // read with no turn of the event loop in between. Otherwise the list would keep a dangling
        // pointer.
        delete second;
        EXPECT_EQ(s.server.ClientCount(), 1);
        EXPECT_EQ(s.server.Client(0), first);
    }
    // The first client was never deleted by hand. The end of the block destroyed the server, and
    // the client had to go with it.
    EXPECT_TRUE(kept.isNull());
}

// Three MiB cannot be expected to arrive in one read, so the test joins the chunks and compares
// the whole. The bytes are random and cover the zero byte and line ends, none of which may matter
// in this mode. The fixed seed makes each run send the same data.
TEST(Receive, WholeModeDeliversEverythingInOrder)
{
    Server s;
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    std::mt19937 rng(7);
    QByteArray sent(3 * 1024 * 1024, Qt::Uninitialized);
    for (char &c : sent)
        c = char(rng());
    ASSERT_TRUE(peer.send(sent));
    // Waiting for at least the sent size, not the exact one, lets surplus bytes through to the
    // comparison, where they fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= sent.size(); }, kWaitMs));
    EXPECT_EQ(s.all(), sent);
    for (const QByteArray &c : s.chunks)
        EXPECT_FALSE(c.isEmpty());
}

// Line framing is fed in pieces of every size; the events must not depend on the cut.
TEST(Receive, LineModeFramesTheSameWhateverThePieces)
{
    // The 20 bytes hold four ended lines and an unended rest. The third line is empty and consists
    // of its line end alone. In the fourth, a lone CR and a lone LF are plain content, since only
    // the pair ends a line.
    const QByteArray input("A\r\nBB\r\n\r\nC\rD\nE\r\nlast");
    const QList<QByteArray> lines = {"A\r\n", "BB\r\n", "\r\n", "C\rD\nE\r\n", "last"};
    // Piece size 1 separates every CR from its LF. Size 2 starts with "A\r" and then "\nB",
    // cutting the first line end in half. The last size sends all 20 bytes at once.
    for (int piece : {1, 2, 3, 5, int(input.size())}) {
        SCOPED_TRACE(piece);
        Server s;
        s.server.ClientClass = [] { return new ProbedClient; };
        s.onAccept = [](TWSocketClient *c) { c->setLineMode(true); c->setLineEnd("\r\n"); };
        Peer peer;
        ASSERT_TRUE(peer.connectTo(s.port()));
        // The cast is valid because the factory above makes nothing but ProbedClient objects.
        const auto *c = static_cast<ProbedClient *>(s.waitClient());
        ASSERT_NE(c, nullptr);
        for (qsizetype i = 0; i < input.size(); i += piece) {
            ASSERT_TRUE(peer.send(input.mid(i, piece)));
            // Each piece is read on its own.
            ASSERT_TRUE(waitAllRead(peer, c));
        }
        // Only the four ended lines can be delivered so far. "last" has no line end and stays held
        // until the peer shuts down its sending side.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 4; }, kWaitMs));
        peer.shutdownWrite();
        // The close is expected at index 5, so the log must hold five entries ahead of it, one for
        // each line including the unended one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("closed:0")); }, kWaitMs));
        EXPECT_EQ(s.chunks, lines);
        // The held partial line comes before the close.
        EXPECT_EQ(s.events.indexOf(QStringLiteral("closed:0")), lines.size());
    }
}

// With line mode on, the first event carries "one\r\n" while "two\r\nthr" is still held. The
// handler then switches the mode off, and the held bytes must come as one chunk of their own,
// before the "ee\r\n" sent later.
TEST(Receive, SwitchingLineModeOffHandsHeldBytesOverFromTheLoopAheadOfNewData)
{
    Server s;
    TWSocketClient *client = nullptr;
    bool insideHandler = false;
    s.onAccept = [&](TWSocketClient *c) {
        client = c;
        c->setLineMode(true);
        c->OnDataAvailable = [&](TWSocket *so, quint16) {
            EXPECT_FALSE(insideHandler);   // held bytes never arrive inside the switching handler
            // The flag is set for as long as the handler runs. If setLineMode delivered the held
            // bytes directly, the handler would be entered a second time and find it still set.
            insideHandler = true;
            const QByteArray got = so->ReceiveStr();
            s.chunks << got;
            if (got == "one\r\n")
                so->setLineMode(false);
            insideHandler = false;
        };
    };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    ASSERT_TRUE(peer.send("one\r\ntwo\r\nthr"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 2; }, kWaitMs));
    ASSERT_TRUE(peer.send("ee\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= 16; }, kWaitMs));
    EXPECT_EQ(s.chunks.first(), QByteArray("one\r\n"));
    EXPECT_EQ(s.chunks.at(1), QByteArray("two\r\nthr"));
    EXPECT_EQ(s.all(), QByteArray("one\r\ntwo\r\nthree\r\n"));
}

// The first event comes in whole mode and its handler returns without reading. The same bytes must
// then be offered again, cut into "x\r\n" and "y\r\n", with "z" held back.
TEST(Receive, SwitchingLineModeOnReframesUnreadBytes)
{
    Server s;
    s.onAccept = [&](TWSocketClient *c) {
        c->OnDataAvailable = [&](TWSocket *so, quint16) {
            if (!so->LineMode()) {
                so->setLineMode(true);   // leave the bytes for the new framing
                return;
            }
            s.chunks << so->ReceiveStr();
        };
    };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    ASSERT_TRUE(peer.send("x\r\ny\r\nz"));
    // Two chunks are all that can be expected here, as "z" has no line end yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 2; }, kWaitMs));
    // The partial line stays held: the next event is that line, once ended.
    ASSERT_TRUE(peer.send("\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 3; }, kWaitMs));
    EXPECT_EQ(s.chunks, (QList<QByteArray>{"x\r\n", "y\r\n", "z\r\n"}));
}

TEST(Send, QueuesWithoutLossOrBlockingAndRaisesWhenNotConnected)
{
    loopback::Listener sink;
    TWSocket out;
    // Sending on a socket that was never connected raises from the call itself instead of queueing
    // the data.
    EXPECT_EQ(raisedBy([&] { out.SendStr("x"); }), QStringLiteral("Send: socket not connected"));
    bool connected = false;
    out.OnSessionConnected = [&](TWSocket *, quint16 e) { connected = e == 0; };
    out.setAddr(QStringLiteral("127.0.0.1"));
    out.setPort(QString::number(sink.port()));
    out.Connect();
    Peer far(sink.accept());
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected; }, kWaitMs));
    QByteArray expected;
    std::mt19937 rng(3);
    // How much the system takes at once varies (it grows its buffers as it
    // sends): keep sending until some of it has to wait in our own queue.
    for (int i = 0; i < 1024 && (i < 64 || out.BufferedByteCount() == 0); ++i) {
        // Blocks are 65536 to 66535 bytes long and filled with one letter, going through the
        // alphabet, so a lost or swapped block changes the result. At least 64 blocks are sent,
        // about 4 MiB, and at most 1024 if the system keeps taking everything.
        QByteArray block(64 * 1024 + int(rng() % 1000), char('a' + i % 26));
        out.SendStr(block);
        expected += block;
    }
    EXPECT_GT(out.BufferedByteCount(), 0);   // the system could not take it all at once
    ASSERT_TRUE(far.waitFor(expected.size(), 30000));
    EXPECT_EQ(far.data(), expected);
    // Once the far side has every byte, nothing may be left in the queue.
    EXPECT_EQ(out.BufferedByteCount(), 0);
}

// The two halves show different treatment. An exception from the data handler is swallowed and the
// connection goes on, while one from the connect handler reaches OnBgException and, with canClose
// set, ends the connection.
TEST(BgException, EscapedErrorAbortsOrderlyAndDataHandlerErrorsAreDropped)
{
    Server s;
    QList<QString> seen;
    s.onAccept = [&](TWSocketClient *c) {
        c->OnDataAvailable = [&](TWSocket *so, quint16) {
            const QByteArray got = so->ReceiveStr();
            seen << QString::fromLatin1(got);
            if (got == "boom")
                throw ESocketException(QStringLiteral("ignored"));
        };
        // Any call of this handler would add a "bg:" entry to the list, so the exact comparison
        // below also proves that it was not called.
        c->OnBgException = [&](TWSocket *, const std::exception &e, bool &canClose) {
            seen << QStringLiteral("bg:") + QString::fromUtf8(e.what());
            canClose = true;
        };
    };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    ASSERT_TRUE(peer.send("boom"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    ASSERT_TRUE(peer.send("still open"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, kWaitMs));
    // "still open" arriving after the exception shows that the connection survived it.
    EXPECT_EQ(seen, (QList<QString>{QStringLiteral("boom"), QStringLiteral("still open")}));

    // An error from the connect handler aborts the socket: queue dropped, orderly end.
    loopback::Listener sink;
    TWSocket out;
    QList<QString> outEvents;
    // The send comes before the throw on purpose: the four bytes have already been accepted when
    // the abort begins, and the far side is expected to receive them.
    out.OnSessionConnected = [&](TWSocket *so, quint16) {
        so->SendStr("sent");
        throw ESocketException(QStringLiteral("from handler"));
    };
    out.OnBgException = [&](TWSocket *, const std::exception &e, bool &canClose) {
        outEvents << QString::fromUtf8(e.what());
        canClose = true;
    };
    out.OnSessionClosed = [&](TWSocket *, quint16 e) { outEvents << QStringLiteral("closed:%1").arg(e); };
    out.setAddr(QStringLiteral("127.0.0.1"));
    out.setPort(QString::number(sink.port()));
    out.Connect();
    Peer far(sink.accept());
    ASSERT_TRUE(QTest::qWaitFor([&] { return outEvents.size() == 2; }, kWaitMs));
    EXPECT_EQ(outEvents, (QList<QString>{QStringLiteral("from handler"), QStringLiteral("closed:0")}));
    ASSERT_TRUE(far.waitEnd());
    // End of file with error 0 means that the far side saw a normal end of the stream and not a
    // connection reset.
    EXPECT_TRUE(far.eof());
    EXPECT_EQ(far.error(), 0);
    EXPECT_EQ(far.data(), QByteArray("sent"));   // what the system held still went out
}

// Numeric addresses are answered by a callback inside DnsLookup, names by one that comes later
// from the event loop. A failed lookup reports its error through the same callback, with an empty
// result.
TEST(Lookup, NumericCompletesInsideTheCallNamesLater)
{
    struct Case { QString host; bool sync; QString result; quint16 error; };
    const QList<Case> cases = {
        {QStringLiteral("127.0.0.1"), true, QStringLiteral("127.0.0.1"), 0},
        {QStringLiteral("127.1"), true, QStringLiteral("127.0.0.1"), 0},
        {QStringLiteral("0x7f.0.0.1"), true, QStringLiteral("127.0.0.1"), 0},
        {QStringLiteral("localhost"), false, QStringLiteral("127.0.0.1"), 0},
        {QStringLiteral("255.255.255.255"), false, QStringLiteral("255.255.255.255"), 0},
        {QStringLiteral("no such host!"), false, QString(), kDnsHostNotFound},
        {QStringLiteral("::1"), true, QStringLiteral("::1"), 0},
        {QStringLiteral("[::1]"), true, QStringLiteral("::1"), 0},
        {QStringLiteral("0:0:0:0:0:0:0:1"), true, QStringLiteral("::1"), 0},
        {QStringLiteral("::ffff:127.0.0.1"), true, QStringLiteral("::ffff:127.0.0.1"), 0},
        {QStringLiteral("[::1"), false, QString(), kDnsHostNotFound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        TWSocket s;
        int calls = 0;
        quint16 error = 999;
        s.OnDnsLookupDone = [&](TWSocket *, quint16 e) { ++calls; error = e; };
        s.DnsLookup(c.host);
        // Checked before the event loop runs again, so only a callback made inside DnsLookup can
        // have been counted.
        EXPECT_EQ(calls, c.sync ? 1 : 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, kWaitMs));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.DnsResult(), c.result);
        // DnsResult is the first of all the addresses found, and IPv4 ones come first.
        const QStringList all = s.DnsResults();
        // On an empty list value(0) gives an empty string, which lets the failing hosts pass
        // through the same check.
        EXPECT_EQ(all.value(0), c.result);
        EXPECT_EQ(all.isEmpty(), c.result.isEmpty());
        bool seenIPv6 = false;
        for (const QString &address : all) {
            seenIPv6 = seenIPv6 || address.contains(u':');
            EXPECT_TRUE(address.contains(u':') || !seenIPv6) << all.join(u' ').toStdString();
        }
    }
    TWSocket s;
    // An empty host name raises from the call; it is not reported through the callback.
    EXPECT_EQ(raisedBy([&] { s.DnsLookup(QString()); }), QStringLiteral("DNS lookup: invalid host name."));
}

// A refused connection still calls OnSessionConnected, with the system's error code as its
// argument. A handler therefore has to test the code before it treats the socket as connected. The
// close that follows carries 0, not the code again.
TEST(Connect, RefusedReportsTheCodeThenClosesWithZero)
{
    TWSocket s;
    QList<QString> events;
    s.OnSessionConnected = [&](TWSocket *, quint16 e) { events << QStringLiteral("connected:%1").arg(e); };
    s.OnSessionClosed = [&](TWSocket *so, quint16 e) {
        events << QStringLiteral("closed:%1").arg(e);
        EXPECT_NE(so->State(), wsConnected);
    };
    s.setAddr(QStringLiteral("127.0.0.1"));
    s.setPort(QString::number(loopback::refusingPort()));
    s.Connect();
    EXPECT_TRUE(events.isEmpty());   // never inside the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, kWaitMs));
    EXPECT_EQ(events, (QList<QString>{QStringLiteral("connected:%1").arg(ECONNREFUSED), QStringLiteral("closed:0")}));
}

// An IPv6 destination is reached over IPv6, and the other addresses of a name
// are tried in turn when one refuses; only the last failure is reported.
TEST(Connect, ReachesIPv6AndTriesEveryAddressInTurn)
{
    loopback::Listener six(loopback::Family::IPv6);
    if (!six.listening())
        GTEST_SKIP() << "no IPv6 loopback here";
    // The same port on 127.0.0.1 refuses.
    loopback::RefusingPort four(six.port());
    if (!four.held())
        GTEST_SKIP() << "port " << six.port() << " is taken on 127.0.0.1";
    struct Case
    {
        const char *name;
        QString addr;
        QStringList alternatives;
        bool reaches;
    };
    // One port number serves all the cases: it answers on ::1 and refuses on 127.0.0.1. The
    // address decides alone whether an attempt succeeds, and the alternatives are there for when
    // it does not.
    const QList<Case> cases = {
        {"IPv6 address", QStringLiteral("::1"), {}, true},
        {"IPv6 address in brackets", QStringLiteral("[::1]"), {}, true},
        {"refused, then the IPv6 address", QStringLiteral("127.0.0.1"), {QStringLiteral("::1")}, true},
        {"the first address answers", QStringLiteral("::1"), {QStringLiteral("127.0.0.1")}, true},
        {"refused by every address", QStringLiteral("127.0.0.1"), {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TWSocket s;
        QList<QString> events;
        s.OnSessionConnected = [&](TWSocket *, quint16 e) { events << QStringLiteral("connected:%1").arg(e); };
        s.OnSessionClosed = [&](TWSocket *, quint16 e) { events << QStringLiteral("closed:%1").arg(e); };
        s.setAddr(c.addr);
        s.setAddrAlternatives(c.alternatives);
        s.setPort(QString::number(six.port()));
        s.Connect();
        if (!c.reaches) {
            // Three addresses refuse in turn, yet only one connected event and one close may be
            // reported.
            ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, kWaitMs));
            EXPECT_EQ(events, (QList<QString>{QStringLiteral("connected:%1").arg(ECONNREFUSED), QStringLiteral("closed:0")}));
            // After the failure the socket still names the address it tried.
            EXPECT_EQ(s.GetPeerAddr(), QStringLiteral("127.0.0.1"));
            continue;
        }
        Peer far(six.accept());
        ASSERT_GE(far.fd(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !events.isEmpty(); }, kWaitMs));
        EXPECT_EQ(events, QList<QString>{QStringLiteral("connected:0")});
        EXPECT_EQ(s.GetPeerAddr(), QStringLiteral("::1"));
        EXPECT_EQ(s.GetPeerPort(), QString::number(six.port()));
        s.SendStr("over six");
        ASSERT_TRUE(far.waitFor(8));
        EXPECT_EQ(far.data(), QByteArray("over six"));
    }
}

// Small pieces are not held back waiting for the far side's acknowledgement,
// on the accepted end or the outgoing one.
TEST(Connect, BothKindsOfConnectionSendSmallPiecesAtOnce)
{
    Server s;
    // The probed classes give access to the descriptor that getsockopt needs. Without this factory
    // the cast further down would not be valid.
    s.server.ClientClass = [] { return new ProbedClient; };
    ProbedSocket out;
    bool connected = false;
    out.OnSessionConnected = [&](TWSocket *, quint16 e) { connected = e == 0; };
    out.setAddr(QStringLiteral("127.0.0.1"));
    out.setPort(QString::number(s.port()));
    out.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected; }, kWaitMs));
    auto *in = static_cast<ProbedClient *>(s.waitClient());
    ASSERT_NE(in, nullptr);
    for (const int fd : {out.fd(), in->fd()}) {
        int on = 0;
        socklen_t len = sizeof on;
        // TCP_NODELAY switches off Nagle's algorithm, which holds small segments back while
        // earlier data is unacknowledged. Any value other than zero means it is on.
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0);
    }
}

TEST(Connect, MissingOrUnusableSettingsRaiseFromTheCall)
{
    struct Case { QString addr; QString port; QString text; QStringList alternatives{}; };
    // Each of these is found before a connection is started, so it comes as an exception and not
    // as an event. In the last case the main address and the first alternative are usable, and the
    // name in second place is enough to make the call fail.
    const QList<Case> cases = {
        {QStringLiteral("127.0.0.1"), QString(), QStringLiteral("Connect: No Port Specified")},
        {QString(), QStringLiteral("1"), QStringLiteral("Connect: No IP Address Specified")},
        {QStringLiteral("127.0.0.1"), QString(40, u'9'), QStringLiteral("connect: WSocketResolvePort: Invalid Port.")},
        {QStringLiteral("127.0.0.1"), QStringLiteral("bogus"), QStringLiteral("connect: WSocketResolvePort: Cannot convert port 'bogus'")},
        // Without a level 5 proxy to look it up, a name cannot be connected to.
        {QStringLiteral("localhost"), QStringLiteral("1"),
         QStringLiteral("connect: WSocketResolveHost: Cannot convert host address 'localhost'")},
        {QStringLiteral("127.0.0.1"), QStringLiteral("1"),
         QStringLiteral("connect: WSocketResolveHost: Cannot convert host address 'localhost'"),
         {QStringLiteral("::1"), QStringLiteral("localhost")}},
    };
    for (const Case &c : cases) {
        TWSocket s;
        s.setAddr(c.addr);
        s.setPort(c.port);
        s.setAddrAlternatives(c.alternatives);
        EXPECT_EQ(raisedBy([&] { s.Connect(); }), c.text);
        // After a failed call the socket must not be left waiting for a connection that was never
        // begun.
        EXPECT_NE(s.State(), wsConnecting);
    }
}

// A paused socket stops reading, so the system's buffers fill up and TCP makes the sender wait.
// Nothing may be lost by this: after Resume all the bytes sent in the meantime must arrive, in
// order.
TEST(FlowControl, PausedSocketLeavesBytesWithThePeerUntilResumed)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    c->Pause();
    // The 256 MiB are only an upper limit. Staying below it proves that the peer was stopped by
    // full buffers and did not simply run out of data to send.
    const QByteArray sent = peer.sendUntilHeldBack(pattern(64 * 1024, 11), 256 * 1024 * 1024);
    EXPECT_LT(sent.size(), 256 * 1024 * 1024);   // the peer was held back
    EXPECT_TRUE(s.chunks.isEmpty());
    c->Resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= sent.size(); }, 30000));
    EXPECT_EQ(s.all(), sent);
}

// Whatever has piled up is handed over in one event, whether it fits the small
// read or not, and small reads come back after large ones.
TEST(Receive, BytesWaitingTogetherArriveAsOneChunk)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    // The sizes lie just below, just above and exactly at 16 KiB, where the small read ends. Small
    // ones follow large ones to show that the way back works as well.
    const qsizetype sizes[] = {1, 16 * 1024 - 1, 16 * 1024 + 1, 64, 50'000, 3, 16 * 1024, 3};
    quint32 salt = 1;
    qsizetype total = 0;
    for (const qsizetype size : sizes) {
        SCOPED_TRACE(size);
        c->Pause();
        // A new salt each round is there to give each chunk its own content, so that bytes left
        // over from an earlier read would be noticed.
        const QByteArray sent = pattern(size, salt++);
        ASSERT_TRUE(peer.send(sent));
        // Acknowledged bytes are in the receiving socket, waiting for the read.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // SIOCOUTQ reports how many bytes in the send queue the other side has not yet
            // acknowledged. Starting at -1 keeps an unset value from passing as zero.
            int unacked = -1;
            return ::ioctl(peer.fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
        }, kWaitMs));
        const qsizetype before = s.chunks.size();
        c->Resume();
        total += size;
        // Once every byte is in, a split would show as a second event.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= total; }, kWaitMs));
        // Exactly one event may have been added since Resume, however many reads the socket needed
        // for it.
        ASSERT_EQ(s.chunks.size(), before + 1);
        EXPECT_EQ(s.chunks.last(), sent);
    }
}

// 16 MiB is more than the system is expected to take at once, so part of it waits in the socket's
// own queue. OnDataSent must come once, with error 0, and only when that queue is empty.
TEST(FlowControl, DataSentFiresWhenTheQueueHasDrained)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    int drained = 0;
    c->OnDataSent = [&](TWSocket *so, quint16 e) {
        ++drained;
        EXPECT_EQ(e, 0);
        EXPECT_EQ(so->BufferedByteCount(), 0);
    };
    const QByteArray big = pattern(16 * 1024 * 1024, 5);
    c->SendStr(big);
    // Bytes still queued right after the call show that SendStr returned without waiting for the
    // peer to read them.
    EXPECT_GT(c->BufferedByteCount(), 0);
    ASSERT_TRUE(peer.waitFor(big.size(), 30000));
    // The peer can have all the data before the sender's event has been handled, so this waits for
    // the event separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drained == 1; }, kWaitMs));
    EXPECT_EQ(peer.data(), big);
}
