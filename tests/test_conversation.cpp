// Acting on a conversation from the log window, through the hooks the main
// window sets, with real peers on loopback: bytes sent into a live pair, a
// side's chunks held, edited, forwarded and dropped, and a pair replayed
// through the program's own listener. The bars that call the hooks are the
// log window's; here the hooks are called directly and the log's store read.

#include "interceptbar.h"
#include "mainfixture.h"
#include "pcaptools.h"
#include "sendbar.h"
#include "tlscerts.h"
#include "tlspeers.h"

#include <QCheckBox>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>

using namespace mainfixture;
using namespace tlspeers;

namespace {

using Side = TClient::Side;

struct Logged
{
    QString caption;
    QByteArray data;
    TLogEvent event;
};

QList<Logged> logged(const Program &p, quint32 pair)
{
    QList<Logged> out;
    const TLogStore &store = p.log.LogWnd->store();
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        const TLogStore::Record r = store.record(i);
        if (r.pair == pair)
            out << Logged{r.caption, r.data.toByteArray(), r.event};
    }
    return out;
}

QStringList captionsOf(const Program &p, quint32 pair)
{
    QStringList out;
    for (const Logged &e : logged(p, pair))
        out << e.caption;
    return out;
}

// Every byte of one caption's entries of a pair, in order.
QByteArray joined(const Program &p, quint32 pair, const QString &caption)
{
    QByteArray out;
    for (const Logged &e : logged(p, pair)) {
        if (e.caption == caption)
            out += e.data;
    }
    return out;
}

bool waitJoined(const Program &p, quint32 pair, const QString &caption, const QByteArray &bytes, int ms = kWaitMs)
{
    return QTest::qWaitFor([&] { return joined(p, pair, caption) == bytes; }, ms);
}

qsizetype heldCount(const Program &p, int pairIndex, Side from)
{
    return p.pairs() > pairIndex ? qsizetype(p.pair(pairIndex)->held(from).size()) : 0;
}

bool waitHeld(const Program &p, int pairIndex, Side from, qsizetype count)
{
    return QTest::qWaitFor([&] { return heldCount(p, pairIndex, from) == count; }, kWaitMs);
}

quint64 oldestHeld(const Program &p, int pairIndex, Side from)
{
    return p.pair(pairIndex)->held(from).front().id;
}

quint16 localPortOf(const Peer &peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

const QString kHeldFromLocal = QStringLiteral("Held From Local");
const QString kHeldFromRemote = QStringLiteral("Held From Remote");
const QString kFromLocal = QStringLiteral("From Local");
const QString kFromRemote = QStringLiteral("From Remote");
const QString kOpened = QStringLiteral("Connection Opened");
const QString kClosed = QStringLiteral("Connection Closed");

// The program listening toward a destination, one pair through it open and
// logged, and both its ends in the test's hands.
struct OpenPair
{
    Destination dest;
    Program p;
    Peer client;
    Peer *server = nullptr;
    // Then the intercept of the sides asked for is turned on.
    void open(bool holdLocal = false, bool holdRemote = false)
    {
        ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
        ASSERT_TRUE(client.connectTo(p.port()));
        server = &dest.accept();
        ASSERT_TRUE(p.waitCaptions({kOpened}));
        if (holdLocal)
            p.log.Conversation.interceptChanged(false, true);
        if (holdRemote)
            p.log.Conversation.interceptChanged(true, true);
    }
};

// A plain redis-server on a free loopback port, saving nothing.
struct PlainRedis : PeerProcess
{
    QTemporaryDir dir;
    quint16 port = loopback::freePort();
    PlainRedis()
    {
        start(QStringLiteral("redis-server"),
              {QStringLiteral("--port"), QString::number(port), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--save"), QString(), QStringLiteral("--appendonly"), QStringLiteral("no"),
               QStringLiteral("--dir"), dir.path()});
        if (!waitFor("Ready to accept connections"))
            port = 0;
    }
    explicit operator bool() const { return port != 0; }
};

// Python's HTTP server on a free loopback port, serving a folder with pages a and b.
struct PageServer
{
    QTemporaryDir root;
    std::unique_ptr<PeerProcess> http;
    quint16 port = 0;
    PageServer()
    {
        if (!tlscerts::writeFile(root.filePath(QStringLiteral("a")), "page a\n")
            || !tlscerts::writeFile(root.filePath(QStringLiteral("b")), "page b\n"))
            return;
        http = std::make_unique<PeerProcess>(
            QStringLiteral("python3"), QStringList{QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                                                   QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                                   QStringLiteral("--directory"), root.path()});
        if (!http->waitFor(") ..."))
            return;
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("port (\\d+)")).match(QString::fromLatin1(http->out));
        port = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    }
};

bool haveRedis()
{
    return !QStandardPaths::findExecutable(QStringLiteral("redis-server")).isEmpty();
}

} // namespace

TEST(Conversation, BytesSentIntoAPairReachTheirSideAndAreAnsweredAndLogged)
{
    if (!haveRedis())
        GTEST_SKIP() << "redis-server is not installed (scripts/deps installs it)";
    PlainRedis redis;
    ASSERT_TRUE(redis) << redis.text();
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(redis.port));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(p.waitCaptions({kOpened}));

    QString text;
    ASSERT_EQ(p.log.Conversation.resolvePair(0, &text), 1u);
    EXPECT_EQ(text, QStringLiteral("Connection 1: 127.0.0.1:%1 \u2194 127.0.0.1:%2").arg(localPortOf(client)).arg(redis.port));
    EXPECT_EQ(p.log.Conversation.resolvePair(1, &text), 1u);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Connection 1: 127.0.0.1:")));

    EXPECT_EQ(p.log.Conversation.send(1, true, "PING\r\n"), QString());
    ASSERT_TRUE(client.waitFor(7));
    EXPECT_EQ(client.data(), QByteArray("+PONG\r\n"));
    EXPECT_EQ(p.log.Conversation.send(1, false, "to the client\r\n"), QString());
    ASSERT_TRUE(client.waitFor(7 + 15));
    EXPECT_EQ(client.data(), QByteArray("+PONG\r\nto the client\r\n"));

    ASSERT_TRUE(waitJoined(p, 1, kFromRemote, "+PONG\r\n"));
    const QList<Logged> entries = logged(p, 1);
    QList<std::pair<TLogEvent, QByteArray>> acts;
    for (const Logged &e : entries)
        acts << std::make_pair(e.event, e.data);
    const QList<std::pair<TLogEvent, QByteArray>> expected = {
        {TLogEvent::Opened, {}},
        {TLogEvent::SentToDestination, "PING\r\n"},
        {TLogEvent::FromDestination, "+PONG\r\n"},
        {TLogEvent::SentToClient, "to the client\r\n"},
    };
    EXPECT_EQ(acts, expected);
    EXPECT_EQ(captionsOf(p, 1), (QStringList{kOpened, QStringLiteral("Sent To Remote"), kFromRemote, QStringLiteral("Sent To Local")}));
    // In the pair's colour, like the relayed ones.
    const TLogStore &store = p.log.LogWnd->store();
    for (qint64 i = 0; i < store.entryCount(); ++i)
        EXPECT_EQ(store.record(i).color, p.pair(0)->ClientColor());
}

