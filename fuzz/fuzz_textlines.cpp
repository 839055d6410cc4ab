// The line finding of text entries on arbitrary bytes: the starts, breaks,
// end and longest line that each scan the processor runs gives, into lists
// of both widths whose block ends anywhere near the new starts, must be what
// the plain byte loop gives, and the copy must be the bytes and no more.
//
// Input: a byte for the floor of the longest line, a byte for how many
// places the list's block has left, a byte choosing whether the bytes are
// taken as they are or as line breaks and two letters, then the bytes.

#include "fuzzcheck.h"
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
    QByteArray bytes(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));
    if (data[2] & 1) {
        for (char &c : bytes)
            c = "ab\r\n"[uint8_t(c) % 4];
    }
    const PlainLines want = plainLines(bytes, floor);
    QList<TTextScan> scans = {TTextScan::Baseline};
    if (avx2Runs())
        scans.append(TTextScan::Avx2);
    for (const TTextScan scan : scans) {
        check<quint32>(bytes, floor, left, scan, want);
        if (bytes.size() <= 0xFFFF)
            check<quint16>(bytes, floor, left, scan, want);
    }
    return 0;
}
