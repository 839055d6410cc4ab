// The line finding of text entries on arbitrary bytes: the starts, breaks,
// end and longest line that each scan the processor runs gives, into lists
// of both widths whose block ends anywhere near the new starts, must be what
// the plain byte loop gives, and the copy must be the bytes and no more. So
// must 16-bit starts with their table of 64 KiB windows, for chunks of any
// size, copied to a place aligned as the store aligns large chunks.
//
// Input: a byte for the floor of the longest line, a byte for how many
// places the list's block has left, a byte choosing whether the bytes are
// taken as they are or as line breaks and two letters (bit 0), and whether
// they are laid over a chunk of letters of 1 to 4 windows (bits 1 and 2
// both set; the count less one in bits 3 and 4), then the bytes. Laid over
// windows, the bytes come after a byte that says by how much the chunk's
// size differs from a whole number of windows (as a signed byte) and one
// whose bits say at which windows' first bytes they are laid, centred
// there. Such a chunk is checked only as 16-bit starts with windows, which
// alone take chunks that large, so that it leaves time for the rest.

#include "fuzzcheck.h"
#include "overwindows.h"
#include "textlines.h"
#include "textoracle.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdint>

namespace {

constexpr qint64 kBlock = 16384;   // elements of a block of TBlockList
constexpr qint64 kGuard = 80;     // bytes after the copy that must stay as they are
constexpr qint64 kBefore = 256;   // elements before the new ones that must stay as they are

// 0, 1, 2... as a list's elements before the new ones.
template <typename Start>
const QList<Start> &counting()
{
    static const QList<Start> out = [] {
        QList<Start> values(kBlock);
        for (qint64 j = 0; j < kBlock; ++j)
            values[j] = Start(j);
        return values;
    }();
    return out;
}

void checkWindowed(QByteArrayView data, qint64 floor, qint64 left, TTextScan scan, const PlainLines &want)
{
    TBlockList<quint16> list;
    list.append(counting<quint16>().data(), kBlock - left);
    // The table's block ends among a large chunk's windows too.
    TBlockList<quint32> windows;
    const qint64 windowsBefore = kBlock - 1 - left % 16;
    windows.append(counting<quint32>().data(), windowsBefore);
    QByteArray buffer(data.size() + kStreamAlign + 2 * kGuard, '\x5a');
    const qint64 at = kGuard + qint64(-reinterpret_cast<quintptr>(buffer.data() + kGuard) & (kStreamAlign - 1));
    const TTextLines got = copyTextLines(buffer.data() + at, data.data(), data.size(), list, windows, floor, scan);
    FUZZ_CHECK(QByteArrayView(buffer).sliced(at, data.size()) == data);
    FUZZ_CHECK(QByteArrayView(buffer).first(at).count('\x5a') == at);
    FUZZ_CHECK(QByteArrayView(buffer).sliced(at + data.size()).count('\x5a') == buffer.size() - at - data.size());
    FUZZ_CHECK(got.breaks == want.breaks);
    FUZZ_CHECK(got.endsInBreak == want.endsInBreak);
    FUZZ_CHECK(got.longest == want.longest);
    const PlainWindows wantWindows = plainWindows(want.starts, data.size());
    FUZZ_CHECK(list.size() == kBlock - left + wantWindows.low.size());
    for (qint64 j = std::max<qint64>(0, kBlock - left - kBefore); j < kBlock - left; ++j)
        FUZZ_CHECK(qint64(list[j]) == j);
    for (qint64 j = 0; j < wantWindows.low.size(); ++j)
        FUZZ_CHECK(qint64(list[kBlock - left + j]) == wantWindows.low.at(j));
    FUZZ_CHECK(windows.size() == windowsBefore + wantWindows.windows.size());
    FUZZ_CHECK(qint64(windows[windowsBefore - 1]) == windowsBefore - 1);
    for (qint64 k = 0; k < wantWindows.windows.size(); ++k)
        FUZZ_CHECK(qint64(windows[windowsBefore + k]) == wantWindows.windows.at(k));
}

template <typename Start>
void check(QByteArrayView data, qint64 floor, qint64 left, TTextScan scan, const PlainLines &want)
{
    static const QList<Start> filler = [] {
        QList<Start> out(kBlock);
        for (qint64 j = 0; j < kBlock; ++j)
            out[j] = Start(j);
        return out;
    }();
    TBlockList<Start> list;
    list.append(filler.data(), kBlock - left);
    QByteArray dst(data.size() + kGuard, '\x5a');
    const TTextLines got = copyTextLines(dst.data(), data.data(), data.size(), list, floor, scan);
    FUZZ_CHECK(QByteArrayView(dst).first(data.size()) == data);
    FUZZ_CHECK(QByteArrayView(dst).sliced(data.size()) == QByteArray(kGuard, '\x5a'));
    FUZZ_CHECK(got.breaks == want.breaks);
    FUZZ_CHECK(got.endsInBreak == want.endsInBreak);
    FUZZ_CHECK(got.longest == want.longest);
    FUZZ_CHECK(list.size() == kBlock - left + want.starts.size());
    for (qint64 j = std::max<qint64>(0, kBlock - left - kBefore); j < kBlock - left; ++j)
        FUZZ_CHECK(qint64(list[j]) == j);
    for (qint64 j = 0; j < want.starts.size(); ++j)
        FUZZ_CHECK(qint64(list[kBlock - left + j]) == want.starts.at(j));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const qint64 floor = data[0];
    const qint64 left = data[1];
    const bool laid = (data[2] & 6) == 6;
    if (laid && size < 5)
        return 0;
    const size_t skip = laid ? 5 : 3;
    QByteArray bytes(reinterpret_cast<const char *>(data + skip), qsizetype(size - skip));
    if (data[2] & 1) {
        for (char &c : bytes)
            c = "ab\r\n"[uint8_t(c) % 4];
    }
    if (laid)
        bytes = overWindows(bytes, 1 + (data[2] >> 3 & 3), int8_t(data[3]), data[4]);
    const PlainLines want = plainLines(bytes, floor);
    QList<TTextScan> scans = {TTextScan::Baseline};
    if (avx2Runs())
        scans.append(TTextScan::Avx2);
    for (const TTextScan scan : scans) {
        if (!laid) {
            check<quint32>(bytes, floor, left, scan, want);
            if (bytes.size() <= 0xFFFF)
                check<quint16>(bytes, floor, left, scan, want);
        }
        checkWindowed(bytes, floor, left, scan, want);
    }
    return 0;
}