// A send that cannot go says why and sends nothing, for each way a side can be done.
TEST(Conversation, ASendToASideThatIsDoneSaysWhyAndSendsNothing)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;

    // The destination ends its sending: the client's side ends after it.
    server.shutdownWrite();
    ASSERT_TRUE(client.waitEnd());
    EXPECT_EQ(p.log.Conversation.send(1, false, "late"), QStringLiteral("Connection 1: the sending to Local has ended"));
    // The other way still goes.
    EXPECT_EQ(p.log.Conversation.send(1, true, "still\n"), QString());
    ASSERT_TRUE(server.waitFor(6));
    EXPECT_EQ(server.data(), QByteArray("still\n"));

    client.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.log.Conversation.send(1, true, "gone"), QStringLiteral("Connection 1 has ended"));
    QString text;
    EXPECT_EQ(p.log.Conversation.resolvePair(1, &text), 1u);
    EXPECT_EQ(text, QStringLiteral("Connection 1 has ended"));
    EXPECT_EQ(p.log.Conversation.resolvePair(0, &text), 0u);
    EXPECT_TRUE(text.startsWith(QStringLiteral("There is no connection at the caret"))) << text.toStdString();
    ASSERT_TRUE(server.waitEnd());
    EXPECT_EQ(server.data(), QByteArray("still\n"));
    EXPECT_EQ(joined(p, 1, QStringLiteral("Sent To Local")), QByteArray());
    EXPECT_EQ(joined(p, 1, QStringLiteral("Sent To Remote")), QByteArray("still\n"));

    // Two pairs and no caret: the command does not guess.
    Peer a, b;
    ASSERT_TRUE(a.connectTo(p.port()));
    ASSERT_TRUE(b.connectTo(p.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 2; }, kWaitMs));
    EXPECT_EQ(p.log.Conversation.resolvePair(0, &text), 0u);
    EXPECT_TRUE(text.startsWith(QStringLiteral("There is no connection at the caret"))) << text.toStdString();
}

TEST(Conversation, AnHttpRequestHeldAndEditedIsWhatTheServerAnswers)
{
    PageServer pages;
    ASSERT_NE(pages.port, 0) << (pages.http ? pages.http->text() : std::string());
    PeerProcess &http = *pages.http;
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(pages.port));
    p.log.Conversation.interceptChanged(false, true);

    // A client that sends its request and ends its sending, as HTTP/1.0 allows.
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    const QByteArray request = "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    client.shutdownWrite();
    ASSERT_TRUE(waitHeld(p, 0, Side::Local, 1));
    ASSERT_TRUE(runPostedEvents());
    client.poll();
    EXPECT_FALSE(client.ended()) << "the client's end went on ahead of its request";
    EXPECT_EQ(p.pair(0)->held(Side::Local).front().bytes, request);

    QByteArray edited = request;
    edited.replace("/a", "/b");
    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), edited);
    ASSERT_TRUE(client.waitEnd());
    EXPECT_TRUE(client.data().startsWith("HTTP/1.0 200")) << client.data().toStdString();
    EXPECT_TRUE(client.data().endsWith("\r\n\r\npage b\n")) << client.data().toStdString();
    ASSERT_TRUE(http.waitFor("\"GET /b HTTP/1.0\" 200")) << http.text();
    EXPECT_FALSE(http.out.contains("GET /a"));

    // The request may be held before the destination has answered the connect.
    QList<Logged> fromLocal;
    for (const Logged &e : logged(p, 1)) {
        if (e.caption != kOpened && e.caption != kFromRemote && e.caption != kClosed)
            fromLocal << e;
    }
    ASSERT_EQ(fromLocal.size(), 2);
    EXPECT_EQ(fromLocal[0].caption, kHeldFromLocal);
    EXPECT_EQ(fromLocal[0].event, TLogEvent::HeldFromClient);
    EXPECT_EQ(fromLocal[0].data, request);
    EXPECT_EQ(fromLocal[1].caption, QStringLiteral("From Local (edited)"));
    EXPECT_EQ(fromLocal[1].event, TLogEvent::EditedFromClient);
    EXPECT_EQ(fromLocal[1].data, edited);
}

