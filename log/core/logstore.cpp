#include "logstore.h"

#include "arenasupply.h"
#include "floordiv.h"
#include "logrender.h"
#include "textlines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A store's first arena block is allocated without being written, so the
// unused tail of a small log's block costs address space, not resident
// memory; the blocks after it come prepared.
constexpr qint64 kArenaBlock = TArenaSupply::kBlock;
// Bulk rendering goes through temporaries of about this many input bytes.
constexpr qint64 kRenderPiece = qint64(1) << 20;

constexpr qint64 kDumpLine = logrender::kFullLineLength;          // 71 with CR LF
constexpr qint64 kDumpBytes = logrender::kBytesPerLine;

bool isBreak(char c)
{
    return c == '\r' || c == '\n';
}

qint64 toMsecs(qint64 usecs)
{
    return floorDiv(usecs, 1000);
}

qint64 toSeconds(qint64 usecs)
{
    return floorDiv(usecs, 1000000);
}

// How many of the first count values, which never decrease, are at most value.
template <typename Key>
qint64 countAtOrBelow(qint64 count, qint64 value, Key key)
{
    qint64 lo = 0, hi = count;   // the first value above it is at an index in [lo, hi]
    while (lo < hi) {
        const qint64 mid = lo + (hi - lo) / 2;
        if (key(mid) <= value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Appends the part of piece [pieceStart, pieceStart + piece.size()) that lies in [from, to).
void appendClipped(QString &out, QStringView piece, qint64 pieceStart, qint64 from, qint64 to)
{
    const qint64 a = std::max(from, pieceStart);
    const qint64 b = std::min(to, pieceStart + piece.size());
    if (a < b)
        out.append(piece.mid(a - pieceStart, b - a));
}

} // namespace

TLocalTime::TLocalTime(const QTimeZone &zone)
    : m_zone(zone)
{
}

QDateTime TLocalTime::at(qint64 msecs)
{
    if (msecs < m_from || msecs >= m_until)
        findOffset(msecs);
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, m_offset);
}

void TLocalTime::findOffset(qint64 msecs)
{
    constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    if (!m_zone.isValid()) {
        // No zone data to go by: the C library's local time, for this moment only.
        m_offset = QDateTime::fromMSecsSinceEpoch(msecs).offsetFromUtc();
        m_from = m_until = msecs;
        return;
    }
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    m_offset = m_zone.offsetFromUtc(utc);
    m_from = -kNever;
    m_until = kNever;
    if (!m_zone.hasTransitions())
        return;
    // A transition takes effect at its own moment, so the one at msecs counts as before it.
    const QTimeZone::OffsetData before = m_zone.previousTransition(utc.addMSecs(1));
    const QTimeZone::OffsetData after = m_zone.nextTransition(utc);
    if (before.atUtc.isValid())
        m_from = before.atUtc.toMSecsSinceEpoch();
    if (after.atUtc.isValid())
        m_until = after.atUtc.toMSecsSinceEpoch();
}

TLogStore::TLogStore(const QLocale &locale, const QTimeZone &zone)
    : m_locale(locale), m_localTime(zone)
{
}

void TLogStore::append(TColor color, const QString &caption, const QDateTime &when, Render render,
                       QByteArrayView data, const TLogPair &pair, TLogEvent event)
{
    append(color, caption, when.toMSecsSinceEpoch() * 1000, render, data, pair, event);
}

void TLogStore::append(TColor color, const QString &caption, qint64 usecs, Render render, QByteArrayView data,
                       const TLogPair &pair, TLogEvent event)
{
    // A small entry costs its bytes and less than 40 more, its line start included.
    static_assert(sizeof(Packed) == 28 && sizeof(Group) == 48, "an entry grew");
    Q_ASSERT(data.size() <= qint64(std::numeric_limits<quint32>::max()));
    Entry e{};
    e.firstLine = m_lineCount;
    e.firstChar = m_charCount;
    e.usecs = usecs;
    e.color = color;
    e.caption = captionId(caption);
    e.render = render;
    e.pair = pair.number;
    e.event = event;
    e.separator = m_lineCount > 0 && !m_lastLineEmpty;
    Q_ASSERT(stamp(m_appendStamps, usecs).size() <= 255);
    e.stampLength = quint8(stamp(m_appendStamps, usecs).size());
    e.headerLength = quint32(e.stampLength + caption.size());
    e.size = quint32(data.size());
    e.firstStart = m_starts.size();
    e.firstWindow = m_windows.size();
    notePair(pair);

    const char *d = data.data();
    const qint64 n = data.size();
    char *kept = place(n);
    e.data = kept;
    qint64 longest = e.headerLength;
    if (render == Render::Text) {
        const TTextLines lines = copyTextLines(kept, d, n, m_starts, m_windows, longest);
        Q_ASSERT(lines.endsInBreak == (n > 0 && isBreak(d[n - 1])));
        Q_ASSERT(m_windows.size() - e.firstWindow == startWindowsAfterFirst(n));
        e.breaks = lines.breaks;
        e.endsInBreak = lines.endsInBreak;
        longest = lines.longest;
        m_lastLineEmpty = n == 0 || e.endsInBreak;
    } else {
        copyLogBytes(kept, d, n);
        // Every dump line ends in CR LF, so the entry always ends in an empty line.
        e.breaks = (n + kDumpBytes - 1) / kDumpBytes;
        if (n > 0)
            longest = std::max(longest, DumpHexLength(std::min(n, kDumpBytes)) - 2);
        m_lastLineEmpty = true;
    }
    noteSource(-1);
    finishAppend(e, longest);
}

void TLogStore::appendFrom(const std::shared_ptr<const TLogStore> &source, qint64 entry)
{
    const Entry s = source->decode(entry);
    if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end())
        m_sources.push_back(source);
    Entry e = s;
    e.firstLine = m_lineCount;
    e.firstChar = m_charCount;
    const QString &caption = source->m_captions.at(s.caption);
    e.caption = captionId(caption);
    e.separator = m_lineCount > 0 && !m_lastLineEmpty;
    // This store's locale and zone may write the time stamp differently.
    e.stampLength = quint8(stamp(m_appendStamps, s.usecs).size());
    e.headerLength = quint32(e.stampLength + caption.size());
    e.firstStart = m_starts.size();
    e.firstWindow = m_windows.size();
    if (s.render == Render::Text) {
        m_starts.append(source->m_starts, s.firstStart, source->storedStarts(s));
        m_windows.append(source->m_windows, s.firstWindow, windowsOf(s));
        m_lastLineEmpty = s.size == 0 || s.endsInBreak;
    } else {
        m_lastLineEmpty = true;
    }
    if (const TLogPair *p = source->pair(s.pair))
        notePair(*p);
    noteSource(entry);
    finishAppend(e, std::max<qint64>(e.headerLength, longestDataLine(e)));
}

