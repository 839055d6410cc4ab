#include "logrender.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

using namespace logrender;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Each cell is stored as four bytes ("48 " plus a spare space) so a line can be
// filled with fixed-size 4-byte copies; the spare byte of one cell is always
// overwritten by the next cell, the padding or the character column.
struct HexTables {
    std::array<std::array<char, 4>, 256> cell{};
    std::array<char, 256> column{};
    std::array<std::array<char, 2>, 256> digits{};
};

constexpr HexTables makeHexTables()
{
    HexTables t;
    for (int b = 0; b < 256; ++b) {
        const char hi = kHexDigits[b >> 4];
        const char lo = kHexDigits[b & 0xF];
        t.digits[b] = {hi, lo};
        t.cell[b] = {hi, lo, ' ', ' '};
        t.column[b] = b < 0x20 ? '.' : static_cast<char>(b);
    }
    return t;
}

constexpr HexTables kHex = makeHexTables();

inline char *putOffset(char *out, std::uint16_t offset)
{
    std::memcpy(out, kHex.digits[offset >> 8].data(), 2);
    std::memcpy(out + 2, kHex.digits[offset & 0xFF].data(), 2);
    out[kOffsetDigits] = ' ';
    return out + kCellsStart;
}

// Writes cells [0, count) of a line starting at `cells`; the caller then fills
// everything from cells + 3 * count onwards, which covers the spare byte.
inline void putCells(char *cells, const unsigned char *in, int count)
{
    for (int i = 0; i < count; ++i)
        std::memcpy(cells + i * kCellWidth, kHex.cell[in[i]].data(), 4);
    if (count >= kSplitAfter)
        cells[kSplitAfter * kCellWidth - 1] = '-';
}

inline void putColumn(char *column, const unsigned char *in, int count)
{
    for (int i = 0; i < count; ++i)
        column[i] = kHex.column[in[i]];
}

// Bytes 0x80..0x9F of Windows-1252; the five codes it leaves unassigned keep
// their own value so no byte is lost or merged with another.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::array<char16_t, 256> makeCp1252Table()
{
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
    return t;
}

constexpr std::array<char16_t, 256> kCp1252 = makeCp1252Table();

// The text renderer's one rule: bytes 0..9 become '.', all others pass.
constexpr unsigned char printable(unsigned char b)
{
    return b < 10 ? '.' : b;
}

constexpr std::array<char16_t, 256> makePrintableCp1252Table()
{
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = kCp1252[printable(static_cast<unsigned char>(b))];
    return t;
}

constexpr std::array<char16_t, 256> kPrintableCp1252 = makePrintableCp1252Table();

QString decodeWith(const std::array<char16_t, 256> &table, QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < bytes.size(); ++i)
        o[i] = table[in[i]];
    return out;
}

// Characters that only frame a zone name ("HH:mm:ss (t)", "h:mm:ss AP, t") and
// would be left dangling once it is removed.
bool isZoneFrame(QChar c)
{
    return c.isSpace() || c == u'(' || c == u')' || c == u'[' || c == u']' || c == u',';
}

// The locale's long time without any time-zone field: the log shows the local
// time of day, and a zone name would only repeat itself on every entry.
QString timeOfDayFormat(const QLocale &locale)
{
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool hasSeconds = false;
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            // Quoted literal, copied whole ('' inside stands for one quote).
            const qsizetype start = i++;
            while (i < format.size()) {
                if (format.at(i) == u'\'') {
                    if (i + 1 < format.size() && format.at(i + 1) == u'\'') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            result += QStringView(format).mid(start, i - start);
            continue;
        }
        if (c == u't') {
            while (i < format.size() && format.at(i) == u't')
                ++i;
            const bool atStart = result.trimmed().isEmpty();
            while (!result.isEmpty() && isZoneFrame(result.back()))
                result.chop(1);
            while (i < format.size() && isZoneFrame(format.at(i)))
                ++i;
            if (!atStart && i < format.size())
                result += u' ';
            continue;
        }
        if (c == u's')
            hasSeconds = true;
        result += c;
        ++i;
    }
    if (!hasSeconds)
        return QStringLiteral("HH:mm:ss");
    return result;
}

