#pragma once
// Memory for the log's arena, made resident ahead of need by a thread of its
// own. Copying every relayed chunk into memory no one has touched yet costs the
// appending thread the kernel's first touch of every page, more than the copy
// itself; a block prepared in advance costs it nothing but the copy.

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class TArenaSupply
{
public:
    // The size of a prepared block, and of the blocks a store fills one after another.
    static constexpr qint64 kBlock = qint64(8) << 20;

    // The one supply all stores share: one log fills quickly, the others barely.
    static TArenaSupply &instance();

    // A block of size bytes on which std::free() gives it back, resident only
    // as far as it is written. Large pages where the system has them.
    static char *allocate(qint64 size);

    // A block of kBlock bytes: a prepared one when there is one, otherwise a
    // fresh one. Asks the threads to have the next ones ready: the first call
    // starts one, and a call that finds none ready starts another, up to
    // kThreads. A store calls this from its second block on, and so does
    // each of its lists once it holds a MiB, so a small log never
    // holds prepared memory it will not use.
    char *take();

    // While held back (memory is low) nothing is prepared, and what was is given back.
    void setHeldBack(bool held);
    bool heldBack() const;

    // Blocks prepared and not yet taken.
    int readyCount() const;

    ~TArenaSupply();

private:
    TArenaSupply() = default;
    void run();
    void releaseReady();

    // Enough to cover the time a thread takes for one block (a fast relay
    // fills one in about as long as a thread needs to prepare it, and a second
    // thread starts when a take finds none ready), few enough that what is held
    // idle stays small beside the log: every prepared block is resident.
    static constexpr int kAhead = 2;
    // Where fresh memory costs the kernel about a second per GB (a virtual
    // machine whose host backs each page on its first touch), one thread
    // prepares less than a fast relay writes.
    static constexpr int kThreads = 2;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<char *> m_ready;
    int m_preparing = 0;             // blocks the threads are working on
    std::vector<std::thread> m_threads;
    quint64 m_taken = 0;
    bool m_held = false;
    bool m_quit = false;
};
