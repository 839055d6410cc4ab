#pragma once
// Reproducible arbitrary bytes for tests and fuzz targets: the same seed gives
// the same bytes on every run.

#include <QByteArray>
#include <QRandomGenerator>

inline QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out)
        c = char(gen.bounded(256));
    return out;
}
