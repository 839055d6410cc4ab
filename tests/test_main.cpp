// The main window and the relay, driven through the real widgets with real
// loopback peers: a client, a scripted or echoing destination, a refusing port.

#include "mainfixture.h"
#include "startup.h"

#include <QCheckBox>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QRadioButton>
#include <QStatusBar>

#include <netdb.h>

#include <array>
#include <chrono>
#include <set>

using namespace mainfixture;

TEST(MainWindow, StartsWithTheGivenControlsAndStatusBar)
{
    Program p;
    TMain &m = p.main;
    EXPECT_EQ(m.windowTitle(), QStringLiteral("Quillmere - By:Velko ver. 1.1"));
    EXPECT_EQ(m.frameGeometry(), QRect(179, 124, 409, 351));
    struct Text { QWidget *w; QString text; };
    const QList<Text> texts = {
        {m.Label1, QStringLiteral("Port")}, {m.LocalPoort, QStringLiteral("6667")},
        {m.ListenBtn, QStringLiteral("Listen")}, {m.Button1, QStringLiteral("حول")},
        {m.Destination, QStringLiteral("Destination :")}, {m.Label2, QStringLiteral("Address")},
        {m.Label3, QStringLiteral("Port")}, {m.RemotePort, QStringLiteral("6667")},
        {m.CheckBox1, QStringLiteral("Connect use Sockes")}, {m.Socks4RadioButton, QStringLiteral("Socks 4")},
        {m.Socks5RadioButton, QStringLiteral("Socks 5")}, {m.SocksAuthCheckBox, QStringLiteral("Authentication")},
        {m.Label4, QStringLiteral("Socks Server")}, {m.SocksServerEdit, QString()},
        {m.Label5, QStringLiteral("Socks Port")}, {m.SocksPortEdit, QStringLiteral("1080")},
        {m.Label6, QStringLiteral("Socks Usercode")}, {m.SocksUsercodeEdit, QString()},
        {m.Label7, QStringLiteral("Socks Password")}, {m.SocksPasswordEdit, QString()},
        {m.TlsCheckBox, QStringLiteral("Decrypt TLS")}, {m.TlsVerifyCheckBox, QStringLiteral("Verify certificates")},
        {m.TlsDestinationCheckBox, QStringLiteral("TLS to destination")},
    };
    for (const Text &t : texts) {
        SCOPED_TRACE(t.w->objectName().toStdString());
        QString actual;
        if (auto *l = qobject_cast<QLabel *>(t.w)) actual = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(t.w)) actual = e->text();
        else if (auto *b = qobject_cast<QAbstractButton *>(t.w)) actual = b->text();
        EXPECT_EQ(actual, t.text);
        EXPECT_TRUE(t.w->isEnabled());
    }
    EXPECT_FALSE(m.RemoteAddr->text().isEmpty());
    EXPECT_TRUE(m.Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(m.Socks4RadioButton->isChecked());
    EXPECT_FALSE(m.CheckBox1->isChecked());
    EXPECT_FALSE(m.TlsCheckBox->isChecked());
    EXPECT_FALSE(m.TlsDestinationCheckBox->isChecked());
    EXPECT_TRUE(m.TlsVerifyCheckBox->isChecked());
    EXPECT_EQ(m.SocksPasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(m.ListenBtnTag(), 0);
    EXPECT_FALSE(m.ListenBtn->isDefault());
    EXPECT_FALSE(m.Button1->isDefault());
    EXPECT_EQ(m.Destination->font().pixelSize(), 13);
    EXPECT_TRUE(m.Destination->font().bold());

    const QStringList panelTexts = {QStringLiteral("Connections"), QStringLiteral("0"), QStringLiteral("From"), QString()};
    const int widths[] = {65, 25, 35, 50};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.panel(i), panelTexts[i]);
        EXPECT_EQ(m.StatusPanels[i]->width(), widths[i]);
        EXPECT_EQ(m.StatusPanels[i]->alignment(), Qt::AlignCenter);
        EXPECT_EQ(m.StatusPanels[i]->frameShadow() == QFrame::Sunken, i == 1 || i == 3);
    }
    EXPECT_FALSE(p.log.isVisible());   // hidden until the first entry
}

TEST(MainWindow, TabOrderFocusAndPopupMenu)
{
    Program p;
    TMain &m = p.main;
    m.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m));
    EXPECT_EQ(QApplication::focusWidget(), m.ListenBtn);
    const QList<QWidget *> expected = {m.ListenBtn, m.LocalPoort, m.RemoteAddr, m.RemotePort, m.SocksServerEdit,
                                       m.SocksPortEdit, m.SocksUsercodeEdit, m.Socks4RadioButton, m.SocksAuthCheckBox,
                                       m.CheckBox1, m.SocksPasswordEdit, m.TlsCheckBox, m.TlsVerifyCheckBox,
                                       m.TlsDestinationCheckBox, m.Button1, m.Memo1, m.ListenBtn};
    for (int i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "after tab " << i << ": "
            << QApplication::focusWidget()->objectName().toStdString();
    }
    // The log's options can be changed from the main window too.
    bool shown = false;
    QMetaObject::invokeMethod(&m, [&] {
        shown = QTest::qWaitFor([&] { return p.log.PopupMenu->isVisible(); }, kWaitMs);
        p.log.PopupMenu->close();
    }, Qt::QueuedConnection);
    emit m.customContextMenuRequested(QPoint(5, 5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown; }, kWaitMs));
}

