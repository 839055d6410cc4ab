#include "logsearch.h"

#include "logrender.h"

#include <QMetaObject>

#include <algorithm>
#include <bit>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Stretches that must be rendered to be searched (hex dumps, long runs of
// short entries) are rendered this many characters at a time.
constexpr qint64 kRenderedPiece = qint64(1) << 20;
// A window of the sliced search aims at this long, so a slice ends close to its time.
constexpr qint64 kWindowNs = 2'000'000;
constexpr qint64 kMinWindow = qint64(64) << 10;
constexpr qint64 kMaxWindow = qint64(256) << 20;

// The match a scan keeps. Forward, the first one found ends the scan; backward,
// each one found replaces the one before and the scan goes on to the end.
struct Found {
    const bool last;
    qint64 at = -1;

    // True once the scan may stop.
    bool take(qint64 r)
    {
        if (r >= 0)
            at = r;
        return r >= 0 && !last;
    }
};

} // namespace

struct TLogFinder::Tables {
    std::array<char16_t, 256> exact{};
    std::array<char16_t, 256> folded{};

    Tables()
    {
        for (int b = 0; b < 256; ++b) {
            const char c = char(b);
            // The text renderer's own output for the byte, so the two cannot disagree.
            exact[b] = PrintableTextToString(QByteArrayView(&c, 1)).at(0).unicode();
            folded[b] = QChar::toCaseFolded(exact[b]);
        }
    }
};

namespace {

const TLogFinder::Tables &tables()
{
    static const TLogFinder::Tables t;
    return t;
}

} // namespace

TLogFinder::TLogFinder(const QString &pattern, Qt::CaseSensitivity cs)
    : m_pattern(pattern), m_cs(cs)
{
    const Tables &t = tables();
    m_table = cs == Qt::CaseSensitive ? t.exact.data() : t.folded.data();
    // QString compares without regard to case one UTF-16 unit at a time, each folded.
    m_folded.reserve(pattern.size());
    for (QChar c : pattern)
        m_folded.append(cs == Qt::CaseSensitive ? c.unicode() : QChar::toCaseFolded(c.unicode()));

    const auto classOf = [this](char16_t c) {
        ByteClass k;
        bool low = true;
        for (int b = 0; b < 10; ++b)
            low = low && m_table[b] == c;
        k.lowRange = low;
        k.usable = true;
        for (int b = low ? 10 : 0; b < 256; ++b) {
            if (m_table[b] != c)
                continue;
            if (k.count == ByteClass::kMaxBytes) {
                k.usable = false;
                break;
            }
            k.bytes[size_t(k.count++)] = (unsigned char)b;
        }
        return k;
    };
    m_multiLine = pattern.contains(u'\r') || pattern.contains(u'\n');
    m_inData = !pattern.isEmpty();
    QList<ByteClass> classes;
    for (char16_t c : m_folded) {
        classes.append(classOf(c));
        m_inData = m_inData && (classes.last().count > 0 || classes.last().lowRange);
    }
    // The first and the last character a vector compare can test; between them
    // they rule out nearly every place at once.
    if (!m_inData)
        return;
    const qsizetype m = classes.size();
    m_first = 0;
    while (m_first < m - 1 && !classes.at(m_first).usable)
        ++m_first;
    m_last = int(m - 1);
    while (m_last > m_first && !classes.at(m_last).usable)
        --m_last;
    m_firstClass = classes.at(m_first);
    m_lastClass = classes.at(m_last);
}

qint64 TLogFinder::findFirst(const TLogStore &store, qint64 from, qint64 to) const
{
    return scan(store, from, to, false);
}

qint64 TLogFinder::findLast(const TLogStore &store, qint64 from, qint64 to) const
{
    return scan(store, from, to, true);
}

// Only starts where a whole match fits are looked at.
qint64 TLogFinder::scan(const TLogStore &store, qint64 from, qint64 to, bool last) const
{
    from = std::max<qint64>(from, 0);
    to = std::min(to, store.charCount() - length() + 1);
    if (length() == 0 || from >= to)
        return -1;
    return m_multiLine ? scanAcrossLines(store, from, to, last) : scanLines(store, from, to, last);
}

