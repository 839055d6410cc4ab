#pragma once
// Finding a piece of text in the log's text, the text Copy gives, without
// rendering most of it: data shown as text keeps one character per byte, so
// its bytes are searched as stored; only the short stretches around headers and
// line breaks, and hex dumps, are rendered to be searched.

#include "logstore.h"
#include "persecond.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <array>
#include <limits>
#include <memory>

class TLogFinder
{
public:
    TLogFinder(const QString &pattern = QString(), Qt::CaseSensitivity cs = Qt::CaseInsensitive);

    const QString &pattern() const { return m_pattern; }
    Qt::CaseSensitivity caseSensitivity() const { return m_cs; }
    qint64 length() const { return m_pattern.size(); }

    // Start of the first or the last match that starts in [from, to), or -1. A match
    // may reach past `to`; it is the one QString::indexOf finds in store.text().
    qint64 findFirst(const TLogStore &store, qint64 from, qint64 to) const;
    qint64 findLast(const TLogStore &store, qint64 from, qint64 to) const;

    // One byte of data as the characters compared: its text rendering, folded
    // unless the case matters. Shared by all finders.
    struct Tables;

private:
    // A set of bytes that a vector compare can test: up to kMaxBytes values, and
    // optionally every byte 0..9 (all shown as '.').
    struct ByteClass {
        static constexpr int kMaxBytes = 4;
        std::array<unsigned char, kMaxBytes> bytes{};
        int count = 0;
        bool lowRange = false;
        bool usable = false;   // fits the above; otherwise the anchor is tested by table
    };

    qint64 scan(const TLogStore &store, qint64 from, qint64 to, bool last) const;
    qint64 scanLines(const TLogStore &store, qint64 from, qint64 to, bool last) const;
    qint64 scanAcrossLines(const TLogStore &store, qint64 from, qint64 to, bool last) const;
    qint64 searchHeader(const TLogStore &store, const TLogStore::EntryView &e, qint64 from, qint64 to,
                        bool last) const;
    qint64 searchRendered(const TLogStore &store, qint64 from, qint64 to, bool last) const;
    qint64 searchBetween(const TLogStore &store, const TLogStore::EntryView &before,
                         const TLogStore::EntryView &after, qint64 from, qint64 to, bool last) const;
    const QList<char16_t> &comparedHeader(const TLogStore &store, const TLogStore::EntryView &e) const;
    qint64 searchData(const unsigned char *data, qint64 size, qint64 from, qint64 to, bool last) const;
    bool matchesAt(const unsigned char *at) const;

    QString m_pattern;
    Qt::CaseSensitivity m_cs;
    const char16_t *m_table;         // 256 characters, one per byte
    QList<char16_t> m_folded;        // the pattern as compared with m_table
    bool m_inData = false;           // every pattern character can come from some byte
    bool m_multiLine = false;        // the pattern holds a line break
    // Where the pattern is in the headers searched; the entries that follow mostly share them.
    mutable THeaderCache<QList<qint64>> m_headerMatches;
    // The headers as compared, and room to put the characters between two entries together.
    mutable THeaderCache<QList<char16_t>> m_comparedHeaders;
    mutable QList<char16_t> m_between;
    int m_first = 0, m_last = 0;     // positions in the pattern tested before the rest
    ByteClass m_firstClass, m_lastClass;
};

// A search through a log that may be growing, run in slices from the event loop
// so the windows and the relay go on: each slice ends after a few
// milliseconds, and the next one is queued behind what waits meanwhile.
// Positions found stay valid because the store only grows.
class TLogSearchJob : public QObject
{
    Q_OBJECT
public:
    enum class Direction { Forward, Backward };
    // Forward: the first match starting at or after origin, else (wrapping) the
    // first one before it. Backward: the last match starting before origin,
    // else the last one at or after it.
    TLogSearchJob(std::shared_ptr<const TLogStore> store, const TLogFinder &finder, qint64 origin,
                  Direction direction, QObject *parent = nullptr);

    void start();
    const std::shared_ptr<const TLogStore> &store() const { return m_store; }
    const TLogFinder &finder() const { return m_finder; }
    Direction direction() const { return m_direction; }
    // Characters searched so far, and the longest one slice took.
    qint64 searched() const { return m_searched; }
    int slices() const { return m_slices; }
    qint64 longestSliceNs() const { return m_longestSliceNs; }

    // Longest a slice runs before it lets the event loop go on.
    static constexpr int kSliceMs = 5;

signals:
    // The match's start and whether the search went round the end to find it;
    // start is -1 when the log has no match at all.
    void finished(qint64 start, bool wrapped);

private:
    void slice();
    // Searches the next window of the current stretch; true when the job is done.
    bool step();

    std::shared_ptr<const TLogStore> m_store;
    TLogFinder m_finder;
    qint64 m_origin;
    Direction m_direction;
    bool m_wrapped = false;
    qint64 m_at;                   // where the next window starts (forward) or ends (backward)
    qint64 m_stop;                 // the current stretch ends here
    qint64 m_window = qint64(1) << 20;   // characters per window, tuned to take about kWindowNs
    qint64 m_searched = 0;
    int m_slices = 0;
    qint64 m_longestSliceNs = 0;
};
