#pragma once
// Reproducible arbitrary bytes for tests and fuzz targets: the same seed gives
// the same bytes on every run.

#include <QByteArray>
#include <QRandomGenerator>

#include <initializer_list>
#include <utility>

inline QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out)
        c = char(gen.bounded(256));
    return out;
}

// Lines of 20 to 120 printable bytes, each ended by CR LF, as a text protocol sends them.
inline QByteArray protocolLines(QRandomGenerator &rng, qint64 size)
{
    QByteArray out;
    out.reserve(size + 122);
    while (out.size() < size) {
        for (int k = rng.bounded(20, 121); k > 0; --k)
            out += char(rng.bounded(32, 127));
        out += "\r\n";
    }
    out.truncate(size);
    return out;
}

// Bytes of one letter, with text written over them at given places.
inline QByteArray letters(qint64 size, std::initializer_list<std::pair<qint64, QByteArray>> over)
{
    QByteArray out(size, 'a');
    for (const auto &[at, text] : over)
        out.replace(at, text.size(), text);
    return out;
}