// Held chunks leave in the order they came: only the oldest of its side can
// be answered; dropping one sends nothing; unchecking lets the rest go.
TEST(Conversation, OnlyTheOldestHeldChunkIsAnsweredAndUncheckingReleasesTheRestInOrder)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open(true));
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;

    const QList<QByteArray> chunks = {"one", "two", "three"};
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(client.send(chunks[i]));
        ASSERT_TRUE(waitHeld(p, 0, Side::Local, i + 1));
    }
    const auto &held = p.pair(0)->held(Side::Local);
    const quint64 first = held[0].id, second = held[1].id;
    EXPECT_LT(first, second);
    // Not the oldest: refused, whichever way.
    p.log.Conversation.forwardHeld(second, "changed");
    p.log.Conversation.dropHeld(second);
    EXPECT_EQ(heldCount(p, 0, Side::Local), 3);

    p.log.Conversation.dropHeld(first);
    EXPECT_EQ(heldCount(p, 0, Side::Local), 2);
    // The other direction goes on meanwhile.
    ASSERT_TRUE(server.send("answer"));
    ASSERT_TRUE(client.waitFor(6));

    p.log.Conversation.interceptChanged(false, false);
    EXPECT_EQ(heldCount(p, 0, Side::Local), 0);
    ASSERT_TRUE(client.send("four"));
    ASSERT_TRUE(server.waitFor(12));
    EXPECT_EQ(server.data(), QByteArray("twothreefour"));
    EXPECT_EQ(client.data(), QByteArray("answer"));

    ASSERT_TRUE(waitJoined(p, 1, kFromLocal, "twothreefour"));
    QList<std::pair<QString, QByteArray>> fromLocal;
    for (const Logged &e : logged(p, 1)) {
        if (e.caption != kFromRemote && e.caption != kOpened)
            fromLocal << std::make_pair(e.caption, e.data);
    }
    const QList<std::pair<QString, QByteArray>> expected = {
        {kHeldFromLocal, "one"}, {kHeldFromLocal, "two"}, {kHeldFromLocal, "three"},
        {QStringLiteral("Dropped From Local"), "one"}, {kFromLocal, "two"}, {kFromLocal, "three"}, {kFromLocal, "four"},
    };
    EXPECT_EQ(fromLocal, expected);
}

// The destination's words held, and its close behind them: the client gets
// both, in that order, once they are forwarded.
TEST(Conversation, ADestinationsCloseWaitsBehindItsHeldChunksAndForwardAllTakesEveryPair)
{
    Destination dest;
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
    Peer first, second;
    ASSERT_TRUE(first.connectTo(p.port()));
    Peer &firstServer = dest.accept();
    ASSERT_TRUE(second.connectTo(p.port()));
    Peer &secondServer = dest.accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 2).contains(kOpened) && captionsOf(p, 1).contains(kOpened); }, kWaitMs));
    p.log.Conversation.interceptChanged(true, true);

    ASSERT_TRUE(firstServer.send("a1"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Remote, 1));
    ASSERT_TRUE(secondServer.send("b1"));
    ASSERT_TRUE(waitHeld(p, 1, Side::Remote, 1));
    ASSERT_TRUE(firstServer.send("a2"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Remote, 2));
    firstServer.close();
    ASSERT_TRUE(keptOpen(first));
    EXPECT_TRUE(first.data().isEmpty());

    p.log.Conversation.forwardAllHeld();
    ASSERT_TRUE(first.waitEnd());
    EXPECT_TRUE(first.eof());
    EXPECT_EQ(first.data(), QByteArray("a1a2"));
    ASSERT_TRUE(second.waitFor(2));
    EXPECT_EQ(second.data(), QByteArray("b1"));

    // Across pairs too, in the order they came.
    const TLogStore &store = p.log.LogWnd->store();
    QList<QByteArray> forwarded;
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        if (store.record(i).event == TLogEvent::FromDestination)
            forwarded << store.record(i).data.toByteArray();
    }
    EXPECT_EQ(forwarded, (QList<QByteArray>{"a1", "b1", "a2"}));
}

TEST(Conversation, AFloodHeldBackStopsBeingReadAndAllArrivesOnceReleased)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open(true));
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;

    const QByteArray sent = sendUntilPaused(client, *p.pair(0), noise(64 * 1024, 5), 64 * 1024 * 1024);
    ASSERT_TRUE(p.pair(0)->Paused());
    const qsizetype held = p.pair(0)->backlog(Side::Local);
    EXPECT_GE(held, kRelayHighWater);
    // Bounded: the mark, and the one read that passed it; the socket layer reads at most 1 MiB at once.
    EXPECT_LE(held, kRelayHighWater + 1024 * 1024);
    ASSERT_TRUE(runPostedEvents());
    EXPECT_EQ(p.pair(0)->backlog(Side::Local), held);
    EXPECT_GT(sent.size(), held);   // the rest waits in the system, unread
    server.poll();
    EXPECT_TRUE(server.data().isEmpty());

    p.log.Conversation.interceptChanged(false, false);
    ASSERT_TRUE(server.waitFor(sent.size(), 60000));
    EXPECT_EQ(server.data().size(), sent.size());
    EXPECT_TRUE(server.data() == sent);
    // Each held chunk is logged once held and once forwarded; the rest once.
    const QByteArray heldBytes = joined(p, 1, kHeldFromLocal);
    EXPECT_EQ(heldBytes.size(), held);
    EXPECT_TRUE(sent.startsWith(heldBytes));
    ASSERT_TRUE(waitJoined(p, 1, kFromLocal, sent, 60000));
}

// A pair that ends while chunks are held logs each as dropped before its close.
TEST(Conversation, APairThatEndsWithHeldChunksLogsThemDropped)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open(true, true));
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;
    ASSERT_TRUE(client.send("request"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Local, 1));
    ASSERT_TRUE(server.send("reply"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Remote, 1));

    client.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(captionsOf(p, 1), (QStringList{kOpened, kHeldFromLocal, kHeldFromRemote, QStringLiteral("Dropped From Local"),
                                             QStringLiteral("Dropped From Remote"), kClosed}));
    const QList<Logged> entries = logged(p, 1);
    EXPECT_EQ(entries[3].event, TLogEvent::DroppedFromClient);
    EXPECT_EQ(entries[3].data, QByteArray("request"));
    EXPECT_EQ(entries[4].event, TLogEvent::DroppedFromDestination);
    ASSERT_TRUE(server.waitEnd());
    EXPECT_TRUE(server.data().isEmpty());

    // Later pairs are intercepted too, until unchecked.
    Peer next;
    ASSERT_TRUE(next.connectTo(p.port()));
    (void)pair.dest.accept();
    ASSERT_TRUE(next.send("held too"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Local, 1));
}

