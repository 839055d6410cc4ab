// "Connect use Sockes" through the real main window: the settings it copies
// into each outgoing connection, the memo lines it writes, and what the client
// and the log see when the proxy grants, refuses or cannot be reached.

#include "mainfixture.h"
#include "socks.h"
#include "socksserver.h"

#include <QCheckBox>
#include <QRadioButton>

#include <functional>
#include <iostream>
#include <optional>

using namespace mainfixture;

namespace {

// Distinctive enough that finding it anywhere on screen means it leaked.
const QString kPassword = QStringLiteral("Pw-7qZx!hidden");

// The length is given because the address holds zero bytes; without it the literal would be cut
// after 0x7f.
const QByteArray kLoopbackIp("\x7f\x00\x00\x01", 4);

// Port in network byte order, high byte first: 1080 is 0x0438 and gives the bytes 04 38.
QByteArray bigEndian(quint16 v)
{
    return QByteArray(1, char(v >> 8)) + char(v & 0xFF);
}

// The one message a level 4 client sends: version 4, command 1 (connect), then the port before the
// address, then the user id ended by a zero byte. With an empty user the zero follows the address
// directly.
QByteArray socks4Request(quint16 destPort, const QByteArray &user)
{
    return QByteArray("\x04\x01", 2) + bigEndian(destPort) + kLoopbackIp + user + '\0';
}

// The level 5 connect request, sent after the greeting: version 5, command 1, a reserved zero,
// address type 1 (IPv4). Unlike level 4, the address comes before the port. The explicit length
// keeps the zero byte in the literal.
QByteArray socks5Connect(quint16 destPort)
{
    return QByteArray("\x05\x01\x00\x01", 4) + kLoopbackIp + bigEndian(destPort);
}

// The username and password message of level 5. Each field is preceded by its length in a single
// byte, so neither may exceed 255 bytes; "quill" goes out as 05 followed by its five letters.
QByteArray socks5Auth(const QByteArray &user, const QByteArray &password)
{
    return QByteArray(1, '\x01') + char(user.size()) + user + char(password.size()) + password;
}

// The proxy fields as the user types them.
struct Typed
{
    QString server = QStringLiteral("127.0.0.1");
    QString port{};               // empty: the test proxy's port
    QString user{};
    // Filled in by default, so the leak check also has something to find in cases that never send
    // a password.
    QString password = kPassword;
    bool level5 = false;
    bool auth = false;
};

// Puts the settings into the window's own widgets, with the proxy option switched on. Call it
// before the client connects, because the settings are taken for each outgoing connection.
// proxyPort counts only when t.port is empty.
void type(TMain &m, const Typed &t, quint16 proxyPort)
{
    m.CheckBox1->setChecked(true);
    m.SocksServerEdit->setText(t.server);
    m.SocksPortEdit->setText(t.port.isEmpty() ? QString::number(proxyPort) : t.port);
    m.SocksUsercodeEdit->setText(t.user);
    m.SocksPasswordEdit->setText(t.password);
    (t.level5 ? m.Socks5RadioButton : m.Socks4RadioButton)->setChecked(true);
    m.SocksAuthCheckBox->setChecked(t.auth);
}

// Looks for the bare password, so a copy that still had its surrounding spaces would be found as
// well. It belongs at the end of a test, once the memo and the log have received their lines.
void expectPasswordHidden(Program &p)
{
    EXPECT_FALSE(p.main.Memo1->toPlainText().contains(kPassword)) << p.main.Memo1->toPlainText().toStdString();
    EXPECT_FALSE(p.logText().contains(kPassword));
}

} // namespace

