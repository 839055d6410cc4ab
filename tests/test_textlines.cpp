// The line starts, breaks and longest line of text chunks, as appending finds
// them while it copies, against the plain byte loop, with each way of taking
// the bytes this processor runs.

#include "textlines.h"
#include "textoracle.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

QList<TTextScan> scansHere()
{
    QList<TTextScan> scans = {TTextScan::Baseline};
    if (avx2Runs())
        scans.append(TTextScan::Avx2);
    return scans;
}

std::string nameOf(TTextScan scan)
{
    return scan == TTextScan::Avx2 ? "avx2" : "baseline";
}

// Bytes after the copy's end that it must leave as they are.
constexpr qint64 kGuard = 80;
constexpr char kGuardByte = '\x5a';

// A copy's destination, misalign bytes past a kStreamAlign boundary, with
// guard bytes around it: a large chunk on the boundary is copied around the
// cache, any other the usual way.
class Destination
{
public:
    Destination(qint64 size, qint64 misalign)
        : m_size(size), m_buffer(size + misalign + kStreamAlign + 2 * kGuard, kGuardByte)
    {
        const quintptr base = reinterpret_cast<quintptr>(m_buffer.data()) + kGuard;
        m_at = kGuard + qint64(-base & (kStreamAlign - 1)) + misalign;
    }
    char *data() { return m_buffer.data() + m_at; }
    QByteArrayView copied() const { return QByteArrayView(m_buffer).sliced(m_at, m_size); }
    // Nothing before or after the copy was written.
    bool guardsKept() const
    {
        const auto kept = [](QByteArrayView v) { return v.count(kGuardByte) == v.size(); };
        return kept(QByteArrayView(m_buffer).first(m_at)) && kept(QByteArrayView(m_buffer).sliced(m_at + m_size));
    }

private:
    qint64 m_size;
    QByteArray m_buffer;
    qint64 m_at = 0;
};

// Appends data's starts to list, which may hold elements already, and checks
// what comes back against the plain way; expected gathers every start the
// list should hold. Most large chunks land on a boundary, as the store places them.
template <typename Start>
void expectPlain(QByteArrayView data, qint64 floor, TTextScan scan, TBlockList<Start> &list, QList<qint64> &expected,
                 qint64 misalign = -1)
{
    const PlainLines want = plainLines(data, floor);
    Destination dst(data.size(), misalign >= 0 ? misalign : data.size() % 3 == 0 ? 17 : 0);
    const qint64 before = list.size();
    const TTextLines got = copyTextLines(dst.data(), data.data(), data.size(), list, floor, scan);
    ASSERT_EQ(dst.copied(), data);
    ASSERT_TRUE(dst.guardsKept()) << "written outside the copy";
    ASSERT_EQ(got.breaks, want.breaks);
    ASSERT_EQ(got.endsInBreak, want.endsInBreak);
    ASSERT_EQ(got.longest, want.longest);
    ASSERT_EQ(list.size() - before, want.starts.size());
    for (qint64 j = 0; j < want.starts.size(); ++j)
        ASSERT_EQ(qint64(list[before + j]), want.starts.at(j)) << "start " << j;
    expected.append(want.starts);
}

template <typename Start>
void expectListHolds(const TBlockList<Start> &list, const QList<qint64> &expected)
{
    ASSERT_EQ(list.size(), expected.size());
    for (qint64 j = 0; j < expected.size(); ++j)
        ASSERT_EQ(qint64(list[j]), expected.at(j)) << "element " << j;
}

// Bytes with breaks at the given density: CR, LF or CR LF by the mix asked for,
// everything else any byte but those two.
QByteArray drawChunk(QRandomGenerator &rng, qint64 size, double density, int mix)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        if (rng.generateDouble() >= density) {
            char c;
            do
                c = char(rng.bounded(256));
            while (c == '\r' || c == '\n');
            out[i] = c;
            continue;
        }
        switch (mix) {
        case 0: out[i] = '\r'; break;
        case 1: out[i] = '\n'; break;
        case 2:
            out[i] = '\r';
            if (i + 1 < size)
                out[++i] = '\n';
            break;
        default: out[i] = rng.bounded(2) ? '\r' : '\n'; break;
        }
    }
    return out;
}

} // namespace