// An edit taken down to nothing, forwarded with the bar's button, sends
// nothing: the log says the chunk was dropped, whichever side it came from,
// and the pair goes on.
TEST(Conversation, AHeldChunkForwardedEmptiedIsLoggedDroppedOnEitherSide)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open(true, true));
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;
    TInterceptBar *bar = p.log.InterceptBar;

    const struct
    {
        Side from;
        Peer &writer;
        QByteArray bytes;
        QString dropped;
        TLogEvent event;
    } cases[] = {
        {Side::Local, client, "request", QStringLiteral("Dropped From Local"), TLogEvent::DroppedFromClient},
        {Side::Remote, server, "reply", QStringLiteral("Dropped From Remote"), TLogEvent::DroppedFromDestination},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dropped.toStdString());
        ASSERT_TRUE(c.writer.send(c.bytes));
        ASSERT_TRUE(waitHeld(p, 0, c.from, 1));
        ASSERT_TRUE(bar->isVisible() && bar->chunk().has_value());
        bar->BytesEdit->clear();
        QTest::mouseClick(bar->ForwardBtn, Qt::LeftButton);
        EXPECT_EQ(heldCount(p, 0, c.from), 0);
        const QList<Logged> entries = logged(p, 1);
        ASSERT_FALSE(entries.isEmpty());
        EXPECT_EQ(entries.last().caption, c.dropped);
        EXPECT_EQ(entries.last().event, c.event);
        EXPECT_EQ(entries.last().data, c.bytes);
    }
    EXPECT_TRUE(bar->isHidden());

    p.log.Conversation.interceptChanged(false, false);
    p.log.Conversation.interceptChanged(true, false);
    ASSERT_NO_FATAL_FAILURE(expectPingPong(client, server));
}

// Held chunks forwarded while the destination is still out of reach wait
// with the client's other bytes and go out with them, but each is logged on
// its own, answering its "Held From" entry as it would once connected.
TEST(Conversation, HeldChunksForwardedBeforeTheDestinationIsReachedAreLoggedOneByOne)
{
    SlowDestination slow;
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(slow.port));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.send("early "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1 && p.pair(0)->PendingData() == "early "; }, kWaitMs));
    p.log.Conversation.interceptChanged(false, true);
    const QList<QByteArray> chunks = {"one ", "two ", "three"};
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(client.send(chunks[i]));
        ASSERT_TRUE(waitHeld(p, 0, Side::Local, i + 1));
    }
    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), "one ");
    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), "TWO ");
    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), "three");
    EXPECT_EQ(p.pair(0)->PendingData(), QByteArray("early one TWO three"));

    slow.makeRoom();
    const int relayed = slow.acceptRetried();
    ASSERT_GE(relayed, 0);
    Peer server(relayed);
    ASSERT_TRUE(server.waitFor(19));
    EXPECT_EQ(server.data(), QByteArray("early one TWO three"));
    ASSERT_TRUE(waitJoined(p, 1, kFromLocal, "early one three"));
    std::vector<std::string> sent;
    for (const Logged &e : logged(p, 1)) {
        if (e.event == TLogEvent::FromClient || e.event == TLogEvent::EditedFromClient)
            sent.push_back((e.caption + QStringLiteral(": ") + QString::fromLatin1(e.data)).toStdString());
    }
    const std::vector<std::string> expected = {"From Local: early ", "From Local: one ", "From Local (edited): TWO ",
                                               "From Local: three"};
    EXPECT_EQ(sent, expected);
}

TEST(Conversation, AReplayOfARedisPairGetsTheSameAnswersAsAPairOfItsOwn)
{
    if (!haveRedis())
        GTEST_SKIP() << "redis-server is not installed (scripts/deps installs it)";
    PlainRedis redis;
    ASSERT_TRUE(redis) << redis.text();
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(redis.port));
    {
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        const QList<std::pair<QByteArray, QByteArray>> exchange = {
            {"PING\r\n", "+PONG\r\n"},
            {"SET k v\r\n", "+OK\r\n"},
            {"GET k\r\n", "$1\r\nv\r\n"},
        };
        QByteArray answers;
        for (const auto &[command, answer] : exchange) {
            ASSERT_TRUE(client.send(command));
            answers += answer;
            ASSERT_TRUE(client.waitFor(answers.size()));
        }
        EXPECT_EQ(client.data(), answers);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));

    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 2).contains(kClosed); }, 30000)) << captionsOf(p, 2).join(u',').toStdString();
    const QList<Logged> replayed = logged(p, 2);
    ASSERT_FALSE(replayed.isEmpty());
    EXPECT_EQ(replayed[0].caption, QStringLiteral("Replay"));
    EXPECT_EQ(replayed[0].data, QByteArray("Replays connection 1"));
    EXPECT_EQ(joined(p, 2, kFromLocal), joined(p, 1, kFromLocal));
    EXPECT_EQ(joined(p, 2, kFromRemote), joined(p, 1, kFromRemote));
    EXPECT_EQ(joined(p, 2, kFromRemote), QByteArray("+PONG\r\n+OK\r\n$1\r\nv\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
}

TEST(Conversation, AReplayThatCannotStartSaysWhy)
{
    Destination dest;
    Program p;
    EXPECT_EQ(p.log.Conversation.replay(1), QStringLiteral("Not listening: press Listen first"));
    ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
    Peer silent;
    ASSERT_TRUE(silent.connectTo(p.port()));
    Peer &server = dest.accept();
    ASSERT_TRUE(p.waitCaptions({kOpened}));
    silent.close();
    server.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.log.Conversation.replay(1), QStringLiteral("Connection 1 sent nothing to replay"));
    EXPECT_EQ(p.main.Replays(), 0);
    EXPECT_EQ(captionsOf(p, 2), QStringList());
}

namespace {

// A pair whose client said each chunk and had it answered, ended by both sides.
void recordAnsweredPair(Program &p, Destination &dest, const QList<QByteArray> &chunks)
{
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    Peer &server = dest.accept();
    QByteArray said, heard;
    for (const QByteArray &chunk : chunks) {
        ASSERT_TRUE(client.send(chunk));
        said += chunk;
        ASSERT_TRUE(server.waitFor(said.size()));
        ASSERT_TRUE(server.send("ok " + chunk));
        heard += "ok " + chunk;
        ASSERT_TRUE(client.waitFor(heard.size()));
    }
    client.close();
    ASSERT_TRUE(server.waitEnd());
    server.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
}

QStringList replayMemoLines(const Program &p)
{
    return p.memoLines().filter(QStringLiteral("Replay of connection"));
}

// "Cancel" on the real button, then "Listen" again toward the destination:
// a new client is relayed both ways as pair `number`.
void expectServedAfterStopping(Program &p, Destination &dest, quint32 number)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    Peer &server = dest.accept();
    ASSERT_NO_FATAL_FAILURE(expectPingPong(client, server));
    EXPECT_EQ(p.pairs(), 1);
    ASSERT_TRUE(waitJoined(p, number, kFromRemote, "pong"));
    EXPECT_EQ(joined(p, number, kFromLocal), QByteArray("ping"));
}

} // namespace

