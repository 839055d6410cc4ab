// What the main window makes of odd text in each of its fields: empty, only
// spaces, 31 and 32 characters, non-ASCII, out-of-range numbers and unknown
// service names. Each one ends in a stated message or state, never a crash.
//
// Host names that fail are chosen so that the lookup fails before any name
// server is asked: the tests stay on loopback.

#include "mainfixture.h"
#include "socksserver.h"

#include <QCheckBox>
#include <QRadioButton>

#include <memory>
#include <optional>

using namespace mainfixture;

namespace {

QString zeroPadded(quint16 port, int width)
{
    return QStringLiteral("%1").arg(port, width, 10, QLatin1Char('0'));
}

// Decimal texts whose low 16 bits are `port`: one just past 65535 and one of eleven digits.
QString above16Bits(quint16 port)
{
    return QString::number(quint64(port) + 65536);
}
QString elevenDigits(quint16 port)
{
    return QString::number(quint64(port) + 65536ull * 1525878);   // 99 999 940 608 + port
}

// Reports each destination lookup's outcome as it reaches the window.
struct LookupWatch
{
    std::shared_ptr<std::optional<quint16>> error = std::make_shared<std::optional<quint16>>();

    explicit LookupWatch(TMain &m)
    {
        TClientEvent accept = m.WSocketServer->OnClientConnect;
        m.WSocketServer->OnClientConnect = [accept, error = error](TWSocketServer *s, TWSocketClient *c, quint16 e) {
            accept(s, c, e);
            // A name is looked up in the background, so this is in place before its answer.
            TWSocket *remote = static_cast<TClient *>(c)->RemoteSocket();
            TNotifyEvent done = remote->OnDnsLookupDone;
            remote->OnDnsLookupDone = [done, error](TWSocket *r, quint16 code) {
                *error = code;
                done(r, code);
            };
        };
    }
};

// The pair keeps the client and forwards nothing; with no way to the
// destination, what the client sends is dropped (expectIdlePairEndsWithItsClient
// shows it is read all the same).
void expectIdlePairKeepingItsClient(Program &p, Peer &client)
{
    ASSERT_EQ(p.pairs(), 1);
    ASSERT_TRUE(client.send("dropped"));
    EXPECT_TRUE(keptOpen(client));
    EXPECT_TRUE(p.pair(0)->PendingData().isEmpty());
    EXPECT_TRUE(p.entries().isEmpty());
}

// The accept handler raised: the listener is gone, the window idle, the client kept.
void expectListenerAborted(Program &p, Peer &client)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
    EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
    EXPECT_TRUE(p.main.LocalPoort->isEnabled());
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));   // the steps after the failing one never ran
    EXPECT_EQ(p.pair(0)->ClientColor(), clBlack);
    expectIdlePairKeepingItsClient(p, client);
}

// The outgoing socket was never opened, so nothing can have reached the destination.
void expectNoConnectionTried(Program &p, Destination &dest)
{
    EXPECT_EQ(p.pair(0)->RemoteSocket()->State(), wsClosed);
    EXPECT_LT(dest.listener.accept(0), 0);
}

const QString kNotAssigned = QStringLiteral("Error 22 in function listen: port not assigned\r\nInvalid argument.");
const QString kInvalidPort = QStringLiteral("listen: WSocketResolvePort: Invalid Port.");
QString cannotConvert(const QString &trimmed)
{
    return QStringLiteral("listen: WSocketResolvePort: Cannot convert port '%1'").arg(trimmed);
}

} // namespace

