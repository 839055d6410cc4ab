/*
 * Checks connections through SOCKS 4 and 5 proxies in three layers: message builders and reply
 * parsers, the negotiation object fed by hand without a network, and real sockets on loopback
 * between a scripted proxy and a listener. The expected bytes are written out here by hand, so the
 * code under test is not measured against itself. In the socket tests a Client writes its events
 * into one ordered list, which lets a test check their order and the absence of an event. Proxy
 * behaviour is set before Connect(), and connection events arrive once the event loop runs.
 */
#include "WSocket.h"
#include "loopback.h"
#include "socks.h"
#include "sockettest.h"
#include "socksserver.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <vector>

using loopback::Peer;
using loopback::kWaitMs;
using loopback::runPostedEvents;
using sockettest::raisedBy;

namespace {

// Takes ints because port expressions such as port >> 8 are promoted to int, and a braced list of
// a narrower type would reject them as narrowing. Each value keeps its low 8 bits, so 0xFF becomes
// one byte FF. Zeros are kept too, which a plain string literal would not allow.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The same text serves the recording side in Client and the expectations, so the two cannot drift
// apart. A close with code 91 reads "closed:91".
QString closedText(quint16 code)
{
    return QStringLiteral("closed:%1").arg(code);
}

// An outgoing socket whose events are written down in order. Data events are
// kept as the bytes each one received, empty ones included.
struct Client
{
    // The handlers set on this socket capture the address of the Client, so a Client has to stay
    // where it was built: a copy or a move would leave them writing to the old object.
    TWSocket socket;
    QList<QString> events;
    // Grows by one for every "data" entry in events. The bytes are kept apart from the event names
    // so that a test can compare the order of events and the framing of the data separately.
    QList<QByteArray> chunks;
    int sent = 0;   // OnDataSent events, kept apart so the event lists stay as they are
    // Runs when the TCP connection to the proxy stands, before the proxy has granted anything.
    // Data sent from here therefore tests what happens to early bytes.
    std::function<void(TWSocket *)> onSocksConnected;
    // Runs inside OnSessionConnected with code 0, the moment the destination is reached. Data sent
    // from here must come behind whatever was sent from onSocksConnected.
    std::function<void(TWSocket *)> onGranted;