// Without a line break in the pattern a match lies within one line: in a
// header, or in the data. The separator and the line ends between entries
// cannot hold one, so each entry costs its header, which is the same for
// every entry of one second and caption, and its data.
qint64 TLogFinder::scanLines(const TLogStore &store, qint64 from, qint64 to, bool last) const
{
    const qint64 m = length();
    Found found{last};
    for (qint64 i = store.entryAt(from); i < store.entryCount(); ++i) {
        const TLogStore::EntryView e = store.entry(i);
        if (e.start >= to)
            break;
        const qint64 headerTo = std::min(to, e.headerEnd() - m + 1);
        if (found.take(searchHeader(store, e, std::max(from, e.headerStart), headerTo, last)))
            return found.at;
        const qint64 a = std::max(from, e.dataStart);
        const qint64 b = std::min(to, e.dataEnd() - m + 1);
        if (a >= b)
            continue;
        if (e.render == TLogStore::Render::Text) {
            const auto *data = reinterpret_cast<const unsigned char *>(e.data.data());
            const qint64 r = searchData(data, e.dataLength, a - e.dataStart, b - e.dataStart, last);
            if (found.take(r >= 0 ? e.dataStart + r : -1))
                return found.at;
            continue;
        }
        for (qint64 p = a; p < b; p += kRenderedPiece) {
            if (found.take(searchRendered(store, p, std::min(b, p + kRenderedPiece), last)))
                return found.at;
        }
    }
    return found.at;
}

// Starts in [from, to) of an entry's header line.
qint64 TLogFinder::searchHeader(const TLogStore &store, const TLogStore::EntryView &e, qint64 from, qint64 to,
                                bool last) const
{
    if (from >= to)
        return -1;
    const QList<qint64> &at = m_headerMatches.get(e.headerSecond, e.caption, [&] {
        QList<qint64> matches;
        const QString header = store.text(e.headerStart, e.headerEnd());
        for (qsizetype i = header.indexOf(m_pattern, 0, m_cs); i >= 0; i = header.indexOf(m_pattern, i + 1, m_cs))
            matches.append(i);
        return matches;
    });
    const auto lo = std::lower_bound(at.begin(), at.end(), from - e.headerStart);
    const auto hi = std::lower_bound(at.begin(), at.end(), to - e.headerStart);
    if (lo == hi)
        return -1;
    return e.headerStart + (last ? *(hi - 1) : *lo);
}

// Walks the entries in order. Match starts that lie wholly inside an entry's
// text data are searched in its bytes; every other start (in separators,
// headers, line ends, dumps, and the last few of each data) joins a stretch
// that is rendered, so a match across entries is found like any other. One
// function, a little over the usual length: the stretch still to render and
// the entry whose tail is pending are state the walk and its helpers share.
qint64 TLogFinder::scanAcrossLines(const TLogStore &store, qint64 from, qint64 to, bool last) const
{
    const qint64 m = length();
    Found found{last};
    qint64 pendingFrom = 0, pendingTo = 0;   // starts still to search in rendered text
    // Each returns true once the scan may stop.
    const auto flush = [&] {
        const qint64 a = pendingFrom, b = pendingTo;
        pendingFrom = pendingTo = 0;
        return a < b && found.take(searchRendered(store, a, b, last));
    };
    const auto addRendered = [&](qint64 a, qint64 b) {
        a = std::max(a, from);
        b = std::min(b, to);
        if (a >= b)
            return false;
        if (pendingFrom < pendingTo && pendingTo == a) {
            pendingTo = b;
        } else {
            if (flush())
                return true;
            pendingFrom = a;
            pendingTo = b;
        }
        while (pendingTo - pendingFrom > kRenderedPiece) {
            const qint64 a = pendingFrom;
            pendingFrom += kRenderedPiece;
            if (found.take(searchRendered(store, a, pendingFrom, last)))
                return true;
        }
        return false;
    };

    // Starts before this end in an entry's data.
    const auto inDataEnd = [m](const TLogStore::EntryView &e) { return e.dataEnd() - m + 1; };
    // Between two text entries each at least as long as the pattern, a match
    // starting near the first one's end lies in its data's last m - 1
    // characters, the line ends and header between them and the second one's
    // first m - 1: they are put together and searched here, without rendering.
    std::optional<TLogStore::EntryView> tail;   // such an entry whose last starts are still to search
    const auto endTail = [&] {
        const bool done = tail && addRendered(inDataEnd(*tail), tail->end());
        tail.reset();
        return done;
    };
    for (qint64 i = store.entryAt(from); i < store.entryCount(); ++i) {
        const TLogStore::EntryView e = store.entry(i);
        if (e.start >= to)
            break;
        if (e.render != TLogStore::Render::Text || e.dataLength < m) {
            if (endTail() || addRendered(e.start, e.end()))
                return found.at;
            continue;
        }
        if (tail) {
            const TLogStore::EntryView before = *tail;
            tail.reset();
            if (found.take(searchBetween(store, before, e, std::max(inDataEnd(before), from), std::min(e.dataStart, to),
                                   last)))
                return found.at;
        } else if (addRendered(e.start, e.dataStart)) {
            return found.at;
        }
        const qint64 a = std::max(e.dataStart, from);
        const qint64 b = std::min(inDataEnd(e), to);
        if (a < b) {
            if (flush())
                return found.at;
            const auto *data = reinterpret_cast<const unsigned char *>(e.data.data());
            const qint64 r = searchData(data, e.dataLength, a - e.dataStart, b - e.dataStart, last);
            if (found.take(r >= 0 ? e.dataStart + r : -1))
                return found.at;
        }
        if (flush())
            return found.at;
        tail = e;
    }
    if (endTail())
        return found.at;
    flush();
    return found.at;
}