TEST(Input, LocalPortTexts)
{
    const quint16 free = loopback::refusingPort();
    struct Case
    {
        QString text;
        QString message;   // empty: listening on `free`
    };
    const QList<Case> cases = {
        {QString(), kNotAssigned},
        {QStringLiteral("   "), kNotAssigned},
        {QStringLiteral("\t\r\n\x01"), kNotAssigned},
        {QString(32, u'1'), kInvalidPort},
        {QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdef"), kInvalidPort},
        {QStringLiteral(" ") + QString(32, u'7') + QStringLiteral(" "), kInvalidPort},
        {QStringLiteral("nosuchservice"), cannotConvert(QStringLiteral("nosuchservice"))},
        {QStringLiteral(" \tnosuchservice\r\n"), cannotConvert(QStringLiteral("nosuchservice"))},
        {QStringLiteral("٦٦٦٧"), cannotConvert(QStringLiteral("٦٦٦٧"))},
        {QStringLiteral("é"), cannotConvert(QStringLiteral("é"))},
        {QStringLiteral("\u00A06667"), cannotConvert(QStringLiteral("\u00A06667"))},   // no-break space stays
        {QStringLiteral("-1"), cannotConvert(QStringLiteral("-1"))},
        {zeroPadded(free, 31), QString()},
        {above16Bits(free), QString()},
        {elevenDigits(free), QString()},
        {QString::number(free) + QStringLiteral("th"), QString()},
        {QStringLiteral("\t ") + QString::number(free) + QStringLiteral("\r\n"), QString()},
    };
    Program p;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        p.main.LocalPoort->setText(c.text);
        if (!c.message.isEmpty()) {
            MessageBoxWatch watch(&p.main);
            QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
            EXPECT_EQ(watch.text, c.message);
            EXPECT_EQ(p.main.ListenBtnTag(), 0);
            EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
            EXPECT_TRUE(p.main.LocalPoort->isEnabled());
            continue;
        }
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        ASSERT_EQ(p.main.ListenBtn->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(p.port(), free);
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
    }
}

TEST(Input, DestinationAddressTexts)
{
    struct Case
    {
        QString address;
        bool abortsListener;   // otherwise the lookup fails and the pair idles
    };
    const QList<Case> cases = {
        {QString(), true},
        {QStringLiteral("   "), false},
        {QStringLiteral("٦٦٦٧\u00A0"), false},
        {QStringLiteral("café bar"), false},
        {QString(16, u'a') + u' ' + QString(15, u'a'), false},          // 32 characters
        {QString(64, u'a'), false},                                     // longer than a name's label may be
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        Destination dest;
        Program p;
        LookupWatch lookup(p.main);
        p.main.LocalPoort->setText(QStringLiteral("0"));
        p.main.RemoteAddr->setText(c.address);
        p.main.RemotePort->setText(QString::number(dest.listener.port()));
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        ASSERT_EQ(p.main.ListenBtnTag(), 1);
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        if (c.abortsListener) {
            expectListenerAborted(p, client);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return lookup.error->has_value(); }, kWaitMs));
            EXPECT_NE(**lookup.error, 0);
            expectIdlePairKeepingItsClient(p, client);
            EXPECT_EQ(p.main.ListenBtnTag(), 1);
            EXPECT_EQ(p.panel(1), QStringLiteral("1"));
        }
        expectNoConnectionTried(p, dest);
        expectIdlePairEndsWithItsClient(p, client);
    }
}

TEST(Input, DestinationPortTexts)
{
    struct Case
    {
        QString port;       // %1: the destination's port
        bool connects;      // otherwise the connect raises inside the accept handler
    };
    const QList<Case> cases = {
        {QString(), false},
        {QStringLiteral("  \t"), false},
        {QString(32, u'1'), false},
        {QStringLiteral("nosuchservice"), false},
        {QStringLiteral("٦٦٦٧"), false},
        {QStringLiteral("é"), false},
        {QStringLiteral("-1"), false},
        {QStringLiteral("above"), true},
        {QStringLiteral("eleven"), true},
        {QStringLiteral("padded"), true},
        {QStringLiteral(" %1 "), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        Destination dest;
        const quint16 d = dest.listener.port();
        QString port = c.port;
        if (port == u"above")
            port = above16Bits(d);
        else if (port == u"eleven")
            port = elevenDigits(d);
        else if (port == u"padded")
            port = zeroPadded(d, 31);
        else if (port.contains(u'%'))
            port = port.arg(d);
        Program p;
        p.main.LocalPoort->setText(QStringLiteral("0"));
        p.main.RemoteAddr->setText(QStringLiteral("127.0.0.1"));
        p.main.RemotePort->setText(port);
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        ASSERT_EQ(p.main.ListenBtnTag(), 1);
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        if (!c.connects) {
            expectListenerAborted(p, client);
            expectNoConnectionTried(p, dest);
            expectIdlePairEndsWithItsClient(p, client);
            continue;
        }
        Peer &server = dest.accept();
        ASSERT_GE(server.fd(), 0);
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
        ASSERT_TRUE(client.send("through"));
        ASSERT_TRUE(server.waitFor(7));
        EXPECT_EQ(server.data(), QByteArray("through"));
    }
}

// "70000" names port 4464: checked against a listener of our own when that port is free here.
TEST(Input, DestinationPortSeventyThousand)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa = loopback::address(4464);
    const bool own = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0;

    Program p;
    p.main.LocalPoort->setText(QStringLiteral("0"));
    p.main.RemoteAddr->setText(QStringLiteral("127.0.0.1"));
    p.main.RemotePort->setText(QStringLiteral("70000"));
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    ASSERT_EQ(p.main.ListenBtnTag(), 1);
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    if (own) {
        int accepted = -1;
        ASSERT_TRUE(QTest::qWaitFor([&] { accepted = ::accept(fd, nullptr, nullptr); return accepted >= 0; }, kWaitMs));
        Peer server(accepted);
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
        ASSERT_TRUE(client.send("4464"));
        ASSERT_TRUE(server.waitFor(4));
        EXPECT_EQ(server.data(), QByteArray("4464"));
    } else {
        // Someone else's port: the pair either connects or is turned away, and the listener stays.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            client.poll();
            return client.ended() || p.captions().contains(QStringLiteral("Connection Opened"));
        }, kWaitMs));
    }
    EXPECT_EQ(p.main.ListenBtnTag(), 1);
    ::close(fd);
}

