#include "loghtml.h"

#include <algorithm>
#include <string_view>

namespace {

// Text as HTML character data: markup characters and the controls that HTML
// does not take as they are (all but tab, CR and LF) as references.
void appendEscaped(QString &out, QStringView text)
{
    // Room for the worst case, "&#127;" for every character; the rest is given back.
    const qsizetype at = out.size();
    out.resize(at + 6 * text.size());
    char16_t *o = reinterpret_cast<char16_t *>(out.data()) + at;
    const auto put = [&o](std::u16string_view s) {
        for (const char16_t c : s)
            *o++ = c;
    };
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u >= 0x3F ? u != 0x7F : u >= 0x20 ? u != u'&' && u != u'<' && u != u'>'
                                               : u == u'\t' || u == u'\r' || u == u'\n') {
            *o++ = u;
        } else if (u == u'&') {
            put(u"&amp;");
        } else if (u == u'<') {
            put(u"&lt;");
        } else if (u == u'>') {
            put(u"&gt;");
        } else {
            put(u"&#");
            if (u >= 100)
                *o++ = u'0' + u / 100;
            if (u >= 10)
                *o++ = u'0' + u / 10 % 10;
            *o++ = u'0' + u % 10;
            *o++ = u';';
        }
    }
    out.truncate(o - reinterpret_cast<const char16_t *>(out.constData()));
}

// "<span style="color:#rrggbb">", the colour in lower-case hex digits.
void appendSpanStart(QString &out, TColor color)
{
    out += u"<span style=\"color:#";
    for (const int c : {colorRed(color), colorGreen(color), colorBlue(color)}) {
        out += QChar(u"0123456789abcdef"[c >> 4]);
        out += QChar(u"0123456789abcdef"[c & 15]);
    }
    out += u"\">";
}

} // namespace

QString LogHtml(const TLogStore &store, qint64 from, qint64 to)
{
    from = std::max<qint64>(from, 0);
    to = std::min(to, store.charCount());
    QString out;
    if (from >= to)
        return out;
    out.reserve(to - from + 64);
    QString piece;
    for (qint64 i = store.entryAt(from); i < store.entryCount(); ++i) {
        const TLogStore::EntryView e = store.entry(i);
        if (e.start >= to)
            break;
        piece.clear();
        store.appendEntryText(piece, i, from, to);
        appendSpanStart(out, e.color);
        appendEscaped(out, piece);
        out += u"</span>";
    }
    return out;
}
