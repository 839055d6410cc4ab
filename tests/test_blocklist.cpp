// The log's lists keep every element wherever its block came from: their own
// blocks while small, then blocks cut from the arena supply's, several to one
// of those and with room left over at its end for records of some sizes.

#include "arenasupply.h"
#include "blocklist.h"

#include <gtest/gtest.h>

#include <QTest>

#include <array>

namespace {

// Records of the store's sizes: line starts of both widths, an entry, a group.
template <size_t N>
struct Record {
    std::array<quint8, N> bytes;
    bool operator==(const Record &) const = default;
};

template <typename T>
T valueOf(qint64 i)
{
    // Every element unlike those a block or half a block away.
    const quint64 mixed = quint64(i) * 0x9E3779B97F4A7C15u;
    if constexpr (std::is_integral_v<T>) {
        return T(mixed >> 40);
    } else {
        T r{};
        for (size_t k = 0; k < r.bytes.size(); ++k)
            r.bytes[k] = quint8((mixed >> (k % 8 * 8)) + k);
        return r;
    }
}

template <typename T>
class BlockList : public ::testing::Test
{
};

using Types = ::testing::Types<quint16, quint32, Record<28>, Record<48>>;
TYPED_TEST_SUITE(BlockList, Types);

// Two arena blocks and some, in runs of uneven lengths, by each way a list
// grows; then all of it copied to another list from an odd place on.
TYPED_TEST(BlockList, EveryElementReadsBackAcrossItsOwnBlocksAndTheSupplys)
{
    using T = TypeParam;
    constexpr qint64 kBlock = 16384;   // elements of a block of TBlockList
    const qint64 total = 2 * TArenaSupply::kBlock / qint64(sizeof(T)) + 3 * kBlock + 5;
    TBlockList<T> list;
    std::vector<T> run;
    qint64 n = 0;
    for (int way = 0; n < total; way = (way + 1) % 3) {
        const qint64 count = std::min<qint64>(total - n, 1 + (n * 7919) % (3 * kBlock));
        switch (way) {
        case 0:
            for (qint64 i = 0; i < count; ++i)
                list.append(valueOf<T>(n + i));
            break;
        case 1:
            run.clear();
            for (qint64 i = 0; i < count; ++i)
                run.push_back(valueOf<T>(n + i));
            list.append(run.data(), count);
            break;
        case 2: {
            // As the line finder writes: straight into the room, a block at most.
            const auto room = list.room();
            const qint64 k = std::min(count, room.size);
            for (qint64 i = 0; i < k; ++i)
                room.at[i] = valueOf<T>(n + i);
            list.grow(k);
            n += k;
            continue;
        }
        }
        n += count;
    }
    ASSERT_EQ(list.size(), total);
    qint64 wrong = 0;
    for (qint64 i = 0; i < total; ++i)
        wrong += list[i] == valueOf<T>(i) ? 0 : 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(list.usedBytes(), total * qint64(sizeof(T)));

    TBlockList<T> copy;
    copy.append(valueOf<T>(-1));
    constexpr qint64 kFrom = 12345;
    copy.append(list, kFrom, total - kFrom);
    ASSERT_EQ(copy.size(), 1 + total - kFrom);
    EXPECT_EQ(copy[0], valueOf<T>(-1));
    wrong = 0;
    for (qint64 i = kFrom; i < total; ++i)
        wrong += copy[1 + i - kFrom] == valueOf<T>(i) ? 0 : 1;
    EXPECT_EQ(wrong, 0);
}

} // namespace

// A list past its first MiB asks the supply for blocks, which has more
// prepared for the next; while memory is low it gets fresh ones, and none
// are prepared.
TEST(BlockListSupply, AGrowingListIsHandedPreparedBlocksUnlessMemoryIsLow)
{
    TArenaSupply &supply = TArenaSupply::instance();
    const qint64 elements = 3 * TArenaSupply::kBlock / qint64(sizeof(quint32));
    {
        TBlockList<quint32> list;
        for (qint64 i = 0; i < elements; ++i)
            list.append(quint32(i));
        EXPECT_TRUE(QTest::qWaitFor([&] { return supply.readyCount() > 0; }, 10000));
        EXPECT_EQ(list[elements - 1], quint32(elements - 1));
    }

    supply.setHeldBack(true);
    TBlockList<quint32> list;
    for (qint64 i = 0; i < elements; ++i)
        list.append(quint32(i));
    EXPECT_EQ(supply.readyCount(), 0);
    supply.setHeldBack(false);
    qint64 wrong = 0;
    for (qint64 i = 0; i < elements; ++i)
        wrong += list[i] == quint32(i) ? 0 : 1;
    EXPECT_EQ(wrong, 0);
}
