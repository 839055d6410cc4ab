#include "bytetext.h"
#include "randombytes.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

struct Good {
    QString text;
    QByteArray bytes;
};

struct Bad {
    QString text;
    qsizetype errorAt;
    QString errorHas;   // a part of the message the user must read
};

} // namespace

TEST(ByteText, EscapesStandForTheirBytes)
{
    const Good cases[] = {
        {u""_s, ""_ba},
        {u"GET / HTTP/1.0\\r\\n\\r\\n"_s, "GET / HTTP/1.0\r\n\r\n"_ba},
        {u"a\\tb\\nc"_s, "a\tb\nc"_ba},
        {u"\\0\\0"_s, QByteArray(2, '\0')},
        {u"back\\\\slash"_s, "back\\slash"_ba},
        {u"\\\\x41"_s, "\\x41"_ba},                  // an escaped backslash ends the escape
        {u"\\x00\\x7f\\xFF\\xaB"_s, "\x00\x7f\xff\xab"_ba},
        {u"\\x414"_s, "A4"_ba},                      // exactly two digits
        {u"€ ü"_s, "\xe2\x82\xac \xc3\xbc"_ba},      // characters become UTF-8
        {u"\U0001F600"_s, "\xf0\x9f\x98\x80"_ba},
    };
    for (const Good &c : cases) {
        const TByteText got = ParseEscapes(c.text);
        EXPECT_TRUE(got.ok) << qPrintable(c.text) << ": " << qPrintable(got.error);
        EXPECT_EQ(got.bytes, c.bytes) << qPrintable(c.text);
        EXPECT_EQ(got.errorAt, -1);
    }
}

TEST(ByteText, AMalformedEscapeIsNamedWithItsColumn)
{
    const Bad cases[] = {
        {u"abcd\\q"_s, 4, u"\\q at column 5 is not an escape: use \\r \\n \\t \\0 \\\\ or \\xHH"_s},
        {u"\\N"_s, 0, u"\\N at column 1"_s},
        {u"ok\\x4"_s, 2, u"\\x at column 3 needs two hex digits"_s},
        {u"\\xg0"_s, 0, u"\\x at column 1 needs two hex digits"_s},
        {u"\\x"_s, 0, u"\\x at column 1"_s},
        {u"end\\"_s, 3, u"lone \\ at column 4"_s},
        {u"\\n\\r\\e"_s, 4, u"\\e at column 5"_s},   // the first bad one after good ones
        {u"\\\u0007"_s, 0, u"\\U+0007 at column 1"_s}, // a control character is shown by number
        {u"ab\ncd\r\ne\\z"_s, 8, u"\\z at line 3, column 2"_s},
    };
    for (const Bad &c : cases) {
        const TByteText got = ParseEscapes(c.text);
        EXPECT_FALSE(got.ok) << qPrintable(c.text);
        EXPECT_TRUE(got.bytes.isEmpty()) << qPrintable(c.text);
        EXPECT_EQ(got.errorAt, c.errorAt) << qPrintable(c.text);
        EXPECT_TRUE(got.error.contains(c.errorHas)) << qPrintable(c.text) << ": " << qPrintable(got.error);
    }
}

TEST(ByteText, HexPairsStandForTheirBytes)
{
    const Good cases[] = {
        {u""_s, ""_ba},
        {u"   \n"_s, ""_ba},
        {u"474554"_s, "GET"_ba},
        {u"47 45 54"_s, "GET"_ba},
        {u" 0d0A\t00\r\nff "_s, "\r\n\x00\xff"_ba},
        {u"aBcD"_s, "\xab\xcd"_ba},
    };
    for (const Good &c : cases) {
        const TByteText got = ParseHex(c.text);
        EXPECT_TRUE(got.ok) << qPrintable(c.text) << ": " << qPrintable(got.error);
        EXPECT_EQ(got.bytes, c.bytes) << qPrintable(c.text);
    }
}

TEST(ByteText, AMalformedHexDigitIsNamedWithItsColumn)
{
    const Bad cases[] = {
        {u"47 4G"_s, 4, u"G at column 5 is not a hex digit"_s},
        {u"47 4 54"_s, 3, u"hex digit at column 4 has no second digit"_s},
        {u"474"_s, 2, u"hex digit at column 3 has no second digit"_s},
        {u"0x41"_s, 1, u"x at column 2"_s},
        {u"41,42"_s, 2, u", at column 3"_s},
        {u"41\n42\n4"_s, 6, u"line 3, column 1 has no second digit"_s},
    };
    for (const Bad &c : cases) {
        const TByteText got = ParseHex(c.text);
        EXPECT_FALSE(got.ok) << qPrintable(c.text);
        EXPECT_TRUE(got.bytes.isEmpty()) << qPrintable(c.text);
        EXPECT_EQ(got.errorAt, c.errorAt) << qPrintable(c.text);
        EXPECT_TRUE(got.error.contains(c.errorHas)) << qPrintable(c.text) << ": " << qPrintable(got.error);
    }
}