// The desktop knows the program by one id, and every window carries its icon. The
// compiled-in renderings are PNGs at each size the installed theme has, so the icon shows
// where the theme has none and with no SVG plugin.
TEST(DesktopIdentity, EveryWindowCarriesTheIcon)
{
    const QString id = QStringLiteral("io.github.quillmere.Quillmere");
    Application::SetDesktopIdentity();
    EXPECT_EQ(QGuiApplication::desktopFileName(), id);
    for (int n : {16, 32, 48, 64, 128, 256}) {
        const QImage rendering(QStringLiteral(":/icons/%1x%1/%2.png").arg(n).arg(id));
        EXPECT_EQ(rendering.size(), QSize(n, n)) << n;
    }
    Program p;
    for (const QWidget *w : {static_cast<const QWidget *>(&p.main), static_cast<const QWidget *>(&p.log)}) {
        EXPECT_EQ(w->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
        EXPECT_FALSE(w->windowIcon().pixmap(32).isNull());
    }
}

TEST(ErrorHandler, TitleAndFullStopRules)
{
    struct Case { QString in, out; };
    const QList<Case> cases = {
        {QStringLiteral("Address already in use"), QStringLiteral("Address already in use.")},
        {QStringLiteral("ends with a dot."), QStringLiteral("ends with a dot.")},
        {QStringLiteral("Cannot convert port 'x'"), QStringLiteral("Cannot convert port 'x'")},
        {QStringLiteral("quoted \"x\""), QStringLiteral("quoted \"x\"")},
        {QStringLiteral("ends in )"), QStringLiteral("ends in )")},       // ')' sorts below '.'
        {QStringLiteral("ends in 9"), QStringLiteral("ends in 9.")},
        {QString(), QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Application::MessageText(c.in), c.out);
    EXPECT_EQ(Application::Title(), QStringLiteral("test_main"));
}

TEST(Listen, PortInUseShowsTheErrorAndStaysIdle)
{
    Listener busy;   // bound on 127.0.0.1 only; "0.0.0.0" still conflicts with it
    Program p;
    p.main.LocalPoort->setText(QString::number(busy.port()));
    MessageBoxWatch watch(&p.main);
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    EXPECT_EQ(watch.text, QStringLiteral("Error 98 in function Bind\r\nAddress already in use."));
    EXPECT_EQ(watch.title, Application::Title());
    EXPECT_EQ(watch.icon, QMessageBox::Critical);
    EXPECT_EQ(watch.buttons, 1);
    EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
    EXPECT_EQ(p.main.ListenBtnTag(), 0);
    EXPECT_TRUE(p.main.LocalPoort->isEnabled());
    EXPECT_TRUE(p.main.RemoteAddr->isEnabled());
    EXPECT_TRUE(p.main.RemotePort->isEnabled());
}

TEST(Listen, BadPortTextsShowTheResolversText)
{
    struct Case { QString port, text; };
    const QList<Case> cases = {
        {QString(), QStringLiteral("Error 22 in function listen: port not assigned\r\nInvalid argument.")},
        {QStringLiteral(" \t "), QStringLiteral("Error 22 in function listen: port not assigned\r\nInvalid argument.")},
        {QString(32, u'1'), QStringLiteral("listen: WSocketResolvePort: Invalid Port.")},
        {QStringLiteral("nosuchservice"), QStringLiteral("listen: WSocketResolvePort: Cannot convert port 'nosuchservice'")},
    };
    Program p;
    for (const Case &c : cases) {
        p.main.LocalPoort->setText(c.port);
        MessageBoxWatch watch(&p.main);
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        EXPECT_EQ(watch.text, c.text);
        EXPECT_EQ(p.main.ListenBtnTag(), 0);
    }
}

TEST(Listen, ListenAndCancelToggleTheWindow)
{
    Program p;
    p.listen(1);
    EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(p.main.LocalPoort->isEnabled());
    EXPECT_FALSE(p.main.RemoteAddr->isEnabled());
    EXPECT_FALSE(p.main.RemotePort->isEnabled());
    EXPECT_TRUE(p.main.SocksServerEdit->isEnabled());
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
    EXPECT_EQ(p.main.ListenBtnTag(), 0);
    EXPECT_TRUE(p.main.LocalPoort->isEnabled());
}

TEST_F(RelayOpen, BytesBothWaysAreLoggedAndPassedUnchanged)
{
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary += char(i);
    ASSERT_TRUE(client.send(binary));
    ASSERT_TRUE(server->waitFor(256));
    EXPECT_EQ(server->data(), binary);
    ASSERT_TRUE(server->send("reply\r\n"));
    ASSERT_TRUE(client.waitFor(7));
    EXPECT_EQ(client.data(), QByteArray("reply\r\n"));
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local"), QStringLiteral("From Remote")}));
    EXPECT_EQ(p.panel(1), QStringLiteral("1"));
    EXPECT_EQ(p.panel(3), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(p.log.isVisible());
}

TEST(Relay, EarlyClientBytesAreLoggedOnceAfterConnectionOpenedAndArriveFirst)
{
    Destination dest;
    Program p;
    // "localhost" is looked up in the background, so the client's first bytes
    // arrive while the pair still waits for its destination.
    p.listen(dest.listener.port(), QStringLiteral("localhost"));
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.send("early "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1; }, kWaitMs));
    Peer &server = dest.accept();
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local")}));
    ASSERT_TRUE(client.send("later"));
    ASSERT_TRUE(server.waitFor(11));
    EXPECT_EQ(server.data(), QByteArray("early later"));
    const QList<Entry> e = p.entries();
    ASSERT_EQ(e.size(), 3);
    EXPECT_EQ(e[1].data, QStringLiteral("early "));
    EXPECT_EQ(e[2].caption, QStringLiteral("From Local"));
    EXPECT_EQ(e[2].data, QStringLiteral("later"));
}

TEST(Relay, PendingBytesWaitForASlowDestination)
{
    SlowDestination slow;
    Program p;
    p.listen(slow.port);
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.send("one "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1 && p.pair(0)->PendingData() == "one "; }, kWaitMs));
    ASSERT_TRUE(client.send("two"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pair(0)->PendingData() == "one two"; }, kWaitMs));
    EXPECT_FALSE(p.log.isVisible());   // nothing logged yet

    // Make room: the relay's retried handshake now completes.
    slow.makeRoom();
    const int relayed = slow.acceptRetried();
    ASSERT_GE(relayed, 0);
    Peer server(relayed);
    ASSERT_TRUE(server.waitFor(7));
    EXPECT_EQ(server.data(), QByteArray("one two"));
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local")}));
    EXPECT_EQ(p.entries().at(1).data, QStringLiteral("one two"));
    EXPECT_TRUE(p.pair(0)->PendingData().isEmpty());
}

