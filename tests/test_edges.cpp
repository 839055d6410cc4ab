// Where a connection begins and ends, through the whole program with real
// loopback peers: each side's end of stream passed on while the other
// direction goes on, bytes sent before the destination was reached, resets
// from either side, a destination that cannot be reached, and a listener out
// of descriptors.

#include "mainfixture.h"
#include "processprobe.h"

using namespace mainfixture;

namespace {

const QString kOpened = QStringLiteral("Connection Opened");
const QString kFromLocal = QStringLiteral("From Local");
const QString kFromRemote = QStringLiteral("From Remote");
const QString kLocalGone = QStringLiteral("Error: Local has closed");
const QString kClosed = QStringLiteral("Connection Closed");

} // namespace

// One side sends its request and ends its sending (as `printf ... | nc -N`
// does); the other side answers only once that end has arrived, and its whole
// answer reaches the side that ended first. The pair ends, once, when both
// directions have ended.
class RelayHalfClose : public RelayOpen, public ::testing::WithParamInterface<TClient::Side>
{
};

TEST_P(RelayHalfClose, TheOtherSideStillSendsEverythingAfterTheFirstEnd)
{
    const bool clientFirst = GetParam() == TClient::Side::Local;
    Peer &first = clientFirst ? client : *server;
    Peer &second = clientFirst ? *server : client;
    const QByteArray request("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(first.send(request));
    first.shutdownWrite();
    ASSERT_TRUE(second.waitEnd());
    EXPECT_TRUE(second.eof());
    EXPECT_EQ(second.data(), request);

    // Larger than the system takes at once, so the end must wait behind a queue.
    const QByteArray reply = noise(3 * 1024 * 1024, 7);
    ASSERT_TRUE(second.send(reply));
    second.shutdownWrite();
    ASSERT_TRUE(first.waitEnd(60000));
    EXPECT_TRUE(first.eof());
    EXPECT_EQ(first.data().size(), reply.size());
    EXPECT_TRUE(first.data() == reply);

    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
    const QList<Entry> e = p.entries();
    ASSERT_GE(e.size(), 4);
    EXPECT_EQ(e[0].caption, kOpened);
    EXPECT_EQ(e[1].caption, clientFirst ? kFromLocal : kFromRemote);
    EXPECT_EQ(e[1].data, QStringLiteral("GET / HTTP/1.0"));
    EXPECT_EQ(e[2].caption, clientFirst ? kFromRemote : kFromLocal);
    EXPECT_EQ(e.last().caption, kClosed);
    const QStringList captions = p.captions();
    EXPECT_EQ(captions.count(kClosed), 1);
    EXPECT_FALSE(captions.contains(kLocalGone));
}

INSTANTIATE_TEST_SUITE_P(EitherSideFirst, RelayHalfClose, ::testing::Values(TClient::Side::Local, TClient::Side::Remote),
                         [](const ::testing::TestParamInfo<TClient::Side> &info) {
                             return info.param == TClient::Side::Local ? "ClientEndsFirst" : "DestinationEndsFirst";
                         });

// A client that sends and ends before its destination is reached: its bytes
// go out once, logged after "Connection Opened", followed by its end. Half
// closed, it then gets the answer; closed altogether, sending the answer
// fails, and that is what the log says.
TEST(EarlyClose, BytesSentBeforeTheDestinationWasReachedGoOutOnceThenTheEnd)
{
    struct Case
    {
        const char *name;
        bool halfClose;
        QStringList captions;
    };
    const QList<Case> cases = {
        {"half close", true, {kOpened, kFromLocal, kFromRemote, kClosed}},
        {"whole close", false, {kOpened, kFromLocal, kFromRemote, kLocalGone, kClosed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlowDestination slow;
        Program p;
        p.listen(slow.port);
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        ASSERT_TRUE(client.send("early request"));
        if (c.halfClose)
            client.shutdownWrite();
        else
            client.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1 && p.pair(0)->PendingData() == "early request"; },
                                    kWaitMs));
        if (c.halfClose) {
            EXPECT_TRUE(keptOpen(client));
        }
        EXPECT_EQ(p.pairs(), 1);   // not ended: its bytes still have to go

        slow.makeRoom();
        const int relayed = slow.acceptRetried();
        ASSERT_GE(relayed, 0);
        Peer server(relayed);
        ASSERT_TRUE(server.waitEnd());
        EXPECT_TRUE(server.eof());
        EXPECT_EQ(server.data(), QByteArray("early request"));
        ASSERT_TRUE(p.waitCaptions({kOpened, kFromLocal}));
        EXPECT_EQ(p.entries().at(1).data, QStringLiteral("early request"));

        ASSERT_TRUE(server.send("answer"));
        if (c.halfClose) {
            server.close();
            ASSERT_TRUE(client.waitEnd());
            EXPECT_TRUE(client.eof());
            EXPECT_EQ(client.data(), QByteArray("answer"));
        }
        ASSERT_TRUE(p.waitCaptions(c.captions)) << p.captions().join(u", ").toStdString();
        EXPECT_EQ(p.entries().at(2).data, QStringLiteral("answer"));
        EXPECT_EQ(p.panel(1), QStringLiteral("0"));
        if (!c.halfClose) {
            // The destination's connection is reset with the pair. Its stream
            // has ended already, so the reset shows as the socket's error (the
            // system's code for a reset after the end of stream).
            EXPECT_TRUE(QTest::qWaitFor([&] {
                int error = 0;
                socklen_t len = sizeof error;
                return ::getsockopt(server.fd(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == EPIPE;
            }, kWaitMs));
        }
    }
}

// A reset from either side ends the pair at once and resets the other side,
// also while the relay holds the resetting side back for a slow partner (it
// is not being read then, yet the reset is noticed).
struct ResetCase
{
    const char *name;
    TClient::Side resetting;
    bool heldBack;
};

void PrintTo(const ResetCase &c, std::ostream *os)
{
    *os << c.name;
}

class RelayReset : public RelayOpen, public ::testing::WithParamInterface<ResetCase>
{
};

TEST_P(RelayReset, EndsThePairAtOnceAndResetsTheOtherSide)
{
    const ResetCase &c = GetParam();
    const bool fromClient = c.resetting == TClient::Side::Local;
    Peer &resetting = fromClient ? client : *server;
    Peer &other = fromClient ? *server : client;
    TClient *pair = p.pair(0);
    if (c.heldBack) {
        const TWSocket &source = fromClient ? static_cast<const TWSocket &>(*pair) : *pair->RemoteSocket();
        const QByteArray sent = sendUntilPaused(resetting, source, noise(64 * 1024, 11), 512 * 1024 * 1024);
        ASSERT_TRUE(source.Paused());
        ASSERT_FALSE(sent.isEmpty());
    } else {
        ASSERT_TRUE(resetting.send("some bytes"));
        ASSERT_TRUE(other.waitFor(10));
    }
    resetting.reset();
    ASSERT_TRUE(other.waitEnd(60000));
    EXPECT_EQ(other.error(), ECONNRESET);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
    const QStringList captions = p.captions();
    EXPECT_EQ(captions.count(kClosed), 1);
    EXPECT_EQ(captions.last(), kClosed);
    EXPECT_FALSE(captions.contains(kLocalGone));
}

INSTANTIATE_TEST_SUITE_P(
    EitherSide, RelayReset,
    ::testing::Values(ResetCase{"ClientResets", TClient::Side::Local, false},
                      ResetCase{"DestinationResets", TClient::Side::Remote, false},
                      ResetCase{"HeldBackClientResets", TClient::Side::Local, true},
                      ResetCase{"HeldBackDestinationResets", TClient::Side::Remote, true}),
    [](const ::testing::TestParamInfo<ResetCase> &info) { return std::string(info.param.name); });

// A pair whose destination cannot be reached never holds its client back: a
// client that uploads more than the relay would hold and then closes still
// ends its pair.
TEST(NoStuckPair, AClientUploadingToAnUnknownHostThenClosingEndsItsPair)
{
    Program p;
    p.listen(6667, QStringLiteral("no-such-host.invalid"));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.send(noise(700 * 1024, 13)));
    client.close();
    ASSERT_TRUE(p.waitCaptions({kClosed}));
    EXPECT_EQ(p.pairs(), 0);
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
}

// While its destination is still on its way, a pair holds a client that sent
// more than the relay keeps; a reset from that client ends the pair all the same.
TEST(NoStuckPair, AHeldBackClientWaitingForItsDestinationEndsItsPairByAReset)
{
    SlowDestination slow;
    Program p;
    p.listen(slow.port);
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1; }, kWaitMs));
    const QByteArray sent = sendUntilPaused(client, *p.pair(0), noise(64 * 1024, 17), 512 * 1024 * 1024);
    ASSERT_TRUE(p.pair(0)->Paused());
    EXPECT_GT(p.pair(0)->PendingData().size(), kRelayHighWater);
    client.reset();
    ASSERT_TRUE(p.waitCaptions({kClosed}));
    EXPECT_EQ(p.pairs(), 0);
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
}

