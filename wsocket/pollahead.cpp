#include "pollahead.h"

#include <QAbstractEventDispatcher>
#include <QPointer>

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>

void TPollAheadPolicy::dataAfter(qint64 gap, qint64 now)
{
    if (gap > kLongestWatch || now < m_restUntil) {
        m_window = 0;
        return;
    }
    // Only a watch in vain shrinks the window, so one quick answer among
    // slower ones does not cut the watch short for the next slow one.
    m_window = std::clamp(std::max(2 * gap, m_window), kShortestWatch, kLongestWatch);
}

void TPollAheadPolicy::watchedInVain()
{
    m_window /= 2;
    if (m_window < kShortestWatch)
        m_window = 0;
}

void TPollAheadPolicy::processorBusy(qint64 now)
{
    // Sleeping costs nobody anything then, and every watch would risk a time slice.
    m_window = 0;
    m_restUntil = now + kRestWhenBusy;
}

namespace {

// A relay needs two; a few more keep several busy connections watched.
constexpr int kWatched = 8;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Watch
{
    TPollAheadPolicy policy;
    std::array<int, kWatched> fds{};   // most recently read first
    int count = 0;
    qint64 idleSince = -1;             // the loop went idle and no data has come since
    qint64 caughtAt = -1;              // when the last watch saw data, which is read a little later
    QPointer<QAbstractEventDispatcher> hooked;
    pollahead::Stats stats;
    bool enabled = true;

    void note(int fd)
    {
        int *end = fds.data() + count;
        int *at = std::find(fds.data(), end, fd);
        if (at == end) {
            if (count < kWatched)
                ++count;
            at = fds.data() + count - 1;
        }
        std::rotate(fds.data(), at, at + 1);
        fds[0] = fd;
    }

    void remove(int fd)
    {
        int *end = fds.data() + count;
        int *at = std::find(fds.data(), end, fd);
        if (at == end)
            return;
        std::rotate(at, at + 1, end);
        --count;
    }

    void beforeSleep()
    {
        const qint64 start = nowNs();
        idleSince = start;
        caughtAt = -1;
        ++stats.idles;
        const qint64 window = policy.window();
        if (window == 0 || count == 0)
            return;
        const int polled = count;
        std::array<pollfd, kWatched> p{};
        for (int i = 0; i < polled; ++i)
            p[i] = pollfd{fds[i], POLLIN, 0};
        ++stats.watches;
        const qint64 end = start + window;
        for (qint64 now = start;;) {
            const int ready = ::poll(p.data(), nfds_t(polled), 0);
            if (ready < 0)
                return;   // interrupted: the loop's own wait sorts it out
            if (ready > 0) {
                caughtAt = nowNs();
                ++stats.caught;
                // A descriptor closed behind our back would end every watch at once.
                for (int i = 0; i < polled; ++i)
                    if (p[i].revents & POLLNVAL)
                        remove(p[i].fd);
                return;
            }
            if (now >= end)
                break;
            // The peer we are waiting for may have been woken on this very
            // processor; it must not wait for the watch to end.
            ::sched_yield();
            const qint64 after = nowNs();
            if (after - now > TPollAheadPolicy::kBusyStall) {
                policy.processorBusy(after);
                ++stats.busy;
                return;
            }
            now = after;
        }
        policy.watchedInVain();
    }
};

thread_local Watch t_watch;

} // namespace

namespace pollahead {

void noteData(int fd)
{
    Watch &w = t_watch;
    if (!w.enabled)
        return;
    if (w.idleSince >= 0) {
        const qint64 now = nowNs();
        const qint64 gap = (w.caughtAt >= 0 ? w.caughtAt : now) - w.idleSince;
        if (gap <= TPollAheadPolicy::kLongestWatch)
            ++w.stats.quick;
        w.policy.dataAfter(gap, now);
        w.idleSince = -1;
        w.caughtAt = -1;
    }
    w.note(fd);
    if (!w.hooked) {
        QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance();
        if (!d)
            return;
        // The dispatcher belongs to this thread, so the signal comes on it.
        QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, d, [] { t_watch.beforeSleep(); });
        w.hooked = d;
    }
}

void setEnabled(bool on)
{
    Watch &w = t_watch;
    w.enabled = on;
    if (!on) {
        w.count = 0;
        w.idleSince = -1;
        w.caughtAt = -1;
        w.policy = TPollAheadPolicy();
    }
}

void preferLeanEventLoop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

void forget(int fd)
{
    t_watch.remove(fd);
}

Stats stats()
{
    return t_watch.stats;
}

} // namespace pollahead