// Runs a complete relay for each form of negotiation and compares the exact bytes the proxy
// received. The last case proves the trimming twice: in the memo's host and port, and in the
// credentials, which must arrive without the spaces typed around them.
TEST(SocksOption, GrantRelaysBothWaysAndShowsTheTrimmedSettings)
{
    using Messages = std::function<QList<QByteArray>(quint16 destPort)>;
    const QByteArray pw = kPassword.toUtf8();
    struct Case
    {
        const char *name;
        Typed typed;
        QByteArray proxyUser;         // level 5: the credentials the proxy demands
        // A function rather than a list, because the destination port goes into the expected bytes
        // and is known only once the loop has created its Destination.
        Messages messages;
    };
    const QList<Case> cases = {
        {"level 4 with a user id", {.user = QStringLiteral("quill")}, {},
         [](quint16 d) { return QList<QByteArray>{socks4Request(d, "quill")}; }},
        // The request ends with the single terminating zero right after the address.
        {"level 4, empty user id", {}, {},
         [](quint16 d) { return QList<QByteArray>{QByteArray("\x04\x01", 2) + bigEndian(d) + kLoopbackIp + '\0'}; }},
        {"level 5 without authentication", {.user = QStringLiteral("quill"), .level5 = true}, {},
         [](quint16 d) { return QList<QByteArray>{QByteArray("\x05\x01\x00", 3), socks5Connect(d)}; }},
        {"level 5 with authentication, every field typed with spaces around it",
         {.server = QStringLiteral(" \t127.0.0.1  "), .port = QStringLiteral("  %1\t"), .user = QStringLiteral("\t quill  "),
          .password = QStringLiteral("  ") + kPassword + QStringLiteral(" \r\n"), .level5 = true, .auth = true},
         "quill",
         [pw](quint16 d) {
             // The greeting offers one method, 2 (username and password), where the case without
             // authentication offers 0. The credentials come next and the connect request last.
             return QList<QByteArray>{QByteArray("\x05\x01\x02", 3), socks5Auth("quill", pw), socks5Connect(d)};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Destination dest;
        sockstest::Proxy proxy;
        // Stays empty for the cases without authentication. Both credentials are set before the
        // client connects, so they are in place when the negotiation starts.
        proxy.behaviour.user = c.proxyUser;
        proxy.behaviour.password = pw;
        Program p;
        Typed typed = c.typed;
        // Puts the live port between the typed spaces: with port 40000, "  %1\t" becomes "
        // 40000\t". The other cases have an empty port, which type() replaces by the proxy's.
        if (typed.port.contains(u'%'))
            typed.port = typed.port.arg(proxy.port());
        type(p.main, typed, proxy.port());
        p.listen(dest.listener.port());

        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
        Peer &server = dest.accept();
        // A fatal assertion inside a helper only returns from that helper; the wrapper makes it
        // end this test too.
        ASSERT_NO_FATAL_FAILURE(expectPingPong(client, server));
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local"),
                                    QStringLiteral("From Remote")}));

        // The whole memo is compared, so an additional line, such as one showing the user id,
        // would fail here.
        EXPECT_EQ(p.memoLines(), QStringList({QStringLiteral("# 127.0.0.1"), QStringLiteral("# %1").arg(proxy.port()),
                                              QStringLiteral("Sockes Connected")}));
        EXPECT_EQ(proxy.messages, c.messages(dest.listener.port()));
        EXPECT_EQ(proxy.sessions, 1);
        expectPasswordHidden(p);
    }
}