    Client()
    {
        socket.OnSocksConnected = [this](TWSocket *s, quint16 e) {
            // Written down before the hook runs, so an event raised by something the hook does
            // still lands after this one in the list.
            events << QStringLiteral("socks:%1").arg(e);
            if (e == 0 && onSocksConnected)
                onSocksConnected(s);
        };
        socket.OnSessionConnected = [this](TWSocket *s, quint16 e) {
            events << QStringLiteral("connected:%1").arg(e);
            // A refusal arrives through this same event with a non-zero code, so the hook is
            // skipped unless the code is 0; otherwise a refused connection would be sent data.
            if (e == 0 && onGranted)
                onGranted(s);
        };
        socket.OnDataAvailable = [this](TWSocket *s, quint16) {
            // The handler reads on every event, even when nothing is there: an event without bytes
            // leaves an empty chunk, which some tests expect explicitly.
            chunks << s->ReceiveStr();
            events << QStringLiteral("data");
        };
        socket.OnSessionClosed = [this](TWSocket *, quint16 e) { events << closedText(e); };
        socket.OnDataSent = [this](TWSocket *, quint16) { ++sent; };
        socket.OnSocksError = [this](TWSocket *, quint16 e, const QString &msg) {
            events << QStringLiteral("error:%1:%2").arg(e).arg(msg);
        };
    }
    // Call this before Connect(), since a connection under way keeps the settings it started with.
    // Single settings can still be replaced afterwards, as tests with a bad port or a proxy host
    // name do. The level is text, as the socket's setter takes it.
    void via(const sockstest::Proxy &proxy, const QString &level)
    {
        socket.setSocksServer(QStringLiteral("127.0.0.1"));
        socket.setSocksPort(QString::number(proxy.port()));
        socket.setSocksLevel(level);
    }
    // Sets the final destination, not the proxy. Tests that let a lookup supply the address set
    // only the port themselves.
    void to(quint16 port)
    {
        socket.setAddr(QStringLiteral("127.0.0.1"));
        socket.setPort(QString::number(port));
    }
    // Joins the chunks so that a test can compare the stream without depending on how it was cut
    // into events.
    QByteArray data() const { return chunks.join(); }
    // Runs the event loop until the event is in the list, and returns at once if it already is.
    // The whole text has to match, so waiting for "connected:0" is not satisfied by
    // "connected:91". It returns false after kWaitMs, hence the ASSERT_TRUE around the calls.
    bool waitFor(const QString &event) { return QTest::qWaitFor([&] { return events.contains(event); }, kWaitMs); }
};

// The SOCKS 4 request for 127.0.0.1 and the given port.
QByteArray socks4Request(quint16 port, const QByteArray &user)
{
    // The port goes high byte first: 6667 is 0x1A0B and gives 1A 0B. The user id has no length
    // byte and ends at the zero, so an empty one still leaves that zero and the request is 9 bytes
    // long.
    return bytes({4, 1, port >> 8, port & 0xFF, 127, 0, 0, 1}) + user + QByteArray(1, '\0');
}

QByteArray socks5Connect(quint16 port)
{
    return bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

// The address ::1 as its 16 raw bytes. It is built from a count because a string literal converted
// to a QByteArray would end at its first zero.
const QByteArray kIPv6Loopback = QByteArray(15, '\0') + '\1';

} // namespace

// Compares each builder with bytes spelled out by hand. Where a field cannot be expressed, such as
// a name of 0 or 256 bytes behind a one-byte length, the expected result is an empty array: no
// message at all rather than a truncated one.
TEST(SocksMessages, AreBuiltByteForByte)
{
    // 255 is the largest length one byte can state. This value must be accepted whole, and the
    // same value with one more byte must be turned down, so both sides of the limit are covered.
    const QByteArray longest(255, 'p');
    struct Case { const char *name; QByteArray built; QByteArray expected; };
    // The numbers are chosen so that swapped bytes show: address 0x01020304 must come out as 1 2 3
    // 4 and port 0x0102 as 1 2. Port 443 is 0x01BB, giving 1 BB. The last row bypasses the factory
    // functions to pair the IPv4 type with five bytes.
    const QList<Case> cases = {
        {"socks 4, empty user id", socks::socks4ConnectRequest(0x7F000001, 6667, ""),
         bytes({4, 1, 0x1A, 0x0B, 127, 0, 0, 1, 0})},
        {"socks 4 with user id", socks::socks4ConnectRequest(0x01020304, 0x0102, "bob"),
         bytes({4, 1, 1, 2, 1, 2, 3, 4, 'b', 'o', 'b', 0})},
        {"greeting, no authentication", socks::socks5Greeting(false), bytes({5, 1, 0})},
        {"greeting, username/password", socks::socks5Greeting(true), bytes({5, 1, 2})},
        {"password request", socks::socks5PasswordRequest("bob", "pw"), bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'})},
        {"password of 255 bytes", socks::socks5PasswordRequest("u", longest), bytes({1, 1, 'u', 255}) + longest},
        {"empty user name", socks::socks5PasswordRequest("", "pw"), QByteArray()},
        {"password of 256 bytes", socks::socks5PasswordRequest("u", longest + 'p'), QByteArray()},
        {"socks 5 connect", socks::socks5ConnectRequest(socks::Destination::ipv4(0x7F000001, 6667)),
         bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1A, 0x0B})},
        {"socks 5 connect to an IPv6 address", socks::socks5ConnectRequest(socks::Destination::ipv6(kIPv6Loopback, 443)),
         bytes({5, 1, 0, 4}) + kIPv6Loopback + bytes({1, 0xBB})},
        {"socks 5 connect to a name", socks::socks5ConnectRequest(socks::Destination::name("quill.onion", 80)),
         bytes({5, 1, 0, 3, 11}) + "quill.onion" + bytes({0, 80})},
        {"socks 5 connect to a name of 255 bytes", socks::socks5ConnectRequest(socks::Destination::name(longest, 80)),
         bytes({5, 1, 0, 3, 255}) + longest + bytes({0, 80})},
        {"name of 256 bytes", socks::socks5ConnectRequest(socks::Destination::name(longest + 'p', 80)), QByteArray()},
        {"empty name", socks::socks5ConnectRequest(socks::Destination::name("", 80)), QByteArray()},
        {"address of 5 bytes", socks::socks5ConnectRequest({socks::kAtypIPv4, QByteArray(5, '\1'), 80}), QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as hex so that a failure prints readable bytes, zeros included.
        EXPECT_EQ(c.built.toHex(' '), c.expected.toHex(' '));
    }
}

// Every parser sees its input grow piece by piece: it must say "need more"
// until the reply is complete (or broken), then give the same answer and the
// exact size of the reply, whatever follows it.
TEST(SocksParsers, AnswerTheSameWhateverThePieces)
{
    // Brings the four reply types to one shape so that a single loop can drive every parser. The
    // value is the reply code, the chosen method, the password result or REP, depending on the
    // parser.
    struct Answer { socks::Parse status; qsizetype consumed; int value; };
    using Parser = std::function<Answer(QByteArrayView)>;
    const Parser socks4 = [](QByteArrayView in) {
        const auto r = socks::parseSocks4Reply(in);
        return Answer{r.status, r.consumed, r.code};
    };
    // Binds the parser to the method that was offered, because the same bytes mean different
    // things: 5 2 is a complete reply when 2 was offered and an error when 0 was. 5 FF is complete
    // either way, as it is the proxy's valid way to refuse.
    const auto method = [](quint8 offered) {
        return Parser([offered](QByteArrayView in) {
            const auto r = socks::parseMethodReply(in, offered);
            return Answer{r.status, r.consumed, r.method};
        });
    };
    const Parser password = [](QByteArrayView in) {
        const auto r = socks::parsePasswordReply(in);
        return Answer{r.status, r.consumed, r.result};
    };
    const Parser socks5 = [](QByteArrayView in) {
        const auto r = socks::parseSocks5Reply(in);
        return Answer{r.status, r.consumed, r.rep};
    };
    using socks::Parse;
    // Stands for destination data arriving in the same read as the reply. A parser that counted it
    // would report too large a consumed size, and the caller would lose those bytes.
    const QByteArray tail("tail\r\n");
    // `size` is the reply's length for a complete one, and for a broken one
    // the number of bytes after which the error shows.
    struct Case { const char *name; Parser parse; QByteArray input; Parse status; qsizetype size; int value; };
    // The SOCKS 5 sizes follow from the address type: 4 bytes of head, the address, 2 of port.
    // IPv4 gives 4+4+2 = 10, IPv6 gives 4+16+2 = 22, and "localhost" gives 4+1+9+2 = 16 with its
    // length byte. An unknown type fails at byte 4, since no length can be worked out from it.
    const QList<Case> cases = {
        {"socks 4 grant", socks4, bytes({0, 90, 0x1A, 0x0B, 127, 0, 0, 1}) + tail, Parse::Complete, 8, 90},
        {"socks 4 refusal", socks4, bytes({0, 91, 0, 0, 0, 0, 0, 0}), Parse::Complete, 8, 91},
        {"socks 4 first byte not 0", socks4, bytes({4, 90, 0, 0, 0, 0, 0, 0}), Parse::Error, 1, 0},
        {"method none", method(0), bytes({5, 0}) + tail, Parse::Complete, 2, 0},
        {"method password", method(2), bytes({5, 2}) + tail, Parse::Complete, 2, 2},
        {"no acceptable method", method(0), bytes({5, 0xFF}), Parse::Complete, 2, 0xFF},
        {"method not offered", method(0), bytes({5, 2}), Parse::Error, 2, 0},
        {"method reply version", method(0), bytes({4, 0}), Parse::Error, 1, 0},
        {"password accepted", password, bytes({1, 0}) + tail, Parse::Complete, 2, 0},
        {"password refused", password, bytes({1, 1}), Parse::Complete, 2, 1},
        {"password reply version", password, bytes({5, 0}), Parse::Error, 1, 0},
        {"connect, IPv4", socks5, bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 0x38}) + tail, Parse::Complete, 10, 0},
        {"connect, name", socks5, bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({4, 0x38}) + tail, Parse::Complete, 16, 0},
        {"connect, empty name", socks5, bytes({5, 0, 0, 3, 0, 0, 80}) + tail, Parse::Complete, 7, 0},
        {"connect, IPv6", socks5, bytes({5, 0, 0, 4}) + QByteArray(15, '\0') + bytes({1, 4, 0x38}) + tail, Parse::Complete, 22, 0},
        {"connect refused", socks5, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), Parse::Complete, 10, 5},
        {"connect reply version", socks5, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), Parse::Error, 1, 0},
        {"unknown address type", socks5, bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), Parse::Error, 4, 0},
    };
    for (const Case &c : cases) {
        // Pieces of 1, 2 and 3 bytes put the cuts at different places, and the full size delivers
        // everything in one go. The last piece may be shorter, as mid() stops at the end of the
        // input.
        for (qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(3), c.input.size()}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            // No bytes at all must count as an unfinished reply, not a broken one.
            EXPECT_EQ(c.parse({}).status, Parse::NeedMore);
            QByteArray received;
            for (qsizetype at = 0; at < c.input.size(); at += piece) {
                received += c.input.mid(at, piece);
                // The parser gets everything received so far from the first byte, not just the new
                // piece, so it needs no memory between calls. For the 8-byte grant in pieces of 3
                // it sees 3 and 6 bytes and wants more, then 9 and answers with 8 consumed.
                const Answer a = c.parse(received);
                if (received.size() < c.size) {
                    ASSERT_EQ(a.status, Parse::NeedMore) << received.size() << " bytes";
                    continue;
                }
                ASSERT_EQ(a.status, c.status) << received.size() << " bytes";
                // For a broken reply only the status is compared; the size and value columns of
                // those rows say nothing about consumed or value.
                if (c.status == Parse::Complete) {
                    EXPECT_EQ(a.consumed, c.size);
                    EXPECT_EQ(a.value, c.value);
                }
            }
        }
    }
    // A single wrong byte is enough for the error, and its text names both the version received
    // and the one expected. Users see this text inside the socket's error message.
    EXPECT_EQ(socks::parseSocks5Reply(bytes({4})).error, QStringLiteral("version 4 instead of 5"));
}

