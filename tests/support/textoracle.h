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

// CR LF, a lone CR and a lone LF each end a line.
inline PlainLines plainLines(QByteArrayView d, qint64 floor)
{
    PlainLines out;
    out.longest = floor;
    const qint64 n = d.size();
    qint64 begin = 0;
    for (qint64 i = 0; i < n; ++i) {
        if (d[i] != '\r' && d[i] != '\n')
            continue;
        out.longest = std::max(out.longest, i - begin);
        if (d[i] == '\r' && i + 1 < n && d[i + 1] == '\n')
            ++i;
        begin = i + 1;
        ++out.breaks;
        if (begin < n)
            out.starts.append(begin);
    }
    out.longest = std::max(out.longest, n - begin);
    out.endsInBreak = n > 0 && (d[n - 1] == '\r' || d[n - 1] == '\n');
    return out;
}