// Holds the proxy between request and grant by means of a destination that does not take the
// connection yet, and lets the client speak in that gap. The bytes must be logged at once, yet
// reach the destination a single time and in order.
TEST(SocksOption, BytesSentBeforeTheGrantAreLoggedFirstAndReachTheDestinationOnce)
{
    struct Case
    {
        bool level5;
        // Level 4 sends just its request. Level 5 has sent a greeting and a connect request by
        // then, hence 2.
        int messagesBeforeGrant;
        bool earlyBytesBehindTheRequest;   // level 4 sends them at once; level 5 holds them
    };
    for (const Case &c : {Case{false, 1, true}, Case{true, 2, false}}) {
        SCOPED_TRACE(c.level5 ? "level 5" : "level 4");
        SlowDestination slow;
        sockstest::Proxy proxy;
        Program p;
        type(p.main, {.user = QStringLiteral("quill"), .level5 = c.level5}, proxy.port());
        p.listen(slow.port);

        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        // The proxy has the whole request and now hangs in its connect to the destination.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // Both conditions are needed: the memo line appears as soon as the TCP connection to
            // the proxy is up, while the message count shows that the request has been read. Only
            // then do the client's bytes fall between request and grant.
            return p.memoLines().contains(QStringLiteral("Sockes Connected")) && proxy.messages.size() == c.messagesBeforeGrant;
        }, kWaitMs));
        ASSERT_TRUE(client.send("early"));
        // No "Connection Opened" is expected yet, which shows that logging does not wait for the
        // grant.
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("From Local")}));
        // Everything the proxy should have received so far as one run of bytes; for level 5 that
        // is the greeting directly followed by the connect request.
        const QByteArray request = c.level5 ? QByteArray("\x05\x01\x00", 3) + socks5Connect(slow.port)
                                            : socks4Request(slow.port, "quill");
        if (c.earlyBytesBehindTheRequest) {
            // The early bytes travel on their own after the request, so their arrival has to be
            // awaited. Level 5 has nothing to wait for here; that they were held back is checked
            // at the end.
            ASSERT_TRUE(QTest::qWaitFor([&] { return proxy.beforeGrant == request + "early"; }, kWaitMs));
        }

        // Until this call the proxy's connect cannot finish and no grant is sent.
        slow.makeRoom();
        const int relayed = slow.acceptRetried();
        ASSERT_GE(relayed, 0);
        Peer server(relayed);
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("From Local"), QStringLiteral("Connection Opened")}));
        ASSERT_TRUE(server.waitFor(5));
        // "early" has 5 bytes and " later" 6, so 11 are awaited. Had the early bytes been sent
        // twice, the data would begin with "earlyearly" and the comparison would fail.
        ASSERT_TRUE(client.send(" later"));
        ASSERT_TRUE(server.waitFor(11));
        EXPECT_EQ(server.data(), QByteArray("early later"));
        EXPECT_EQ(proxy.beforeGrant, c.earlyBytesBehindTheRequest ? request + "early" : request);
        EXPECT_EQ(p.entries().at(0).data, QStringLiteral("early"));
    }
}

