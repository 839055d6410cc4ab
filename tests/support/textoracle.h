#pragma once
// The lines of a text chunk found the plain way, a byte at a time: what the
// log's line finding must give for any bytes.

#include <QByteArrayView>
#include <QList>

#include <algorithm>

struct PlainLines
{
    QList<qint64> starts;   // after each break, but not the place after a break at the very end
    qint64 breaks = 0;
    qint64 longest = 0;     // at least the floor asked for
    bool endsInBreak = false;
};

// What a fuzz target is to explore is the code it checks, not this loop,
// whose compares a coverage build would otherwise trace byte by byte, most
// of the time a chunk of many windows takes.
#if defined(__clang__)
#define QUILL_ORACLE_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define QUILL_ORACLE_UNTRACED
#endif

// CR LF, a lone CR and a lone LF each end a line.
QUILL_ORACLE_UNTRACED inline PlainLines plainLines(QByteArrayView d, qint64 floor)
{
    PlainLines out;
    out.longest = floor;
    const qint64 n = d.size();
    // Through a pointer, which a fuzz build does not check at every index as it does a view's.
    const char *const p = d.data();
    qint64 begin = 0;
    for (qint64 i = 0; i < n; ++i) {
        if (p[i] != '\r' && p[i] != '\n')
            continue;
        out.longest = std::max(out.longest, i - begin);
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')
            ++i;
        begin = i + 1;
        ++out.breaks;
        if (begin < n)
            out.starts.append(begin);
    }
    out.longest = std::max(out.longest, n - begin);
    out.endsInBreak = n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n');
    return out;
}

// What starts kept in 16 bits for a chunk of n bytes must hold: each start's
// offset within its window of 65,536 bytes, and for each window after the
// first that the bytes reach into, how many starts lie before it.
struct PlainWindows
{
    QList<qint64> low;
    QList<qint64> windows;
};

inline PlainWindows plainWindows(const QList<qint64> &starts, qint64 n)
{
    constexpr qint64 kWindow = 65536;
    PlainWindows out;
    for (const qint64 start : starts)
        out.low.append(start % kWindow);
    for (qint64 edge = kWindow; edge < n; edge += kWindow)
        out.windows.append(std::lower_bound(starts.begin(), starts.end(), edge) - starts.begin());
    return out;
}