// Starts in [from, to) from the last m - 1 characters of one text entry's
// data to the start of the next one's, both at least m long: the characters
// compared are put together from the bytes, the line ends and the header.
qint64 TLogFinder::searchBetween(const TLogStore &store, const TLogStore::EntryView &before,
                                 const TLogStore::EntryView &after, qint64 from, qint64 to, bool last) const
{
    if (from >= to)
        return -1;
    const qint64 m = length();
    const qint64 base = before.dataEnd() - (m - 1);
    QList<char16_t> &text = m_between;
    text.clear();
    const auto bytes = [&](QByteArrayView data) {
        for (const char c : data)
            text.append(m_table[(unsigned char)c]);
    };
    // Line breaks compare as they are, whether the case matters or not.
    const auto lineBreak = [&] {
        for (const QChar c : TEntryLayout::kLineBreak)
            text.append(c.unicode());
    };
    bytes(before.data.last(m - 1));
    lineBreak();
    if (after.hasSeparator())
        lineBreak();
    text.append(comparedHeader(store, after));
    lineBreak();
    bytes(after.data.first(m - 1));
    const auto matchesAt = [&](qint64 k) {
        return std::equal(m_folded.begin(), m_folded.end(), text.begin() + k);
    };
    if (last) {
        for (qint64 k = to - base - 1; k >= from - base; --k) {
            if (matchesAt(k))
                return base + k;
        }
    } else {
        for (qint64 k = from - base; k < to - base; ++k) {
            if (matchesAt(k))
                return base + k;
        }
    }
    return -1;
}

// An entry's header as the characters compared; entries of one second and
// caption share it.
const QList<char16_t> &TLogFinder::comparedHeader(const TLogStore &store, const TLogStore::EntryView &e) const
{
    return m_comparedHeaders.get(e.headerSecond, e.caption, [&] {
        QList<char16_t> header;
        for (const QChar c : store.text(e.headerStart, e.headerEnd()))
            header.append(m_cs == Qt::CaseSensitive ? c.unicode() : QChar::toCaseFolded(c.unicode()));
        return header;
    });
}

// Starts in [from, to) of the rendered text; matches may run on m - 1 characters past `to`.
qint64 TLogFinder::searchRendered(const TLogStore &store, qint64 from, qint64 to, bool last) const
{
    const QString text = store.text(from, to + length() - 1);
    const QStringView view(text);
    qsizetype i;
    if (last) {
        i = view.lastIndexOf(QStringView(m_pattern), to - from - 1, m_cs);
    } else {
        i = view.indexOf(QStringView(m_pattern), 0, m_cs);
        if (i >= to - from)
            i = -1;
    }
    return i >= 0 ? from + i : -1;
}

bool TLogFinder::matchesAt(const unsigned char *at) const
{
    const char16_t *want = m_folded.constData();
    for (qsizetype k = 0; k < m_folded.size(); ++k) {
        if (m_table[at[k]] != want[k])
            return false;
    }
    return true;
}

#ifdef __SSE2__
namespace {

// A byte class as vectors: four bytes (repeated when the class has fewer) and
// an all-ones mask when bytes 0..9 belong to it too.
struct VectorClass {
    __m128i b0, b1, b2, b3, low;
};

inline __m128i member(__m128i v, const VectorClass &c)
{
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c.b0), _mm_cmpeq_epi8(v, c.b1)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, c.b2), _mm_cmpeq_epi8(v, c.b3)));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);   // unsigned v <= 9
    return _mm_or_si128(any, _mm_and_si128(low, c.low));
}

inline __m128i load(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

} // namespace
#endif

