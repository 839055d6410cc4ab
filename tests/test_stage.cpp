// Stages between the wire and the socket's user: fed in pieces without a
// socket, and put into a live loopback connection and taken out again.

#include "WSocketS.h"
#include "loopback.h"
#include "sockettest.h"
#include "socks.h"
#include "stage.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using loopback::Peer;
using loopback::kWaitMs;
using namespace sockettest;

namespace {

// Upper case on the way up; on the way down each piece framed in angle
// brackets, after a first message of its own.
class UpperStage : public TSocketStage
{
public:
    void start(Output &out) override { out.toWire = "<start>"; }
    void fromWire(QByteArrayView bytes, Output &out) override { out.up = bytes.toByteArray().toUpper(); }
    void fromAbove(const QByteArray &bytes, Output &out) override { out.toWire = '<' + bytes + '>'; }
    void endOfInput(Output &) override {}
};

// Upper case up to the first dot, which it swallows; then it is done, and
// what came behind the dot belongs to the layer above as it is.
class UntilDotStage : public TSocketStage
{
public:
    void start(Output &) override {}
    void fromWire(QByteArrayView bytes, Output &out) override
    {
        const qsizetype dot = bytes.indexOf('.');
        out.up = bytes.first(dot < 0 ? bytes.size() : dot).toByteArray().toUpper();
        if (dot < 0)
            return;
        out.status = Status::Done;
        out.up += bytes.sliced(dot + 1).toByteArray();
    }
    void fromAbove(const QByteArray &bytes, Output &out) override { out.toWire = bytes; }
    void endOfInput(Output &) override {}
};

// Fails on the first bytes from the wire, or on the first from above.
class FailingStage : public TSocketStage
{
public:
    explicit FailingStage(bool onAbove = false) : m_onAbove(onAbove) {}
    void start(Output &) override {}
    void fromWire(QByteArrayView bytes, Output &out) override
    {
        if (m_onAbove)
            out.up = bytes.toByteArray();
        else
            fail(out);
    }
    void fromAbove(const QByteArray &bytes, Output &out) override
    {
        if (m_onAbove)
            fail(out);
        else
            out.toWire = bytes;
    }
    void endOfInput(Output &) override {}

private:
    static void fail(Output &out)
    {
        out.status = Status::Failed;
        out.sessionCode = 4242;
        out.text = QStringLiteral("no");
    }
    bool m_onAbove;
};

// What a stage gives for an input fed in pieces of `piece` bytes, gathered
// up to its first end.
struct Fed
{
    QByteArray toWire;
    QByteArray up;
    TSocketStage::Status status = TSocketStage::Status::Working;
    qsizetype endedAt = -1;   // bytes fed when it ended
};

Fed feed(TSocketStage &stage, const QByteArray &input, qsizetype piece)
{
    Fed fed;
    for (qsizetype at = 0; at < input.size() && fed.endedAt < 0; at += piece) {
        TSocketStage::Output out;
        stage.fromWire(QByteArrayView(input).sliced(at, qMin(piece, input.size() - at)), out);
        fed.toWire += out.toWire;
        fed.up += out.up;
        fed.status = out.status;
        if (out.status != TSocketStage::Status::Working)
            fed.endedAt = qMin(at + piece, input.size());
    }
    return fed;
}

} // namespace

// A stage needs no socket: whatever the pieces, it gives the same bytes up
// and the same bytes out, and ends in the piece that holds its end.
TEST(Stage, GivesTheSameWhateverThePieces)
{
    const QByteArray grant = QByteArray::fromHex("0500") + QByteArray::fromHex("05000001" "7f000001" "0438");
    const QByteArray connect = QByteArray::fromHex("05010001" "7f000001" "1a0b");
    for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(5), qsizetype(1000)}) {
        SCOPED_TRACE(piece);
        UntilDotStage dot;
        const QByteArray words("quiet words.Loud");
        const Fed d = feed(dot, words, piece);
        EXPECT_EQ(d.status, TSocketStage::Status::Done);
        EXPECT_EQ(d.endedAt, qMin((12 + piece - 1) / piece * piece, words.size()));
        EXPECT_EQ(d.up, "QUIET WORDS" + words.mid(12, d.endedAt - 12));

        TSocksNegotiation::Settings settings;
        settings.level = 5;
        settings.destination = socks::Destination::ipv4(0x7F000001, 6667);
        TSocksStage socks{TSocksNegotiation(settings)};
        TSocketStage::Output opening;
        socks.start(opening);
        EXPECT_EQ(opening.toWire.toHex(' '), QByteArray::fromHex("050100").toHex(' '));
        TSocketStage::Output held;
        socks.fromAbove("early", held);
        EXPECT_TRUE(held.toWire.isEmpty());   // level 5 holds it until the grant
        EXPECT_EQ(socks.heldBytes(), 5);
        const Fed s = feed(socks, grant + "first data", piece);
        EXPECT_EQ(s.status, TSocketStage::Status::Done);
        EXPECT_EQ(s.toWire.toHex(' '), (connect + "early").toHex(' '));
        EXPECT_EQ(s.endedAt, qMin((grant.size() + piece - 1) / piece * piece, grant.size() + 10));
        EXPECT_EQ(s.up, QByteArray("first data").first(s.endedAt - grant.size()));
        EXPECT_EQ(socks.heldBytes(), 0);
    }
    TSocksNegotiation::Settings four;
    four.destination = socks::Destination::ipv4(0x7F000001, 6667);
    TSocksStage refused{TSocksNegotiation(four)};
    const Fed r = feed(refused, QByteArray::fromHex("005b000000000000"), 3);
    EXPECT_EQ(r.status, TSocketStage::Status::Failed);
    TSocksStage closed{TSocksNegotiation(four)};
    TSocketStage::Output end;
    closed.endOfInput(end);
    EXPECT_EQ(end.status, TSocketStage::Status::Failed);
    EXPECT_EQ(end.failure, socks::kErrProxyClosed);
    EXPECT_EQ(end.text, socks::errorText(socks::kErrProxyClosed));
}

