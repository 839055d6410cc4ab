#pragma once
// Small helpers the benchmarks share: what a process holds in memory, and the
// kind of traffic a line-based text protocol sends. Qt Core only.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <unistd.h>

// Resident memory of a process in bytes, as its /proc statm tells it; pid 0 is
// this process. -1 when it cannot be read.
inline qint64 residentBytes(qint64 pid = 0)
{
    QFile statm(pid > 0 ? QStringLiteral("/proc/%1/statm").arg(pid) : QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// Protocol-like text of exactly `size` bytes: lines of 20 to 120 printable bytes
// ending in CR LF, the last one cut where the size ends.
inline QByteArray textChunk(qint64 size, QRandomGenerator &rng)
{
    QByteArray out;
    out.reserve(size);
    while (out.size() < size) {
        const int n = int(rng.bounded(20, 120));
        for (int i = 0; i < n && out.size() < size; ++i)
            out += char(rng.bounded(32, 127));
        out += "\r\n";
    }
    out.truncate(size);
    return out;
}