// The failures fall into two groups. In one the client is closed along with the connection; in the
// other it stays connected as an idle pair whose bytes go nowhere. Both groups share the memo
// check, the proof that nothing reached the destination, and the check that the window still
// listens.
TEST(SocksOption, EveryProxyFailureShowsOneMemoLine)
{
    using sockstest::Behaviour;
    struct Case
    {
        const char *name;
        Typed typed;
        // Does nothing by default, so the loop can call it without testing for an empty function.
        std::function<void(Behaviour &)> proxy = [](Behaviour &) {};
        QString shownHost = QStringLiteral("127.0.0.1");
        bool unreachable = false;            // the proxy port refuses connections
        bool socksConnected = true;          // the TCP connection to the proxy came up
        std::optional<quint16> code{};       // the memo's error line, if any
        // An empty string is not the same as no value. With QString() the line must equal
        // errorText() for an empty detail; with no value it must merely carry some text after the
        // error number.
        std::optional<QString> detail{};     // what its text names, when the test knows it
        // Used when there is no code. The text is filled in two steps: the case list puts
        // ECONNREFUSED into %1, and the loop's arg() then fills the lowest marker left, %2, with
        // the port.
        QString failure{};                   // else the line naming the failure; %1: the proxy's port
        bool clientClosed = false;           // otherwise the client stays, its bytes dropped
    };
    // Refusal codes are the proxy's own reply code added to a base, so a level 4 answer of 91 is
    // expected as kErrSocks4RejectedBase + 91. The reply breaking the protocol carries the
    // granting code 0x5a, but starts with 5 where level 4 requires 0. In "authentication not
    // accepted" the proxy is left without a user, while the client insists on authenticating.
    const QList<Case> cases = {
        {.name = "level 4 refused", .typed = {}, .proxy = [](Behaviour &b) { b.socks4Code = 91; },
         .code = socks::kErrSocks4RejectedBase + 91, .detail = QString()},
        {.name = "level 4 reply breaking the protocol", .typed = {},
         .proxy = [](Behaviour &b) { b.finalReply = QByteArray("\x05\x5a\x00\x00\x00\x00\x00\x00", 8); },
         .code = socks::kErrSocks4Protocol},
        {.name = "level 5 refused", .typed = {.level5 = true}, .proxy = [](Behaviour &b) { b.socks5Rep = 2; },
         .code = socks::kErrSocks5RefusedBase + 2, .detail = QString()},
        {.name = "level 5 wrong password", .typed = {.user = QStringLiteral("quill"), .level5 = true, .auth = true},
         .proxy = [](Behaviour &b) { b.user = "quill"; b.password = "another"; },
         .code = socks::kErrAuthFailed, .detail = QStringLiteral("1")},
        {.name = "level 5 authentication not accepted",
         .typed = {.user = QStringLiteral("quill"), .level5 = true, .auth = true},
         .code = socks::kErrNoAcceptableMethod, .detail = QString()},
        {.name = "level 4 proxy closing during the negotiation", .typed = {},
         .proxy = [](Behaviour &b) { b.closeAfterMessage = 1; },
         .code = socks::kErrProxyClosed, .detail = QString(), .clientClosed = true},
        {.name = "level 5 proxy closing during the negotiation", .typed = {.level5 = true},
         .proxy = [](Behaviour &b) { b.closeAfterMessage = 1; },
         .code = socks::kErrProxyClosed, .detail = QString(), .clientClosed = true},
        {.name = "proxy host not found", .typed = {.server = QStringLiteral("  quill proxy  ")},
         .shownHost = QStringLiteral("quill proxy"), .socksConnected = false,
         .code = socks::kErrProxyNotFound, .detail = QStringLiteral("quill proxy")},
        {.name = "proxy unreachable", .typed = {}, .unreachable = true, .socksConnected = false,
         .failure = QStringLiteral("Error #%1 connect Socks server 127.0.0.1:%2 Connection refused").arg(ECONNREFUSED),
         .clientClosed = true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Destination dest;
        sockstest::Proxy proxy;
        c.proxy(proxy.behaviour);
        // The Proxy object exists in the unreachable case too, but its port is not the one typed,
        // so its granted flag must stay false there as well.
        const quint16 proxyPort = c.unreachable ? loopback::refusingPort() : proxy.port();
        Program p;
        type(p.main, c.typed, proxyPort);
        p.listen(dest.listener.port());

        // Builds the expected memo: host, port, the connected line if the proxy was reached, then
        // one line for the failure. For coded errors that last entry is only a prefix, which is
        // why it is compared separately below.
        QStringList memo = {QStringLiteral("# ") + c.shownHost, QStringLiteral("# %1").arg(proxyPort)};
        if (c.socksConnected)
            memo << QStringLiteral("Sockes Connected");
        const QString errorPrefix = c.code ? QStringLiteral("Socks error #%1 ").arg(*c.code) : QString();
        if (c.code)
            memo << errorPrefix;
        if (!c.failure.isEmpty())
            memo << c.failure.arg(proxyPort);

        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        if (c.clientClosed) {
            ASSERT_TRUE(client.waitEnd());
            ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Closed")}));
        } else {
            // The client stays open and no caption announces the failure, so the memo reaching its
            // full length is the signal to go on. Sending earlier could put the bytes before the
            // failure instead of after it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.memoLines().size() == memo.size(); }, kWaitMs));
            ASSERT_TRUE(client.send("dropped"));
            EXPECT_TRUE(keptOpen(client));
            EXPECT_EQ(p.pairs(), 1);
            // The dropped bytes do not appear in the log either, though the pair is still counted
            // in the window's panel.
            EXPECT_TRUE(p.entries().isEmpty()) << p.logText().toStdString();
            EXPECT_EQ(p.panel(1), QStringLiteral("1"));
        }

        const QStringList lines = p.memoLines();
        // Fatal, because the loop below indexes both lists by the expected size.
        ASSERT_EQ(lines.size(), memo.size()) << p.main.Memo1->toPlainText().toStdString();
        // Stops before the last entry, which may be just a prefix: with four expected lines it
        // compares 0 to 2.
        for (int i = 0; i + 1 < memo.size(); ++i)
            EXPECT_EQ(lines[i], memo[i]);
        if (c.code) {
            EXPECT_TRUE(lines.last().startsWith(errorPrefix)) << lines.last().toStdString();
            EXPECT_GT(lines.last().size(), errorPrefix.size());   // the cause is named
            if (c.detail) {
                EXPECT_EQ(lines.last(), errorPrefix + socks::errorText(*c.code, *c.detail));
            }
        } else {
            EXPECT_EQ(lines.last(), memo.last());
        }
        EXPECT_EQ(p.main.ListenBtnTag(), 1);
        // Nothing got through: the proxy never granted, and no connection waits at the destination.
        EXPECT_FALSE(proxy.granted);
        // Does not wait: a negative result means no connection is queued at this moment.
        EXPECT_LT(dest.listener.accept(0), 0);
        expectPasswordHidden(p);
        // Cases that closed the client have no pair left to end.
        if (!c.clientClosed)
            expectIdlePairEndsWithItsClient(p, client);
    }
}

// An empty host, or one that is empty after trimming, turns the proxy off even with the box
// checked, though the host and port lines are still written to the memo. With the box clear the
// memo stays empty.
TEST(SocksOption, WithoutAProxyHostOrWithTheBoxClearTheConnectionGoesDirect)
{
    struct Case
    {
        const char *name;
        bool checked;
        QString server;
        QStringList memo;   // %1: the proxy port typed
    };
    const QList<Case> cases = {
        {"box checked, empty host", true, QString(), {QStringLiteral("# "), QStringLiteral("# 1080")}},
        {"box checked, host of spaces", true, QStringLiteral(" \t "), {QStringLiteral("# "), QStringLiteral("# 1080")}},
        {"box clear, live proxy typed", false, QStringLiteral("127.0.0.1"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Destination dest;
        sockstest::Proxy proxy;
        Program p;
        // The widgets are set one by one because type() would always check the box.
        p.main.CheckBox1->setChecked(c.checked);
        p.main.SocksServerEdit->setText(c.server);
        // The other two cases leave the port field as the window starts with it, and the memo
        // expects 1080 from there.
        if (!c.checked)
            p.main.SocksPortEdit->setText(QString::number(proxy.port()));
        p.main.SocksUsercodeEdit->setText(QStringLiteral("quill"));
        p.main.SocksPasswordEdit->setText(kPassword);
        p.listen(dest.listener.port());

        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        Peer &server = dest.accept();
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
        ASSERT_TRUE(client.send("hello"));
        ASSERT_TRUE(server.waitFor(5));
        EXPECT_EQ(server.data(), QByteArray("hello"));   // no proxy request in front
        EXPECT_EQ(p.memoLines(), c.memo);
        // The proxy is listening in each case, so zero sessions means it was not tried, not that
        // it could not be reached.
        EXPECT_EQ(proxy.sessions, 0);
        expectPasswordHidden(p);
    }
}

// Opens three connections from one listening window: through the first proxy, through the second,
// and direct. All three stay open while the settings change, and the data is sent only afterwards,
// so a pair that picked up later settings would show.
TEST(SocksOption, SettingsChangedWhileListeningAffectOnlyTheNextConnection)
{
    Destination dest;
    sockstest::Proxy first, second;
    Program p;
    type(p.main, {.user = QStringLiteral("one")}, first.port());
    p.listen(dest.listener.port());
    const quint16 d = dest.listener.port();

    Peer a;
    ASSERT_TRUE(a.connectTo(p.port()));
    Peer &serverA = dest.accept();
    // Waiting for the opened caption before touching the fields ensures that this connection was
    // made with the old settings.
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));

    // Port and user id change together: the port decides which proxy is contacted, the user id
    // shows in the request which settings were sent.
    p.main.SocksPortEdit->setText(QString::number(second.port()));
    p.main.SocksUsercodeEdit->setText(QStringLiteral("two"));
    Peer b;
    ASSERT_TRUE(b.connectTo(p.port()));
    Peer &serverB = dest.accept();
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("Connection Opened")}));

    p.main.CheckBox1->setChecked(false);
    Peer c;
    ASSERT_TRUE(c.connectTo(p.port()));
    Peer &serverC = dest.accept();
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("Connection Opened"),
                                QStringLiteral("Connection Opened")}));

    // The first pair still goes through the first proxy.
    ASSERT_TRUE(a.send("via one"));
    ASSERT_TRUE(serverA.waitFor(7));
    EXPECT_EQ(serverA.data(), QByteArray("via one"));
    ASSERT_TRUE(b.send("via two"));
    ASSERT_TRUE(serverB.waitFor(7));
    EXPECT_EQ(serverB.data(), QByteArray("via two"));
    ASSERT_TRUE(c.send("direct"));
    ASSERT_TRUE(serverC.waitFor(6));
    EXPECT_EQ(serverC.data(), QByteArray("direct"));

    // One message each, with its own user id; a request sent to the wrong proxy or with mixed
    // settings would differ.
    EXPECT_EQ(first.messages, QList<QByteArray>{socks4Request(d, "one")});
    EXPECT_EQ(second.messages, QList<QByteArray>{socks4Request(d, "two")});
    EXPECT_EQ(first.sessions, 1);
    EXPECT_EQ(second.sessions, 1);
    // Three lines for each proxied connection, in order of connecting. The direct one adds none.
    EXPECT_EQ(p.memoLines(), QStringList({QStringLiteral("# 127.0.0.1"), QStringLiteral("# %1").arg(first.port()),
                                          QStringLiteral("Sockes Connected"), QStringLiteral("# 127.0.0.1"),
                                          QStringLiteral("# %1").arg(second.port()), QStringLiteral("Sockes Connected")}));
    expectPasswordHidden(p);
}