namespace {

using Outcome = TSocksNegotiation::Outcome;

// User and password are filled in whatever the level and the authentication flag say. A case
// without authentication thus also proves that they stay out of the bytes sent.
TSocksNegotiation::Settings negotiationSettings(int level, bool auth)
{
    TSocksNegotiation::Settings s;
    s.level = level;
    s.destination = socks::Destination::ipv4(0x7F000001, 6667);
    s.user = "quill";
    s.password = "s3cret";
    s.authentication = auth;
    return s;
}

// What a whole negotiation gave, gathered over every step.
struct Negotiated
{
    // Starts as NeedMore with decidedAt at -1, which is also what a run must end with when the
    // proxy's reply never becomes complete.
    Outcome outcome = Outcome::NeedMore;
    QByteArray toProxy;
    QByteArray rest;
    quint16 error = 0;
    QString detail;
    quint16 sessionCode = 0;
    qsizetype decidedAt = -1;   // bytes fed when the outcome was first given

    // Bytes add up over the steps, while outcome, error, detail and sessionCode are replaced by
    // each step. Feeding goes on after the decision, so the final values match the expectation
    // only if the negotiation repeats its outcome on every later step.
    void take(const TSocksNegotiation::Step &step, qsizetype fed)
    {
        toProxy += step.toProxy;
        rest += step.rest;
        // Records the first decision only. Later steps give the same outcome again and would
        // otherwise move the position to the end of the input.
        if (step.outcome != Outcome::NeedMore && decidedAt < 0)
            decidedAt = fed;
        outcome = step.outcome;
        error = step.error;
        detail = step.detail;
        sessionCode = step.sessionCode;
    }
};

// The proxy's bytes fed in pieces, cut at the given positions.
Negotiated negotiate(const TSocksNegotiation::Settings &settings, const QByteArray &input, const std::vector<qsizetype> &cuts)
{
    // A fresh object for every run, since an outcome once given stays. opening() is not called
    // here, so toProxy begins with whatever the proxy's first reply sets off.
    TSocksNegotiation n(settings);
    Negotiated run;
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        // Cuts are positions from the start of the input and must ascend, since each piece reaches
        // from the previous cut to this one. A cut at 0 feeds an empty piece, which must change
        // nothing.
        const QByteArray piece = input.mid(at, cut - at);
        at = cut;
        run.take(n.feed(piece), at);
    }
    // Feeds what lies behind the last cut. With a cut at the very end this is an empty piece after
    // the outcome, which must neither change it nor add to rest.
    run.take(n.feed(input.mid(at)), input.size());
    return run;
}

} // namespace

// A whole negotiation, fed the proxy's answers whole, cut in two at every
// position and one byte at a time, must come to the same outcome, send the
// same bytes, and hand back exactly the bytes behind the last reply.
TEST(SocksNegotiation, ComesToTheSameOutcomeWhereverTheRepliesAreCut)
{
    const QByteArray tail("tail\r\n");
    // Each field is preceded by its length: 5 for "quill" and 6 for "s3cret", the credentials that
    // negotiationSettings() puts in. The leading 1 is the version of the password exchange, not of
    // SOCKS.
    const QByteArray password = bytes({1, 5}) + "quill" + bytes({6}) + "s3cret";
    const QByteArray connect = socks5Connect(6667);
    const QByteArray grant5 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 0x38});
    struct Case {
        const char *name;
        int level;
        bool auth;
        QByteArray input;
        Outcome outcome;
        qsizetype decidedAt;   // bytes after which the outcome is known
        QByteArray toProxy;    // everything sent after the opening message
        QByteArray rest;
        quint16 error;
        QString detail;
        quint16 sessionCode;
    };
    // Each input joins all the proxy's replies, so decidedAt is their total: 2 for the method plus
    // 10 for an IPv4 grant is 12, and 2 more for a password reply makes 14. Bytes behind a grant
    // come back as rest, but behind a refusal they are dropped. A SOCKS 4 code such as 91 gives
    // error 21091 and session code 91, while SOCKS 5 uses the same number for both.
    const QList<Case> cases = {
        {"socks 4 grant", 4, false, bytes({0, 90, 0x1A, 0x0B, 127, 0, 0, 1}), Outcome::Granted, 8, {}, {}, 0, {}, 0},
        {"socks 4 grant, data behind", 4, false, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + tail, Outcome::Granted, 8, {}, tail,
         0, {}, 0},
        {"socks 4 rejected", 4, false, bytes({0, 91, 0, 0, 0, 0, 0, 0}) + tail, Outcome::Refused, 8, {}, {}, 21091, {}, 91},
        {"socks 4 identd unreachable", 4, false, bytes({0, 92, 0, 0, 0, 0, 0, 0}), Outcome::Refused, 8, {}, {}, 21092, {},
         92},
        // Code 0 is no grant, and as a session code it would read as one.
        {"socks 4 reply code 0", 4, false, bytes({0, 0, 0, 0, 0, 0, 0, 0}) + tail, Outcome::Refused, 8, {}, {},
         socks::kErrSocks4RejectedBase, {}, socks::kErrSocks4RejectedBase},
        {"socks 4 first byte not 0", 4, false, bytes({4, 90, 0, 0, 0, 0, 0, 0}), Outcome::Refused, 1, {}, {},
         socks::kErrSocks4Protocol, QStringLiteral("first byte 4 instead of 0"), socks::kErrSocks4Protocol},
        {"socks 4 reply cut short", 4, false, bytes({0, 90, 0, 0, 0}), Outcome::NeedMore, -1, {}, {}, 0, {}, 0},
        {"socks 5 grant", 5, false, bytes({5, 0}) + grant5 + tail, Outcome::Granted, 12, connect, tail, 0, {}, 0},
        {"socks 5 grant naming its bound host", 5, false,
         bytes({5, 0}) + bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({4, 0x38}) + tail, Outcome::Granted, 18, connect, tail,
         0, {}, 0},
        {"socks 5 grant with an IPv6 bound address", 5, false,
         bytes({5, 0}) + bytes({5, 0, 0, 4}) + QByteArray(16, '\1') + bytes({4, 0x38}), Outcome::Granted, 24, connect, {},
         0, {}, 0},
        {"socks 5 with a password", 5, true, bytes({5, 2, 1, 0}) + grant5 + tail, Outcome::Granted, 14,
         password + connect, tail, 0, {}, 0},
        {"socks 5 password refused", 5, true, bytes({5, 2, 1, 1}) + tail, Outcome::Refused, 4, password, {},
         socks::kErrAuthFailed, QStringLiteral("1"), socks::kErrAuthFailed},
        {"socks 5 password reply of another version", 5, true, bytes({5, 2, 5, 0}), Outcome::Refused, 3, password, {},
         socks::kErrSocks5Protocol, QStringLiteral("authentication reply version 5 instead of 1"),
         socks::kErrSocks5Protocol},
        {"socks 5 no acceptable method", 5, true, bytes({5, 0xFF}) + tail, Outcome::Refused, 2, {}, {},
         socks::kErrNoAcceptableMethod, {}, socks::kErrNoAcceptableMethod},
        {"socks 5 method not offered", 5, false, bytes({5, 2}), Outcome::Refused, 2, {}, {}, socks::kErrSocks5Protocol,
         QStringLiteral("method 2 was not offered"), socks::kErrSocks5Protocol},
        {"socks 5 connection refused", 5, false, bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}) + tail, Outcome::Refused, 12,
         connect, {}, 22005, {}, 22005},
        {"socks 5 reply of another version", 5, false, bytes({5, 0, 4, 0, 0, 1}), Outcome::Refused, 3, connect, {},
         socks::kErrSocks5Protocol, QStringLiteral("version 4 instead of 5"), socks::kErrSocks5Protocol},
        {"socks 5 unknown address type", 5, false, bytes({5, 0, 5, 0, 0, 2, 0, 0}), Outcome::Refused, 6, connect, {},
         socks::kErrSocks5Protocol, QStringLiteral("unknown address type 2"), socks::kErrSocks5Protocol},
        {"socks 5 waiting for the connect reply", 5, true, bytes({5, 2, 1, 0, 5, 0, 0, 1, 127}), Outcome::NeedMore, -1,
         password + connect, {}, 0, {}, 0},
    };
    for (const Case &c : cases) {
        const TSocksNegotiation::Settings settings = negotiationSettings(c.level, c.auth);
        std::vector<std::vector<qsizetype>> splits;
        // Includes 0 and the full size, so an input of 8 bytes gives nine runs with one cut each,
        // two of them with an empty piece at one end.
        for (qsizetype cut = 0; cut <= c.input.size(); ++cut)
            splits.push_back({cut});
        std::vector<qsizetype> everyByte;
        // Stops before the last byte because negotiate() feeds the remainder itself. For 8 bytes
        // the cuts are 1 to 7, which makes eight pieces of one byte.
        for (qsizetype cut = 1; cut < c.input.size(); ++cut)
            everyByte.push_back(cut);
        splits.push_back(everyByte);
        for (const std::vector<qsizetype> &cuts : splits) {
            SCOPED_TRACE(testing::Message() << c.name << ", cut after " << testing::PrintToString(cuts));
            const Negotiated run = negotiate(settings, c.input, cuts);
            EXPECT_EQ(run.outcome, c.outcome);
            EXPECT_EQ(run.toProxy.toHex(' '), c.toProxy.toHex(' '));
            EXPECT_EQ(run.rest, c.rest);
            EXPECT_EQ(run.error, c.error);
            EXPECT_EQ(run.detail, c.detail);
            EXPECT_EQ(run.sessionCode, c.sessionCode);
            // Known no earlier than its last byte, and no later than the piece holding it.
            if (c.decidedAt >= 0) {
                // With larger pieces the decision can be noted late, because the count stands at
                // the end of the piece. For a reply decided at 8, a cut at 10 records 10. The
                // exact position can be demanded only when bytes come one at a time.
                EXPECT_GE(run.decidedAt, c.decidedAt);
                if (cuts == everyByte) {
                    EXPECT_EQ(run.decidedAt, c.decidedAt);
                }
            }
        }
    }
}