void TLogStore::finishAppend(Entry &e, qint64 longest)
{
    pack(e);
    m_lineCount += lineCountOf(e);
    m_charCount += entryLength(e);
    m_maxLineLength = std::max(m_maxLineLength, longest);
}

void TLogStore::notePair(const TLogPair &pair)
{
    if (pair.number == 0 || pair == m_lastPair)
        return;
    TLogPair kept = pair;
    kept.client.address = sharedAddress(pair.client.address);
    kept.destination.address = sharedAddress(pair.destination.address);
    m_pairs.insert(pair.number, kept);
    m_lastPair = kept;
}

// A log of many short connections holds a pair for each, and they nearly all
// name the same few addresses: one copy of each text serves them all.
QString TLogStore::sharedAddress(const QString &address)
{
    if (address.isEmpty())
        return address;
    // Mostly the last pair's: a comparison finds it without hashing the text.
    for (const QString *last : {&m_lastPair.client.address, &m_lastPair.destination.address}) {
        if (*last == address)
            return *last;
    }
    return *m_addresses.insert(address);
}

// Source indices are kept from the first entry appended from another store on.
void TLogStore::noteSource(qint64 sourceEntry)
{
    if (sourceEntry < 0 && m_sourceEntries.isEmpty())
        return;
    while (m_sourceEntries.size() < m_entries.size())
        m_sourceEntries.append(-1);
    m_sourceEntries.append(sourceEntry);
}

qint64 TLogStore::longestDataLine(const Entry &e) const
{
    if (e.render == Render::Dump)
        return e.size > 0 ? DumpHexLength(std::min<qint64>(e.size, kDumpBytes)) - 2 : 0;
    // A line is at most the distance to the next start less one break character;
    // the bytes are read only for a line that could be the longest so far.
    qint64 longest = 0;
    qint64 start = 0;
    qint64 window = 0;
    for (qint64 j = 0; j < e.breaks; ++j) {
        const qint64 next = breakStart(e, j, &window);
        if (next - start - 1 > longest) {
            const bool crLf = next >= 2 && e.data[next - 2] == '\r' && e.data[next - 1] == '\n';
            longest = std::max(longest, next - start - (crLf ? 2 : 1));
        }
        start = next;
    }
    return std::max<qint64>(longest, e.size - start);
}

