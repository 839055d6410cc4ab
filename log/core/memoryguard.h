#pragma once
// Keeps the log from taking the system's last memory. Below a floor of
// available memory the log stops recording and counts what it leaves out, so
// the kernel never has to kill the program, and its log, for the log's sake;
// relaying goes on all the while.

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// The system's memory figures, in bytes.
struct TMemInfo {
    qint64 available = 0;   // MemAvailable: what can still be had without swapping
    qint64 total = 0;       // MemTotal
};

// MemAvailable and MemTotal from text in the form of /proc/meminfo; none when either is missing.
std::optional<TMemInfo> ParseMemInfo(QByteArrayView text);
// The figures read from a file in that form; none when it cannot be read.
std::optional<TMemInfo> ReadMemInfo(const QString &path = QStringLiteral("/proc/meminfo"));

// What a pause left out of the log.
struct TNotLogged {
    qint64 chunks = 0;    // entries with data
    qint64 bytes = 0;     // their data
    qint64 others = 0;    // entries without data: connection events
    bool operator==(const TNotLogged &) const = default;
};

// Caption of the entry that starts a pause.
QString LogPausedCaption();
// Caption of the entry that ends one, with what it left out.
QString LogResumedCaption(const TNotLogged &notLogged);

// Decides when the log pauses and resumes. Reads the figures only when asked,
// so its owner sets the pace of the system calls.
class TMemoryGuard
{
public:
    using Reader = std::function<std::optional<TMemInfo>()>;
    enum class Change { None, Paused, Resumed };

    explicit TMemoryGuard(Reader reader = [] { return ReadMemInfo(); }) : m_reader(std::move(reader)) {}

    // Available memory below which the log pauses: 512 MiB, or 5% of a machine larger than 10 GiB.
    static qint64 Floor(qint64 total);
    // Available memory at which a pause ends by itself. Above the floor by half
    // of it, so the log does not flap between paused and logging around one level.
    static qint64 ResumeLevel(qint64 total);

    // Reads the figures and pauses or resumes. Without figures nothing changes.
    Change check();
    // Ends a pause at once, whatever the figures say (the user has cleared the log).
    Change resume();
    bool paused() const { return m_paused; }
    // Counts an entry left out during a pause.
    void skip(qsizetype bytes);
    // What the current or the last pause left out.
    const TNotLogged &notLogged() const { return m_notLogged; }

    void setReader(Reader reader) { m_reader = std::move(reader); }

private:
    Reader m_reader;
    bool m_paused = false;
    TNotLogged m_notLogged;
};
