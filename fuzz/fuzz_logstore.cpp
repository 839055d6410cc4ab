// The log's store and its finder on arbitrary logs: entries of any bytes,
// either rendering, any caption and pair, with the clock going any way. Every
// entry must read back as appended, the text must be what rendering each
// entry whole gives, its lines must split that text, a store of one pair
// must read like that pair's entries alone, and the finder must find what
// QString finds in the text.
//
// Input: a list of operations, each a byte and its arguments:
//   0, 1   an entry (text, dump): flags, time step, length, bytes
//   2      the clock jumps: 5 bytes, signed milliseconds
//   3      a text entry of line breaks and two letters: flags, length, bytes;
//          with bit 7 of the operation's byte set, those bytes laid over an
//          entry of 1 or 2 windows of 64 KiB (the count less one in bit 2),
//          after a byte for how far its size is from a whole number of
//          windows (signed) and one for the windows' edges they are laid on;
//          one such entry an input, as rendering its text takes a while
// The last two bytes choose the pattern searched for: a piece of the text.

#include "appended.h"
#include "fuzzcheck.h"
#include "overwindows.h"
#include "logrender.h"
#include "logsearch.h"
#include "logstore.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <memory>

namespace {

const QLocale kLocale = QLocale::c();

class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    QByteArray bytes(size_t n)
    {
        n = std::min(n, m_size - std::min(m_at, m_size));
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_at), qsizetype(n));
        m_at += n;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The text of a list of entries, each rendered whole the simple way: an
// empty line first when the entry before left its last line open.
QString referenceText(const QList<Appended> &entries)
{
    QString text;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Appended &a = entries.at(i);
        if (i > 0) {
            const Appended &b = entries.at(i - 1);
            if (b.render == TLogStore::Render::Text && !b.data.isEmpty() && !b.data.endsWith('\r')
                && !b.data.endsWith('\n'))
                text += u"\r\n";
        }
        const qint64 msecs = a.usecs / 1000 - (a.usecs % 1000 < 0 ? 1 : 0);
        text += EntryHeader(QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc()), a.caption, kLocale);
        text += u"\r\n";
        text += a.render == TLogStore::Render::Text ? PrintableTextToString(a.data) : Cp1252ToString(DumpHex(a.data));
        text += u"\r\n";
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    Input in(data, size - 2);
    const QStringList captions = {QStringLiteral("From Local"), QStringLiteral("From Remote"),
                                  QStringLiteral("Connection Opened"), QString()};
    QList<Appended> entries;
    qint64 usecs = qint64(1700000000) * 1000000;
    bool large = false;
    while (!in.atEnd() && entries.size() < 300) {
        const uint8_t opByte = in.byte();
        const uint8_t op = opByte % 4;
        if (op == 2) {
            qint64 jump = 0;
            for (int i = 0; i < 5; ++i)
                jump = jump << 8 | in.byte();
            jump = (jump << 24) >> 24;   // 40 bits, signed
            usecs += jump * 1000;
            continue;
        }
        const uint8_t flags = in.byte();
        Appended a;
        a.color = TColor(flags) * 0x010101 & 0xFFFFFF;
        a.caption = captions.at(flags & 3);
        const quint32 number = (flags >> 2) & 3;
        if (number != 0)
            a.pair = {number, {QStringLiteral("127.0.0.1"), quint16(40000 + number)}, {QStringLiteral("::1"), 80}};
        a.event = TLogEvent((flags >> 4) % 5);
        a.render = op == 1 ? TLogStore::Render::Dump : TLogStore::Render::Text;
        if (op != 3)
            usecs += qint64(in.byte()) * 37;
        a.usecs = usecs;
        const bool laid = op == 3 && (opByte & 0x80) && !large;
        const int8_t tail = laid ? int8_t(in.byte()) : 0;
        const uint8_t edges = laid ? in.byte() : 0;
        a.data = in.bytes(in.byte());
        if (op == 3) {
            for (char &c : a.data)
                c = "ab\r\n"[uint8_t(c) % 4];
        }
        if (laid) {
            a.data = overWindows(a.data, 1 + (opByte >> 2 & 1), tail, edges);
            large = true;
        }
        entries.append(a);
    }

    auto whole = std::make_shared<TLogStore>(kLocale, QTimeZone::utc());
    TLogStore direct(kLocale, QTimeZone::utc());
    TLogStore part(kLocale, QTimeZone::utc());
    QList<Appended> ofOne;
    for (qint64 i = 0; i < entries.size(); ++i) {
        const Appended &a = entries.at(i);
        appendTo(*whole, a);
        if (a.pair.number == 1) {
            part.appendFrom(whole, i);
            appendTo(direct, a);
            ofOne.append(a);
        }
    }

    // Every entry as appended, read from the last to the first.
    FUZZ_CHECK(whole->entryCount() == entries.size());
    for (qint64 i = entries.size() - 1; i >= 0; --i)
        FUZZ_CHECK(sameAsAppended(whole->record(i), entries.at(i)));

    // The text, and its lines: each line's start, text and the line at its start and end.
    const QString text = whole->text();
    FUZZ_CHECK(text == referenceText(entries));
    FUZZ_CHECK(text.size() == whole->charCount());
    qint64 start = 0;
    qint64 line = 0;
    for (qint64 i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const bool lf = !end && text.at(i) == u'\n';
        const bool cr = !end && text.at(i) == u'\r';
        if (!(end || lf || cr))
            continue;
        FUZZ_CHECK(whole->lineStart(line) == start);
        FUZZ_CHECK(whole->lineText(line) == text.mid(start, i - start));
        FUZZ_CHECK(whole->lineAt(start) == line && whole->lineAt(i) == line);
        if (cr && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
        ++line;
        if (end)
            break;
    }
    FUZZ_CHECK(whole->lineCount() == line - 1);

    // A store of one pair reads like one given its entries directly.
    FUZZ_CHECK(part.text() == direct.text());
    FUZZ_CHECK(part.lineCount() == direct.lineCount() && part.maxLineLength() == direct.maxLineLength());

    // The finder against QString, on a piece of the text in flipped case.
    if (!text.isEmpty()) {
        const qint64 from = qint64(data[size - 2]) * 7919 % text.size();
        QString pattern = text.mid(from, 1 + data[size - 1] % 12);
        for (QChar &c : pattern)
            c = c.isUpper() ? c.toLower() : c.toUpper();
        for (const Qt::CaseSensitivity cs : {Qt::CaseInsensitive, Qt::CaseSensitive}) {
            const TLogFinder finder(pattern, cs);
            FUZZ_CHECK(finder.findFirst(*whole, 0, text.size() + 1) == text.indexOf(pattern, 0, cs));
            FUZZ_CHECK(finder.findLast(*whole, 0, text.size() + 1) == text.lastIndexOf(pattern, -1, cs));
        }
    }
    return 0;
}
