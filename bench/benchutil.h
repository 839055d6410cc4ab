#pragma once
// Small helpers the benchmarks share: what a process holds in memory, the
// kind of traffic a line-based text protocol sends, medians, and an X server
// for the runs on a real display. Qt Core only.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

// Resident memory of a process in bytes, as its /proc statm tells it; pid 0 is
// this process. -1 when it cannot be read.
inline qint64 residentBytes(qint64 pid = 0)
{
    QFile statm(pid > 0 ? QStringLiteral("/proc/%1/statm").arg(pid) : QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// Protocol-like text of exactly `size` bytes: lines of 20 to 120 printable bytes
// ending in CR LF, the last one cut where the size ends.
inline QByteArray textChunk(qint64 size, QRandomGenerator &rng)
{
    QByteArray out;
    out.reserve(size);
    while (out.size() < size) {
        const int n = int(rng.bounded(20, 120));
        for (int i = 0; i < n && out.size() < size; ++i)
            out += char(rng.bounded(32, 127));
        out += "\r\n";
    }
    out.truncate(size);
    return out;
}

// The middle of the values (-1 for none), and the value below which a share p of them lie.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Ends a peer process the benchmark started: asked first, then killed,
// each wait bounded by ms.
inline void stopProcess(QProcess &process, int ms)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(ms)) {
        process.kill();
        process.waitForFinished(ms);
    }
}

// The X server the xcb runs use: DISPLAY's, or an Xvfb of the run's own, which
// picks a free display and writes its number once it is ready. Empty when there is none.
class XServer
{
public:
    XServer()
    {
        m_display = qEnvironmentVariable("DISPLAY");
        if (!m_display.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return;
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                  QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                  QStringLiteral("-screen"), QStringLiteral("0"),
                                                  QStringLiteral("1280x1024x24")});
        QElapsedTimer waited;
        waited.start();
        while (!m_process.canReadLine() && waited.elapsed() < 10000 && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(1000);
        bool ok = false;
        const int number = m_process.canReadLine() ? m_process.readLine().trimmed().toInt(&ok) : -1;
        if (ok && number >= 0)
            m_display = QStringLiteral(":%1").arg(number);
    }
    ~XServer() { stopProcess(m_process, 5000); }
    const QString &display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

// Whether n bytes at `offset` of a stream that repeats `pattern` over and over are what it says.
inline bool matchesRepeated(const QByteArray &pattern, const char *data, size_t n, qint64 offset)
{
    while (n > 0) {
        const qint64 at = offset % pattern.size();
        const size_t take = std::min(n, size_t(pattern.size() - at));
        if (std::memcmp(data, pattern.constData() + at, take) != 0)
            return false;
        data += take;
        n -= take;
        offset += qint64(take);
    }
    return true;
}

// CPU time a process has used so far, all its threads, ended ones included, in nanoseconds; -1 when unknown.
inline qint64 cpuNanos(qint64 pid)
{
    clockid_t clock;
    timespec ts{};
    if (pid <= 0 || ::clock_getcpuclockid(pid_t(pid), &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
        return -1;
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time a process (all its threads) has spent in the kernel, from
// /proc/<pid>/stat, to a clock tick; -1 when it cannot be read.
inline qint64 systemNanos(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // The command's name, in brackets, may hold spaces: the fields are counted after it.
    const qsizetype close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 15, stime, is the 13th after the name.
    const long tick = ::sysconf(_SC_CLK_TCK);
    if (close < 0 || fields.size() < 13 || tick <= 0)
        return -1;
    return fields.at(12).toLongLong() * (1'000'000'000 / tick);
}

// The system's load average line, for the figures' context.
inline QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}