// "Cancel" pressed before the listener has taken the replay's connection: the
// system resets it, the replay says once that it could not connect and is
// over, and the program listens and relays again as before.
TEST(Conversation, AReplayWhoseListenerStopsBeforeTakingItSaysItCouldNotConnect)
{
    Destination dest;
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
    ASSERT_NO_FATAL_FAILURE(recordAnsweredPair(p, dest, {"one\n", "two\n"}));
    const quint16 port = p.port();
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_EQ(p.main.Replays(), 1);
    // Before the event loop has run, so before any accept.
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
    ASSERT_TRUE(runPostedEvents());
    const QStringList lines = replayMemoLines(p);
    ASSERT_EQ(lines.size(), 1) << p.memoLines().join(u'\n').toStdString();
    // Reset in the listener's queue, or refused before it got there.
    const QRegularExpression expected(QStringLiteral("^Replay of connection 1: Error #(104 connect 127\\.0\\.0\\.1:%1 Connection reset by peer"
                                                     "|111 connect 127\\.0\\.0\\.1:%1 Connection refused)$").arg(port));
    EXPECT_TRUE(expected.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(captionsOf(p, 2), QStringList());
    ASSERT_NO_FATAL_FAILURE(expectServedAfterStopping(p, dest, 2));
    EXPECT_EQ(replayMemoLines(p), lines);
}

// "Cancel" pressed while the replay waits for the answer to its first chunk:
// the program resets its pairs, the replay's among them, which says once
// that it ended early; the destination's side goes too.
TEST(Conversation, AReplayCutOffByStoppingTheListenerSaysItEndedEarly)
{
    Destination dest;
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port()));
    ASSERT_NO_FATAL_FAILURE(recordAnsweredPair(p, dest, {"one\n", "two\n", "three\n"}));
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    // The original's "one" was answered, so the replay waits for an answer
    // that this destination never gives: it is mid-way for as long as the test wants.
    Peer &server = dest.accept();
    ASSERT_TRUE(server.waitFor(4));
    EXPECT_EQ(server.data(), QByteArray("one\n"));
    EXPECT_EQ(captionsOf(p, 2).value(0), QStringLiteral("Replay"));
    ASSERT_EQ(p.main.Replays(), 1);

    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
    ASSERT_TRUE(runPostedEvents());
    const QStringList lines = replayMemoLines(p);
    EXPECT_EQ(lines, QStringList{QStringLiteral("Replay of connection 1 ended early: Error #104 Connection reset by peer")})
        << p.memoLines().join(u'\n').toStdString();
    ASSERT_TRUE(server.waitEnd());
    EXPECT_EQ(server.data(), QByteArray("one\n"));
    EXPECT_EQ(captionsOf(p, 2), (QStringList{QStringLiteral("Replay"), kOpened, kFromLocal, kClosed}));
    ASSERT_NO_FATAL_FAILURE(expectServedAfterStopping(p, dest, 3));
    EXPECT_EQ(replayMemoLines(p), lines);
}

namespace {

// A self-signed certificate for quill.test and its key, in files for a TLS server to load.
struct QuillTestCertificate
{
    QTemporaryDir dir;
    QString cert = dir.filePath(QStringLiteral("leaf.pem"));
    QString key = dir.filePath(QStringLiteral("leaf.key"));
    bool written = false;
    QuillTestCertificate()
    {
        const tlscerts::Cert leaf = tlscerts::selfSigned(QStringLiteral("quill.test"));
        written = tlscerts::writeFile(cert, tlscerts::pem(leaf.cert.get())) && tlscerts::writeFile(key, tlscerts::pem(leaf.key.get()));
    }
};

// Decrypt TLS on, with the program's authority kept in authority; the
// destinations here show self-signed certificates, so they are not verified.
void decryptUnverified(Program &p, const QTemporaryDir &authority)
{
    p.main.setCertAuthorityDirectory(authority.path());
    p.main.TlsCheckBox->setChecked(true);
    p.main.TlsVerifyCheckBox->setChecked(false);
}

// openssl's client to the program's port as quill.test; options go before the connection's own (-starttls smtp).
QStringList quillTestClient(quint16 port, const QStringList &options = {})
{
    return QStringList{QStringLiteral("s_client")} + options
           + QStringList{QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
                         QStringLiteral("-servername"), QStringLiteral("quill.test"), QStringLiteral("-quiet")};
}

// openssl s_server on a free loopback port, answering each line reversed.
struct ReversingServer : PeerProcess
{
    QuillTestCertificate certificate;
    quint16 port = loopback::freePort();
    ReversingServer()
    {
        if (!certificate.written) {
            port = 0;
            return;
        }
        start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                          QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), certificate.cert,
                                          QStringLiteral("-key"), certificate.key, QStringLiteral("-rev")});
        if (!waitFor("ACCEPT"))
            port = 0;
    }
    explicit operator bool() const { return port != 0; }
};

// openssl's test client through p, on the first pair, which the program
// decrypts: its TLS stands and its first line has come back reversed.
void firstDecryptedLine(Program &p, PeerProcess &client)
{
    client.start(QStringLiteral("openssl"), quillTestClient(p.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 1).contains(QStringLiteral("TLS Established")); }, kWaitMs))
        << client.text();
    client.write("first line\n");
    ASSERT_TRUE(client.waitFor("enil tsrif")) << client.text();
}

} // namespace

