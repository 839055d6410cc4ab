#pragma once

#include <functional>

namespace fdwatch_detail {
class TEpollSet;
}

// Readiness of one descriptor, for the sockets of this layer. It does what a
// QSocketNotifier does, but all watches of a thread share one epoll instance,
// and Qt's event loop watches only that instance's descriptor: what a pass of
// the loop costs no longer grows with the number of open connections. Nor is
// a watch an object of Qt's: a connection makes and ends several, and as such
// objects, with a signal each, they took a tenth of its work.
//
// Level-triggered, as QSocketNotifier is: a watch fires on every pass while
// its descriptor is ready and the watch is enabled. A watch may be deleted
// from any handler, its own included; events already taken for it are dropped.
class TFdWatch
{
public:
    // Read and Write also fire on a hang-up or an error, as QSocketNotifier's
    // do. Error fires only when the descriptor has an error pending (a
    // connection reset, say), never for data or the peer's end of stream, so
    // it can stay on while Read is off without making the loop busy. While it
    // is the only watch on, it fires once per error the system reports.
    enum Type { Read, Write, Error };

    // Called each time the watch fires, from the event loop of the thread
    // that made the watch.
    using Handler = std::function<void()>;

    TFdWatch(int fd, Type type, Handler onReady);
    ~TFdWatch();
    TFdWatch(const TFdWatch &) = delete;
    TFdWatch &operator=(const TFdWatch &) = delete;

    int descriptor() const { return m_fd; }
    Type type() const { return m_type; }
    bool isEnabled() const { return m_enabled; }
    // Enabled on construction, as a QSocketNotifier is.
    void setEnabled(bool enabled);

    // Ready descriptors handled in one pass of the loop at most, so that one
    // busy crowd of connections cannot keep the window from painting.
    static constexpr int kBatch = 64;

    // While one lives, the watches of this thread change without a word to
    // the kernel; when the last one ends, each descriptor touched is told
    // once what it ends up with, or nothing when that is what it had. A
    // socket's step that turns one watch off and another on, or deletes its
    // watches and closes its descriptor, then costs one call or none. Only
    // for a stretch of code that runs no handler and no event loop: until it
    // ends, the loop would not hear of the changes.
    class Deferred
    {
    public:
        Deferred();
        ~Deferred();
        Deferred(const Deferred &) = delete;
        Deferred &operator=(const Deferred &) = delete;
    };
    // fd has just been closed, within a Deferred, after all its watches were
    // deleted: the kernel has dropped it from the set by itself, so it is
    // not asked to.
    static void closed(int fd);

private:
    friend class fdwatch_detail::TEpollSet;
    // A copy runs, so the watch may be deleted while it does.
    void fire() const
    {
        const Handler call = m_onReady;
        call();
    }

    const int m_fd;
    const Type m_type;
    bool m_enabled = true;
    const Handler m_onReady;
};
