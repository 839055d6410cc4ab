#include "bytetext.h"

using namespace Qt::StringLiterals;

namespace {

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

TByteText failure(qsizetype at, const QString &error)
{
    return TByteText{{}, false, at, error};
}

// A character as the user sees it in a message; a surrogate half alone has no
// glyph, so it is shown by its number.
QString shown(QStringView text, qsizetype at)
{
    const QChar c = text[at];
    if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate())
        return text.sliced(at, 2).toString();
    if (c.isSurrogate() || c.unicode() < 0x20 || c.unicode() == 0x7F)
        return u"U+"_s + u"%1"_s.arg(uint(c.unicode()), 4, 16, QChar(u'0')).toUpper();
    return QString(c);
}

// Valid UTF-8 sequence at bytes[i] of a character EscapeBytes may show as it
// is: its length, or 0. Control characters (C0, DEL, C1) are escaped instead,
// so what shows is what a user can read and retype.
qsizetype printableUtf8(QByteArrayView bytes, qsizetype i)
{
    const auto b = [&](qsizetype k) { return quint8(bytes[k]); };
    const quint8 lead = b(i);
    if (lead >= 0x20 && lead < 0x7F)
        return 1;
    qsizetype length;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    for (qsizetype k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF would not come back as the same bytes.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    if (code >= 0x80 && code < 0xA0)
        return 0;
    // Unseen, and taken away by Qt's UTF-8 decoding where a run starts with it.
    if (code == 0xFEFF)
        return 0;
    return length;
}

bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == u'\u2029';
}

// Where text[at] is, as an editor shows it: "column 5", or with line breaks
// before it "line 2, column 5". CR LF counts as one break.
QString where(QStringView text, qsizetype at)
{
    qsizetype line = 1;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < at; ++i) {
        const char16_t c = text[i].unicode();
        if (!isLineBreak(c))
            continue;
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        ++line;
        lineStart = i + 1;
    }
    const qsizetype column = at - lineStart + 1;
    return line == 1 ? u"column %1"_s.arg(column) : u"line %1, column %2"_s.arg(line).arg(column);
}

} // namespace

TByteText ParseEscapes(QStringView text, TLineBreaks breaks)
{
    const bool skipBreaks = breaks == TLineBreaks::ForReading;
    TByteText out;
    out.bytes.reserve(text.size());
    qsizetype run = 0;   // start of the characters since the last escape, converted together
    const auto flush = [&](qsizetype end) {
        if (end > run)
            out.bytes += text.sliced(run, end - run).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t here = text[i].unicode();
        if (skipBreaks && isLineBreak(here)) {
            flush(i);
            run = i + 1;
            continue;
        }
        if (here != u'\\')
            continue;
        flush(i);
        const qsizetype at = i;
        const auto bad = [&](const QString &what) {
            return failure(at, u"%1 at %2 is not an escape: use \\r \\n \\t \\0 \\\\ or \\xHH"_s
                                   .arg(what, where(text, at)));
        };
        if (i + 1 >= text.size())
            return failure(at, u"A lone \\ at %1 ends the text: write \\\\ for a backslash"_s.arg(where(text, at)));
        const char16_t c = text[i + 1].unicode();
        switch (c) {
        case u'r': out.bytes += '\r'; ++i; break;
        case u'n': out.bytes += '\n'; ++i; break;
        case u't': out.bytes += '\t'; ++i; break;
        case u'0': out.bytes += '\0'; ++i; break;
        case u'\\': out.bytes += '\\'; ++i; break;
        case u'x': {
            const int hi = i + 2 < text.size() ? hexValue(text[i + 2].unicode()) : -1;
            const int lo = i + 3 < text.size() ? hexValue(text[i + 3].unicode()) : -1;
            if (hi < 0 || lo < 0)
                return failure(at, u"\\x at %1 needs two hex digits after it, as in \\x0A"_s.arg(where(text, at)));
            out.bytes += char(hi << 4 | lo);
            i += 3;
            break;
        }
        default:
            return bad(u"\\"_s + shown(text, i + 1));
        }
        run = i + 1;
    }
    flush(text.size());
    return out;
}

TByteText ParseHex(QStringView text)
{
    TByteText out;
    out.bytes.reserve(text.size() / 2);
    int high = -1;            // the first digit of a byte, while its second is awaited
    qsizetype highAt = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const int v = hexValue(c);
        if (v >= 0) {
            if (high < 0) {
                high = v;
                highAt = i;
            } else {
                out.bytes += char(high << 4 | v);
                high = -1;
            }
            continue;
        }
        const bool space = c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
        if (space && high < 0)
            continue;
        if (space)
            return failure(highAt, u"The hex digit at %1 has no second digit: write bytes as pairs, "
                                   u"as in 0A"_s.arg(where(text, highAt)));
        return failure(i, u"%1 at %2 is not a hex digit: use 0-9 and A-F"_s.arg(shown(text, i), where(text, i)));
    }
    if (high >= 0)
        return failure(highAt, u"The hex digit at %1 has no second digit: write bytes as pairs, "
                               u"as in 0A"_s.arg(where(text, highAt)));
    return out;
}

QString EscapeBytes(QByteArrayView bytes, TLineBreaks breaks)
{
    const bool breakLines = breaks == TLineBreaks::ForReading;
    QString out;
    out.reserve(bytes.size() + bytes.size() / 8);
    qsizetype column = 0;   // characters since the last break for reading
    qsizetype run = 0;   // start of the printable bytes since the last escape, converted together
    const auto flush = [&](qsizetype end) {
        if (end > run)
            out += QString::fromUtf8(bytes.sliced(run, end - run));
    };
    qsizetype i = 0;
    while (i < bytes.size()) {
        const char b = bytes[i];
        if (b != '\\') {
            if (const qsizetype n = printableUtf8(bytes, i)) {
                i += n;
                if (breakLines && ++column >= kEscapedLineChars) {
                    flush(i);
                    run = i;
                    out += u'\n';
                    column = 0;
                }
                continue;
            }
        }
        flush(i);
        const qsizetype before = out.size();
        switch (b) {
        case '\\': out += u"\\\\"_s; break;
        case '\r': out += u"\\r"_s; break;
        case '\n': out += u"\\n"_s; break;
        case '\t': out += u"\\t"_s; break;
        case '\0': out += u"\\0"_s; break;
        default: {
            const quint8 u = quint8(b);
            const char16_t escape[] = {u'\\', u'x', char16_t(kHexDigits[u >> 4]), char16_t(kHexDigits[u & 0xF])};
            out.append(QStringView(escape, 4));
        }
        }
        ++i;
        run = i;
        column += out.size() - before;
        if (breakLines && (b == '\n' || column >= kEscapedLineChars)) {
            out += u'\n';
            column = 0;
        }
    }
    flush(bytes.size());
    return out;
}

QString HexBytes(QByteArrayView bytes)
{
    QString out;
    out.resize(bytes.size() * 3);
    QChar *p = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const quint8 u = quint8(bytes[i]);
        *p++ = QChar(char16_t(kHexDigits[u >> 4]));
        *p++ = QChar(char16_t(kHexDigits[u & 0xF]));
        *p++ = (i + 1) % kHexBytesPerLine == 0 ? QChar(u'\n') : QChar(u' ');
    }
    // No separator after the last byte.
    if (!out.isEmpty())
        out.chop(1);
    return out;
}