TEST(Input, ProxyFieldTexts)
{
    const QString pw256 = QStringLiteral("Pw-7qZx!") + QString(248, u'p');
    struct Case
    {
        const char *name;
        QString port{};            // empty: the test proxy's
        QString user{};
        QString password = QStringLiteral("secret");
        bool level5 = false;
        QString memoPort{};        // what the memo shows of the port; empty: the proxy's
        QString error{};           // the memo's error line, or its beginning; empty: accepted
        QByteArray sentUser{};     // what the proxy receives when accepted
    };
    const QString badSettings = QStringLiteral("Socks error #20007 ");
    const QList<Case> cases = {
        {.name = "empty port", .port = QStringLiteral(" "), .memoPort = QStringLiteral(""), .error = badSettings},
        {.name = "unknown service", .port = QStringLiteral("nosuchservice "), .memoPort = QStringLiteral("nosuchservice"),
         .error = badSettings},
        {.name = "32-character port", .port = QString(32, u'1'), .memoPort = QString(32, u'1'), .error = badSettings},
        {.name = "Arabic digits as port", .port = QStringLiteral("٦٦٦٧"), .memoPort = QStringLiteral("٦٦٦٧"),
         .error = badSettings},
        {.name = "user id of 256 bytes", .user = QString(256, u'u'),
         .error = badSettings + QStringLiteral("Socks user code longer than 255 bytes")},
        {.name = "user id of 128 two-byte letters", .user = QString(128, u'é'),
         .error = badSettings + QStringLiteral("Socks user code longer than 255 bytes")},
        {.name = "level 5, empty user id", .password = QStringLiteral("secret"), .level5 = true,
         .error = badSettings + QStringLiteral("Socks user code must be 1 to 255 bytes for authentication")},
        {.name = "level 5, password of 256 bytes", .user = QStringLiteral("quill"), .password = pw256, .level5 = true,
         .error = badSettings + QStringLiteral("Socks password must be 1 to 255 bytes for authentication")},
        {.name = "user id of 255 bytes", .user = QString(255, u'u'), .sentUser = QByteArray(255, 'u')},
        {.name = "user id of 255 bytes with spaces around", .user = QStringLiteral(" \t") + QString(255, u'u') + u' ',
         .sentUser = QByteArray(255, 'u')},
        {.name = "user id of 255 bytes, non-ASCII", .user = QString(127, u'é') + u'u',
         .sentUser = QString(127, u'é').toUtf8() + 'u'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Destination dest;
        sockstest::Proxy proxy;
        Program p;
        p.main.CheckBox1->setChecked(true);
        p.main.SocksServerEdit->setText(QStringLiteral("127.0.0.1"));
        p.main.SocksPortEdit->setText(c.port.isEmpty() ? QString::number(proxy.port()) : c.port);
        p.main.SocksUsercodeEdit->setText(c.user);
        p.main.SocksPasswordEdit->setText(c.password);
        (c.level5 ? p.main.Socks5RadioButton : p.main.Socks4RadioButton)->setChecked(true);
        p.main.SocksAuthCheckBox->setChecked(c.level5);
        p.listen(dest.listener.port());
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));

        const QString memoPort = c.port.isEmpty() ? QString::number(proxy.port()) : c.memoPort;
        const QStringList settings = {QStringLiteral("# 127.0.0.1"), QStringLiteral("# ") + memoPort};
        if (c.error.isEmpty()) {
            ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
            EXPECT_EQ(proxy.messages.value(0).mid(8), c.sentUser + '\0');
            EXPECT_EQ(p.memoLines(), settings + QStringList{QStringLiteral("Sockes Connected")});
            continue;
        }
        expectListenerAborted(p, client);
        const QStringList lines = p.memoLines();
        EXPECT_EQ(lines.mid(0, 2), settings);
        EXPECT_EQ(lines.size(), 3) << p.main.Memo1->toPlainText().toStdString();
        EXPECT_TRUE(lines.value(2).startsWith(c.error)) << lines.value(2).toStdString();
        EXPECT_FALSE(p.main.Memo1->toPlainText().contains(c.password)) << "the password leaked";
        EXPECT_EQ(proxy.sessions, 0);   // refused before anything was sent
        expectIdlePairEndsWithItsClient(p, client);
    }
}