// On a decrypted pair the user's bytes go inside the TLS the program speaks
// to the destination, and a replay speaks TLS to the listener as the client did.
TEST(Conversation, OnADecryptedPairSendAndReplayGoThroughTls)
{
    ReversingServer server;
    ASSERT_TRUE(server) << server.text();
    QTemporaryDir authority;
    Program p;
    decryptUnverified(p, authority);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    PeerProcess client;
    ASSERT_NO_FATAL_FAILURE(firstDecryptedLine(p, client));

    EXPECT_EQ(p.log.Conversation.send(1, true, "typed\n"), QString());
    ASSERT_TRUE(client.waitFor("depyt")) << client.text();
    ASSERT_TRUE(waitJoined(p, 1, kFromRemote, "enil tsrif\ndepyt\n"));
    EXPECT_EQ(joined(p, 1, QStringLiteral("Sent To Remote")), QByteArray("typed\n"));

    // openssl's server takes one connection at a time.
    client.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(waitJoined(p, 2, kFromRemote, "enil tsrif\ndepyt\n", 30000)) << captionsOf(p, 2).join(u',').toStdString();
    EXPECT_EQ(joined(p, 2, kFromLocal), QByteArray("first line\ntyped\n"));
    const QList<Logged> replayed = logged(p, 2);
    ASSERT_FALSE(replayed.isEmpty());
    EXPECT_EQ(replayed[0].caption, QStringLiteral("Replay"));
    const QByteArray established = joined(p, 2, QStringLiteral("TLS Established"));
    EXPECT_TRUE(established.contains("Local: TLS")) << established.toStdString();
    EXPECT_TRUE(established.contains("SNI quill.test")) << established.toStdString();
}

// A decrypted pair replayed while its destination refuses: the pair closes
// on the replay's ClientHello, and the replay says once why its TLS failed,
// in the stage's words rather than by the code its socket closes with. Once
// the destination is back the same replay goes through.
TEST(Conversation, AReplayWhoseTlsTheListenerClosesOnSaysWhyAndGoesThroughOnceTheDestinationIsBack)
{
    ReversingServer server;
    ASSERT_TRUE(server) << server.text();
    QTemporaryDir authority;
    Program p;
    decryptUnverified(p, authority);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    {
        PeerProcess client;
        ASSERT_NO_FATAL_FAILURE(firstDecryptedLine(p, client));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));

    loopback::RefusingPort refusing;
    ASSERT_TRUE(refusing.held());
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(p.listen(refusing.port()));
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
    ASSERT_TRUE(runPostedEvents());
    const QStringList lines = replayMemoLines(p);
    EXPECT_EQ(lines, QStringList{QStringLiteral("Replay of connection 1 ended early: TLS with 127.0.0.1:%1 failed: "
                                                "it closed during the handshake").arg(p.port())})
        << p.memoLines().join(u'\n').toStdString();
    EXPECT_EQ(captionsOf(p, 2).value(0), QStringLiteral("Replay"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 2).contains(kClosed); }, kWaitMs))
        << captionsOf(p, 2).join(u',').toStdString();

    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(waitJoined(p, 3, kFromRemote, "enil tsrif\n", 30000)) << captionsOf(p, 3).join(u',').toStdString();
    EXPECT_EQ(joined(p, 3, kFromLocal), QByteArray("first line\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, 30000));
    EXPECT_EQ(replayMemoLines(p), lines);
}

// What each side said and where the TLS began, entry for entry, readable in
// a failure: the handshake's own details differ from one session to the next.
std::vector<std::string> exchangeOf(const Program &p, quint32 pair)
{
    std::vector<std::string> out;
    for (const Logged &e : logged(p, pair)) {
        if (e.caption == kFromLocal || e.caption == kFromRemote)
            out.push_back((e.caption + QStringLiteral(": ") + QString::fromLatin1(e.data.toPercentEncoding(" .:-"))).toStdString());
        else if (e.caption == QStringLiteral("TLS Established"))
            out.push_back(e.caption.toStdString());
    }
    return out;
}

// Python's mail server offering STARTTLS, and the program decrypting toward it.
struct MailStartTls
{
    QuillTestCertificate certificate;
    // It serves one client after another: a replay's turn comes once the one before it has gone.
    PythonServer server{"starttls_server.py", {certificate.cert, certificate.key}};
    QTemporaryDir authority;
    Program p;
    MailStartTls()
    {
        decryptUnverified(p, authority);
    }
    // openssl's client as pair 1: EHLO and STARTTLS in the plain, two lines
    // inside the TLS, each answered; then it goes.
    void recordPair()
    {
        ASSERT_TRUE(certificate.written);
        ASSERT_TRUE(server) << server.text();
        ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
        {
            PeerProcess client(QStringLiteral("openssl"),
                               quillTestClient(p.port(), {QStringLiteral("-starttls"), QStringLiteral("smtp")}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 1).contains(QStringLiteral("TLS Established")); }, kWaitMs))
                << client.text() << captionsOf(p, 1).join(u',').toStdString();
            client.write("EHLO again\n");
            ASSERT_TRUE(client.waitFor("250 EHLO again\r\n")) << client.text();
            client.write("NOOP\n");
            ASSERT_TRUE(client.waitFor("250 NOOP\r\n")) << client.text();
            ASSERT_TRUE(waitJoined(p, 1, kFromRemote, "220 ready\r\n250 ok\r\n220 go ahead\r\n250 EHLO again\r\n250 NOOP\r\n"));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    }
};

