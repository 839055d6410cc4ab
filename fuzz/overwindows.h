#pragma once
// Chunks of many 64 KiB windows, the size in which the log keeps line starts,
// made from a fuzz input of a few bytes: where its lines break is what
// matters, and that is around the windows' edges.

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <cstdint>

constexpr qint64 kFuzzWindow = 65536;

// windows * kFuzzWindow + tail bytes (at least one) of a letter, with bytes
// laid centred on the first byte of each window w from 1 on whose bit
// (w - 1) % 8 of edges is set; the windows between hold one line.
inline QByteArray overWindows(QByteArrayView bytes, qint64 windows, qint64 tail, uint8_t edges)
{
    QByteArray out(std::max<qint64>(1, windows * kFuzzWindow + tail), 'a');
    for (qint64 w = 1; w * kFuzzWindow < out.size(); ++w) {
        if (!(edges >> ((w - 1) % 8) & 1))
            continue;
        const qint64 from = std::max<qint64>(0, w * kFuzzWindow - bytes.size() / 2);
        const qint64 n = std::min<qint64>(bytes.size(), out.size() - from);
        std::copy_n(bytes.data(), n, out.data() + from);
    }
    return out;
}
