#pragma once
// A list that grows by fixed blocks, for the log's per-entry and per-line records.

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <vector>

// Random-access list that grows by fixed blocks: elements never move, and an
// append never copies what is already stored.
template <typename T>
class TBlockList
{
public:
    void append(const T &value)
    {
        makeRoom();
        (*this)[m_size++] = value;
    }
    // Appends count elements of other, from its element from on, a run at a time.
    void append(const TBlockList &other, qint64 from, qint64 count)
    {
        while (count > 0) {
            makeRoom();
            const qint64 n = std::min({count, kBlockSize - (m_size & kMask), kBlockSize - (from & kMask)});
            std::copy_n(&other[from], n, &(*this)[m_size]);
            m_size += n;
            from += n;
            count -= n;
        }
    }
    T &operator[](qint64 i) { return m_blocks[size_t(i >> kBits)][i & kMask]; }
    const T &operator[](qint64 i) const { return m_blocks[size_t(i >> kBits)][i & kMask]; }
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    // The elements in use and the block table: a block's untouched tail is never made resident.
    qint64 usedBytes() const { return m_size * qint64(sizeof(T)) + qint64(m_blocks.capacity() * sizeof(m_blocks[0])); }

    // Appends count values, a run at a time.
    void append(const T *values, qint64 count)
    {
        while (count > 0) {
            makeRoom();
            const qint64 n = std::min(count, kBlockSize - (m_size & kMask));
            std::copy_n(values, n, &(*this)[m_size]);
            m_size += n;
            values += n;
            count -= n;
        }
    }

    // For a producer that writes its elements straight into place and would
    // rather not check for room before each: where the next element goes and
    // how many fit from there on, to the end of its block. grow(k) keeps the
    // first k written there; until then nothing else may append.
    struct Room {
        T *at;
        qint64 size;
    };
    Room room()
    {
        makeRoom();
        return {&(*this)[m_size], kBlockSize - (m_size & kMask)};
    }
    void grow(qint64 k)
    {
        Q_ASSERT(k >= 0 && k <= kBlockSize - (m_size & kMask));
        m_size += k;
    }

private:
    void makeRoom()
    {
        if ((m_size & kMask) == 0 && m_size >> kBits == qint64(m_blocks.size())) [[unlikely]]
            addBlock();
    }
    // Apart from the check, so that the check alone is inlined where elements are added.
    [[gnu::noinline]] void addBlock() { m_blocks.push_back(std::make_unique_for_overwrite<T[]>(kBlockSize)); }

    static constexpr int kBits = 14;
    static constexpr qint64 kBlockSize = qint64(1) << kBits;
    static constexpr qint64 kMask = kBlockSize - 1;
    std::vector<std::unique_ptr<T[]>> m_blocks;
    qint64 m_size = 0;
};
