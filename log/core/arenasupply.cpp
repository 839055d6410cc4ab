#include "arenasupply.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The kernel's first touch of a large page zeroes it at once, far cheaper per byte than small pages.
constexpr size_t kHugePage = size_t(2) << 20;

// Touches the block one page at a time. A single MADV_POPULATE_WRITE over the
// block would hold the process's memory-map lock for as long as the kernel takes
// to zero all of it (milliseconds where fresh memory is slow), and every thread
// that grows its heap meanwhile, the relay's among them, waited for the whole
// block. A fault takes the lock for one page, or none where the kernel locks
// each mapping on its own. Fresh anonymous memory reads as zero, so writing
// zero changes nothing but its residency.
void makeResident(char *p, size_t size)
{
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < size; i += page)
        static_cast<volatile char *>(p)[i] = 0;
}

} // namespace

TArenaSupply &TArenaSupply::instance()
{
    static TArenaSupply supply;
    return supply;
}

char *TArenaSupply::allocate(qint64 size)
{
    const size_t rounded = (size_t(size) + kHugePage - 1) / kHugePage * kHugePage;
    auto *p = static_cast<char *>(std::aligned_alloc(kHugePage, rounded));
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

char *TArenaSupply::take()
{
    char *block = nullptr;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (!m_ready.empty()) {
            block = m_ready.back();
            m_ready.pop_back();
        }
        ++m_taken;
        if (!m_held && (m_threads.empty() || (!block && m_threads.size() < size_t(kThreads))))
            m_threads.emplace_back([this] { run(); });
    }
    m_wake.notify_all();
    return block ? block : allocate(kBlock);
}

void TArenaSupply::setHeldBack(bool held)
{
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_held = held;
    }
    if (held)
        releaseReady();
    m_wake.notify_all();
}

bool TArenaSupply::heldBack() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_held;
}

int TArenaSupply::readyCount() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return int(m_ready.size());
}

TArenaSupply::~TArenaSupply()
{
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    for (std::thread &t : m_threads)
        t.join();
    releaseReady();
}

void TArenaSupply::releaseReady()
{
    std::vector<char *> ready;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        ready.swap(m_ready);
    }
    for (char *p : ready)
        std::free(p);
}

// Prepares blocks outside the lock, so a take() never waits for the kernel either.
void TArenaSupply::run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_quit || (!m_held && int(m_ready.size()) + m_preparing < kAhead); });
        if (m_quit)
            return;
        ++m_preparing;
        hold.unlock();
        char *block = nullptr;
        try {
            block = allocate(kBlock);
            makeResident(block, size_t(kBlock));
        } catch (const std::bad_alloc &) {
            // No memory for it: the writer allocates its own, as without this thread.
        }
        hold.lock();
        --m_preparing;
        if (!block) {
            // Tried again at the next take, not in a loop against a full memory.
            const quint64 taken = m_taken;
            m_wake.wait(hold, [&] { return m_quit || m_taken != taken; });
        } else if (m_held || m_quit) {
            std::free(block);
        } else {
            m_ready.push_back(block);
        }
    }
}