TEST(Relay, RefusedDestinationDisconnectsTheClientAndLogsOnlyTheClose)
{
    loopback::RefusingPort refusing;
    Program p;
    p.listen(refusing.port());
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.waitEnd());
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Closed")}));
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
    EXPECT_EQ(p.panel(3), QString());
    // The memo says why, once.
    EXPECT_EQ(p.memoLines(), QStringList{QStringLiteral("Error #%1 connect 127.0.0.1:%2 Connection refused")
                                             .arg(ECONNREFUSED).arg(refusing.port())});
}

namespace {

// Loopback names of this machine that resolve to ::1, each with whether it
// has 127.0.0.1 too; "localhost" has both on many systems, and some have a
// name for ::1 alone.
std::vector<std::pair<QString, bool>> namesForIPv6Loopback()
{
    std::vector<std::pair<QString, bool>> out;
    for (const char *name : {"localhost", "ip6-localhost", "ip6-loopback", "localhost6"}) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &found) != 0)
            continue;
        std::set<QString> addresses;
        for (addrinfo *a = found; a; a = a->ai_next) {
            char text[NI_MAXHOST] = {};
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                addresses.insert(QString::fromLatin1(text));
        }
        ::freeaddrinfo(found);
        const bool six = addresses.count(QStringLiteral("::1")) == 1;
        const bool four = addresses.count(QStringLiteral("127.0.0.1")) == 1;
        if (six && addresses.size() == (four ? 2u : 1u))
            out.emplace_back(QString::fromLatin1(name), four);
    }
    return out;
}

// A client's bytes go to a destination listening on ::1 only, and its answer comes back.
void expectEchoOverIPv6(Program &p, Listener &six)
{
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    Peer server(six.accept());
    ASSERT_GE(server.fd(), 0);
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
    ASSERT_NO_FATAL_FAILURE(expectPingPong(client, server));
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local"), QStringLiteral("From Remote")}));
    EXPECT_EQ(p.pair(0)->RemoteSocket()->GetPeerAddr(), QStringLiteral("::1"));
    EXPECT_EQ(p.panel(3), QStringLiteral("127.0.0.1"));   // the listener itself stays on IPv4
    EXPECT_TRUE(p.memoLines().isEmpty()) << p.main.Memo1->toPlainText().toStdString();
}

} // namespace

TEST(Relay, IPv6AddressIsReachedOverIPv6)
{
    Listener six(loopback::Family::IPv6);
    if (!six.listening())
        GTEST_SKIP() << "no IPv6 loopback here";
    for (const QString &address : {QStringLiteral("::1"), QStringLiteral("[::1]"), QStringLiteral("0::1")}) {
        SCOPED_TRACE(address.toStdString());
        Program p;
        p.listen(six.port(), address);
        expectEchoOverIPv6(p, six);
    }
}

namespace {

// A destination on ::1 alone whose port number refuses on 127.0.0.1, so a
// name with both addresses can only be reached over IPv6. The system picks
// the ::1 port without regard to 127.0.0.1, where someone else may have the
// same number: then another port is drawn, while the ones drawn before are
// kept so they are not handed out again.
struct IPv6OnlyDestination
{
    static constexpr int kDraws = 16;

    std::vector<std::unique_ptr<Listener>> drawn;
    std::unique_ptr<loopback::RefusingPort> four;

    IPv6OnlyDestination()
    {
        for (int i = 0; i < kDraws; ++i) {
            drawn.push_back(std::make_unique<Listener>(loopback::Family::IPv6));
            if (!drawn.back()->listening())
                return;
            four = std::make_unique<loopback::RefusingPort>(drawn.back()->port());
            if (four->held())
                return;
            four.reset();
        }
    }
    bool refusesOnIPv4() const { return four != nullptr; }
    Listener &six() { return *drawn.back(); }
};

} // namespace