// What a user reads in the bar: text as it is, everything else escaped.
TEST(ByteText, BytesAreShownAsTheUserWouldTypeThem)
{
    const Good cases[] = {
        {u"GET / HTTP/1.0\\r\\n"_s, "GET / HTTP/1.0\r\n"_ba},
        {u"a\\\\b\\t\\0"_s, "a\\b\t\0"_ba},
        {u"\\x01\\x7F\\xFF"_s, "\x01\x7f\xff"_ba},
        {u"€"_s, "\xe2\x82\xac"_ba},
        {u"\\xE2\\x82"_s, "\xe2\x82"_ba},              // a cut-off sequence
        {u"\\xC0\\xAF"_s, "\xc0\xaf"_ba},              // an overlong form
        {u"\\xED\\xA0\\x80"_s, "\xed\xa0\x80"_ba},     // a surrogate
        {u"\\xC2\\x85"_s, "\xc2\x85"_ba},              // a C1 control character
        {u"\\xEF\\xBB\\xBFa"_s, "\xef\xbb\xbf" "a"_ba},     // a byte order mark, which shows nothing
    };
    for (const Good &c : cases)
        EXPECT_EQ(EscapeBytes(c.bytes), c.text) << c.bytes.toHex().constData();

    EXPECT_EQ(HexBytes(""_ba), QString());
    EXPECT_EQ(HexBytes("GET"_ba), u"47 45 54"_s);
    EXPECT_EQ(HexBytes(QByteArray(17, '\x0a')),
              u"0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A 0A\n0A"_s);
}

// Arbitrary bytes, and bytes that are mostly text with odd bytes among them,
// come back the same through both forms, at sizes around the hex line length.
TEST(ByteText, EitherFormGivesBackTheSameBytes)
{
    for (quint32 salt = 1; salt <= 200; ++salt) {
        QByteArray bytes = randomBytes(qsizetype(salt % 40) * 3, salt);
        if (salt % 2)
            for (qsizetype i = 0; i < bytes.size(); ++i)
                if (i % 5)
                    bytes[i] = "ab\\x€\r\n"[quint8(bytes[i]) % 9];
        const TByteText escaped = ParseEscapes(EscapeBytes(bytes));
        ASSERT_TRUE(escaped.ok) << qPrintable(escaped.error);
        ASSERT_EQ(escaped.bytes, bytes) << bytes.toHex().constData();
        const TByteText hex = ParseHex(HexBytes(bytes));
        ASSERT_TRUE(hex.ok) << qPrintable(hex.error);
        ASSERT_EQ(hex.bytes, bytes);
    }
    const QByteArray mib = randomBytes(qsizetype(1) << 20, 7);
    EXPECT_EQ(ParseEscapes(EscapeBytes(mib)).bytes, mib);
    EXPECT_EQ(ParseHex(HexBytes(mib)).bytes, mib);
}

// Breaks for reading come after each \n and within long runs, and are not bytes;
// a break typed where they are the bytes' own is a byte like any other.
TEST(ByteText, LineBreaksForReadingAreNoBytes)
{
    const QByteArray request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n"_ba;
    EXPECT_EQ(EscapeBytes(request, TLineBreaks::ForReading), u"GET / HTTP/1.1\\r\\n\nHost: a\\r\\n\n\\r\\n\n"_s);
    EXPECT_EQ(ParseEscapes(u"a\nb\r\nc\u2029d"_s, TLineBreaks::ForReading).bytes, "abcd"_ba);
    EXPECT_EQ(ParseEscapes(u"a\nb"_s).bytes, "a\nb"_ba);

    const QString longRun = EscapeBytes(QByteArray(3 * kEscapedLineChars, '\x01'), TLineBreaks::ForReading);
    for (const QString &line : longRun.split(u'\n'))
        EXPECT_LE(line.size(), kEscapedLineChars + 3);   // an escape is never cut

    for (quint32 salt = 1; salt <= 100; ++salt) {
        const QByteArray bytes = randomBytes(qsizetype(salt) * 7, salt);
        const TByteText back = ParseEscapes(EscapeBytes(bytes, TLineBreaks::ForReading), TLineBreaks::ForReading);
        ASSERT_TRUE(back.ok) << qPrintable(back.error);
        ASSERT_EQ(back.bytes, bytes);
    }
}