// The locale's short date when it is all numbers; a short date that spells the
// month or the weekday (QLocale::c() gives "d MMM yyyy") is replaced by ISO 8601.
QString numericDateFormat(const QLocale &locale)
{
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            quoted = !quoted;
        } else if (!quoted && (c == u'M' || c == u'd')) {
            qsizetype run = 1;
            while (i + run < format.size() && format.at(i + run) == c)
                ++run;
            if (run >= 3)
                return QStringLiteral("yyyy-MM-dd");
            i += run - 1;
        }
    }
    return format;
}

struct HeaderFormats {
    QLocale locale;
    QString date;
    QString time;
};

// Entries are written one after another in the same locale, so remembering the
// last one is enough; thread_local keeps it safe without a lock.
const HeaderFormats &headerFormats(const QLocale &locale)
{
    thread_local std::optional<HeaderFormats> cache;
    if (!cache || cache->locale != locale)
        cache = HeaderFormats{locale, numericDateFormat(locale), timeOfDayFormat(locale)};
    return *cache;
}

} // namespace

QByteArray PrintableText(QByteArrayView data)
{
    QByteArray out(data.size(), Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    char *o = out.data();
    for (qsizetype i = 0; i < data.size(); ++i)
        o[i] = static_cast<char>(printable(in[i]));
    return out;
}

QByteArray ByteToHex(unsigned char b)
{
    return QByteArray(kHex.digits[b].data(), 2);
}

qsizetype DumpHexLength(qsizetype n)
{
    const qsizetype rest = n % kBytesPerLine;
    return kFullLineLength * (n / kBytesPerLine) + (rest ? kColumnStart + 2 + rest : 0);
}

QByteArray DumpHex(const char *data, qsizetype n, quint16 firstOffset)
{
    if (n <= 0)
        return {};
    QByteArray out(DumpHexLength(n), Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    char *o = out.data();
    std::uint16_t offset = firstOffset;

    const qsizetype fullLines = n / kBytesPerLine;
    for (qsizetype line = 0; line < fullLines; ++line) {
        char *cells = putOffset(o, offset);
        putCells(cells, in, kBytesPerLine);
        putColumn(o + kColumnStart, in, kBytesPerLine);
        o[kFullLineLength - 2] = '\r';
        o[kFullLineLength - 1] = '\n';
        o += kFullLineLength;
        in += kBytesPerLine;
        offset += kBytesPerLine;
    }

    const int rest = static_cast<int>(n % kBytesPerLine);
    if (rest) {
        char *cells = putOffset(o, offset);
        putCells(cells, in, rest);
        std::memset(cells + rest * kCellWidth, ' ', (kBytesPerLine - rest) * kCellWidth);
        putColumn(o + kColumnStart, in, rest);
        o[kColumnStart + rest] = '\r';
        o[kColumnStart + rest + 1] = '\n';
    }
    return out;
}

char16_t Cp1252ToUnicode(unsigned char b)
{
    return kCp1252[b];
}

QString Cp1252ToString(QByteArrayView bytes)
{
    return decodeWith(kCp1252, bytes);
}

QString PrintableTextToString(QByteArrayView data)
{
    return decodeWith(kPrintableCp1252, data);
}

QString EntryHeader(const QDateTime &when, const QString &caption, const QLocale &locale)
{
    const HeaderFormats &formats = headerFormats(locale);
    const QTime time = when.time();
    QString header = locale.toString(when.date(), formats.date);
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
        header += u' ';
        header += locale.toString(time, formats.time);
    }
    header += u' ';
    header += caption;
    return header;
}