// A name is reached at whichever of its addresses answers: IPv4 first, then
// IPv6 when the IPv4 address refuses, or IPv6 alone.
TEST(Relay, ANameIsReachedAtWhicheverOfItsAddressesAnswers)
{
    IPv6OnlyDestination dest;
    if (!dest.six().listening())
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto names = namesForIPv6Loopback();
    if (names.empty())
        GTEST_SKIP() << "none of localhost, ip6-localhost, ip6-loopback, localhost6 resolves here "
                        "to ::1 alone, or to ::1 and 127.0.0.1 alone";
    int ran = 0;
    for (const auto &[name, alsoIPv4] : names) {
        SCOPED_TRACE(name.toStdString());
        // The port on 127.0.0.1 is someone else's, and the name would reach them first.
        if (alsoIPv4 && !dest.refusesOnIPv4())
            continue;
        Program p;
        p.listen(dest.six().port(), name);
        expectEchoOverIPv6(p, dest.six());
        ++ran;
    }
    if (ran == 0)
        GTEST_SKIP() << "every name here has 127.0.0.1 too, and in " << IPv6OnlyDestination::kDraws
                     << " ports drawn on ::1 none was free on 127.0.0.1";
}

// A destination that fails is named in the memo at once, one line per
// connection: the step, host:port and the system's reason. The log is unchanged.
TEST(FailureMemo, NamesTheDestinationAndTheReason)
{
    loopback::RefusingPort refusing;
    Listener six(loopback::Family::IPv6);
    const quint16 closedSix = six.port();
    six.close();
    struct Case
    {
        const char *name;
        QString address;
        quint16 port;
        QString line;           // %1: the port
        bool clientEnds;        // a failed lookup keeps the client
        bool needsIPv6 = false;
    };
    const QList<Case> cases = {
        {"refused", QStringLiteral("127.0.0.1"), refusing.port(),
         QStringLiteral("Error #%1 connect 127.0.0.1:%2 Connection refused").arg(ECONNREFUSED), true},
        {"refused, typed with spaces around", QStringLiteral(" 127.0.0.1\t"), refusing.port(),
         QStringLiteral("Error #%1 connect 127.0.0.1:%2 Connection refused").arg(ECONNREFUSED), true},
        {"refused, by name", QStringLiteral("localhost"), refusing.port(),
         QStringLiteral("Error #%1 connect localhost:%2 Connection refused").arg(ECONNREFUSED), true},
        {"refused over IPv6", QStringLiteral("::1"), closedSix,
         QStringLiteral("Error #%1 connect [::1]:%2 Connection refused").arg(ECONNREFUSED), true, true},
        {"name not found", QStringLiteral("no such host!"), refusing.port(),
         QStringLiteral("Error #11001 lookup no such host!:%1 Host not found"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsIPv6 && closedSix == 0)
            continue;
        Program p;
        p.listen(c.port, c.address);
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        const QStringList expected = {c.line.arg(c.port)};
        ASSERT_TRUE(QTest::qWaitFor([&] { return !p.memoLines().isEmpty(); }, kWaitMs));
        EXPECT_EQ(p.memoLines(), expected);
        if (c.clientEnds) {
            ASSERT_TRUE(client.waitEnd());
            ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Closed")}));
        } else {
            EXPECT_TRUE(keptOpen(client));
            EXPECT_TRUE(p.entries().isEmpty());
        }
        EXPECT_EQ(p.memoLines(), expected);   // still one line
    }
}

// The same failure again within the window counts up at the end of its line,
// so a burst stays one line; outside the window, or once the user has edited
// the line away, it is a new line.
TEST(FailureMemo, ABurstOfOneFailureCountsUpOnOneLine)
{
    using namespace std::chrono_literals;
    loopback::RefusingPort refusing;
    const QString line = QStringLiteral("Error #%1 connect 127.0.0.1:%2 Connection refused").arg(ECONNREFUSED).arg(refusing.port());
    struct Case
    {
        const char *name;
        std::chrono::milliseconds window;
        int clearAfter;             // the user clears the memo after this many failures (0: never)
        QStringList memo;
    };
    const QList<Case> cases = {
        {"within the window", 1h, 0, {line + QStringLiteral(" (\u00D75)")}},
        {"each one past the window", 0ms, 0, {line, line, line, line, line}},
        {"the memo cleared after the second", 1h, 2, {line + QStringLiteral(" (\u00D73)")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        p.main.setMemoRepeatWindow(c.window);
        p.listen(refusing.port());
        for (int i = 1; i <= 5; ++i) {
            Peer client;
            ASSERT_TRUE(client.connectTo(p.port()));
            ASSERT_TRUE(client.waitEnd());
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().count(QStringLiteral("Connection Closed")) == i; }, kWaitMs));
            if (i == c.clearAfter)
                p.main.Memo1->clear();
        }
        EXPECT_EQ(p.memoLines(), c.memo);
    }
}

// Bytes the client sent while its destination was being reached are counted
// on the failure's line: they will never be delivered.
TEST(FailureMemo, TheClientsBytesThatCannotBeDeliveredAreCounted)
{
    // A destination whose accept queue is full does not answer the handshake;
    // once it is gone, the handshake's next try is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback::address(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    const quint16 destPort = ntohs(sa.sin_port);
    Peer filler;
    ASSERT_TRUE(filler.connectTo(destPort));

    Program p;
    p.listen(destPort);
    Peer client;
    ASSERT_TRUE(client.connectTo(p.port()));
    ASSERT_TRUE(client.send("one two"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1 && p.pair(0)->PendingData() == "one two"; }, kWaitMs));
    ::close(fd);
    // The handshake is tried again by the system's own timer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.memoLines().isEmpty(); }, 60000));
    EXPECT_EQ(p.memoLines(), QStringList{QStringLiteral("Error #%1 connect 127.0.0.1:%2 Connection refused; 7 bytes from the client dropped")
                                             .arg(ECONNREFUSED).arg(destPort)});
    ASSERT_TRUE(client.waitEnd());
}

