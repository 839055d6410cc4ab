// The line starts, breaks and longest line of text chunks, as appending finds
// them while it copies, against the plain byte loop, with each way of taking
// the bytes this processor runs.

#include "textlines.h"
#include "randombytes.h"
#include "textoracle.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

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

// The first of want's values that list, from its element from on, does not
// hold; -1 when it holds them all. Chunks of many windows hold up to a
// million starts, too many to assert one by one.
template <typename T>
qint64 firstDifference(const TBlockList<T> &list, qint64 from, const QList<qint64> &want)
{
    for (qint64 j = 0; j < want.size(); ++j) {
        if (qint64(list[from + j]) != want.at(j))
            return j;
    }
    return -1;
}

// The same as expectPlain for starts kept in 16 bits with a table of
// windows, both lists holding elements already; expected and
// expectedWindows gather what each should hold.
void expectWindowed(QByteArrayView data, qint64 floor, TTextScan scan, TBlockList<quint16> &list,
                    TBlockList<quint32> &windows, qint64 misalign, QList<qint64> &expected,
                    QList<qint64> &expectedWindows)
{
    const PlainLines want = plainLines(data, floor);
    const PlainWindows wantWindows = plainWindows(want.starts, data.size());
    Destination dst(data.size(), misalign);
    const qint64 before = list.size();
    const qint64 windowsBefore = windows.size();
    const TTextLines got = copyTextLines(dst.data(), data.data(), data.size(), list, windows, floor, scan);
    ASSERT_TRUE(dst.copied() == data);
    ASSERT_TRUE(dst.guardsKept()) << "written outside the copy";
    ASSERT_EQ(got.breaks, want.breaks);
    ASSERT_EQ(got.endsInBreak, want.endsInBreak);
    ASSERT_EQ(got.longest, want.longest);
    ASSERT_EQ(list.size() - before, wantWindows.low.size());
    const qint64 wrong = firstDifference(list, before, wantWindows.low);
    ASSERT_EQ(wrong, -1) << "start " << wrong << " at " << want.starts.value(wrong) << " kept as "
                         << list[before + std::max<qint64>(wrong, 0)];
    ASSERT_EQ(windows.size() - windowsBefore, wantWindows.windows.size());
    for (qint64 k = 0; k < wantWindows.windows.size(); ++k)
        ASSERT_EQ(qint64(windows[windowsBefore + k]), wantWindows.windows.at(k)) << "window " << k + 1;
    expected.append(wantWindows.low);
    expectedWindows.append(wantWindows.windows);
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
        TBlockList<quint16> shortList, windowedList;
        TBlockList<quint32> longList, windows;
        QList<qint64> shortExpected, longExpected, windowedExpected, windowsExpected;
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
            expectWindowed(data, floor, scan, windowedList, windows, size % 3 == 0 ? 17 : 0, windowedExpected,
                           windowsExpected);
            if (testing::Test::HasFatalFailure())
                return;
        }
        expectListHolds(longList, longExpected);
        expectListHolds(shortList, shortExpected);
        expectListHolds(windowedList, windowedExpected);
        expectListHolds(windows, windowsExpected);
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