// The program's data waits only at level 5 and only until the outcome; a
// proxy that closes first gives a refusal of its own; an outcome, once given,
// stays, and after a grant every later byte is data.
TEST(SocksNegotiation, HoldsDataAtLevelFiveAndKeepsItsOutcome)
{
    TSocksNegotiation four(negotiationSettings(4, false));
    // The configured user goes into the opening message at level 4, so there is nothing left to
    // exchange but the proxy's one reply.
    EXPECT_EQ(four.opening().toHex(' '), socks4Request(6667, "quill").toHex(' '));
    EXPECT_FALSE(four.holdsData());
    EXPECT_EQ(four.feed(bytes({0, 90, 0, 0})).outcome, Outcome::NeedMore);
    // Four of the eight reply bytes are in when the proxy closes, so the reply can no longer be
    // completed.
    const TSocksNegotiation::Step closed = four.proxyClosed();
    EXPECT_EQ(closed.outcome, Outcome::Refused);
    EXPECT_EQ(closed.error, socks::kErrProxyClosed);
    // These four bytes would complete the reply begun above with code 90, a grant. The refusal
    // already given must win over it.
    EXPECT_EQ(four.feed(bytes({0, 0, 0, 0})).error, socks::kErrProxyClosed);

    TSocksNegotiation five(negotiationSettings(5, true));
    // With authentication on, only method 2 is offered, so the proxy cannot choose to go on
    // without a password.
    EXPECT_EQ(five.opening(), bytes({5, 1, 2}));
    EXPECT_TRUE(five.holdsData());
    five.hold("one,");
    five.hold("two");
    EXPECT_EQ(five.heldBytes(), 7);
    // Method reply, password reply and nine of the ten bytes of the CONNECT reply in one piece.
    // The negotiation must work through all of them in one call and still hold the data for the
    // one missing byte.
    EXPECT_EQ(five.feed(bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0})).outcome, Outcome::NeedMore);
    EXPECT_TRUE(five.holdsData());
    // The first byte finishes the reply and the other two already belong to the destination, so
    // they have to come back as rest.
    const TSocksNegotiation::Step granted = five.feed(bytes({0}) + "da");
    EXPECT_EQ(granted.outcome, Outcome::Granted);
    EXPECT_EQ(granted.rest, QByteArray("da"));
    EXPECT_FALSE(five.holdsData());
    EXPECT_EQ(five.feed("ta").rest, QByteArray("ta"));
    // A close after the grant is the ordinary end of the connection, so it must not turn into a
    // proxy error.
    EXPECT_EQ(five.proxyClosed().outcome, Outcome::Granted);
    // The pieces come back as they were handed in and in that order, not joined. Taking them
    // empties the store, so they cannot be sent twice.
    EXPECT_EQ(five.takeHeld(), (QList<QByteArray>{"one,", "two"}));
    EXPECT_EQ(five.heldBytes(), 0);
}