// The client sees the destination's end as an orderly end of stream behind
// its last bytes; the pair ends once the client has ended too.
TEST_F(RelayOpen, DestinationClosingFirstEndsTheClientsStreamAfterItsLastBytes)
{
    ASSERT_TRUE(server->send("bye\r\n"));
    ASSERT_TRUE(client.waitFor(5));
    server->close();
    ASSERT_TRUE(client.waitEnd());
    EXPECT_TRUE(client.eof());
    EXPECT_EQ(client.data(), QByteArray("bye\r\n"));
    client.close();
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Remote"),
                                QStringLiteral("Connection Closed")}));
}

TEST_F(RelayListening, PaletteFollowsTheNumberOfConnections)
{
    std::vector<std::unique_ptr<Peer>> clients;
    auto open = [&] {
        clients.push_back(std::make_unique<Peer>());
        EXPECT_TRUE(clients.back()->connectTo(p.port()));
        const int n = int(clients.size());
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.pairs() == n; }, kWaitMs));
    };
    for (int i = 0; i < 3; ++i)
        open();
    EXPECT_EQ(p.pair(0)->ClientColor(), clBlack);
    EXPECT_EQ(p.pair(1)->ClientColor(), clMaroon);
    EXPECT_EQ(p.pair(2)->ClientColor(), clGreen);
    clients[1]->reset();   // leaves at once, whatever its destination does
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 2; }, kWaitMs));
    clients.erase(clients.begin() + 1);
    open();
    EXPECT_EQ(p.pair(2)->ClientColor(), clGreen);   // count is 3 again
    for (int i = 3; i < 12; ++i)
        open();
    EXPECT_EQ(p.pair(10)->ClientColor(), clFuchsia);
    EXPECT_EQ(p.pair(11)->ClientColor(), clBlack);     // no twelfth colour
    // Their entries carry those colours.
    for (int i = 0; i < 12; ++i)
        dest.accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().count(QStringLiteral("Connection Opened")) == 13; }, kWaitMs));
    QList<TColor> colours;
    for (const Entry &e : p.entries())
        if (e.caption == QStringLiteral("Connection Opened"))
            colours << e.color;
    EXPECT_TRUE(colours.contains(clFuchsia));
    EXPECT_EQ(colours.count(clGreen), 2);
}

TEST_F(RelayListening, StatusBarShowsTheCountAndTheRightPeer)
{
    // Three clients from three loopback addresses, so the panel tells them apart.
    struct Case { int closing; QString panel3; };
    const QList<Case> cases = {{1, QStringLiteral("127.0.0.12")}, {2, QStringLiteral("127.0.0.12")}};
    for (const Case &c : cases) {
        std::vector<std::unique_ptr<Peer>> clients;
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from = loopback::address(0);
            from.sin_addr.s_addr = htonl(0x7F00000B + i);   // 127.0.0.11, .12, .13
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
            sockaddr_in to = loopback::address(p.port());
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            clients.push_back(std::make_unique<Peer>(fd));
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == i + 1; }, kWaitMs));
            EXPECT_EQ(p.panel(3), QStringLiteral("127.0.0.%1").arg(11 + i));
        }
        EXPECT_EQ(p.panel(1), QStringLiteral("3"));
        // A reset ends a pair at once; a close would wait for the destination to end too.
        clients[size_t(c.closing)]->reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 2; }, kWaitMs));
        EXPECT_EQ(p.panel(1), QStringLiteral("2"));
        EXPECT_EQ(p.panel(3), c.panel3);
        for (auto &client : clients)
            client->reset();
        clients.clear();
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
        EXPECT_EQ(p.panel(1), QStringLiteral("0"));
        EXPECT_EQ(p.panel(3), QString());   // the last one leaving empties it
    }
}

// What each status panel showed when it was last painted.
class PanelPaints : public QObject
{
public:
    explicit PanelPaints(TMain &main)
    {
        for (QLabel *panel : main.StatusPanels)
            panel->installEventFilter(this);
    }
    QHash<QObject *, QString> shown;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            shown[watched] = static_cast<QLabel *>(watched)->text();
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(RelayListening, StatusBarStaysRightThroughABurstOfShortConnections)
{
    constexpr int kBurst = 30;
    QList<QRect> places;
    for (QLabel *panel : p.main.StatusPanels)
        places << panel->geometry();
    PanelPaints paints(p.main);
    // Many changes of the count within one frame: the clients come and go
    // faster than the panels are painted.
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(clients.back()->connectTo(p.port()));
        ASSERT_TRUE(clients.back()->send("x"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == kBurst; }, kWaitMs));
    EXPECT_EQ(p.panel(1), QString::number(kBurst));
    EXPECT_EQ(p.panel(3), QStringLiteral("127.0.0.1"));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_GE(dest.accept().fd(), 0);
    for (auto &client : clients)
        client->close();
    for (auto &server : dest.peers)
        server->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
    EXPECT_EQ(p.panel(3), QString());
    // The texts that changed reach the screen once the frame is over, as they stand at its end.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QLabel *panel : p.main.StatusPanels) {
            if (!panel->updatesEnabled())
                return false;
        }
        return paints.shown.value(p.main.StatusPanels[1]) == QStringLiteral("0")
               && paints.shown.contains(p.main.StatusPanels[3]) && paints.shown.value(p.main.StatusPanels[3]).isEmpty();
    }, kWaitMs));
    // The panels have not moved, nor changed their size, with their texts.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.main.StatusPanels[i]->geometry(), places[i]) << i;
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(p.main.StatusPanels[i]->height(), p.main.StatusPanels[0]->height()) << i;
}