// Put into an open connection and taken out again: the connection stays,
// and the bytes of both directions keep their order across both changes.
TEST(Stage, GoesInAndOutWhileTheConnectionStays)
{
    Server s;
    Peer peer;
    TWSocketClient *c = s.accept(peer);
    ASSERT_NE(c, nullptr);
    TWSocket unopened;
    EXPECT_EQ(raisedBy([&] { unopened.insertStage(std::make_unique<UpperStage>()); }),
              QStringLiteral("Stage: connection not open"));
    EXPECT_EQ(unopened.takeStage(), nullptr);

    ASSERT_TRUE(peer.send("plain,"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all() == "plain,"; }, kWaitMs));
    c->SendStr("out,");
    c->insertStage(std::make_unique<UpperStage>());
    EXPECT_EQ(raisedBy([&] { c->insertStage(std::make_unique<UpperStage>()); }),
              QStringLiteral("Stage: connection already has a stage"));
    c->SendStr("staged");
    ASSERT_TRUE(peer.send("through the stage,"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= 24; }, kWaitMs));
    EXPECT_EQ(s.all(), QByteArray("plain,THROUGH THE STAGE,"));

    std::unique_ptr<TSocketStage> taken = c->takeStage();
    EXPECT_NE(dynamic_cast<UpperStage *>(taken.get()), nullptr);
    EXPECT_EQ(c->takeStage(), nullptr);
    c->SendStr(",plain again");
    ASSERT_TRUE(peer.send("plain again"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.all().size() >= 35; }, kWaitMs));
    EXPECT_EQ(s.all(), QByteArray("plain,THROUGH THE STAGE,plain again"));
    const QByteArray sent("out,<start><staged>,plain again");
    ASSERT_TRUE(peer.waitFor(sent.size()));
    EXPECT_EQ(peer.data(), sent);
    EXPECT_EQ(c->State(), wsConnected);
    EXPECT_FALSE(s.events.join(u' ').contains(QStringLiteral("closed")));
}

// A handler that takes the last plain line and puts a stage in leaves the
// bytes behind that line to the stage, as a STARTTLS exchange needs; a stage
// that is done leaves by itself and hands up what came behind its end.
TEST(Stage, TakesTheBytesBehindTheLastPlainLineAndLeavesWhenDone)
{
    Server s;
    TWSocketClient *client = nullptr;
    s.onAccept = [&](TWSocketClient *c) {
        client = c;
        c->setLineMode(true);
        c->OnDataAvailable = [&](TWSocket *so, quint16) {
            const QByteArray line = so->ReceiveStr();
            s.chunks << line;
            if (line == "STARTTOY\r\n")
                so->insertStage(std::make_unique<UntilDotStage>());
        };
    };
    Peer peer;
    ASSERT_TRUE(peer.connectTo(s.port()));
    ASSERT_TRUE(peer.send("hello\r\nSTARTTOY\r\nquiet words.Loud\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 3; }, kWaitMs));
    ASSERT_TRUE(peer.send("after\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.chunks.size() >= 4; }, kWaitMs));
    EXPECT_EQ(s.chunks, (QList<QByteArray>{"hello\r\n", "STARTTOY\r\n", "QUIET WORDSLoud\r\n", "after\r\n"}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->takeStage(), nullptr);   // gone by itself
    EXPECT_EQ(client->State(), wsConnected);
}

// A stage that fails ends the connection, reported from the event loop with
// the code the stage gave, whether bytes from the wire or bytes sent made it
// fail: nothing of them goes on, and nothing after them is taken.
TEST(Stage, ThatFailsClosesTheConnectionWithItsCode)
{
    for (const bool onAbove : {false, true}) {
        SCOPED_TRACE(onAbove ? "on bytes sent" : "on bytes read");
        Server s;
        Peer peer;
        TWSocketClient *c = s.accept(peer);
        ASSERT_NE(c, nullptr);
        c->insertStage(std::make_unique<FailingStage>(onAbove));
        if (onAbove) {
            c->SendStr("anything");
            EXPECT_NE(c->State(), wsConnected);
            EXPECT_FALSE(s.events.join(u' ').contains(QStringLiteral("closed")));   // never inside the send
            EXPECT_EQ(raisedBy([&] { c->SendStr("more"); }), QStringLiteral("Send: socket not connected"));
        } else {
            ASSERT_TRUE(peer.send("anything"));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.events.contains(QStringLiteral("closed:4242")); }, kWaitMs));
        EXPECT_TRUE(s.chunks.isEmpty());
        ASSERT_TRUE(peer.waitEnd());
        EXPECT_EQ(peer.error(), ECONNRESET);
        EXPECT_TRUE(peer.data().isEmpty());
    }
}