// Chunks of every size up to a few steps and now and then far larger, with no
// breaks, a few, or breaks everywhere, one list of each width filling up
// across many chunks as the store's do.
TEST(TextLines, RandomChunksOfAnyBreakDensityMatchThePlainWay)
{
    const double densities[] = {0, 0.002, 0.02, 0.1, 0.3, 0.7, 1};
    for (const TTextScan scan : scansHere()) {
        SCOPED_TRACE(nameOf(scan));
        QRandomGenerator rng(31);
        TBlockList<quint16> shortList;
        TBlockList<quint32> longList;
        QList<qint64> shortExpected, longExpected;
        for (int draw = 0; draw < 3000; ++draw) {
            SCOPED_TRACE(draw);
            const int kind = rng.bounded(100);
            const qint64 size = kind < 80   ? rng.bounded(300)
                                : kind < 97 ? rng.bounded(5000)
                                            : 60000 + rng.bounded(10000);
            const double density = densities[rng.bounded(int(std::size(densities)))];
            const QByteArray data = drawChunk(rng, size, density, rng.bounded(4));
            const qint64 floor = rng.bounded(2) ? 0 : rng.bounded(200);
            expectPlain(data, floor, scan, longList, longExpected);
            if (size <= 0xFFFF)
                expectPlain(data, floor, scan, shortList, shortExpected);
            if (testing::Test::HasFatalFailure())
                return;
        }
        expectListHolds(longList, longExpected);
        expectListHolds(shortList, shortExpected);
    }
}

// Breaks of one and two bytes, and runs of them, at every place in chunks of
// one to two steps and more, and around the place where the copy stops
// reading ahead: a CR ending one step and its LF beginning the next, a CR as
// the last byte, a pattern cut off by the chunk's end.
TEST(TextLines, BreaksAtEveryPlaceAroundStepEndsMatchThePlainWay)
{
    const QList<QByteArray> patterns = {"\r\n", "\r", "\n", "\r\r\n", "\r\n\n", "\r\r\n\n", "\n\r", "\r\r", "\n\n"};
    QList<qint64> sizes;
    for (qint64 size = 1; size <= 130; ++size)
        sizes.append(size);
    sizes << 191 << 192 << 193 << 1087 << 1088 << 1089 << 1151 << 1152 << 1153;
    for (const TTextScan scan : scansHere()) {
        SCOPED_TRACE(nameOf(scan));
        for (const QByteArray &pattern : patterns) {
            SCOPED_TRACE(pattern.toHex().toStdString());
            TBlockList<quint16> list;
            QList<qint64> expected;
            for (const qint64 size : sizes) {
                SCOPED_TRACE(size);
                for (qint64 at = 0; at < size; ++at) {
                    QByteArray data(size, 'a');
                    for (const qint64 from : {at, at + 64}) {
                        for (qint64 k = 0; k < pattern.size() && from + k < size; ++k)
                            data[from + k] = pattern[k];
                    }
                    expectPlain(data, 0, scan, list, expected);
                    if (testing::Test::HasFatalFailure())
                        return;
                }
            }
            expectListHolds(list, expected);
        }
    }
}

// A chunk's starts are written straight into the list's block: all at once
// where the block has room for as many as the chunk could hold, and
// otherwise a step's worth at a time, aside first where not even that is
// left. Chunks dense with breaks, and chunks of nothing but breaks about as
// long as the room left, appended to lists whose block ends at every place
// near them.
TEST(TextLines, StartsAcrossTheEndOfAListsBlockAreKeptInOrder)
{
    constexpr qint64 kBlock = 16384;   // elements of a block of TBlockList
    QList<quint32> filler(2 * kBlock);
    for (qint64 j = 0; j < filler.size(); ++j)
        filler[j] = quint32(j * 7);
    const auto filled = [&](TBlockList<quint32> &list, QList<qint64> &expected, qint64 count) {
        list.append(filler.data(), count);
        for (qint64 j = 0; j < count; ++j)
            expected.append(filler.at(j));
    };
    QRandomGenerator rng(47);
    for (const TTextScan scan : scansHere()) {
        SCOPED_TRACE(nameOf(scan));
        for (qint64 left = 0; left <= 140; ++left) {
            SCOPED_TRACE(left);
            {
                TBlockList<quint32> list;
                QList<qint64> expected;
                filled(list, expected, 2 * kBlock - left);
                for (int chunk = 0; chunk < 3; ++chunk) {
                    const QByteArray data = drawChunk(rng, 64 + rng.bounded(600), 0.5, 3);
                    expectPlain(data, 0, scan, list, expected);
                    if (testing::Test::HasFatalFailure())
                        return;
                }
                expectListHolds(list, expected);
            }
            for (qint64 size = std::max<qint64>(0, left - 4); size <= left + 4; ++size) {
                SCOPED_TRACE(size);
                TBlockList<quint32> list;
                QList<qint64> expected;
                filled(list, expected, kBlock - left);
                expectPlain(QByteArray(size, '\n'), 0, scan, list, expected);
                expectPlain(QByteArray(size, '\r'), 0, scan, list, expected);
                if (testing::Test::HasFatalFailure())
                    return;
                expectListHolds(list, expected);
            }
        }
    }
}