TEST_F(RelayOpenInLineMode, LogsOneEntryPerLineAndTheRestAtTheClose)
{
    ASSERT_TRUE(client.send("A\r\nB\r\n"));
    ASSERT_TRUE(server->waitFor(6));
    EXPECT_EQ(server->data(), QByteArray("A\r\nB\r\n"));
    ASSERT_TRUE(client.send("C"));
    client.close();
    ASSERT_TRUE(server->waitEnd());
    EXPECT_TRUE(server->eof());   // the client's end follows its last bytes
    EXPECT_EQ(server->data(), QByteArray("A\r\nB\r\nC"));
    server->close();
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Local"),
                                QStringLiteral("From Local"), QStringLiteral("From Local"),
                                QStringLiteral("Connection Closed")}));
    const QList<Entry> e = p.entries();
    EXPECT_EQ(e[1].data, QStringLiteral("A"));   // its CR LF ends the entry
    EXPECT_EQ(e[2].data, QStringLiteral("B"));
    EXPECT_EQ(e[3].data, QStringLiteral("C"));
}

// "&LineMode" reaches the pairs already open, both ways. Switched on, each
// line is an entry of its own and a partial line waits for its end; switched
// off, what waits comes out at once as it stands, and what follows goes on as
// it is read; switched on again, lines again. What reaches each peer is what
// the log shows, entry after entry.
TEST_F(RelayListening, LineModeSwitchReachesLivePairs)
{
    using Chunks = QList<QByteArray>;
    struct Step {
        const char *name;
        bool lineMode;
        QByteArray clientSends, destinationSends;
        Chunks fromLocal, fromRemote;   // the entries this step adds
    };
    const QList<Step> steps = {
        {"switched on", true, "one\r\ntw", "r1\r\nr2\r\npa", {"one\r\n"}, {"r1\r\n", "r2\r\n"}},
        {"switched off", false, {}, {}, {"tw"}, {"pa"}},
        {"off: one send, one entry", false, "o\r\nthree\r\nfo", "rt\r\nr3\r\nr", {"o\r\nthree\r\nfo"}, {"rt\r\nr3\r\nr"}},
        {"switched on again", true, "ur\r\nfive\r\nsi", "4\r\nr5\r\nr", {"ur\r\n", "five\r\n"}, {"4\r\n", "r5\r\n"}},
    };
    struct Live {
        Peer client;
        Peer *server = nullptr;
        quint32 number = 0;
        Chunks fromLocal, fromRemote;
    };
    std::array<Live, 2> live;
    for (int k = 0; k < int(live.size()); ++k) {
        ASSERT_TRUE(live[k].client.connectTo(p.port()));
        live[k].server = &dest.accept();
        ASSERT_GE(live[k].server->fd(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().count(QStringLiteral("Connection Opened")) == k + 1; }, kWaitMs));
        live[k].number = p.pair(k)->LogPair().number;
    }
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (p.log.LineMode1->isChecked() != step.lineMode)
            p.log.LineMode1->trigger();
        for (Live &l : live) {
            ASSERT_TRUE(l.client.send(step.clientSends));
            ASSERT_TRUE(l.server->send(step.destinationSends));
            l.fromLocal += step.fromLocal;
            l.fromRemote += step.fromRemote;
        }
        for (Live &l : live) {
            SCOPED_TRACE(l.number);
            const QByteArray toDestination = l.fromLocal.join();
            const QByteArray toClient = l.fromRemote.join();
            ASSERT_TRUE(l.server->waitFor(toDestination.size()));
            ASSERT_TRUE(l.client.waitFor(toClient.size()));
            // Nothing more comes: a partial line stays with the pair.
            ASSERT_TRUE(runPostedEvents());
            l.server->poll();
            l.client.poll();
            EXPECT_EQ(l.server->data(), toDestination);
            EXPECT_EQ(l.client.data(), toClient);
            EXPECT_EQ(p.relayed(l.number, TLogEvent::FromClient), l.fromLocal);
            EXPECT_EQ(p.relayed(l.number, TLogEvent::FromDestination), l.fromRemote);
        }
    }
}

