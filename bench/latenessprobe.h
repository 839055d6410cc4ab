#pragma once
// How long the event loop keeps a 1 ms timer waiting: the benchmarks that
// drive the whole program run one beside it and report its worst gap.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

#include <algorithm>

// Worst lateness of a 1 ms timer: how long the event loop kept it waiting.
// The thread's CPU time over the same gaps tells work in the loop apart from
// time the process spent waiting for a core on a busy machine.
class LatenessProbe : public QObject
{
public:
    explicit LatenessProbe(QObject *parent) : QObject(parent)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            if (now - m_last - kIntervalNs > worstNs) {
                worstNs = now - m_last - kIntervalNs;
                worstCpuNs = cpu - m_lastCpu;
                worstAtNs = now - m_resetAt;
            }
            busiestCpuNs = std::max(busiestCpuNs, cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
            ++ticks;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_lastCpu = threadCpuNs();
        m_timer.start();
    }
    void reset()
    {
        // A gap that began before the reset belongs to whatever came before it.
        m_resetAt = m_last = m_clock.isValid() ? m_clock.nsecsElapsed() : 0;
        m_lastCpu = threadCpuNs();
        worstNs = worstCpuNs = busiestCpuNs = worstAtNs = 0;
        ticks = 0;
    }
    qint64 worstNs = 0;       // longest gap between ticks, less the interval
    qint64 worstCpuNs = 0;    // CPU time the loop used during that gap
    qint64 busiestCpuNs = 0;  // most CPU time the loop used between two ticks
    qint64 worstAtNs = 0;     // when the longest gap ended, since the reset
    qint64 ticks = 0;

private:
    static qint64 threadCpuNs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    static constexpr qint64 kIntervalNs = 1'000'000;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    qint64 m_resetAt = 0;
};