// Settings that cannot go on the wire are found before anything is sent, and
// so is a destination that the level has no form for.
TEST(SocksNegotiation, NamesSettingsThatCannotBeSent)
{
    using socks::Destination;
    const Destination loopback4 = Destination::ipv4(0x7F000001, 6667);
    struct Case
    {
        int level;
        bool auth;
        QByteArray user;
        QByteArray password;
        QString error;
        // The two kinds of error are reported by separate calls: a row with bad credentials leaves
        // destinationError empty, and a row with a destination the level cannot carry leaves error
        // empty.
        Destination destination{};
        QString destinationError{};
    };
    // Credentials are judged only if they would be sent, which is why 300 bytes pass at level 5
    // without authentication. A zero inside a SOCKS 4 user id would end the field early and leave
    // the rest to be read as something else. That row passes the length 3 explicitly, because the
    // array would otherwise stop at the zero.
    const QList<Case> cases = {
        {4, false, QByteArray(255, 'u'), {}, {}, loopback4},
        {4, false, QByteArray(256, 'u'), {}, QStringLiteral("Socks user code longer than 255 bytes"), loopback4},
        {4, false, QByteArray("a\0b", 3), {}, QStringLiteral("Socks user code contains a zero character"), loopback4},
        {5, false, QByteArray(300, 'u'), {}, {}, loopback4},   // never sent without authentication
        {5, true, {}, "pw", QStringLiteral("Socks user code must be 1 to 255 bytes for authentication"), loopback4},
        {5, true, "quill", {}, QStringLiteral("Socks password must be 1 to 255 bytes for authentication"), loopback4},
        {5, true, "quill", QByteArray(256, 'p'), QStringLiteral("Socks password must be 1 to 255 bytes for authentication"),
         loopback4},
        {4, false, "quill", {}, {}, Destination::ipv6(kIPv6Loopback, 80),
         QStringLiteral("Socks 4 cannot carry the IPv6 address ::1")},
        {4, false, "quill", {}, {}, Destination::name("quill.onion", 80),
         QStringLiteral("Socks 4 cannot carry the host name quill.onion")},
        {5, false, {}, {}, {}, Destination::ipv6(kIPv6Loopback, 80)},
        {5, false, {}, {}, {}, Destination::name(QByteArray(255, 'n'), 80)},
        {5, false, {}, {}, {}, Destination::name(QByteArray(256, 'n'), 80),
         QStringLiteral("Socks 5 carries host names of 1 to 255 bytes, not 256")},
        {5, false, {}, {}, {}, Destination::name({}, 80), QStringLiteral("Socks 5 carries host names of 1 to 255 bytes, not 0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.error + c.destinationError).toStdString());
        TSocksNegotiation::Settings s = negotiationSettings(c.level, c.auth);
        s.user = c.user;
        s.password = c.password;
        s.destination = c.destination;
        const TSocksNegotiation n(s);
        EXPECT_EQ(n.settingsError(), c.error);
        EXPECT_EQ(n.destinationError(), c.destinationError);
    }
}

// The destination goes to the proxy in the form it has: an address as such,
// a name as a name for the proxy to look up.
TEST(SocksNegotiation, AsksForTheDestinationInTheFormItHas)
{
    using socks::Destination;
    struct Case { const char *name; Destination destination; QByteArray request; };
    const QList<Case> cases = {
        {"IPv4", Destination::ipv4(0x7F000001, 6667), socks5Connect(6667)},
        {"IPv6", Destination::ipv6(kIPv6Loopback, 6667), bytes({5, 1, 0, 4}) + kIPv6Loopback + bytes({0x1A, 0x0B})},
        {"name", Destination::name("internal.example", 6667), bytes({5, 1, 0, 3, 16}) + "internal.example" + bytes({0x1A, 0x0B})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TSocksNegotiation::Settings s = negotiationSettings(5, false);
        s.destination = c.destination;
        TSocksNegotiation n(s);
        EXPECT_TRUE(n.destinationError().isEmpty());
        // The method reply makes the negotiation send CONNECT, so this one step holds the request
        // and nothing else.
        const TSocksNegotiation::Step asked = n.feed(bytes({5, 0}));
        EXPECT_EQ(asked.toProxy.toHex(' '), c.request.toHex(' '));
        // The bound address in the grant is IPv4 in every case: its type need not match that of
        // the destination, and the parser must take its length from the reply.
        const TSocksNegotiation::Step granted = n.feed(bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 0x38}) + "data");
        EXPECT_EQ(granted.outcome, Outcome::Granted);
        EXPECT_EQ(granted.rest, QByteArray("data"));
    }
}

// SOCKS 4: the request byte for byte, the data sent between the TCP
// connection and the grant right behind it, the grant taken from pieces, one
// data event at once, and the bytes behind the reply delivered as data.
TEST(Socks4, GrantsAndRelaysWhateverTheReplyPieces)
{
    struct Case {
        const char *name;
        QString user;
        QByteArray userBytes;
        bool pieces;
        QByteArray behind;
        bool lineMode;
        QList<QByteArray> firstChunks;   // the data events up to the first one from the destination
    };
    // Without bytes behind the reply, the grant is still followed by one data event, which reads
    // nothing; hence the single empty chunk. In line mode the reply must not be mixed into the
    // first line, and the unfinished "par" must stay back until its line end arrives.
    const QList<Case> cases = {
        {"empty user id, whole reply", QString(), QByteArray(), false, QByteArray(), false, {QByteArray()}},
        {"user id, reply in pieces, data behind it", QStringLiteral("quill"), "quill", true, "banner", false, {"banner"}},
        {"longest user id, data behind", QString(255, u'u'), QByteArray(255, 'u'), false, "banner", false, {"banner"}},
        {"non-ASCII user id as UTF-8", QStringLiteral("ü"), "\xc3\xbc", false, QByteArray(), false, {QByteArray()}},
        {"line mode frames only what follows the reply", QString(), QByteArray(), true, "L1\r\nL2\r\npar", true,
         {"L1\r\n", "L2\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Listener destination;
        sockstest::Proxy proxy;
        proxy.behaviour.pieces = c.pieces;
        proxy.behaviour.behindReply = c.behind;
        Client client;
        client.via(proxy, QStringLiteral("4"));
        client.to(destination.port());
        client.socket.setSocksUsercode(c.user);
        client.socket.setSocksPassword(QStringLiteral("never sent at level 4"));
        client.socket.setLineMode(c.lineMode);
        client.onSocksConnected = [&](TWSocket *s) {
            // The socket already counts as connected here although the proxy has not answered,
            // which is what lets the program send now.
            EXPECT_EQ(s->State(), wsConnected);
            s->SendStr("one,");
            s->SendStr("two,");
        };
        client.onGranted = [&](TWSocket *s) { s->SendStr("three"); };
        client.socket.Connect();
        Peer far(destination.accept());
        ASSERT_TRUE(client.waitFor(QStringLiteral("connected:0")));
        // The data events may follow the grant in later turns of the event loop, so the count is
        // awaited before the lists are compared.
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.chunks.size() >= c.firstChunks.size(); }, kWaitMs));

        EXPECT_EQ(proxy.messages.value(0).toHex(' '), socks4Request(destination.port(), c.userBytes).toHex(' '));
        // Sent behind the request at once, before the proxy answered.
        EXPECT_EQ(proxy.beforeGrant, proxy.messages.value(0) + "one,two,");
        QList<QString> expected = {QStringLiteral("socks:0"), QStringLiteral("connected:0")};
        // One "data" entry for each expected chunk; any extra event of any kind makes the
        // comparison fail.
        for (qsizetype i = 0; i < c.firstChunks.size(); ++i)
            expected << QStringLiteral("data");
        EXPECT_EQ(client.events, expected);
        EXPECT_EQ(client.chunks, c.firstChunks);

        // 4 bytes of "one,", 4 of "two," and 5 of "three" make 13. Comparing the joined text also
        // shows that the bytes sent before the grant stayed in front.
        ASSERT_TRUE(far.waitFor(13));
        EXPECT_EQ(far.data(), QByteArray("one,two,three"));
        // The leading "t" completes the "par" that came behind the reply, so the line "part" is
        // put together from two deliveries, one read along with the grant and one after it.
        ASSERT_TRUE(far.send("t\r\nfrom far\r\n"));
        const QByteArray all = c.behind + "t\r\nfrom far\r\n";
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.data() == all; }, kWaitMs));
        if (c.lineMode) {
            EXPECT_EQ(client.chunks, (QList<QByteArray>{"L1\r\n", "L2\r\n", "part\r\n", "from far\r\n"}));
        }
    }
}

