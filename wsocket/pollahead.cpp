#include "pollahead.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QTimer>

#include <sched.h>

#include <algorithm>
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

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Watch
{
    TPollAheadPolicy policy;
    qint64 idleSince = -1;   // the loop went idle and no data has come since
    qint64 watchEnd = -1;    // while watching: when the loop may sleep again
    qint64 awakeUntil = -1;  // the timer below stops itself after this: the watch's end, or a while after a catch
    QPointer<QAbstractEventDispatcher> hooked;
    // Runs while a watch lasts: a due timer makes the loop look at its
    // descriptors without sleeping, so whatever comes is handled at once,
    // through the loop's own notifiers, with no second look.
    QPointer<QTimer> keepAwake;
    pollahead::Stats stats;
    bool enabled = true;

    void beforeSleep()
    {
        const qint64 now = nowNs();
        if (watchEnd >= 0) {
            if (now >= watchEnd)
                endInVain();
            else
                yieldProcessor(now);
            return;
        }
        idleSince = now;
        ++stats.idles;
        const qint64 window = policy.window();
        if (window == 0) {
            stopWatching();
            return;
        }
        ++stats.watches;
        watchEnd = awakeUntil = now + window;
        if (!keepAwake) {
            keepAwake = new QTimer(hooked.data());
            keepAwake->setInterval(0);
            QObject::connect(keepAwake.data(), &QTimer::timeout, keepAwake.data(), [] { t_watch.onPass(); });
        }
        if (!keepAwake->isActive())
            keepAwake->start();
        yieldProcessor(now);
    }

    // A loop run by hand without ever waiting (processEvents in a busy loop)
    // never says it is about to sleep, so the timer ends what it keeps going.
    void onPass()
    {
        if (nowNs() < awakeUntil)
            return;
        if (watchEnd >= 0)
            endInVain();
        else
            stopWatching();
    }

    void caught(qint64 now)
    {
        ++stats.caught;
        watchEnd = -1;
        // The timer keeps running, as the next watch usually starts at once.
        awakeUntil = now + TPollAheadPolicy::kLongestWatch;
    }

    void endInVain()
    {
        stopWatching();
        ++stats.vain;
        policy.watchedInVain();
    }

    // The peer we are waiting for may have been woken on this very processor;
    // it must not wait for the watch to end.
    void yieldProcessor(qint64 before)
    {
        ::sched_yield();
        const qint64 after = nowNs();
        if (after - before > TPollAheadPolicy::kBusyStall) {
            policy.processorBusy(after);
            ++stats.busy;
            stopWatching();
        }
    }

    void stopWatching()
    {
        watchEnd = -1;
        if (keepAwake)
            keepAwake->stop();
    }

    static thread_local Watch t_watch;
};

thread_local Watch Watch::t_watch;

} // namespace

namespace pollahead {

void noteData()
{
    Watch &w = Watch::t_watch;
    if (!w.enabled)
        return;
    const qint64 now = nowNs();
    if (w.watchEnd >= 0)
        w.caught(now);
    if (w.idleSince >= 0) {
        const qint64 gap = now - w.idleSince;
        if (gap <= TPollAheadPolicy::kLongestWatch)
            ++w.stats.quick;
        w.policy.dataAfter(gap, now);
        w.idleSince = -1;
    }
    if (!w.hooked) {
        QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance();
        if (!d)
            return;
        // The dispatcher belongs to this thread, so the signal comes on it.
        QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, d, [] { Watch::t_watch.beforeSleep(); });
        w.hooked = d;
    }
}

void setEnabled(bool on)
{
    Watch &w = Watch::t_watch;
    w.enabled = on;
    if (!on) {
        w.stopWatching();
        w.idleSince = -1;
        w.policy = TPollAheadPolicy();
    }
}

void preferLeanEventLoop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

Stats stats()
{
    return Watch::t_watch.stats;
}

qint64 nextWatch()
{
    return Watch::t_watch.policy.window();
}

bool keepingAwake()
{
    const Watch &w = Watch::t_watch;
    return w.keepAwake && w.keepAwake->isActive();
}

} // namespace pollahead