// A mail client that asks for STARTTLS: its plain commands are replayed in
// the plain, then the replay speaks TLS where the client did, and its
// decrypted lines go inside that TLS and are answered as the client's were.
TEST(Conversation, AReplayOfAStartTlsPairSaysThePlainLinesThenTurnsToTlsForTheRest)
{
    MailStartTls mail;
    ASSERT_NO_FATAL_FAILURE(mail.recordPair());
    Program &p = mail.p;
    PythonServer &server = mail.server;
    // The client spoke after the greeting, then asked for TLS and had its go-ahead before its ClientHello.
    const std::vector<std::string> original = exchangeOf(p, 1);
    const std::vector<std::string> expected = {
        "From Remote: 220 ready%0D%0A", "From Local: EHLO mail.example.com%0D%0A", "From Remote: 250 ok%0D%0A",
        "From Local: STARTTLS%0D%0A", "From Remote: 220 go ahead%0D%0A", "TLS Established",
        "From Local: EHLO again%0A", "From Remote: 250 EHLO again%0D%0A", "From Local: NOOP%0A", "From Remote: 250 NOOP%0D%0A",
    };
    ASSERT_EQ(original, expected);
    // The ClientHello went to the program's own TLS, not into the log, so not into the replay's plain lines.
    EXPECT_EQ(joined(p, 1, kFromLocal).count('\x16'), 0);

    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 2).contains(kClosed); }, 30000))
        << captionsOf(p, 2).join(u',').toStdString() << server.text();
    const QList<Logged> replayed = logged(p, 2);
    ASSERT_FALSE(replayed.isEmpty());
    EXPECT_EQ(replayed[0].caption, QStringLiteral("Replay"));
    EXPECT_EQ(replayed[0].data, QByteArray("Replays connection 1"));
    EXPECT_EQ(exchangeOf(p, 2), original);
    const QByteArray established = joined(p, 2, QStringLiteral("TLS Established"));
    EXPECT_TRUE(established.contains("Local: TLS")) << established.toStdString();
    EXPECT_TRUE(established.contains("SNI quill.test")) << established.toStdString();
    EXPECT_TRUE(established.contains("Remote: TLS")) << established.toStdString();
    EXPECT_FALSE(captionsOf(p, 2).contains(QStringLiteral("TLS Failed"))) << captionsOf(p, 2).join(u',').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
    EXPECT_FALSE(p.memoLines().join(u'\n').contains(QStringLiteral("Replay of connection"))) << p.memoLines().join(u'\n').toStdString();
}

// The same replay while the destination refuses: the pair ends its side
// before the replay's turn to begin TLS, after which nothing more is read, so
// no handshake could finish. The replay says so once and is over at once,
// instead of waiting on a session that cannot come.
TEST(Conversation, AStartTlsReplayWhosePairEndsBeforeTheTlsSaysSoAndIsOver)
{
    MailStartTls mail;
    ASSERT_NO_FATAL_FAILURE(mail.recordPair());
    Program &p = mail.p;
    loopback::RefusingPort refusing;
    ASSERT_TRUE(refusing.held());
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(p.listen(refusing.port()));

    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs)) << p.memoLines().join(u'\n').toStdString();
    ASSERT_TRUE(runPostedEvents());
    const QStringList lines = replayMemoLines(p);
    EXPECT_EQ(lines, QStringList{QStringLiteral("Replay of connection 1 ended early: 127.0.0.1:%1 closed before the TLS could begin")
                                     .arg(p.port())})
        << p.memoLines().join(u'\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 2).contains(kClosed); }, kWaitMs))
        << captionsOf(p, 2).join(u',').toStdString();
    EXPECT_FALSE(captionsOf(p, 2).contains(QStringLiteral("TLS Established")));

    // Toward the server again, the same replay goes through.
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(p.listen(mail.server.port));
    ASSERT_EQ(p.log.Conversation.replay(1), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 3).contains(kClosed); }, 30000))
        << captionsOf(p, 3).join(u',').toStdString() << mail.server.text();
    EXPECT_EQ(exchangeOf(p, 3), exchangeOf(p, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Replays() == 0; }, kWaitMs));
    EXPECT_EQ(replayMemoLines(p), lines);
}

namespace {

// Decrypting, a client says a plain line and then begins its TLS, as one that
// puts a proxy header first does, while the user holds the line. The
// destination is reached at once, or only once the ClientHello has come.
void expectHeldPlainLineAheadOfTheTls(bool reachedLate)
{
    Destination dest;
    SlowDestination slow;
    QTemporaryDir authority;
    Program p;
    p.main.setCertAuthorityDirectory(authority.path());
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(reachedLate ? slow.port : dest.listener.port()));
    p.log.Conversation.interceptChanged(false, true);
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    Peer *server = nullptr;
    if (!reachedLate) {
        server = &dest.accept();
        ASSERT_TRUE(p.waitCaptions({kOpened}));
    }

    const QByteArray plain = "PROXY TCP4 127.0.0.1 127.0.0.1 5000 443\r\n";
    ASSERT_TRUE(client.send(plain));
    ASSERT_TRUE(waitHeld(p, 0, Side::Local, 1));
    const QByteArray hello = tlscerts::realClientHello("quill.test");
    ASSERT_GT(hello.size(), 100);
    ASSERT_TRUE(client.send(hello));
    // The ClientHello found, the client is read no more until it is answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pair(0)->Paused(); }, kWaitMs));
    std::unique_ptr<Peer> late;
    if (reachedLate) {
        slow.makeRoom();
        const int relayed = slow.acceptRetried();
        ASSERT_GE(relayed, 0);
        late = std::make_unique<Peer>(relayed);
        server = late.get();
        ASSERT_TRUE(QTest::qWaitFor([&] { return captionsOf(p, 1).contains(kOpened); }, kWaitMs));
    }
    ASSERT_TRUE(runPostedEvents());
    server->poll();
    EXPECT_TRUE(server->data().isEmpty()) << server->data().toHex().toStdString();

    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), plain);
    ASSERT_TRUE(server->waitFor(plain.size() + 5));
    EXPECT_TRUE(server->data().startsWith(plain)) << server->data().left(64).toHex().toStdString();
    EXPECT_EQ(server->data().mid(plain.size(), 1), QByteArray("\x16"));   // a TLS handshake record follows
    EXPECT_EQ(joined(p, 1, kFromLocal), plain);
}

} // namespace

// The line, held, still goes ahead of the TLS the program begins toward the
// destination, in the plain as the client sent it, and nothing reaches the
// destination before it.
TEST(Conversation, APlainChunkHeldBeforeTheClientHelloGoesAheadOfTheTls)
{
    {
        SCOPED_TRACE("destination reached at once");
        ASSERT_NO_FATAL_FAILURE(expectHeldPlainLineAheadOfTheTls(false));
    }
    {
        SCOPED_TRACE("destination reached after the ClientHello");
        ASSERT_NO_FATAL_FAILURE(expectHeldPlainLineAheadOfTheTls(true));
    }
}