TLogStore::Record TLogStore::record(qint64 entry) const
{
    // What was appended needs no position, so no walk through the entry's group.
    Entry e;
    unpack(entry, e);
    return {e.color, m_captions.at(e.caption), e.usecs, e.render, QByteArrayView(e.data, e.size), e.pair, e.event};
}

qint64 TLogStore::entryStart(qint64 entry) const
{
    const Entry e = decode(entry);
    return e.firstChar + headerStart(e);
}

qint64 TLogStore::sourceEntry(qint64 entry) const
{
    return entry < m_sourceEntries.size() ? m_sourceEntries[entry] : -1;
}

const TLogPair *TLogStore::pair(quint32 number) const
{
    const auto it = m_pairs.constFind(number);
    return it == m_pairs.cend() ? nullptr : &*it;
}

quint32 TLogStore::captionId(const QString &caption)
{
    if (m_lastCaption < quint32(m_captions.size()) && m_captions.at(m_lastCaption) == caption)
        return m_lastCaption;
    const auto it = m_captionIds.constFind(caption);
    if (it != m_captionIds.cend())
        return m_lastCaption = *it;
    const quint32 id = quint32(m_captions.size());
    Q_ASSERT(id < (1u << 24));
    m_captions.append(caption);
    m_captionLengths.push_back(quint32(caption.size()));
    m_captionIds.insert(caption, id);
    return m_lastCaption = id;
}

// EntryHeader with no caption: the date and time, and the space the caption follows.
const QString &TLogStore::stamp(TPerSecond<QString> &stamps, qint64 usecs) const
{
    QString &text = stamps.at(toSeconds(usecs));
    if (text.isEmpty())
        text = EntryHeader(m_localTime.at(toMsecs(usecs)), QString(), m_locale);
    return text;
}

char *TLogStore::place(qint64 n)
{
    if (n == 0)
        return nullptr;
    char *p;
    if (n > kArenaBlock) {
        m_blocks.emplace_back(TArenaSupply::allocate(n));
        p = m_blocks.back().get();
    } else {
        // A large chunk is aligned, so that it is copied around the cache.
        const auto padFor = [n](const char *at) {
            return n >= kStreamFrom ? qint64(-reinterpret_cast<quintptr>(at) & (kStreamAlign - 1)) : 0;
        };
        qint64 pad = padFor(m_free);
        if (n + pad > m_freeSize) {
            // A log that has filled a block is likely to fill more.
            m_blocks.emplace_back(m_free ? TArenaSupply::instance().take() : TArenaSupply::allocate(kArenaBlock));
            m_free = m_blocks.back().get();
            m_freeSize = kArenaBlock;
            pad = padFor(m_free);
        }
        p = m_free + pad;
        m_free += pad + n;
        m_freeSize -= pad + n;
        m_storedBytes += pad;
    }
    m_storedBytes += n;
    return p;
}

qint64 TLogStore::memoryBytes() const
{
    const auto stringBytes = [](const QString &s) {
        return s.isEmpty() ? 0 : qint64(sizeof(QArrayData)) + (s.capacity() + 1) * qint64(sizeof(QChar));
    };
    qint64 pairs = qint64(m_pairs.capacity()) + qint64(m_pairs.size()) * qint64(sizeof(quint32) + sizeof(TLogPair));
    pairs += qint64(m_addresses.capacity());
    for (const QString &address : m_addresses)
        pairs += qint64(sizeof(QString)) + stringBytes(address);
    return m_storedBytes + m_entries.usedBytes() + m_groups.usedBytes() + m_starts.usedBytes()
        + m_windows.usedBytes() + m_sourceEntries.usedBytes()
        + qint64(m_farUsecs.capacity() * sizeof(m_farUsecs[0]) + m_farData.capacity() * sizeof(m_farData[0]))
        + qint64(m_blocks.capacity() * sizeof(m_blocks[0])) + pairs;
}

void TLogStore::ArenaFree::operator()(char *p) const
{
    std::free(p);
}

QString TLogStore::header(const Entry &e) const
{
    return stamp(m_readStamps, e.usecs) + m_captions.at(e.caption);
}

