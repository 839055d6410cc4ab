/*
 * Checks the functions that turn logged bytes and times into log text: the hex dump, the printable
 * form, the Windows-1252 decoding and the entry header. Short inputs are compared with literal
 * results, while long inputs and whole byte ranges are compared with a second way to the same
 * answer, such as referenceDump or Qt's own conversions. The dump tests go from exact lines to the
 * length formula, the wrap of the offset and dumps made in pieces, each relying on the
 * 71-character full line. The tests share just constants and small helpers that build input, so
 * they need no particular order.
 */
#include "randombytes.h"
#include "logrender.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace logrender;
using namespace Qt::StringLiterals;

namespace {

// Takes ints so that zeros and values above 0x7F can be listed as plain numbers; append puts a
// zero in as data, where a string literal would end at it.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

QByteArray spaces(int n)
{
    return QByteArray(n, ' ');
}

// Straightforward transcription of the dump's steps, byte by byte, to compare
// the table-driven renderer against on arbitrary input.
QByteArray referenceDump(const QByteArray &data)
{
    QByteArray out;
    QByteArray column;
    // Sixteen bits on purpose: after 4096 lines the offset goes from FFF0 back to 0000, which the
    // renderer is expected to do as well.
    quint16 counter = 0;
    // QByteArray::number gives lower case without a leading zero, so 10 goes from "a" to "A" to
    // "0A".
    auto hex = [](int b) { return QByteArray::number(b, 16).toUpper().rightJustified(2, '0'); };
    int i = 0;
    for (qsizetype k = 0; k < data.size(); ++k) {
        // Plain char may be signed; without the cast 0xFF could be -1, print wrongly and count as
        // a control byte below 32.
        const auto b = static_cast<unsigned char>(data[k]);
        if (i == 0) {
            out += hex(counter >> 8) + hex(counter & 0xFF) + ' ';
            counter += 16;
        }
        // The dash after the eighth byte replaces its space, so each byte still takes three
        // characters and the text column stays aligned.
        out += hex(b) + (i == 7 ? '-' : ' ');
        // Only bytes below 32 become dots here; 0x7F and above go into the column raw, so the dump
        // is not plain ASCII.
        column += b < 32 ? '.' : static_cast<char>(b);
        if (++i == 16) {
            out += column + "\r\n";
            column.clear();
            i = 0;
        }
    }
    // A full line has already been written and i reset, so empty input and multiples of 16 add
    // nothing here. Otherwise the missing bytes are padded at three characters each: one byte
    // leaves 48 - 3 = 45 spaces before the column.
    if (i > 0)
        out += spaces(48 - 3 * i) + column + "\r\n";
    return out;
}

struct DumpCase {
    const char *name;
    QByteArray input;
    QByteArray expected;
};

// Pins the layout by literal text around the places where it changes: no input, the dash after
// eight bytes, the end of a line, and bytes 0x1F, 0x20 and 0x7F in the text column.
TEST(DumpHex, ExactOutput)
{
    const QByteArray sixteen = "0123456789ABCDEF";
    const QByteArray sixteenLine = "0000 30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 0123456789ABCDEF\r\n";
    const DumpCase cases[] = {
        {"empty", {}, {}},
        {"hello world", bytes({0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0x20, 0x57, 0x6F, 0x72, 0x6C, 0x64, 0x21, 0x0D, 0x0A}),
         "0000 48 65 6C 6C 6F 2C 20 57-6F 72 6C 64 21 0D 0A    Hello, World!..\r\n"},
        {"one full line", sixteen, sixteenLine},
        {"one byte past a line", sixteen + "G", sixteenLine + "0010 47 " + spaces(45) + "G\r\n"},
        {"two full lines", sixteen + "ghijklmnopqrstuv",
         sixteenLine + "0010 67 68 69 6A 6B 6C 6D 6E-6F 70 71 72 73 74 75 76 ghijklmnopqrstuv\r\n"},
        {"partial line of 8", "ABCDEFGH", "0000 41 42 43 44 45 46 47 48-" + spaces(24) + "ABCDEFGH\r\n"},
        {"partial line of 7", "ABCDEFG", "0000 41 42 43 44 45 46 47 " + spaces(27) + "ABCDEFG\r\n"},
        {"one byte", "A", "0000 41 " + spaces(45) + "A\r\n"},
        {"control and high bytes", bytes({0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x7F, 0x80, 0xFF}),
         "0000 00 09 0A 0D 1F 20 7F 80-FF " + spaces(21) + "..... " + bytes({0x7F, 0x80, 0xFF}) + "\r\n"},
        {"control bytes on a full line",
         bytes({0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1B, 0x1F, 0x20, 0x21, 0x2E, 0x7E, 0x7F, 0x80, 0x9F, 0xA0, 0xFF}),
         "0000 00 01 09 0A 0D 1B 1F 20-21 2E 7E 7F 80 9F A0 FF ....... !.~" + bytes({0x7F, 0x80, 0x9F, 0xA0, 0xFF})
             + "\r\n"},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray out = DumpHex(c.input);
        // A std::string comparison covers the full length, embedded zeros included, and gtest can
        // print both sides.
        EXPECT_EQ(out.toStdString(), c.expected.toStdString());
        // The length is computed from the input size alone, so it must agree with what DumpHex
        // really writes.
        EXPECT_EQ(DumpHexLength(c.input.size()), c.expected.size());
    }
}

TEST(DumpHex, HelloWorldLineIsSeventyCharacters)
{
    // A line is 5 characters of offset, 48 of hex, one per byte in the column and 2 for CR LF: 5 +
    // 48 + 15 + 2 = 70. Seventeen bytes give 71 + 56 = 127.
    EXPECT_EQ(DumpHex("Hello, World!\r\n").size(), 70);
    EXPECT_EQ(DumpHex(QByteArray(16, 'x')).size(), 71);
    EXPECT_EQ(DumpHex(QByteArray(17, 'x')).size(), 127);
}

TEST(DumpHex, LengthFormulaAndContentOverManySizes)
{
    // Sizes up to 600 meet every partial line length many times; the larger ones sit around 4096
    // and around the offset's wrap at 65536.
    std::vector<qsizetype> sizes;
    for (qsizetype n = 0; n <= 600; ++n)
        sizes.push_back(n);
    for (qsizetype n : {4095, 4096, 4097, 65535, 65536, 65537, (1 << 20) + 7})
        sizes.push_back(n);
    // The pool is sized by the last entry, so the largest size must stay last in the list;
    // otherwise left(n) would return fewer than n bytes.
    const QByteArray pool = randomBytes(sizes.back(), 1234);
    for (qsizetype n : sizes) {
        SCOPED_TRACE(n);
        const QByteArray input = pool.left(n);
        const QByteArray out = DumpHex(input);
        // A partial line costs 55 fixed characters (5 + 48 + 2) plus one per byte, and nothing
        // when n is a multiple of 16. For n = 40 that is 2 * 71 + 55 + 8 = 205.
        const qsizetype formula = 71 * (n / 16) + (n % 16 ? 55 + n % 16 : 0);
        ASSERT_EQ(out.size(), formula);
        ASSERT_EQ(DumpHexLength(n), formula);
        // Compared inside ASSERT_TRUE so that a mismatch does not print dumps of several
        // megabytes.
        ASSERT_TRUE(out == referenceDump(input));
    }
}

TEST(DumpHex, OffsetWrapsAfterSixtyFourKiB)
{
    // 65552 is 65536 + 16: 4096 lines use up the 16-bit offset and one more full line follows the
    // wrap.
    const QByteArray input = randomBytes(65552, 99);
    const QByteArray out = DumpHex(input);
    ASSERT_EQ(out.size(), 4097 * 71);
    QList<QByteArray> lines;
    // Cutting at a fixed step works because the input is a multiple of 16, so no line is partial;
    // the CR LF check below confirms the cuts.
    for (qsizetype at = 0; at < out.size(); at += kFullLineLength)
        lines.append(out.mid(at, kFullLineLength));
    for (const QByteArray &line : lines)
        ASSERT_TRUE(line.endsWith("\r\n"));
    EXPECT_TRUE(lines[0].startsWith("0000 "));
    EXPECT_TRUE(lines[1].startsWith("0010 "));
    EXPECT_TRUE(lines[4095].startsWith("FFF0 "));
    EXPECT_TRUE(lines[4096].startsWith("0000 "));
    // Past the wrap the line reads exactly as if its bytes were a chunk of their own.
    EXPECT_EQ(lines[4096], referenceDump(input.mid(65536)));
}

// A piece that starts on a line boundary, given its place in the chunk, reads
// exactly as those lines of the whole chunk's dump, wrap included.
TEST(DumpHex, APieceGivenItsOffsetReadsAsThatPartOfTheWhole)
{
    const QByteArray input = randomBytes(65552 + 40, 7);
    const QByteArray whole = DumpHex(input);
    const struct {
        qsizetype firstLine;
        qsizetype lines;   // the chunk's last piece ends in its partial line
    } pieces[] = {{0, 1}, {1, 2}, {4000, 96}, {4095, 1}, {4095, 2}, {4096, 1}, {4096, 4}, {4097, 3}, {4099, 1}};
    for (const auto &p : pieces) {
        SCOPED_TRACE(p.firstLine);
        const qsizetype start = p.firstLine * kBytesPerLine;
        const QByteArray bytes = input.mid(start, p.lines * kBytesPerLine);
        EXPECT_EQ(DumpHex(bytes, quint16(start)), whole.mid(p.firstLine * kFullLineLength, DumpHexLength(bytes.size())));
    }
}

TEST(ByteToHex, AllBytes)
{
    EXPECT_EQ(ByteToHex(0x00), "00");
    EXPECT_EQ(ByteToHex(0x0A), "0A");
    EXPECT_EQ(ByteToHex(0x5C), "5C");
    EXPECT_EQ(ByteToHex(0xA0), "A0");
    EXPECT_EQ(ByteToHex(0xFF), "FF");
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(ByteToHex(static_cast<unsigned char>(b)), QByteArray::number(b, 16).toUpper().rightJustified(2, '0'));
}

// The limit here is 10, not 32 as in the dump's column: a tab (9) becomes a dot, while LF (10), CR
// (13) and the other control bytes pass, which keeps line breaks intact.
TEST(PrintableText, Table)
{
    const struct {
        const char *name;
        QByteArray input;
        QByteArray expected;
    } cases[] = {
        {"empty", {}, {}},
        {"letters then 0 and 9", bytes({'A', 'B', 0, 9}), "AB.."},
        {"line ends pass", "line\r\n", "line\r\n"},
        {"digits below ten only", bytes({0, 1, 5, 9, 10, 11, 12, 13, 27, 31}), "....\n" + bytes({11, 12, 13, 27, 31})},
        {"high bytes pass", bytes({0x7F, 0x80, 0xFF}), bytes({0x7F, 0x80, 0xFF})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrintableText(c.input), c.expected);
    }
}

TEST(PrintableText, EveryByteValue)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    // Repeat so any wide inner loop also meets the values at every lane.
    const QByteArray input = all.repeated(5).mid(3);
    // The 1277 bytes are not a multiple of 16, so code working in blocks has a remainder to handle
    // too.
    const QByteArray out = PrintableText(input);
    ASSERT_EQ(out.size(), input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const auto b = static_cast<unsigned char>(input[i]);
        ASSERT_EQ(out[i], b < 10 ? '.' : input[i]) << "byte " << int(b);
    }
}