// Bytes a pair holds back from a slow destination are framed by the mode in
// force when they are read: line mode switched on while they wait makes each
// of their lines an entry of its own, and they reach the destination intact.
TEST_F(RelayOpen, LineModeSwitchedOnFramesTheBytesHeldBack)
{
    QByteArray block;
    for (int i = 0; i < 64; ++i) {
        QByteArray line = "line " + QByteArray::number(i) + ' ';
        line += noise(400, quint32(i)).toHex().left(500 - line.size() - 2) + "\r\n";
        block += line;
    }
    const quint32 number = p.pair(0)->LogPair().number;
    // The destination reads nothing, so the relay stops reading the client.
    QByteArray sent = sendUntilPaused(client, *p.pair(0), block, 256 << 20);
    ASSERT_TRUE(p.pair(0)->Paused());
    const qsizetype asRead = p.relayed(number, TLogEvent::FromClient).size();
    p.log.LineMode1->trigger();
    ASSERT_TRUE(p.pair(0)->LineMode());
    // The client's full buffer may have cut its last line short: that part waits for its end.
    const qsizetype lines = sent.lastIndexOf("\r\n") + 2;
    ASSERT_TRUE(server->waitFor(lines, 60000)) << server->data().size() << " bytes of " << lines;
    ASSERT_TRUE(runPostedEvents());
    server->poll();
    EXPECT_EQ(server->data().size(), lines);
    ASSERT_TRUE(client.send("\r\n"));
    sent += "\r\n";
    ASSERT_TRUE(server->waitFor(sent.size(), kWaitMs));
    EXPECT_TRUE(server->data() == sent) << server->data().size() << " bytes of " << sent.size();

    const QList<QByteArray> chunks = p.relayed(number, TLogEvent::FromClient);
    EXPECT_TRUE(chunks.join() == sent);
    ASSERT_GT(chunks.size(), asRead);
    qsizetype before = 0;
    bool severalLinesInOne = false;
    for (qsizetype i = 0; i < asRead; ++i) {
        before += chunks[i].size();
        severalLinesInOne = severalLinesInOne || chunks[i].count("\r\n") > 1;
    }
    EXPECT_TRUE(severalLinesInOne);   // before the switch, as read
    EXPECT_GT(sent.size() - before, block.size()) << "held back: too little to tell";
    qsizetype notOneLine = 0;
    for (qsizetype i = asRead; i < chunks.size(); ++i)
        notOneLine += chunks[i].endsWith("\r\n") && chunks[i].count("\r\n") == 1 ? 0 : 1;
    EXPECT_EQ(notOneLine, 0) << "of " << chunks.size() - asRead << " entries after the switch";
}

TEST_F(RelayListening, CancelClosesEveryConnectionThenTheListener)
{
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(clients.back()->connectTo(p.port()));
        dest.accept();
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().size() == i + 1; }, kWaitMs));
    }
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
    EXPECT_EQ(p.main.ListenBtnTag(), 0);
    for (auto &c : clients) {
        ASSERT_TRUE(c->waitEnd());
        EXPECT_EQ(c->error(), ECONNRESET);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().count(QStringLiteral("Connection Closed")) == 3; }, kWaitMs));
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
    Peer late;
    EXPECT_FALSE(late.connectTo(p.port()));   // nothing listens any more
}

TEST(Relay, EmptyDestinationAbortsTheListenerAndKeepsTheClient)
{
    struct Case { QString addr, port; };
    const QList<Case> cases = {{QString(), QStringLiteral("6667")}, {QStringLiteral("127.0.0.1"), QString()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr.toStdString());
        Program p;
        p.main.LocalPoort->setText(QStringLiteral("0"));
        p.main.RemoteAddr->setText(c.addr);
        p.main.RemotePort->setText(c.port);
        QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
        const quint16 port = p.port();
        Peer client;
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.ListenBtnTag() == 0; }, kWaitMs));
        EXPECT_EQ(p.main.ListenBtn->text(), QStringLiteral("Listen"));
        EXPECT_EQ(p.pairs(), 1);
        EXPECT_EQ(p.pair(0)->ClientColor(), clBlack);
        EXPECT_EQ(p.panel(1), QStringLiteral("0"));   // steps after the lookup never ran
        EXPECT_TRUE(keptOpen(client));
        expectIdlePairEndsWithItsClient(p, client);
    }
}

TEST(Shutdown, ClosingTheMainWindowWritesNoConnectionClosed)
{
    Destination dest;
    auto p = std::make_unique<Program>();
    p->listen(dest.listener.port());
    Peer client;
    ASSERT_TRUE(client.connectTo(p->port()));
    dest.accept();
    ASSERT_TRUE(p->waitCaptions({QStringLiteral("Connection Opened")}));
    p->main.close();
    QApplication::exec();   // returns at the quit request the close posted
    ASSERT_TRUE(Application::Terminated());
    const qint64 before = p->log.LogWnd->store().charCount();
    p->owner.reset();   // what start-up's exit does: the pairs go with the listener
    EXPECT_EQ(p->log.LogWnd->store().charCount(), before);
    Application::SetTerminated(false);
}


class RelayWithoutLoss : public RelayOpen
{
};

TEST_F(RelayWithoutLoss, DestinationClosingRightAfterABigReplyLosesNothing)
{
    const QByteArray reply = noise(8 * 1024 * 1024, 1);
    ASSERT_TRUE(server->send(reply));
    server->close();
    ASSERT_TRUE(client.waitEnd(60000));
    EXPECT_TRUE(client.eof());
    EXPECT_EQ(client.data().size(), reply.size());
    EXPECT_TRUE(client.data() == reply);
    client.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().endsWith(QStringLiteral("Connection Closed")); }, kWaitMs));
}

TEST_F(RelayWithoutLoss, HalfClosingClientStillDeliversEverything)
{
    const QByteArray request = noise(8 * 1024 * 1024, 2);
    ASSERT_TRUE(client.send(request));
    client.shutdownWrite();
    ASSERT_TRUE(server->waitEnd(60000));
    EXPECT_TRUE(server->eof());
    EXPECT_EQ(server->data().size(), request.size());
    EXPECT_TRUE(server->data() == request);
}