qint64 TLogStore::renderedLength(const Entry &e) const
{
    return e.render == Render::Text ? e.size : DumpHexLength(e.size);
}

qint64 TLogStore::entryOfLine(qint64 line) const
{
    line = std::clamp<qint64>(line, 0, m_lineCount);
    return entryOf(line, true);
}

qint64 TLogStore::entryOfChar(qint64 pos) const
{
    return entryOf(pos, false);
}

// The last entry whose first line (or first character) is at most value; -1
// when there is none. Both grow with every entry.
qint64 TLogStore::entryOf(qint64 value, bool byLine) const
{
    const qint64 g = countAtOrBelow(m_groups.size(), value, [&](qint64 i) {
                         return byLine ? m_groups[i].firstLine : m_groups[i].firstChar;
                     }) - 1;
    if (g < 0)
        return -1;
    const qint64 last = std::min(m_entries.size(), (g + 1) << kGroupBits) - 1;
    qint64 k = g << kGroupBits;
    // From the entry last read when it lies on the way.
    if (m_cursorIndex > k && m_cursorIndex <= last && (byLine ? m_cursor.firstLine : m_cursor.firstChar) <= value)
        k = m_cursorIndex;
    Entry e = decode(k);
    while (k < last && (byLine ? e.firstLine + lineCountOf(e) : e.firstChar + entryLength(e)) <= value)
        advance(k, e);
    m_cursor = e;
    m_cursorIndex = k;
    return k;
}

// The entry after k, from entry k.
void TLogStore::advance(qint64 &k, Entry &e) const
{
    e.firstLine += lineCountOf(e);
    e.firstChar += entryLength(e);
    e.firstStart += storedStarts(e);
    e.firstWindow += windowsOf(e);
    unpack(++k, e);
}

TLogStore::Entry TLogStore::decode(qint64 i) const
{
    const qint64 first = i >> kGroupBits << kGroupBits;
    if (m_cursorIndex == i)
        return m_cursor;
    Entry e;
    qint64 k;
    if (m_cursorIndex >= first && m_cursorIndex < i) {
        e = m_cursor;
        k = m_cursorIndex;
    } else {
        const Group &g = m_groups[i >> kGroupBits];
        e.firstLine = g.firstLine;
        e.firstChar = g.firstChar;
        e.firstStart = g.firstStart;
        e.firstWindow = g.firstWindow;
        k = first;
        unpack(k, e);
    }
    while (k < i)
        advance(k, e);
    m_cursor = e;
    m_cursorIndex = i;
    return e;
}

namespace {
// The flag bits above a packed entry's colour.
constexpr quint32 kSeparator = 1u << 24;
constexpr quint32 kEndsInBreak = 1u << 25;
constexpr quint32 kDump = 1u << 26;
constexpr int kEventShift = 27;        // five bits

template <typename T>
T farValue(const std::vector<std::pair<qint64, T>> &list, qint64 i)
{
    const auto it = std::lower_bound(list.begin(), list.end(), i, [](const auto &p, qint64 k) { return p.first < k; });
    Q_ASSERT(it != list.end() && it->first == i);
    return it->second;
}
} // namespace

// Entry i's own fields into e; the positions e holds are left as they are.
void TLogStore::unpack(qint64 i, Entry &e) const
{
    const Packed &p = m_entries[i];
    const Group &g = m_groups[i >> kGroupBits];
    e.usecs = p.usecs == kFar ? farValue(m_farUsecs, i) : g.usecs + p.usecs;
    e.size = p.size;
    // As addresses, like the offset was taken: the bytes need not share the group's block.
    e.data = p.size == 0            ? nullptr
             : p.offset == kFar ? farValue(m_farData, i)
                                : reinterpret_cast<const char *>(quintptr(g.data) + p.offset);
    e.breaks = (p.colorFlags & kDump) ? (qint64(p.size) + kDumpBytes - 1) / kDumpBytes : p.breaks;
    e.pair = p.pair;
    e.color = p.colorFlags & 0xFFFFFF;
    e.separator = p.colorFlags & kSeparator;
    e.endsInBreak = p.colorFlags & kEndsInBreak;
    e.render = (p.colorFlags & kDump) ? Render::Dump : Render::Text;
    e.event = TLogEvent((p.colorFlags >> kEventShift) & 31);
    e.caption = p.captionStamp & 0xFFFFFF;
    e.stampLength = quint8(p.captionStamp >> 24);
    e.headerLength = e.stampLength + m_captionLengths[e.caption];
}

