#pragma once
// A list that grows by fixed blocks, for the log's per-entry and per-line records.

#include "arenasupply.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// Random-access list that grows by fixed blocks: elements never move, and an
// append never copies what is already stored.
//
// The log's lists grow with its bytes, on the thread that relays them: a
// text log of 64 KiB chunks adds 60 MB of line starts to every GiB, a log of
// small entries more than half its bytes again in records. A list's first
// MiB is its own, allocated a block at a time, so a small log holds nothing it
// does not use; from then on a list is likely to go on growing, and its blocks
// are cut from the arena supply's blocks, which are resident before they are
// handed out: the appending thread is then spared the kernel's first touch of
// every fresh page, which costs more than writing it (far more on a virtual
// machine whose host backs a page only when it is first touched).
template <typename T>
class TBlockList
{
    // Its blocks are raw memory that no constructor or destructor runs on.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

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
    // The elements in use and the block tables. A block's unused tail is left
    // out: resident only as far as written while the list is small, and like
    // the arena's prepared blocks beyond that.
    qint64 usedBytes() const
    {
        return m_size * qint64(sizeof(T)) + qint64(m_blocks.capacity() * sizeof(m_blocks[0]))
               + qint64(m_memory.capacity() * sizeof(m_memory[0]));
    }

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
    [[gnu::noinline]] void addBlock()
    {
        if (m_spareBytes < kBlockBytes) {
            const bool large = qint64(m_blocks.size()) * kBlockBytes >= kOwnBytes;
            std::unique_ptr<char, Free> memory(large ? TArenaSupply::instance().take()
                                                     : static_cast<char *>(std::malloc(size_t(kBlockBytes))));
            if (!memory)
                throw std::bad_alloc();
            m_memory.push_back(std::move(memory));
            m_spare = m_memory.back().get();
            m_spareBytes = large ? TArenaSupply::kBlock : kBlockBytes;
        }
        m_blocks.push_back(reinterpret_cast<T *>(m_spare));
        m_spare += kBlockBytes;
        m_spareBytes -= kBlockBytes;
    }

    struct Free {
        void operator()(char *p) const { std::free(p); }
    };

    static constexpr int kBits = 14;
    static constexpr qint64 kBlockSize = qint64(1) << kBits;
    static constexpr qint64 kMask = kBlockSize - 1;
    static constexpr qint64 kBlockBytes = kBlockSize * qint64(sizeof(T));
    static_assert(kBlockBytes <= TArenaSupply::kBlock);
    // Blocks allocated one by one before they come from the supply: the most
    // first touches the appending thread takes for a list, and little beside
    // the arena block's worth the supply hands over at once.
    static constexpr qint64 kOwnBytes = qint64(1) << 20;
    std::vector<T *> m_blocks;
    // What the blocks are cut from: one block each, then arena blocks.
    std::vector<std::unique_ptr<char, Free>> m_memory;
    char *m_spare = nullptr;    // the room left in the last of them
    qint64 m_spareBytes = 0;
    qint64 m_size = 0;
};