// Out of descriptors, the listener refuses connections; the memo says so in
// one line, however many are refused, and service resumes by itself.
TEST(Descriptors, RefusedConnectionsGiveOneMemoLineAndServiceResumes)
{
    Destination dest;
    Program p;
    p.listen(dest.listener.port());
    constexpr int kClients = 3;
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Peer>());
        clients.back()->makeSocket();   // before the limit falls
    }
    // The sanitizers check the type of an object the first time a call is
    // made on it, through a pipe of their own: out of descriptors they cannot.
    // So what the windows posted at start runs now, and the memo is written
    // once (then cleared, as the user may) before the limit falls.
    ASSERT_TRUE(runPostedEvents());
    p.main.WSocketServer->OnAcceptError(p.main.WSocketServer.get(), EMFILE);
    ASSERT_EQ(p.memoLines().size(), 1);
    p.main.Memo1->clear();
    {
        processprobe::Exhausted limit;
        ASSERT_TRUE(limit.exhaust());
        for (auto &c : clients)
            ASSERT_TRUE(c->connectStarted(p.port()));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (auto &c : clients) {
                c->poll();
                if (!c->ended())
                    return false;
            }
            return true;
        }, kWaitMs));
    }
    clients.clear();
    EXPECT_EQ(p.memoLines(),
              QStringList{QStringLiteral("Error #%1 accept %2; connections are being refused").arg(EMFILE).arg(
                  SocketErrorDesc(EMFILE))});
    EXPECT_EQ(p.pairs(), 0);

    Peer late;
    ASSERT_TRUE(late.connectTo(p.port()));
    dest.accept();
    ASSERT_TRUE(p.waitCaptions({kOpened}));
    EXPECT_EQ(p.memoLines().size(), 1);
    EXPECT_EQ(p.main.ListenBtnTag(), 1);
}