void TLogStore::pack(const Entry &e)
{
    const qint64 i = m_entries.size();
    if ((i >> kGroupBits) == m_groups.size())
        m_groups.append({e.firstLine, e.firstChar, e.firstStart, e.firstWindow, e.usecs, nullptr});
    Group &g = m_groups[i >> kGroupBits];
    if (!g.data && e.size > 0)
        g.data = e.data;
    Packed p{};
    const qint64 usecs = e.usecs - g.usecs;
    if (usecs >= 0 && usecs < kFar) {
        p.usecs = quint32(usecs);
    } else {
        p.usecs = kFar;
        m_farUsecs.emplace_back(i, e.usecs);
    }
    if (e.size > 0) {
        // Compared as addresses, since the bytes may lie in any block.
        const quintptr at = quintptr(e.data), base = quintptr(g.data);
        if (at >= base && at - base < kFar) {
            p.offset = quint32(at - base);
        } else {
            p.offset = kFar;
            m_farData.emplace_back(i, e.data);
        }
    }
    p.size = e.size;
    p.breaks = e.render == Render::Text ? quint32(e.breaks) : 0;
    p.pair = e.pair;
    p.colorFlags = (e.color & 0xFFFFFF) | (e.separator ? kSeparator : 0) | (e.endsInBreak ? kEndsInBreak : 0)
        | (e.render == Render::Dump ? kDump : 0) | (quint32(e.event) << kEventShift);
    p.captionStamp = e.caption | quint32(e.stampLength) << 24;
    m_entries.append(p);
}

// The data line start after break j of a text entry. Code that reads them
// in order passes the window of the one it read before in *window, and the
// window is found from there rather than searched for.
qint64 TLogStore::breakStart(const Entry &e, qint64 j, qint64 *window) const
{
    if (e.endsInBreak && j == e.breaks - 1)
        return e.size;
    const qint64 low = m_starts[e.firstStart + j];
    const qint64 windows = windowsOf(e);
    if (windows == 0)
        return low;
    // Its window is the last whose first start is at or before it: a window
    // with none, inside a long line, has the next one's index and is passed.
    // An entry has at most 65,536 windows, 16 for a relay's largest read.
    const auto firstAfter = [&](qint64 k) { return qint64(m_windows[e.firstWindow + k]); };   // of window k + 1
    qint64 w;
    if (window) {
        for (w = *window; w < windows && firstAfter(w) <= j; ++w) {
        }
        *window = w;
    } else {
        w = countAtOrBelow(windows, j, firstAfter);
    }
    return (w << kStartWindowBits) + low;
}

qint64 TLogStore::dataLineStart(const Entry &e, qint64 j) const
{
    if (e.render == Render::Dump)
        return j < e.breaks ? j * kDumpLine : DumpHexLength(e.size);
    return j == 0 ? 0 : breakStart(e, j - 1);
}

TLogStore::Span TLogStore::span(const Entry &e, qint64 localLine) const
{
    if (e.separator) {
        if (localLine == 0)
            return {0, 0};
        --localLine;
    }
    if (localLine == 0)
        return {headerStart(e), e.headerLength};
    const qint64 j = localLine - 1;
    const qint64 start = dataLineStart(e, j);
    qint64 end;
    if (e.render == Render::Dump) {
        end = j < e.breaks ? std::min(start + kDumpLine, DumpHexLength(e.size)) - 2 : start;
    } else if (j < e.breaks) {
        const qint64 next = breakStart(e, j);
        const bool crLf = next >= 2 && e.data[next - 2] == '\r' && e.data[next - 1] == '\n';
        end = next - (crLf ? 2 : 1);
    } else {
        end = e.size;
    }
    return {dataStart(e) + start, end - start};
}

qint64 TLogStore::lineLength(qint64 line) const
{
    if (line < 0 || line >= m_lineCount)
        return 0;
    const Entry e = decode(entryOfLine(line));
    return span(e, line - e.firstLine).length;
}

QString TLogStore::lineText(qint64 line, qint64 from, qint64 count) const
{
    QString out;
    if (line < 0 || line >= m_lineCount)
        return out;
    const Entry e = decode(entryOfLine(line));
    const Span s = span(e, line - e.firstLine);
    from = std::clamp<qint64>(from, 0, s.length);
    const qint64 to = count < 0 ? s.length : std::min(s.length, from + count);
    appendText(out, e, s.start + from, s.start + to);
    return out;
}