// The direct conversion must equal the two steps in order, dots first and decoding second; a zero
// byte therefore shows as '.' and not as U+0000.
TEST(PrintableText, AsDisplayTextIsTheDecodedPrintableText)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    const QByteArray input = all.repeated(3).mid(5);
    EXPECT_EQ(PrintableTextToString(input), Cp1252ToString(PrintableText(input)));
    EXPECT_EQ(PrintableTextToString({}), QString());
}

// Covers both edges of 0x80..0x9F, the range where Windows-1252 departs from Latin-1. The five
// codes it leaves unassigned (81, 8D, 8F, 90, 9D) must map to the code point of the same number.
TEST(Cp1252, SpotChecks)
{
    const struct {
        int byte;
        char16_t expected;
    } cases[] = {
        {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D},
        {0x8F, 0x008F}, {0x90, 0x0090}, {0x92, 0x2019}, {0x96, 0x2013}, {0x9D, 0x009D}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Cp1252ToUnicode(static_cast<unsigned char>(c.byte)), c.expected) << "byte " << c.byte;
}

TEST(Cp1252, StringMatchesPerByteMapping)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(static_cast<char>(b));
    const QByteArray input = all.repeated(3).mid(7);
    const QString out = Cp1252ToString(input);
    ASSERT_EQ(out.size(), input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const auto b = static_cast<unsigned char>(input[i]);
        ASSERT_EQ(out[i].unicode(), Cp1252ToUnicode(b)) << "byte " << int(b);
        // Outside 0x80..0x9F the code point equals the byte. Checking this apart from the line
        // above catches a mistake that both conversions share.
        if (b < 0x80 || b >= 0xA0) {
            ASSERT_EQ(out[i].unicode(), b);
        }
    }
    EXPECT_TRUE(Cp1252ToString({}).isEmpty());
}