// SOCKS 5: greeting, optional username/password and CONNECT exactly as sent,
// nothing of the program's data before the grant, then the held bytes first.
TEST(Socks5, NegotiatesAndHoldsDataUntilTheGrant)
{
    struct Case { const char *name; bool auth; bool pieces; quint8 atyp; QByteArray behind; };
    const QList<Case> cases = {
        {"no authentication, IPv4 bound address", false, false, 1, "banner"},
        {"username/password, reply in pieces", true, true, 1, "banner"},
        {"bound address as a name", false, true, 3, "banner"},
        {"bound IPv6 address, nothing behind", true, false, 4, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Listener destination;
        sockstest::Proxy proxy;
        proxy.behaviour.pieces = c.pieces;
        proxy.behaviour.atyp = c.atyp;
        proxy.behaviour.behindReply = c.behind;
        // The proxy is given credentials only when the case uses them. The client has them set in
        // every case, so the runs without authentication also show that they are kept back.
        if (c.auth) {
            proxy.behaviour.user = "quill";
            proxy.behaviour.password = "s3cret";
        }
        Client client;
        client.via(proxy, QStringLiteral("5"));
        client.to(destination.port());
        client.socket.setSocksUsercode(QStringLiteral("quill"));
        client.socket.setSocksPassword(QStringLiteral("s3cret"));
        client.socket.setSocksAuthentication(c.auth);
        client.onSocksConnected = [&](TWSocket *s) {
            s->SendStr("one,");
            s->SendStr("two,");
            EXPECT_EQ(s->BufferedByteCount(), 8);   // held, not lost
        };
        client.onGranted = [&](TWSocket *s) { s->SendStr("three"); };
        client.socket.Connect();
        // A connection already started keeps the settings it started with.
        client.socket.setSocksPassword(QStringLiteral("changed"));
        client.socket.setSocksLevel(QStringLiteral("4"));
        Peer far(destination.accept());
        ASSERT_TRUE(client.waitFor(QStringLiteral("connected:0")));

        // Built from the values in force when Connect() was called. Had the later password or
        // level taken effect, the second or third message would differ.
        QList<QByteArray> expected = {bytes({5, 1, c.auth ? 2 : 0})};
        if (c.auth)
            expected << bytes({1, 5}) + "quill" + bytes({6}) + "s3cret";
        expected << socks5Connect(destination.port());
        EXPECT_EQ(proxy.messages, expected);
        // What reached the proxy before its grant is the negotiation alone; a single held byte let
        // out early would make this longer.
        EXPECT_EQ(proxy.beforeGrant, expected.join());
        // Exactly one data event, even when nothing stands behind the reply.
        EXPECT_EQ(client.events, (QList<QString>{QStringLiteral("socks:0"), QStringLiteral("connected:0"), QStringLiteral("data")}));
        EXPECT_EQ(client.chunks.value(0), c.behind);

        ASSERT_TRUE(far.waitFor(13));
        EXPECT_EQ(far.data(), QByteArray("one,two,three"));
        // The held bytes left on the proxy's grant, not on a drain: a sender
        // that waited for room hears of it all the same.
        EXPECT_TRUE(QTest::qWaitFor([&] { return client.sent > 0; }, kWaitMs));
        ASSERT_TRUE(far.send("reply"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.data() == c.behind + "reply"; }, kWaitMs));
    }
}

// Through a level 5 proxy a name is not looked up here: the lookup completes
// at once with the name itself, and the proxy is asked for it. An IPv6
// address goes as one. Level 4 looks the name up as ever.
TEST(Socks5, AsksForANameOrAnIPv6AddressAsSuch)
{
    struct Case
    {
        const char *name;
        QString level;
        QString host;
        // Whether OnDnsLookupDone is raised inside DnsLookup() itself. When it is, everything the
        // handler needs must be set before the call.
        bool lookedUpAtOnce;
        QString dnsResult;
        quint8 type;
        // Chooses the family of the listening destination. The proxy itself is reached over IPv4
        // in every case.
        bool ipv6 = false;
    };
    const QList<Case> cases = {
        {"level 5, a name only the proxy knows", QStringLiteral("5"), QStringLiteral("only.proxy.invalid"), true,
         QStringLiteral("only.proxy.invalid"), socks::kAtypDomain},
        {"level 5, IPv6 address", QStringLiteral("5"), QStringLiteral("[::1]"), true, QStringLiteral("::1"), socks::kAtypIPv6,
         true},
        // Blanks typed around a destination are no part of it, as in a lookup here.
        {"level 5, an address typed with blanks around", QStringLiteral("5"), QStringLiteral(" 127.0.0.1\t"), true,
         QStringLiteral("127.0.0.1"), socks::kAtypIPv4},
        {"level 5, a name typed with blanks around", QStringLiteral("5"), QStringLiteral("\tonly.proxy.invalid "), true,
         QStringLiteral("only.proxy.invalid"), socks::kAtypDomain},
        {"level 4, a name looked up here", QStringLiteral("4"), QStringLiteral("localhost"), false,
         QStringLiteral("127.0.0.1"), socks::kAtypIPv4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Listener destination(c.ipv6 ? loopback::Family::IPv6 : loopback::Family::IPv4);
        // A machine without IPv6 loopback cannot run this case, so it is left out with a note in
        // the output instead of failing.
        if (!destination.listening()) {
            std::cout << "no IPv6 loopback here: " << c.name << " not tried\n";
            continue;
        }
        sockstest::Proxy proxy;
        // Only the proxy knows this name. Names under .invalid are reserved never to resolve, so a
        // lookup made on this side would fail and the test would notice.
        proxy.behaviour.names.insert("only.proxy.invalid", QHostAddress(QHostAddress::LocalHost));
        Client client;
        client.via(proxy, c.level);
        // Set before the lookup because at level 5 the handler below connects while DnsLookup() is
        // still running.
        client.socket.setPort(QString::number(destination.port()));
        int lookups = 0;
        client.socket.OnDnsLookupDone = [&](TWSocket *s, quint16 e) {
            ++lookups;
            // A failed ASSERT leaves just this handler, so no connection is started with a missing
            // address, and the waits below then fail.
            ASSERT_EQ(e, 0);
            s->setAddr(s->DnsResult());
            s->Connect();
        };
        client.socket.DnsLookup(c.host);
        // Checked before the event loop has run again, so a count of 1 can only come from inside
        // the call.
        EXPECT_EQ(lookups, c.lookedUpAtOnce ? 1 : 0);
        Peer far(destination.accept());
        ASSERT_TRUE(client.waitFor(QStringLiteral("connected:0")));
        EXPECT_EQ(client.socket.DnsResult(), c.dnsResult);
        EXPECT_EQ(proxy.addressTypes, QList<quint8>{c.type});
        EXPECT_EQ(proxy.requestedHost, c.dnsResult);
        client.socket.SendStr("asked");
        ASSERT_TRUE(far.waitFor(5));
        EXPECT_EQ(far.data(), QByteArray("asked"));
    }
    // The byte at index 4 is the length of the name, and "only.proxy.invalid" has 18 characters.
    EXPECT_EQ(socks::socks5ConnectRequest(socks::Destination::name("only.proxy.invalid", 80)).mid(4, 1),
              QByteArray(1, char(18)));
}

// Level 4 has no form for an IPv6 address: the failure is reported from the
// event loop as a proxy error, then the close; nothing reaches the proxy. A
// close before that report drops it.
TEST(SocksFailures, Level4WithAnIPv6DestinationFailsWithoutReachingTheProxy)
{
    sockstest::Proxy proxy;
    Client client;
    client.via(proxy, QStringLiteral("4"));
    client.socket.setAddr(QStringLiteral("::1"));
    client.socket.setPort(QStringLiteral("80"));
    client.socket.Connect();
    EXPECT_TRUE(client.events.isEmpty());   // never inside the call
    // The failure is known but not yet reported, and until it is the socket counts as busy.
    EXPECT_EQ(raisedBy([&] { client.socket.Connect(); }), QStringLiteral("Connect: Socket already in use"));
    ASSERT_TRUE(client.waitFor(closedText(0)));
    // There is no "socks:" entry, since no connection to the proxy was attempted, and no
    // "connected:" entry either.
    EXPECT_EQ(client.events, (QList<QString>{QStringLiteral("error:%1:Socks 4 cannot carry the IPv6 address ::1")
                                                 .arg(socks::kErrDestinationNotCarried),
                                             closedText(0)}));
    EXPECT_EQ(client.socket.State(), wsClosed);

    Client closing;
    closing.via(proxy, QStringLiteral("4"));
    closing.socket.setAddr(QStringLiteral("::1"));
    closing.socket.setPort(QStringLiteral("80"));
    closing.socket.Connect();
    closing.socket.Close();
    EXPECT_EQ(closing.socket.State(), wsClosed);
    // Lets whatever is still posted run, so a report that Close() failed to drop would show in the
    // list now.
    EXPECT_TRUE(runPostedEvents());
    EXPECT_TRUE(closing.events.isEmpty());
    // Counts for both clients, as they share the one proxy.
    EXPECT_EQ(proxy.sessions, 0);
}

// A proxy that says no: one OnSocksError naming the cause, then the refusal
// as OnSessionConnected and OnSessionClosed with the same non-zero code.
TEST(SocksFailures, RefusalsAreReportedOnceThenTheSocketCloses)
{
    struct Case {
        const char *name;
        QString level;
        bool offerAuth;
        std::function<void(sockstest::Behaviour &)> setup;
        quint16 socksError;
        QString message;
        quint16 sessionCode;
    };
    // Each setup changes only what makes this proxy refuse. A SOCKS 4 code is passed on as the
    // session code itself, 91 for 91, but code 0 has to be replaced, because a session code of 0
    // would report success.
    const QList<Case> cases = {
        {"socks 4 refused", QStringLiteral("4"), false, [](sockstest::Behaviour &b) { b.socks4Code = 91; }, 21091,
         QStringLiteral("Socks 4 request rejected, code 91: request rejected or failed"), 91},
        {"socks 4 refused in pieces", QStringLiteral("4"), false,
         [](sockstest::Behaviour &b) { b.socks4Code = 92; b.pieces = true; }, 21092,
         QStringLiteral("Socks 4 request rejected, code 92: the server cannot reach the client's identd"), 92},
        {"socks 4 reply code 0", QStringLiteral("4"), false, [](sockstest::Behaviour &b) { b.socks4Code = 0; },
         socks::kErrSocks4RejectedBase, QStringLiteral("Socks 4 request rejected, code 0: unknown reply code"),
         socks::kErrSocks4RejectedBase},
        {"socks 4 reply not starting with 0", QStringLiteral("4"), false,
         [](sockstest::Behaviour &b) { b.finalReply = bytes({4, 90, 0, 0, 0, 0, 0, 0}); }, socks::kErrSocks4Protocol,
         QStringLiteral("Socks 4 reply breaks the protocol: first byte 4 instead of 0"), socks::kErrSocks4Protocol},
        {"socks 5 refused", QStringLiteral("5"), false, [](sockstest::Behaviour &b) { b.socks5Rep = 5; }, 22005,
         QStringLiteral("Socks 5 request failed, REP 5: connection refused"), 22005},
        {"socks 5 wrong password", QStringLiteral("5"), true,
         [](sockstest::Behaviour &b) { b.user = "quill"; b.password = "right"; }, socks::kErrAuthFailed,
         QStringLiteral("Socks 5 authentication failed, status 1"), socks::kErrAuthFailed},
        {"socks 5 server wants a password", QStringLiteral("5"), false,
         [](sockstest::Behaviour &b) { b.user = "quill"; b.password = "right"; }, socks::kErrNoAcceptableMethod,
         QStringLiteral("Socks 5 server accepts none of the offered authentication methods"), socks::kErrNoAcceptableMethod},
        {"socks 5 reply of another version", QStringLiteral("5"), false,
         [](sockstest::Behaviour &b) { b.finalReply = bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}); }, socks::kErrSocks5Protocol,
         QStringLiteral("Socks 5 reply breaks the protocol: version 4 instead of 5"), socks::kErrSocks5Protocol},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Listener destination;
        sockstest::Proxy proxy;
        c.setup(proxy.behaviour);
        // A complete line behind the refusal, with line mode switched on below. If the rest of the
        // proxy's bytes were handed on, a "data" entry would appear among the events.
        proxy.behaviour.behindReply = "never data\r\n";
        Client client;
        client.via(proxy, c.level);
        client.to(destination.port());
        client.socket.setLineMode(true);
        client.socket.setSocksUsercode(QStringLiteral("quill"));
        // Differs from the password the proxy wants, and is odd enough to be found by the check
        // that no event text contains it.
        client.socket.setSocksPassword(QStringLiteral("wr0ng-pass"));
        client.socket.setSocksAuthentication(c.offerAuth);
        client.socket.Connect();
        // The close is the last event of a refusal, so the whole list can be compared once it is
        // there.
        ASSERT_TRUE(client.waitFor(closedText(c.sessionCode)));
        EXPECT_EQ(client.events, (QList<QString>{QStringLiteral("socks:0"),
                                                 QStringLiteral("error:%1:%2").arg(c.socksError).arg(c.message),
                                                 QStringLiteral("connected:%1").arg(c.sessionCode),
                                                 closedText(c.sessionCode)}));
        EXPECT_NE(client.socket.State(), wsConnected);
        EXPECT_FALSE(client.events.join(u' ').contains(QStringLiteral("wr0ng-pass")));
    }
}