TColor TLogStore::lineColor(qint64 line) const
{
    if (m_entries.isEmpty())
        return clBlack;
    const qint64 i = std::clamp<qint64>(entryOfLine(line), 0, m_entries.size() - 1);
    return decode(i).color;
}

qint64 TLogStore::lineStart(qint64 line) const
{
    if (line >= m_lineCount)
        return m_charCount;
    if (line <= 0)
        return 0;
    const Entry e = decode(entryOfLine(line));
    return e.firstChar + span(e, line - e.firstLine).start;
}

qint64 TLogStore::lineAt(qint64 pos) const
{
    if (pos >= m_charCount)
        return m_lineCount;
    if (pos <= 0)
        return 0;
    const Entry e = decode(entryOfChar(pos));
    qint64 rel = pos - e.firstChar;
    qint64 line = e.firstLine;
    if (e.separator) {
        if (rel < headerStart(e))
            return line;
        ++line;
    }
    if (rel < dataStart(e))
        return line;
    ++line;
    rel -= dataStart(e);
    if (rel >= renderedLength(e))
        return line + e.breaks;
    if (e.render == Render::Dump)
        return line + rel / kDumpLine;
    // Data lines before rel: the starts at or before it.
    return line + countAtOrBelow(e.breaks, rel, [&](qint64 i) { return breakStart(e, i); });
}

QString TLogStore::text(qint64 from, qint64 to) const
{
    from = std::max<qint64>(from, 0);
    to = std::min(to, m_charCount);
    QString out;
    if (from >= to)
        return out;
    out.reserve(to - from);
    for (qint64 i = entryOfChar(from); i < m_entries.size(); ++i) {
        const Entry e = decode(i);
        if (e.firstChar >= to)
            break;
        appendText(out, e, from - e.firstChar, to - e.firstChar);
    }
    return out;
}

void TLogStore::appendEntryText(QString &out, qint64 entry, qint64 from, qint64 to) const
{
    const Entry e = decode(entry);
    appendText(out, e, from - e.firstChar, to - e.firstChar);
}

void TLogStore::appendText(QString &out, const Entry &e, qint64 from, qint64 to) const
{
    const TEntryLayout l = layout(e);
    const qint64 hs = l.headerStart();
    const qint64 he = l.headerEnd();
    const qint64 ds = l.dataStart();
    const qint64 de = l.dataEnd(renderedLength(e));
    constexpr QStringView kBreak = TEntryLayout::kLineBreak;
    appendClipped(out, kBreak, 0, from, std::min(to, hs));
    if (from < he && to > hs)
        appendClipped(out, header(e), hs, from, to);
    appendClipped(out, kBreak, he, from, to);
    if (from < de && to > ds)
        appendData(out, e, std::max(from, ds) - ds, std::min(to, de) - ds);
    appendClipped(out, kBreak, de, from, to);
}

// Characters [from, to) of the rendered data, rendered piece by piece.
void TLogStore::appendData(QString &out, const Entry &e, qint64 from, qint64 to) const
{
    if (e.render == Render::Text) {
        for (qint64 a = from; a < to; a += kRenderPiece)
            out.append(PrintableTextToString(QByteArrayView(e.data + a, std::min(to - a, kRenderPiece))));
        return;
    }
    const qint64 lastLine = (to - 1) / kDumpLine;
    constexpr qint64 linesPerPiece = kRenderPiece / kDumpBytes;
    for (qint64 first = from / kDumpLine; first <= lastLine; first += linesPerPiece) {
        const qint64 lines = std::min(linesPerPiece, lastLine + 1 - first);
        const qint64 byteStart = first * kDumpBytes;
        // The piece's offsets go on from the chunk's own, wrapping as they do there.
        const QByteArray dump = DumpHex(e.data + byteStart, std::min(lines * kDumpBytes, e.size - byteStart),
                                        quint16(byteStart));
        appendClipped(out, Cp1252ToString(dump), first * kDumpLine, from, to);
    }
}

TLogStore::EntryView TLogStore::entry(qint64 i) const
{
    const Entry e = decode(i);
    return {e.firstChar, e.firstChar + headerStart(e), e.firstChar + dataStart(e), renderedLength(e), e.render,
            QByteArrayView(e.data, e.size), toSeconds(e.usecs), e.caption, e.color};
}

qint64 TLogStore::entryAt(qint64 pos) const
{
    if (pos < 0)
        return 0;
    if (pos >= m_charCount)
        return m_entries.size();
    return entryOfChar(pos);
}