TEST(Cp1252, AssignedCodesAgreeWithSystemCodec)
{
    QStringDecoder decoder("windows-1252");
    if (!decoder.isValid())
        GTEST_SKIP() << "Qt built without a windows-1252 codec";
    for (int b = 0x80; b < 0xA0; ++b) {
        // The unassigned codes are left out, as a codec may treat them differently; SpotChecks
        // fixes their values instead.
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)
            continue;
        const char c = static_cast<char>(b);
        const QString decoded = decoder.decode(QByteArrayView(&c, 1));
        ASSERT_EQ(decoded.size(), 1);
        EXPECT_EQ(Cp1252ToUnicode(static_cast<unsigned char>(b)), decoded[0].unicode()) << "byte " << b;
    }
}

// Day and month differ and both have one digit, so the expected texts show their order and the
// zero padding: 3/5/24 against 05.03.24.
const QDate kDay(2024, 3, 5);

QDateTime at(int h, int m, int s, Qt::TimeSpec timeSpec = Qt::LocalTime)
{
    return QDateTime(kDay, QTime(h, m, s), timeSpec);
}

// The time is left out at exactly 00:00:00 and nowhere else: one second later "00:00:01" is back.
// The space before the caption stays even when the caption is empty, so such a header ends in a
// space.
TEST(EntryHeader, ExactText)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    const QLocale c = QLocale::c();
    const struct {
        const char *name;
        QDateTime when;
        QString caption;
        QLocale locale;
        QString expected;
    } cases[] = {
        {"C afternoon", at(14, 7, 9), u"From Local"_s, c, u"2024-03-05 14:07:09 From Local"_s},
        {"C midnight", at(0, 0, 0), u"Connection Opened"_s, c, u"2024-03-05 Connection Opened"_s},
        {"C one second past midnight", at(0, 0, 1), u"From Remote"_s, c, u"2024-03-05 00:00:01 From Remote"_s},
        {"C one minute past midnight", at(0, 1, 0), u"X"_s, c, u"2024-03-05 00:01:00 X"_s},
        {"C noon", at(12, 0, 0), u"X"_s, c, u"2024-03-05 12:00:00 X"_s},
        {"C empty caption", at(14, 7, 9), QString(), c, u"2024-03-05 14:07:09 "_s},
        {"C empty caption at midnight", at(0, 0, 0), QString(), c, u"2024-03-05 "_s},
        {"C in UTC has no zone", at(14, 7, 9, Qt::UTC), u"From Local"_s, c, u"2024-03-05 14:07:09 From Local"_s},
        {"en_US afternoon", at(14, 7, 9), u"From Local"_s, us, u"3/5/24 2:07:09 PM From Local"_s},
        {"en_US midnight", at(0, 0, 0), u"Connection Closed"_s, us, u"3/5/24 Connection Closed"_s},
        {"en_US one second past midnight", at(0, 0, 1), u"From Remote"_s, us, u"3/5/24 12:00:01 AM From Remote"_s},
        {"en_US empty caption", at(9, 30, 0), QString(), us, u"3/5/24 9:30:00 AM "_s},
        {"en_US in UTC has no zone", at(14, 7, 9, Qt::UTC), u"X"_s, us, u"3/5/24 2:07:09 PM X"_s},
        {"de_DE afternoon", at(14, 7, 9), u"From Local"_s, de, u"05.03.24 14:07:09 From Local"_s},
        {"de_DE midnight", at(0, 0, 0), u"From Local"_s, de, u"05.03.24 From Local"_s},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(EntryHeader(tc.when, tc.caption, tc.locale), tc.expected);
    }
}