// A proxy that goes away is told apart from one that refuses: the error is followed straight by a
// close with 0, with no OnSessionConnected in between. Each level is tried with a close before its
// reply and with one inside it.
TEST(SocksFailures, ProxyClosingDuringTheNegotiationClosesWithZero)
{
    struct Case { const char *name; QString level; std::function<void(sockstest::Behaviour &)> setup; };
    // The first message is the request at level 4 and the greeting at level 5. The cut replies are
    // valid as far as they go: 3 of 8 bytes at level 4, and at level 5 a name announced with 9
    // bytes of which 5 arrive. The parser is still waiting in both when the connection ends.
    const QList<Case> cases = {
        {"socks 4, after the request", QStringLiteral("4"), [](sockstest::Behaviour &b) { b.closeAfterMessage = 1; }},
        {"socks 4, inside the reply", QStringLiteral("4"),
         [](sockstest::Behaviour &b) { b.finalReply = bytes({0, 90, 0}); b.closeAfterFinalReply = true; }},
        {"socks 5, after the greeting", QStringLiteral("5"), [](sockstest::Behaviour &b) { b.closeAfterMessage = 1; }},
        {"socks 5, inside the connect reply", QStringLiteral("5"),
         [](sockstest::Behaviour &b) { b.finalReply = bytes({5, 0, 0, 3, 9}) + "local"; b.closeAfterFinalReply = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Listener destination;
        sockstest::Proxy proxy;
        c.setup(proxy.behaviour);
        Client client;
        client.via(proxy, c.level);
        client.to(destination.port());
        client.socket.setLineMode(true);   // a partial reply must not come out as a held line
        client.socket.Connect();
        ASSERT_TRUE(client.waitFor(closedText(0)));
        EXPECT_EQ(client.events,
                  (QList<QString>{QStringLiteral("socks:0"),
                                  QStringLiteral("error:%1:Socks server closed the connection during negotiation")
                                      .arg(socks::kErrProxyClosed),
                                  closedText(0)}));
    }
}

// The failed TCP connection is reported through OnSocksConnected with the system's error number,
// not through OnSocksError, because no negotiation had begun. The close that follows carries 0, so
// the cause is found in the first event alone.
TEST(SocksFailures, UnreachableProxyReportsTheConnectErrorThenClosesWithZero)
{
    Client client;
    client.socket.setSocksServer(QStringLiteral("127.0.0.1"));
    client.socket.setSocksPort(QString::number(loopback::refusingPort()));
    client.to(6667);
    client.socket.Connect();
    EXPECT_TRUE(client.events.isEmpty());
    ASSERT_TRUE(client.waitFor(closedText(0)));
    EXPECT_EQ(client.events, (QList<QString>{QStringLiteral("socks:%1").arg(ECONNREFUSED), closedText(0)}));
}

// Settings that cannot go on the wire raise from Connect() before any
// connection is opened; the proxy only ever sees the valid client after them.
TEST(SocksSettings, UnsendableSettingsRaiseBeforeAnythingIsSent)
{
    // Shared by all the clients below, so the count of sessions at the end also covers every case
    // that was meant to fail.
    sockstest::Proxy proxy;
    struct Case { QString level; QString user; QString password; bool auth; QString port; QString text; };
    const QString tooLong(256, u'u');
    // The limit counts bytes, not characters: 128 times "é" is 256 bytes in UTF-8 and one too
    // many. A null port keeps the proxy's own port, while a blank one is a value to be tested.
    const QList<Case> cases = {
        {QStringLiteral("4"), tooLong, QString(), false, {}, QStringLiteral("connect: Socks user code longer than 255 bytes")},
        {QStringLiteral("4"), QString(128, u'é'), QString(), false, {}, QStringLiteral("connect: Socks user code longer than 255 bytes")},
        {QStringLiteral("4"), QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QString(), false, {},
         QStringLiteral("connect: Socks user code contains a zero character")},
        {QStringLiteral("5"), QString(), QStringLiteral("pw"), true, {},
         QStringLiteral("connect: Socks user code must be 1 to 255 bytes for authentication")},
        {QStringLiteral("5"), tooLong, QStringLiteral("pw"), true, {},
         QStringLiteral("connect: Socks user code must be 1 to 255 bytes for authentication")},
        {QStringLiteral("5"), QStringLiteral("quill"), QString(), true, {},
         QStringLiteral("connect: Socks password must be 1 to 255 bytes for authentication")},
        {QStringLiteral("5"), QStringLiteral("quill"), QString(256, u'p'), true, {},
         QStringLiteral("connect: Socks password must be 1 to 255 bytes for authentication")},
        {QStringLiteral("4"), QString(), QString(), false, QStringLiteral(" "), QStringLiteral("connect: WSocketResolvePort: Invalid Port.")},
        {QStringLiteral("4"), QString(), QString(), false, QStringLiteral("bogus"),
         QStringLiteral("connect: WSocketResolvePort: Cannot convert port 'bogus'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Client client;
        client.via(proxy, c.level);
        if (!c.port.isNull())
            client.socket.setSocksPort(c.port);
        client.to(6667);
        client.socket.setSocksUsercode(c.user);
        client.socket.setSocksPassword(c.password);
        client.socket.setSocksAuthentication(c.auth);
        const QString text = raisedBy([&] { client.socket.Connect(); });
        EXPECT_EQ(text, c.text);
        // An empty password has to be skipped, because every string contains the empty string and
        // the check would fail for no reason.
        if (!c.password.isEmpty()) {
            EXPECT_FALSE(text.contains(c.password));
        }
        // The exception must leave the socket as it was before the call, not halfway into a
        // connection.
        EXPECT_EQ(client.socket.State(), wsClosed);
    }
    TWSocket s;
    // The level is checked by its setter, so a bad one never gets as far as Connect().
    EXPECT_EQ(raisedBy([&] { s.setSocksLevel(QStringLiteral("6")); }),
              QStringLiteral("Invalid SocksLevel '6': only 4 and 5 are supported"));

    loopback::Listener destination;
    Client valid;
    valid.via(proxy, QStringLiteral("4"));
    valid.to(destination.port());
    valid.socket.Connect();
    Peer far(destination.accept());
    ASSERT_TRUE(valid.waitFor(QStringLiteral("connected:0")));
    // One session in all, the valid one: none of the failing clients above got as far as opening a
    // connection to the proxy.
    EXPECT_EQ(proxy.sessions, 1);
    EXPECT_EQ(proxy.messages, QList<QByteArray>{socks4Request(destination.port(), QByteArray())});
}

// The proxy may be given by name, in which case Connect() first starts a lookup and returns.
// During that time no event has been raised, yet the socket is already in use and a second
// Connect() is refused.
TEST(SocksSettings, ProxyHostIsLookedUpByName)
{
    loopback::Listener destination;
    sockstest::Proxy proxy;
    Client client;
    client.via(proxy, QStringLiteral("5"));
    // Replaces the address set by via(). The blanks are removed when the value is stored, as the
    // getter shows, so the lookup sees the bare name.
    client.socket.setSocksServer(QStringLiteral(" localhost\t"));
    EXPECT_EQ(client.socket.SocksServer(), QStringLiteral("localhost"));
    client.to(destination.port());
    client.socket.Connect();
    EXPECT_TRUE(client.events.isEmpty());
    EXPECT_EQ(raisedBy([&] { client.socket.Connect(); }), QStringLiteral("Connect: Socket already in use"));
    Peer far(destination.accept());
    ASSERT_TRUE(client.waitFor(QStringLiteral("connected:0")));
    EXPECT_EQ(client.events.first(), QStringLiteral("socks:0"));
    EXPECT_EQ(proxy.messages.value(0), bytes({5, 1, 0}));
    EXPECT_EQ(client.socket.GetPeerAddr(), QStringLiteral("127.0.0.1"));
}

// A proxy that cannot be found gives a single error and no close, unlike the other failures, since
// no connection had been opened that could close. The text used is not a valid host name, so the
// result does not hang on the machine's name service.
TEST(SocksSettings, ProxyNameThatCannotBeFoundIsReportedAndNothingElse)
{
    Client client;
    client.socket.setSocksServer(QStringLiteral("no such host!"));
    client.to(6667);
    client.socket.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client.events.isEmpty(); }, kWaitMs));
    EXPECT_EQ(client.events, QList<QString>{QStringLiteral("error:%1:Socks server not found: no such host!")
                                                .arg(socks::kErrProxyNotFound)});
    EXPECT_EQ(client.socket.State(), wsClosed);

    // A close while the proxy name is looked up drops the lookup: nothing follows.
    Client closing;
    closing.socket.setSocksServer(QStringLiteral("no such host!"));
    closing.to(6667);
    closing.socket.Connect();
    closing.socket.Close();
    EXPECT_EQ(closing.socket.State(), wsClosed);
    // The same name is looked up after the dropped lookup, so its answer comes later.
    Client marker;
    marker.socket.setSocksServer(QStringLiteral("no such host!"));
    marker.to(6667);
    marker.socket.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !marker.events.isEmpty(); }, kWaitMs));
    // By now the later lookup has been answered, so an answer for the closed client would have
    // been seen already. Without the marker an empty list might only mean that it was too early.
    EXPECT_TRUE(closing.events.isEmpty());
}

// Blanks alone are stored as an empty host, and an empty host means no proxy. The level set below
// must then have no effect.
TEST(SocksSettings, BlankProxyHostConnectsDirectly)
{
    loopback::Listener destination;
    Client client;
    client.socket.setSocksServer(QStringLiteral(" \t "));
    EXPECT_TRUE(client.socket.SocksServer().isEmpty());
    client.socket.setSocksLevel(QStringLiteral("5"));
    client.to(destination.port());
    client.socket.Connect();
    Peer far(destination.accept());
    ASSERT_TRUE(client.waitFor(QStringLiteral("connected:0")));
    client.socket.SendStr("direct");
    ASSERT_TRUE(far.waitFor(6));
    EXPECT_EQ(far.data(), QByteArray("direct"));
    // No "socks:" entry: on a direct connection OnSocksConnected is not raised at all.
    EXPECT_EQ(client.events, QList<QString>{QStringLiteral("connected:0")});
}