void PrintTo(TClient::Side side, std::ostream *os)
{
    *os << (side == TClient::Side::Local ? "the client sends fast" : "the destination sends fast");
}

// A side that sends faster than the far side reads is held back: the relay
// stops reading it while more than the high-water mark waits for the slow
// side, and once the slow side reads, everything arrives exactly once, in order.
class RelayHeldBack : public RelayOpen, public ::testing::WithParamInterface<TClient::Side>
{
};

TEST_P(RelayHeldBack, AFastSideWaitsForTheSlowOneInsteadOfFillingMemory)
{
    const TClient::Side fast = GetParam();
    const bool fromClient = fast == TClient::Side::Local;
    Peer &writer = fromClient ? client : *server;
    Peer &reader = fromClient ? *server : client;
    TClient *pair = p.pair(0);
    const TWSocket &source = fromClient ? *pair : *pair->RemoteSocket();
    constexpr qsizetype kLimit = 512 * 1024 * 1024;

    // The reader takes nothing yet.
    const QByteArray sent = sendUntilPaused(writer, source, noise(64 * 1024, fromClient ? 3 : 4), kLimit);
    EXPECT_LT(sent.size(), kLimit);
    ASSERT_TRUE(source.Paused());
    // At most the high-water mark plus one read is kept by the relay.
    EXPECT_LE(pair->backlog(fast), kRelayHighWater + 1024 * 1024);

    ASSERT_TRUE(reader.waitFor(sent.size(), 60000));
    EXPECT_EQ(reader.data().size(), sent.size());
    EXPECT_TRUE(reader.data() == sent);
    // The slow side has caught up: the fast one is read again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !source.Paused(); }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(BothWays, RelayHeldBack, ::testing::Values(TClient::Side::Local, TClient::Side::Remote),
                         [](const ::testing::TestParamInfo<TClient::Side> &info) {
                             return info.param == TClient::Side::Local ? "SlowDestination" : "SlowClient";
                         });

TEST_F(RelayOpen, BytesFromTheDestinationAfterTheLocalSideClosedAreLoggedAndDropped)
{
    // The local side goes away just as the destination's bytes come in.
    TClient *pair = p.pair(0);
    TWSocket *remote = pair->RemoteSocket();
    const TNotifyEvent relay = remote->OnDataAvailable;
    remote->OnDataAvailable = [pair, relay](TWSocket *s, quint16 e) {
        if (pair->State() == wsConnected)
            pair->Close();
        relay(s, e);
    };
    ASSERT_TRUE(server->send("too late"));
    ASSERT_TRUE(server->waitEnd());   // the outgoing connection is closed later
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), QStringLiteral("From Remote"),
                                QStringLiteral("Error: Local has closed"), QStringLiteral("Connection Closed")}));
    const QList<Entry> e = p.entries();
    EXPECT_EQ(e[1].data, QStringLiteral("too late"));
    EXPECT_EQ(e[2].data, QString());
    EXPECT_EQ(e[2].color, e[1].color);   // only the caption changes
    ASSERT_TRUE(client.waitEnd());
    EXPECT_TRUE(client.data().isEmpty());
}

// In line mode the destination's bytes that come after the local side has
// gone are still logged line by line, and the log says once, after the first
// of them, that the local side had gone.
TEST_F(RelayOpenInLineMode, LinesFromTheDestinationAfterTheLocalSideClosedGiveOneErrorEntry)
{
    TClient *pair = p.pair(0);
    TWSocket *remote = pair->RemoteSocket();
    const TNotifyEvent relay = remote->OnDataAvailable;
    remote->OnDataAvailable = [pair, relay](TWSocket *s, quint16 e) {
        if (pair->State() == wsConnected)
            pair->Close();
        relay(s, e);
    };
    ASSERT_TRUE(server->send("one\r\ntwo\r\nthree\r\n"));
    ASSERT_TRUE(server->waitEnd());
    const QString fromRemote = QStringLiteral("From Remote");
    ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened"), fromRemote, QStringLiteral("Error: Local has closed"),
                                fromRemote, fromRemote, QStringLiteral("Connection Closed")}))
        << p.captions().join(u", ").toStdString();
    const QList<Entry> e = p.entries();
    EXPECT_EQ(e[1].data, QStringLiteral("one"));
    EXPECT_EQ(e[4].data, QStringLiteral("three"));
}

// The orderly end of a destination whose pair has gone belongs to the
// window: it is counted there until the destination closes too, and then it
// is gone, descriptor and all.
TEST_F(RelayOpen, TheWindowAccountsForTheOrderlyEndsOfItsConnections)
{
    ASSERT_TRUE(client.send("last words"));
    ASSERT_TRUE(server->waitFor(10));
    // Cancel ends the pair while its destination is still open.
    QTest::mouseClick(p.main.ListenBtn, Qt::LeftButton);
    // The destination has not closed yet: its end is still being finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.main.Closers.count() == 1; }, kWaitMs));
    ASSERT_TRUE(server->waitEnd());
    EXPECT_EQ(server->data(), QByteArray("last words"));
    EXPECT_EQ(TOrderlyClosers::processWide()->count(), 0);
    server->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.main.Closers.count() == 0; }, kWaitMs));
}