// "Socks 5" asks the proxy for the destination in the form it was given: a
// dotted address as an address (type 1), a name as a name (type 3, never
// looked up here, so a name only the proxy knows works), an IPv6 address as
// one (type 4). "Socks 4" looks a name up here and sends its IPv4 address.
TEST(SocksOption, TheProxyIsAskedForTheDestinationInTheFormItWasGiven)
{
    struct Case
    {
        const char *name;
        bool level5;
        QString address;
        quint8 type;            // of the request's address
        QString asked;          // what the proxy was asked for
        bool ipv6 = false;      // the destination listens on ::1
    };
    const QList<Case> cases = {
        {"level 5, dotted address", true, QStringLiteral("127.0.0.1"), socks::kAtypIPv4, QStringLiteral("127.0.0.1")},
        {"level 5, dotted address typed with blanks around", true, QStringLiteral(" 127.0.0.1\t"), socks::kAtypIPv4,
         QStringLiteral("127.0.0.1")},
        {"level 5, a name only the proxy knows", true, QStringLiteral("quill-dest.invalid"), socks::kAtypDomain,
         QStringLiteral("quill-dest.invalid")},
        {"level 5, IPv6 address", true, QStringLiteral("::1"), socks::kAtypIPv6, QStringLiteral("::1"), true},
        {"level 4, a name looked up here", false, QStringLiteral("localhost"), socks::kAtypIPv4, QStringLiteral("127.0.0.1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.ipv6 ? loopback::Family::IPv6 : loopback::Family::IPv4);
        if (!listener.listening()) {
            std::cout << "no IPv6 loopback here: " << c.name << " not tried\n";
            continue;
        }
        sockstest::Proxy proxy;
        proxy.behaviour.names.insert("quill-dest.invalid", QHostAddress(QHostAddress::LocalHost));
        Program p;
        type(p.main, {.level5 = c.level5}, proxy.port());
        p.listen(listener.port(), c.address);

        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        Peer server(listener.accept());
        ASSERT_GE(server.fd(), 0);
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
        ASSERT_NO_FATAL_FAILURE(expectPingPong(client, server));

        EXPECT_EQ(proxy.addressTypes, QList<quint8>{c.type});
        EXPECT_EQ(proxy.requestedHost, c.asked);
        EXPECT_EQ(p.memoLines(), QStringList({QStringLiteral("# 127.0.0.1"), QStringLiteral("# %1").arg(proxy.port()),
                                              QStringLiteral("Sockes Connected")}));
    }
}

// SOCKS 4 has no form for an IPv6 address: the memo says so, the client is
// let go, nothing reaches the proxy, and the window goes on listening.
TEST(SocksOption, Level4CannotCarryAnIPv6DestinationAndSaysSo)
{
    sockstest::Proxy proxy;
    Program p;
    type(p.main, {}, proxy.port());
    // Nothing needs to listen at this destination, since the attempt ends before any connection is
    // made.
    p.listen(6667, QStringLiteral("::1"));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.waitEnd());
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Closed")}));
    // The host and port lines come first as usual, but "Sockes Connected" is absent: the address
    // is rejected before the proxy is contacted, as the zero sessions below confirm.
    EXPECT_EQ(p.memoLines(), QStringList({QStringLiteral("# 127.0.0.1"), QStringLiteral("# %1").arg(proxy.port()),
                                          QStringLiteral("Socks error #%1 Socks 4 cannot carry the IPv6 address ::1")
                                              .arg(socks::kErrDestinationNotCarried)}));
    EXPECT_EQ(proxy.sessions, 0);
    EXPECT_EQ(p.main.ListenBtnTag(), 1);
    // No pair remains, unlike after a refusal by the proxy, where the client stays and the panel
    // shows 1.
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
}
