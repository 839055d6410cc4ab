// Addresses and ports as typed, and the texts of the socket layer's errors.

#include "WSocket.h"
#include "address.h"
#include "sockettest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>

using sockettest::raisedBy;

TEST(PortText, ResolvesAndRejectsLikeTheResolver)
{
    // An empty `error` marks a row that must resolve to `port`; a row with an error text never has
    // its `port` compared, so -1 there is only filler.
    struct Case { QString text; int port; QString error; };
    // One character more than the 31 zeros below, which still resolve: together the two rows pin
    // the longest text taken, and this one gets the same error as an empty text.
    const QString longText = QString(32, u'1');
    // Leading ASCII digits decide the number and what follows them is dropped, so "80abc" is 80.
    // Too large a number wraps instead of failing: 70000 - 65536 gives 4464. Digits of other
    // scripts do not count as digits and end in the conversion error.
    const QList<Case> cases = {
        {QStringLiteral("6667"), 6667, {}},
        {QStringLiteral("80abc"), 80, {}},
        {QStringLiteral("0"), 0, {}},
        {QStringLiteral("65535"), 65535, {}},
        {QStringLiteral("65536"), 0, {}},                       // low 16 bits
        {QStringLiteral("70000"), 70000 & 0xFFFF, {}},
        {QStringLiteral("99999999999999999999"), 65535, {}},   // 10^20 - 1, low 16 bits
        {QString(31, u'0') , 0, {}},
        {QStringLiteral("http"), 80, {}},
        {QStringLiteral("ircd"), 6667, {}},
        {QString(), -1, QStringLiteral("WSocketResolvePort: Invalid Port.")},
        {longText, -1, QStringLiteral("WSocketResolvePort: Invalid Port.")},
        {QStringLiteral("nosuchservice"), -1, QStringLiteral("WSocketResolvePort: Cannot convert port 'nosuchservice'")},
        {QStringLiteral("http x"), -1, QStringLiteral("WSocketResolvePort: Cannot convert port 'http x'")},
        {QStringLiteral("٦٦٦٧"), -1, QStringLiteral("WSocketResolvePort: Cannot convert port '٦٦٦٧'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (c.error.isEmpty())
            EXPECT_EQ(WSocketResolvePort(c.text), c.port);
        else
            EXPECT_EQ(raisedBy([&] { WSocketResolvePort(c.text); }), c.error);
    }
}

TEST(PortText, IsTrimmedOfControlCodesAndSpacesWhenSet)
{
    TWSocket s;
    s.setPort(QString::fromUtf8("\x01\t 6667 \r\n"));
    EXPECT_EQ(s.Port(), QStringLiteral("6667"));
    // The literal is split because a hex escape takes every hex digit after it, and would swallow
    // the 8 and the 0. DEL lies above the space, so trimming from the front stops at it.
    s.setPort(QString::fromUtf8("\x7f" "80 "));   // DEL stays
    EXPECT_EQ(s.Port(), QString::fromUtf8("\x7f" "80"));
    s.setPort(QStringLiteral("  \t "));
    EXPECT_TRUE(s.Port().isEmpty());
}

// Either kind of address parses with its port, IPv4 by the classic parser, and
// comes back as the text the layer shows.
TEST(AddressText, ParsesEitherKindAndGivesItsShortestText)
{
    struct Case { QString text; bool parses; int family; QString shown; };
    // In the classic forms the last part fills the bytes left over, so 127.1 is 127.0.0.1.
    // Brackets must come as a pair, and a mapped IPv4 address stays AF_INET6. The row ending in a
    // NUL fails because the whole QString counts, not just the part a C string would show.
    const QList<Case> cases = {
        {QStringLiteral("127.0.0.1"), true, AF_INET, QStringLiteral("127.0.0.1")},
        {QStringLiteral("127.1"), true, AF_INET, QStringLiteral("127.0.0.1")},
        {QStringLiteral("0x7f.0.0.1"), true, AF_INET, QStringLiteral("127.0.0.1")},
        {QStringLiteral("255.255.255.255"), false, 0, {}},   // the classic parser's failure value
        {QStringLiteral("::1"), true, AF_INET6, QStringLiteral("::1")},
        {QStringLiteral("[::1]"), true, AF_INET6, QStringLiteral("::1")},
        {QStringLiteral("0:0:0:0:0:0:0:1"), true, AF_INET6, QStringLiteral("::1")},
        {QStringLiteral("::ffff:127.0.0.1"), true, AF_INET6, QStringLiteral("::ffff:127.0.0.1")},
        {QStringLiteral("[::1"), false, 0, {}},
        {QStringLiteral("localhost"), false, 0, {}},
        {QStringLiteral("1.2.3.4") + QChar(0), false, 0, {}},
        {QString(), false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        sockaddr_storage a{};
        // A mismatch ends the test here, since the checks below read an address that only a
        // successful parse fills in.
        ASSERT_EQ(parseNumeric(c.text, 6667, a), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(a.ss_family, c.family);
        EXPECT_EQ(addressText(a), c.shown);
        EXPECT_EQ(addressLength(a), c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        // The port sits in a structure that depends on the family, and in network byte order,
        // hence the ntohs below.
        const in_port_t port = c.family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                                    : reinterpret_cast<const sockaddr_in &>(a).sin_port;
        EXPECT_EQ(ntohs(port), 6667);
    }
}

// The quick reading of the usual form and the digit-by-digit writing agree
// with the C library's inet_aton and inet_ntop, whatever the text.
TEST(AddressText, IPv4ReadAndWrittenAsTheCLibraryDoes)
{
    QStringList texts = {
        QStringLiteral("0.0.0.0"), QStringLiteral("127.0.0.1"), QStringLiteral("255.255.255.254"),
        QStringLiteral("255.255.255.255"), QStringLiteral("1.2.3.4"), QStringLiteral("10.0.0.255"),
        QStringLiteral("01.2.3.4"), QStringLiteral("1.02.3.4"), QStringLiteral("1.2.3.04"), QStringLiteral("00.0.0.0"),
        QStringLiteral("1.2.3.08"), QStringLiteral("0x1.2.3.4"), QStringLiteral("1.2.3"), QStringLiteral("1.2"),
        QStringLiteral("1"), QStringLiteral("4294967295"), QStringLiteral("1.2.3.4."), QStringLiteral(".1.2.3.4"),
        QStringLiteral("1..2.3"), QStringLiteral("1.2.3.256"), QStringLiteral("1.2.3.1000"), QStringLiteral("256.1.1.1"),
        QStringLiteral("1.2.3.4.5"), QStringLiteral(" 1.2.3.4"), QStringLiteral("1.2.3.4 "), QStringLiteral("1.2.3.4 x"),
        QStringLiteral("1.2.3.-4"), QStringLiteral("+1.2.3.4"), QStringLiteral("١.٢.٣.٤"), QStringLiteral("1.2.3.4\n"),
        QString(), QStringLiteral("."), QStringLiteral("...."), QStringLiteral("999.999.999.999"),
    };
    // Every octet value at every place, and some drawn at random.
    for (int v = 0; v < 256; ++v) {
        texts << QStringLiteral("%1.0.0.1").arg(v) << QStringLiteral("9.%1.8.7").arg(v)
              << QStringLiteral("6.5.%1.4").arg(v) << QStringLiteral("3.2.1.%1").arg(v);
    }
    // A fixed seed makes each run draw the same texts, so a failure can be repeated.
    quint32 salt = 12345;
    for (int i = 0; i < 2000; ++i) {
        salt = salt * 1103515245u + 12345u;
        // The third part keeps nine bits, 0 to 511, so about half of these texts must be refused.
        // The first draw, 3554416254, gives 211.220.22.126.
        texts << QStringLiteral("%1.%2.%3.%4").arg(salt >> 24).arg((salt >> 16) & 0xFF).arg((salt >> 8) & 0x1FF).arg(salt & 0xFF);
    }
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        in_addr ours{};
        const bool parsed = parseClassicIPv4(text, ours);
        const QByteArray latin = text.toLatin1();
        in_addr theirs{};
        const bool expected = text.size() == latin.size() && !latin.contains('\0')
                              && ::inet_aton(latin.constData(), &theirs) != 0 && theirs.s_addr != INADDR_NONE;
        ASSERT_EQ(parsed, expected);
        if (parsed) {
            EXPECT_EQ(ours.s_addr, theirs.s_addr);
        }
    }
    for (int i = 0; i < 5000; ++i) {
        salt = salt * 1103515245u + 12345u;
        const quint32 pick = i < 256 ? quint32(i) * 0x01010101u : salt;
        in_addr a{};
        a.s_addr = htonl(pick);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        ASSERT_EQ(dottedAddress(a), QString::fromLatin1(text));
    }
}

TEST(ErrorText, NamesTheStepAndTheCause)
{
    // 111 is Linux's number for ECONNREFUSED, so this expectation holds for that platform.
    EXPECT_EQ(SocketErrorText(ECONNREFUSED, QStringLiteral("Connect")),
              QStringLiteral("Error 111 in function Connect\r\nConnection refused"));
    EXPECT_EQ(SocketErrorDesc(kDnsHostNotFound), QStringLiteral("Host not found"));
    EXPECT_EQ(SocketErrorDesc(kDnsLookupFailed), QStringLiteral("Host lookup failed"));
    // Trimming from the end stops at DEL, which also keeps the space before it.
    EXPECT_EQ(TrimControl(QString::fromUtf8("\x01 \tword \x7f\r\n")), QString::fromUtf8("word \x7f"));
    EXPECT_EQ(ESocketException(QStringLiteral("ü")).what(), std::string("\xc3\xbc"));
}