// Nothing of the hold depends on the log window showing.
TEST(Conversation, ClosingTheLogWindowLeavesHeldChunksHeld)
{
    OpenPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open(true));
    Program &p = pair.p;
    Peer &client = pair.client;
    Peer &server = *pair.server;
    ASSERT_TRUE(client.send("kept"));
    ASSERT_TRUE(waitHeld(p, 0, Side::Local, 1));
    p.log.close();
    ASSERT_TRUE(runPostedEvents());
    EXPECT_EQ(heldCount(p, 0, Side::Local), 1);
    p.log.Conversation.forwardHeld(oldestHeld(p, 0, Side::Local), "kept");
    ASSERT_TRUE(server.waitFor(4));
    EXPECT_EQ(server.data(), QByteArray("kept"));
}


// The way a user does it: "Intercept From Local" from the menu, the held
// request edited in the intercept bar and forwarded with its button, a line
// typed into the send bar with escapes and sent with "To Remote"; then the
// capture, read back by tshark, holds what went on the wire and says who
// made it. Run offscreen and, by display_conversation, on a real X display.
TEST(Conversation, ThroughTheBarsAnEditedRequestAndATypedOneReachTheServerAndTheCaptureSaysSo)
{
    PageServer pages;
    ASSERT_NE(pages.port, 0) << (pages.http ? pages.http->text() : std::string());
    Program p;
    ASSERT_NO_FATAL_FAILURE(p.listen(pages.port));
    emit p.log.PopupMenu->aboutToShow();
    ASSERT_TRUE(p.log.InterceptFromLocal1->isEnabled());
    p.log.InterceptFromLocal1->trigger();

    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    const QByteArray request = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    TInterceptBar *bar = p.log.InterceptBar;
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->chunk().has_value(); }, kWaitMs));
    EXPECT_EQ(bar->chunk()->bytes, request);
    EXPECT_EQ(bar->BytesEdit->accessibleName(), QStringLiteral("Held bytes"));
    QString text = bar->BytesEdit->toPlainText();
    ASSERT_TRUE(text.contains(QStringLiteral("GET /a")));
    text.replace(QStringLiteral("GET /a"), QStringLiteral("GET /b"));
    bar->BytesEdit->setPlainText(text);
    QTest::mouseClick(bar->ForwardBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { client.poll(); return client.data().endsWith("page b\n"); }, kWaitMs))
        << client.data().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isHidden(); }, kWaitMs));

    // The server answers one request per connection. With intercepting off,
    // a request typed with escapes into a second, idle connection gets its answer.
    ASSERT_TRUE(client.waitEnd());
    client.close();
    p.log.InterceptFromLocal1->trigger();
    Peer idle;
    ASSERT_TRUE(idle.connectTo(p.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1 && captionsOf(p, 2).contains(kOpened); }, kWaitMs));
    p.log.Send1->trigger();
    TSendBar *send = p.log.SendBar;
    ASSERT_TRUE(send->isVisible());
    EXPECT_TRUE(send->Connection->text().startsWith(QStringLiteral("Connection 2: 127.0.0.1:"))) << send->Connection->text().toStdString();
    EXPECT_EQ(send->BytesEdit->accessibleName(), QStringLiteral("Bytes to send"));
    QTest::keyClicks(send->BytesEdit, QStringLiteral("GET /a HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\q"));
    QTest::mouseClick(send->ToRemoteBtn, Qt::LeftButton);
    EXPECT_FALSE(send->Message->text().isEmpty());   // \q is no escape: nothing sent
    // The bar put the cursor on the fault; the user takes the two characters back.
    send->BytesEdit->end(false);
    send->BytesEdit->backspace();
    send->BytesEdit->backspace();
    QTest::keyClicks(send->BytesEdit, QStringLiteral("\\r\\n"));
    QTest::mouseClick(send->ToRemoteBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { idle.poll(); return idle.data().endsWith("page a\n"); }, kWaitMs))
        << idle.data().toStdString() << send->Message->text().toStdString() << send->BytesEdit->text().toStdString()
        << captionsOf(p, 2).join(u',').toStdString();
    EXPECT_TRUE(send->BytesEdit->text().isEmpty());
    ASSERT_TRUE(pages.http->waitFor("\"GET /a HTTP/1.1\" 200"));
    EXPECT_EQ(pages.http->out.count("GET /a"), 1) << pages.http->text();
    EXPECT_EQ(pages.http->out.count("GET /b"), 1) << pages.http->text();
    EXPECT_TRUE(captionsOf(p, 1).contains(QStringLiteral("From Local (edited)"))) << captionsOf(p, 1).join(u',').toStdString();
    EXPECT_TRUE(captionsOf(p, 2).contains(QStringLiteral("Sent To Remote"))) << captionsOf(p, 2).join(u',').toStdString();

    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("acted.pcapng"));
    QSignalSpy written(&p.log, &TLog::FileWritten);
    p.log.ExportPcapng(capture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
    ASSERT_TRUE(written.at(0).at(1).toString().isEmpty()) << qPrintable(written.at(0).at(1).toString());
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        GTEST_SKIP() << "no tshark to read the capture";
    const QList<QByteArrayList> rows = pcaptools::fieldRows(
        pcaptools::runTool(tshark, {QStringLiteral("-r"), capture, QStringLiteral("-d"),
                                    QStringLiteral("tcp.port==%1,http").arg(pages.port), QStringLiteral("-Y"),
                                    QStringLiteral("http.request"), QStringLiteral("-T"), QStringLiteral("fields"),
                                    QStringLiteral("-e"), QStringLiteral("http.request.uri"), QStringLiteral("-e"),
                                    QStringLiteral("frame.comment")})
            .out);
    ASSERT_EQ(rows.size(), 2) << rows.size();
    EXPECT_EQ(rows[0].value(0), "/b");
    EXPECT_TRUE(rows[0].value(1).contains("Edited by the user")) << rows[0].value(1).toStdString();
    EXPECT_TRUE(rows[0].value(1).contains(QByteArray::number(request.size()) + " bytes")) << rows[0].value(1).toStdString();
    EXPECT_EQ(rows[1].value(0), "/a");
    EXPECT_TRUE(rows[1].value(1).contains("Sent by the user")) << rows[1].value(1).toStdString();
}