// Chunks larger than a window keep each start's low 16 bits and, for each
// window after the first, the index of its first start: a start at a
// window's first or last byte, a CR LF across a window's edge, windows that
// hold no start inside lines longer than a window, a start at every window's
// first byte, and a relay's largest read of protocol lines. Each way of
// scanning, copied around the cache and the usual way, into lists that hold
// elements already.
TEST(TextLines, StartsOfChunksOfManyWindowsKeepTheirWindowsFirstStarts)
{
    constexpr qint64 kWindow = 65536;
    QRandomGenerator rng(53);
    QByteArray lines64;   // 63 letters and LF: a start at every window's first byte
    for (int k = 0; k < 16 * 1024; ++k)
        lines64 += QByteArray(63, 'a') + '\n';
    const struct {
        const char *name;
        QByteArray data;
        qint64 floor;
    } cases[] = {
        {"one whole window, no table", protocolLines(rng, kWindow - 2) + "\r\n", 0},
        {"a start at the second window's first byte", letters(kWindow + 1, {{kWindow - 1, "\n"}}), 0},
        {"a start at the first window's last byte", letters(kWindow + 1, {{kWindow - 2, "\n"}}), 0},
        {"CR LF across the edge", letters(kWindow + 2, {{kWindow - 1, "\r\n"}}), 0},
        {"CR LF across the edge, ending the chunk", letters(kWindow + 1, {{kWindow - 1, "\r\n"}}), 0},
        {"CR ending the first window", letters(kWindow + 5, {{kWindow - 1, "\r"}}), 0},
        {"LF beginning the second window", letters(kWindow + 5, {{kWindow, "\n"}, {kWindow - 3, "\r\n"}}), 0},
        {"two whole windows", drawChunk(rng, 2 * kWindow, 0.02, 3), 0},
        {"a line longer than a window, in 200 KiB",
         protocolLines(rng, 10000) + QByteArray(140000, 'x') + protocolLines(rng, 200 * 1024 - 150000), 0},
        {"one break, between lines longer than a window",
         letters(70001 + 150000, {{70000, "\n"}}), 0},
        {"no break in 1 MiB", QByteArray(1 << 20, 'q'), 5},
        {"starts at every window's first byte", lines64, 0},
        {"the same, the longest line less than the floor", lines64, 1000},
        {"nothing but LF in 1 MiB", QByteArray(1 << 20, '\n'), 0},
        {"protocol lines in 1 MiB", protocolLines(rng, 1 << 20), 0},
        {"any breaks in three windows and a bit", drawChunk(rng, 3 * kWindow + 5, 0.3, 3), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const TTextScan scan : scansHere()) {
            SCOPED_TRACE(nameOf(scan));
            for (const qint64 misalign : {0, 17}) {
                SCOPED_TRACE(misalign);
                TBlockList<quint16> list;
                TBlockList<quint32> windows;
                QList<qint64> expected = {3, 1, 4};
                QList<qint64> expectedWindows = {1, 5};
                for (const qint64 v : expected)
                    list.append(quint16(v));
                for (const qint64 v : expectedWindows)
                    windows.append(quint32(v));
                expectWindowed(c.data, c.floor, scan, list, windows, misalign, expected, expectedWindows);
                if (testing::Test::HasFatalFailure())
                    return;
                expectListHolds(list, expected);
                expectListHolds(windows, expectedWindows);
            }
        }
    }
}

// A chunk's 16-bit starts go into the list's blocks a step's worth at a time
// whatever its windows: lists whose block ends at every place around a
// window's first start, and within a window, with a table whose own block
// ends among the chunk's windows.
TEST(TextLines, StartsInWindowsAcrossTheEndOfAListsBlockAreKeptInOrder)
{
    constexpr qint64 kBlock = 16384;   // elements of a block of TBlockList
    QByteArray wide, dense;            // 1,024 and 32,768 starts a window, one at each window's first byte
    for (int k = 0; k < 3 * 1024; ++k)
        wide += QByteArray(63, 'a') + '\n';
    for (int k = 0; k < 3 * 32768; ++k)
        dense += "a\n";
    wide += "tail";
    dense += "t";
    const struct {
        QByteArray data;
        QList<qint64> lefts;   // places the list's block has left
    } cases[] = {
        {wide, {0, 1, 2, 3, 63, 64, 65, 1021, 1022, 1023, 1024, 1025, 2046, 2047, 2048, 2049}},
        {dense, {0, 1, 2, 63, 64, 65, 1000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.size());
        for (const TTextScan scan : scansHere()) {
            SCOPED_TRACE(nameOf(scan));
            for (const qint64 left : c.lefts) {
                SCOPED_TRACE(left);
                TBlockList<quint16> list;
                TBlockList<quint32> windows;
                QList<qint64> expected, expectedWindows;
                for (qint64 j = 0; j < kBlock - left; ++j) {
                    list.append(quint16(j * 7));
                    expected.append(quint16(j * 7));
                }
                for (qint64 j = 0; j < kBlock - 1; ++j) {
                    windows.append(quint32(j));
                    expectedWindows.append(j);
                }
                expectWindowed(c.data, 0, scan, list, windows, 0, expected, expectedWindows);
                if (testing::Test::HasFatalFailure())
                    return;
                expectListHolds(list, expected);
                expectListHolds(windows, expectedWindows);
            }
        }
    }
}

// The run-time choice: AVX2 exactly where it runs.
TEST(TextLines, TheBestScanIsAvx2WhereItRuns)
{
    EXPECT_EQ(bestTextScan(), avx2Runs() ? TTextScan::Avx2 : TTextScan::Baseline);
}