// Starts in [from, to) of data bytes, where to <= size - m + 1.
qint64 TLogFinder::searchData(const unsigned char *data, qint64, qint64 from, qint64 to, bool last) const
{
    if (!m_inData || from >= to)
        return -1;
#ifdef __SSE2__
    if (m_firstClass.usable && m_lastClass.usable) {
        const auto vectorClass = [](const ByteClass &k) {
            // With no byte of its own the class is 0..9, so 0 stands in.
            const auto byte = [&](int i) { return char(k.count ? k.bytes[size_t(std::min(i, k.count - 1))] : 0); };
            return VectorClass{_mm_set1_epi8(byte(0)), _mm_set1_epi8(byte(1)), _mm_set1_epi8(byte(2)),
                               _mm_set1_epi8(byte(3)), _mm_set1_epi8(char(k.lowRange ? -1 : 0))};
        };
        const VectorClass first = vectorClass(m_firstClass);
        const VectorClass lastClass = vectorClass(m_lastClass);
        const int f = m_first, l = m_last;
        // Bit i: start p + i passes both anchor tests. Loads stay inside the
        // data: p + 15 < to, and to + m - 1 <= size.
        const auto candidates = [&](const unsigned char *p) {
            return unsigned(_mm_movemask_epi8(_mm_and_si128(member(load(p + f), first), member(load(p + l), lastClass))));
        };
        if (!last) {
            qint64 s = from;
            for (; s + 32 <= to; s += 32) {
                // Two blocks at a time: nearly always neither has a candidate.
                const unsigned lo = candidates(data + s);
                const unsigned hi = candidates(data + s + 16);
                for (unsigned mask = lo | hi << 16; mask; mask &= mask - 1) {
                    const qint64 at = s + std::countr_zero(mask);
                    if (matchesAt(data + at))
                        return at;
                }
            }
            for (; s < to; ++s) {
                if (matchesAt(data + s))
                    return s;
            }
            return -1;
        }
        qint64 s = to;
        for (; s - 32 >= from; s -= 32) {
            const unsigned lo = candidates(data + s - 32);
            const unsigned hi = candidates(data + s - 16);
            for (unsigned mask = lo | hi << 16; mask;) {
                const int bit = 31 - std::countl_zero(mask);
                if (matchesAt(data + s - 32 + bit))
                    return s - 32 + bit;
                mask &= ~(1u << bit);
            }
        }
        for (--s; s >= from; --s) {
            if (matchesAt(data + s))
                return s;
        }
        return -1;
    }
#endif
    const char16_t firstWanted = m_folded.at(m_first);
    if (!last) {
        for (qint64 s = from; s < to; ++s) {
            if (m_table[data[s + m_first]] == firstWanted && matchesAt(data + s))
                return s;
        }
    } else {
        for (qint64 s = to - 1; s >= from; --s) {
            if (m_table[data[s + m_first]] == firstWanted && matchesAt(data + s))
                return s;
        }
    }
    return -1;
}

TLogSearchJob::TLogSearchJob(std::shared_ptr<const TLogStore> store, const TLogFinder &finder, qint64 origin,
                             Direction direction, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_finder(finder), m_direction(direction)
{
    m_origin = std::clamp<qint64>(origin, 0, m_store->charCount());
    m_at = m_origin;
    m_stop = direction == Direction::Forward ? -1 : 0;   // forward: up to the end as it grows
}

void TLogSearchJob::start()
{
    QMetaObject::invokeMethod(this, &TLogSearchJob::slice, Qt::QueuedConnection);
}

void TLogSearchJob::slice()
{
    QElapsedTimer timer;
    timer.start();
    ++m_slices;
    bool done = false;
    while (!done && timer.elapsed() < kSliceMs)
        done = step();
    m_longestSliceNs = std::max(m_longestSliceNs, timer.nsecsElapsed());
    if (!done)
        QMetaObject::invokeMethod(this, &TLogSearchJob::slice, Qt::QueuedConnection);
}

bool TLogSearchJob::step()
{
    const qint64 m = m_finder.length();
    if (m == 0) {
        emit finished(-1, false);
        return true;
    }
    QElapsedTimer timer;
    timer.start();
    qint64 found = -1;
    bool stretchDone;
    if (m_direction == Direction::Forward) {
        // Starts whose match does not fit yet wait for more text; the first
        // stretch runs to the end of the text as it is when the search gets there.
        const qint64 stop = m_stop >= 0 ? m_stop : m_store->charCount() - m + 1;
        const qint64 to = std::min(m_at + m_window, stop);
        if (m_at < to)
            found = m_finder.findFirst(*m_store, m_at, to);
        m_searched += std::max<qint64>(0, to - m_at);
        m_at = to;
        stretchDone = m_at >= stop;
    } else {
        const qint64 from = std::max(m_at - m_window, m_stop);
        if (from < m_at)
            found = m_finder.findLast(*m_store, from, m_at);
        m_searched += std::max<qint64>(0, m_at - from);
        m_at = from;
        stretchDone = m_at <= m_stop;
    }
    const qint64 ns = std::max<qint64>(timer.nsecsElapsed(), 1);
    m_window = std::clamp(m_window * kWindowNs / ns, kMinWindow, kMaxWindow);

    if (found >= 0) {
        emit finished(found, m_wrapped);
        return true;
    }
    if (!stretchDone)
        return false;
    if (m_wrapped) {
        emit finished(-1, true);
        return true;
    }
    // Round the end: the rest of the text, up to the origin (forward) or down to it.
    m_wrapped = true;
    if (m_direction == Direction::Forward) {
        m_at = 0;
        m_stop = m_origin;
    } else {
        m_at = m_store->charCount();
        m_stop = m_origin;
    }
    return false;
}