// Locales whose long time puts the zone first, in brackets or after a comma:
// the header must keep the time of day with seconds and drop only the zone.
TEST(EntryHeader, NoZoneNameInAnyLocale)
{
    const QLocale locales[] = {
        QLocale(QLocale::Arabic, QLocale::Egypt),    QLocale(QLocale::Chinese, QLocale::China),
        QLocale(QLocale::Spanish, QLocale::Spain),   QLocale(QLocale::Persian, QLocale::Iran),
        QLocale(QLocale::Albanian, QLocale::Albania), QLocale(QLocale::Korean, QLocale::SouthKorea),
        QLocale(QLocale::Bulgarian, QLocale::Bulgaria), QLocale(QLocale::Japanese, QLocale::Japan),
        QLocale(QLocale::Finnish, QLocale::Finland),
    };
    const QString caption = u"From Remote"_s;
    for (const QLocale &locale : locales) {
        SCOPED_TRACE(locale.name().toStdString());
        // UTC gives the zone a known name to look for below.
        const QString header = EntryHeader(at(14, 7, 9, Qt::UTC), caption, locale);
        // Taking the date from the locale itself avoids fixing nine formats here; the checks then
        // concern just what lies between date and caption.
        const QString date = locale.toString(kDay, QLocale::ShortFormat);
        EXPECT_TRUE(header.startsWith(date + u' ')) << header.toStdString();
        EXPECT_TRUE(header.endsWith(u' ' + caption)) << header.toStdString();
        EXPECT_FALSE(header.contains(u"UTC"_s)) << header.toStdString();
        EXPECT_FALSE(header.contains(u'(') || header.contains(u')')) << header.toStdString();
        // A double space, or a comma right before the caption, would be what is left when a zone
        // is cut out without its separator.
        EXPECT_FALSE(header.contains(u"  "_s)) << header.toStdString();
        EXPECT_FALSE(header.contains(u", "_s + caption)) << header.toStdString();
        // The seconds are shown: one second later gives another header.
        EXPECT_NE(header, EntryHeader(at(14, 7, 10, Qt::UTC), caption, locale));
        EXPECT_EQ(EntryHeader(at(0, 0, 0, Qt::UTC), caption, locale), date + u' ' + caption);
    }
}

// The same moment is formatted in turn for three locales, over several rounds, so a format kept
// from the previous call and used for the wrong locale would show.
TEST(EntryHeader, SwitchingLocalesBetweenCalls)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(EntryHeader(at(14, 7, 9), u"A"_s, us), u"3/5/24 2:07:09 PM A"_s);
        EXPECT_EQ(EntryHeader(at(14, 7, 9), u"A"_s, de), u"05.03.24 14:07:09 A"_s);
        EXPECT_EQ(EntryHeader(at(14, 7, 9), u"A"_s, QLocale::c()), u"2024-03-05 14:07:09 A"_s);
    }
}

} // namespace