// The longest line is measured from the distance between starts, less the
// break before the next: a break of two bytes can end the widest distance
// while a line of one more character ends in a break of one.
TEST(TextLines, TheLongestLineIsMeasuredWithoutItsBreak)
{
    const struct {
        QByteArray data;
        qint64 floor;
        qint64 longest;
    } cases[] = {
        {"aaa\r\nbbbb\n", 0, 4},
        {"aaaa\r\nbbb\n", 0, 4},
        {"aaaa\nbbb\r\n", 0, 4},
        {"aaaa\r\nbbbb\r\n", 0, 4},
        {"\r\n\r\n\n\r", 0, 0},
        {"aaaa\r\nbbbb\r\n", 9, 9},
        {QByteArray(200, 'a') + "\r\n" + QByteArray(199, 'b') + "\n", 0, 200},
        {QByteArray(199, 'a') + "\n" + QByteArray(200, 'b') + "\r\n", 0, 200},
        {QByteArray(63, 'a') + "\r\n" + QByteArray(300, 'b'), 0, 300},
        {QByteArray(70000, 'a') + "\r", 0, 70000},
    };
    for (const TTextScan scan : scansHere()) {
        SCOPED_TRACE(nameOf(scan));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.data.left(20).toHex().toStdString());
            ASSERT_EQ(plainLines(c.data, c.floor).longest, c.longest);
            TBlockList<quint32> list;
            QList<qint64> expected;
            expectPlain(c.data, c.floor, scan, list, expected);
        }
    }
}

// Large chunks are copied around the cache, on an aligned destination only:
// sizes on each side of where that begins, aligned and not, each way of
// scanning, both widths of start, and the copy of a dump's bytes.
TEST(TextLines, ChunksCopiedAroundTheCacheMatchThePlainWay)
{
    const qint64 sizes[] = {kStreamFrom - 1, kStreamFrom, kStreamFrom + 1, kStreamFrom + 63, kStreamFrom + 64,
                            65536, 65537, 300001, 1 << 20};
    const qint64 misaligns[] = {0, 1, 16, 32, kStreamAlign - 1};
    QRandomGenerator rng(47);
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray data = drawChunk(rng, size, 0.02, 3);
        for (const qint64 misalign : misaligns) {
            SCOPED_TRACE(misalign);
            for (const TTextScan scan : scansHere()) {
                SCOPED_TRACE(nameOf(scan));
                QList<qint64> expected;
                TBlockList<quint32> longList;
                expectPlain(data, 0, scan, longList, expected, misalign);
                if (size <= 65536) {
                    TBlockList<quint16> shortList;
                    expectPlain(data, 0, scan, shortList, expected, misalign);
                }
            }
            Destination dst(size, misalign);
            copyLogBytes(dst.data(), data.data(), size);
            ASSERT_EQ(dst.copied(), data);
            ASSERT_TRUE(dst.guardsKept());
        }
    }
}

// The run-time choice: AVX2 exactly where it runs.
TEST(TextLines, TheBestScanIsAvx2WhereItRuns)
{
    EXPECT_EQ(bestTextScan(), avx2Runs() ? TTextScan::Avx2 : TTextScan::Baseline);
}
