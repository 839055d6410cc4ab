#pragma once
// Append-only store of log entries. Keeps each entry's bytes once, as received,
// and produces any line of the log text on demand, so neither memory nor the
// cost of one append grows with rendered text.

#include "TColor.h"
#include "blocklist.h"
#include "persecond.h"
#include "textlines.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

// Local date and time of time stamps, from the offset of a zone, which stays
// the same from one of the zone's transitions to the next: a conversion costs
// no call into the C library, which with TZ unset looks at the zone file
// every time. Not for use from more than one thread at a time.
class TLocalTime
{
public:
    explicit TLocalTime(const QTimeZone &zone = QTimeZone::systemTimeZone());

    // The moment msecs since the epoch, with the zone's offset then.
    QDateTime at(qint64 msecs);

private:
    void findOffset(qint64 msecs);

    QTimeZone m_zone;
    int m_offset = 0;                                  // seconds ahead of UTC
    qint64 m_from = 0;                                 // m_offset holds in [m_from, m_until)
    qint64 m_until = 0;
};

// What an entry says about its connection pair: that it opened, bytes that one
// side sent, that it closed; None for everything else (errors, notes). The
// user's own acts on a conversation are told apart, because a capture writes
// what went on the wire and says who made it.
enum class TLogEvent : quint8 {
    None, Opened, FromClient, FromDestination, Closed,
    SentToClient, SentToDestination,            // typed by the user, or sent again: on the wire
    EditedFromClient, EditedFromDestination,    // held, changed by the user and forwarded: on the wire
    HeldFromClient, HeldFromDestination,        // held back for the user: not on the wire
    DroppedFromClient, DroppedFromDestination,  // held and dropped by the user: never on the wire
};

// One end of a connection: its address as text (dotted IPv4, or IPv6) and port.
struct TLogEndpoint
{
    QString address;
    quint16 port = 0;
    friend bool operator==(const TLogEndpoint &, const TLogEndpoint &) = default;
};

// A connection pair: its number, 1, 2, 3... in accept order since the program
// started (0 for an entry of no pair), and its two ends.
struct TLogPair
{
    quint32 number = 0;
    TLogEndpoint client;        // the client program's end of the accepted connection
    TLogEndpoint destination;   // empty until the pair has connected
    friend bool operator==(const TLogPair &, const TLogPair &) = default;
};

// How the text of one entry is laid out, the one place that says so: an empty
// separator line when the text before it does not end in an empty line, the
// header line "date time caption", then the rendered data, each of the three
// ended by CR LF. Positions count from the entry's first character.
struct TEntryLayout
{
    static constexpr QStringView kLineBreak = u"\r\n";
    static constexpr qint64 kLineBreakLength = kLineBreak.size();

    bool separator = false;
    qint64 headerLength = 0;   // the header without its CR LF

    constexpr qint64 headerStart() const { return separator ? kLineBreakLength : 0; }
    constexpr qint64 headerEnd() const { return headerStart() + headerLength; }
    constexpr qint64 dataStart() const { return headerEnd() + kLineBreakLength; }
    // For data rendered as dataLength characters.
    constexpr qint64 dataEnd(qint64 dataLength) const { return dataStart() + dataLength; }
    constexpr qint64 length(qint64 dataLength) const { return dataEnd(dataLength) + kLineBreakLength; }
    // For data holding dataBreaks line breaks: the separator, the header, and the data's lines.
    constexpr qint64 lineCount(qint64 dataBreaks) const { return (separator ? 1 : 0) + 1 + dataBreaks + 1; }
};

// Where the log text of one entry comes from: its text is laid out as
// TEntryLayout says. Lines break at CR LF, and at a lone CR or LF. Reading
// remembers where it was, so even reads of one store belong to one thread at a time.
class TLogStore
{
public:
    enum class Render : quint8 { Text, Dump };

    // Headers show the time of day in zone, the system's own unless a test names another.
    explicit TLogStore(const QLocale &locale = QLocale::system(),
                       const QTimeZone &zone = QTimeZone::systemTimeZone());

    // data is at most 4 GiB - 1 bytes: its size and the count of its line starts are kept in 32 bits.
    // The ends of the pair are kept once per pair, as its latest entry gave them.
    void append(TColor color, const QString &caption, const QDateTime &when, Render render, QByteArrayView data,
                const TLogPair &pair = {}, TLogEvent event = TLogEvent::None);
    // The same, stamped with microseconds since the epoch, shown in local time.
    void append(TColor color, const QString &caption, qint64 usecs, Render render, QByteArrayView data,
                const TLogPair &pair = {}, TLogEvent event = TLogEvent::None);
    // Appends entry `entry` of source, sharing its bytes rather than copying
    // them: for a store that shows a part of another. Source is kept alive.
    void appendFrom(const std::shared_ptr<const TLogStore> &source, qint64 entry);

    // What an entry was appended with.
    struct Record {
        TColor color;
        QString caption;
        qint64 usecs;           // time stamp, microseconds since the epoch
        Render render;
        QByteArrayView data;    // valid as long as the store
        quint32 pair;           // 0: no pair
        TLogEvent event;
    };
    qint64 entryCount() const { return m_entries.size(); }
    Record record(qint64 entry) const;
    quint32 entryPair(qint64 entry) const { return m_entries[entry].pair; }
    // The entry a line belongs to (a separator line to the entry it opens); -1 in an empty store.
    qint64 entryOfLine(qint64 line) const;
    // Character position of an entry's header line, after its separator.
    qint64 entryStart(qint64 entry) const;
    // For an entry appended by appendFrom, its index in its source; -1 for others.
    qint64 sourceEntry(qint64 entry) const;
    // The ends of a pair as its latest entry here gave them; null for a pair
    // with no entry here. Valid until the next append.
    const TLogPair *pair(quint32 number) const;

    // Lines as a line list counts them: the empty place after the final line
    // break is not a line; lineText() etc. still accept it as line lineCount().
    qint64 lineCount() const { return m_lineCount; }
    qint64 charCount() const { return m_charCount; }
    qint64 maxLineLength() const { return m_maxLineLength; }
    // What the entries cost in memory: their bytes as stored here, the entry
    // records, line starts and side lists as far as they are filled, and the
    // pairs' ends (their addresses counted as if none shared its characters).
    // Allocated space not yet written is left out, as it is not resident.
    qint64 memoryBytes() const;

    qint64 lineLength(qint64 line) const;
    // Characters [from, from + count) of a line, without its break; count < 0 means to its end.
    QString lineText(qint64 line, qint64 from = 0, qint64 count = -1) const;
    TColor lineColor(qint64 line) const;

    // Character position of the first character of a line in text().
    qint64 lineStart(qint64 line) const;
    // Line holding character position pos; a position inside a break belongs to the line it ends.
    qint64 lineAt(qint64 pos) const;

    // The log text, characters [from, to), with the line breaks as appended.
    QString text(qint64 from, qint64 to) const;
    QString text() const { return text(0, m_charCount); }
    // Appends the characters of [from, to) that belong to entry `entry`: for
    // code that renders the text entry by entry, as an HTML copy does.
    void appendEntryText(QString &out, qint64 entry, qint64 from, qint64 to) const;

    // One entry's place in the text, for code that scans the text faster than
    // text() renders it, as TEntryLayout lays it out: the separator line from
    // start, the header line [headerStart, headerEnd()), the rendered data
    // [dataStart, dataEnd()), each with its line break, up to end(). In text
    // rendering character dataStart + i shows data byte i. Entries with the
    // same headerSecond and caption have the same header.
    struct EntryView {
        qint64 start;
        qint64 headerStart;
        qint64 dataStart;
        qint64 dataLength;
        Render render;
        QByteArrayView data;
        qint64 headerSecond;
        quint32 caption;
        TColor color;
        bool hasSeparator() const { return headerStart > start; }
        qint64 headerEnd() const { return dataStart - TEntryLayout::kLineBreakLength; }
        qint64 headerLength() const { return headerEnd() - headerStart; }
        qint64 dataEnd() const { return dataStart + dataLength; }
        qint64 end() const { return dataEnd() + TEntryLayout::kLineBreakLength; }
    };
    EntryView entry(qint64 i) const;
    // Entry holding character pos; entryCount() when pos is past the text.
    qint64 entryAt(qint64 pos) const;

private:
    // An entry with everything the text's layout needs of it, worked out from
    // its packed form and the entries before it.
    struct Entry {
        qint64 firstLine;
        qint64 firstChar;
        qint64 usecs;           // time stamp, microseconds since the epoch
        const char *data;
        // Where the entry's data line starts begin in m_starts, and its
        // windows in m_windows (none for an entry of at most one window).
        qint64 firstStart;
        qint64 firstWindow;
        qint64 breaks;          // number of line breaks inside the data
        quint32 size;
        TColor color;
        quint32 headerLength;
        quint32 caption;        // index in m_captions
        quint32 pair;           // the pair's number; its ends are in m_pairs
        quint8 stampLength;     // of the header's date and time, with the space after it
        bool separator;
        bool endsInBreak;       // text ending in a break: its last line start is the size, not kept
        Render render;
        TLogEvent event;
    };
    // An entry as kept: what no other entry tells. A chatty protocol's log is
    // mostly small entries, so this and the line starts are the log's cost
    // beyond the bytes themselves. Line, character and line-start positions
    // are kept once per group of entries and summed up within it; the time
    // stamp and the bytes are kept relative to the group's own, or in a side
    // list on the rare occasions they do not fit (the clock going back, the
    // bytes in another arena block).
    struct Packed {
        quint32 usecs;          // after the group's; kFar: in m_farUsecs
        quint32 offset;         // of the bytes after the group's; kFar: in m_farData
        quint32 size;
        quint32 breaks;         // text only; a dump's follow from its size
        quint32 pair;
        quint32 colorFlags;     // the colour's red, green and blue, then the flag bits below
        quint32 captionStamp;   // caption index, then the stamp length in the top byte
    };
    struct Group {
        qint64 firstLine;
        qint64 firstChar;
        qint64 firstStart;
        qint64 firstWindow;
        qint64 usecs;
        const char *data;       // the first of the group's bytes; null until one has any
    };
    static constexpr int kGroupBits = 5;
    static constexpr quint32 kFar = 0xFFFFFFFF;

    // One line of an entry, as characters relative to the entry's first character.
    struct Span {
        qint64 start;
        qint64 length;
    };

    Entry decode(qint64 i) const;
    void unpack(qint64 i, Entry &e) const;
    void pack(const Entry &e);
    void advance(qint64 &k, Entry &e) const;
    qint64 entryOf(qint64 value, bool byLine) const;
    qint64 entryOfChar(qint64 pos) const;
    qint64 storedStarts(const Entry &e) const { return e.render == Render::Text ? e.breaks - e.endsInBreak : 0; }
    // Windows after its first that a text entry's line starts need: most chunks are far smaller than one.
    static qint64 windowsOf(const Entry &e) { return e.render == Render::Text ? startWindowsAfterFirst(e.size) : 0; }
    qint64 breakStart(const Entry &e, qint64 j, qint64 *window = nullptr) const;
    quint32 captionId(const QString &caption);
    void notePair(const TLogPair &pair);
    QString sharedAddress(const QString &address);
    void noteSource(qint64 sourceEntry);
    void finishAppend(Entry &e, qint64 longest);
    qint64 longestDataLine(const Entry &e) const;
    // The header's date and time with the space before the caption, for the second of usecs.
    const QString &stamp(TPerSecond<QString> &stamps, qint64 usecs) const;
    // Room for n bytes of an entry in the arena, counted as stored.
    char *place(qint64 n);
    QString header(const Entry &e) const;
    static TEntryLayout layout(const Entry &e) { return {e.separator, e.headerLength}; }
    qint64 headerStart(const Entry &e) const { return layout(e).headerStart(); }
    qint64 dataStart(const Entry &e) const { return layout(e).dataStart(); }
    qint64 renderedLength(const Entry &e) const;
    qint64 entryLength(const Entry &e) const { return layout(e).length(renderedLength(e)); }
    qint64 lineCountOf(const Entry &e) const { return layout(e).lineCount(e.breaks); }
    Span span(const Entry &e, qint64 localLine) const;
    qint64 dataLineStart(const Entry &e, qint64 j) const;
    void appendText(QString &out, const Entry &e, qint64 from, qint64 to) const;
    void appendData(QString &out, const Entry &e, qint64 from, qint64 to) const;

    QLocale m_locale;
    mutable TLocalTime m_localTime;
    // Appending asks for the latest second, reading for any: each keeps its own,
    // so that reading old entries while new ones come works neither out again.
    TPerSecond<QString> m_appendStamps;
    mutable TPerSecond<QString> m_readStamps;
    QStringList m_captions;
    std::vector<quint32> m_captionLengths;
    QHash<QString, quint32> m_captionIds;
    quint32 m_lastCaption = 0;       // entries mostly repeat the caption before them
    TBlockList<Packed> m_entries;
    TBlockList<Group> m_groups;
    std::vector<std::pair<qint64, qint64>> m_farUsecs;         // by entry, in entry order
    std::vector<std::pair<qint64, const char *>> m_farData;
    // Reading goes mostly from one entry to the next: the last entry worked out
    // is where the next one starts from.
    mutable Entry m_cursor{};
    mutable qint64 m_cursorIndex = -1;
    // Data line starts after each break, relative to the entry's data and in
    // 16 bits, so that a relay of short lines in large reads costs 2 bytes a
    // line beyond its bytes: in an entry larger than a window, relative to
    // the start's window. For each window after the first of such an entry,
    // the index among the entry's starts of the window's first start.
    TBlockList<quint16> m_starts;
    TBlockList<quint32> m_windows;
    QHash<quint32, TLogPair> m_pairs;
    QSet<QString> m_addresses;       // the pairs' address texts, one copy of each
    TLogPair m_lastPair;             // entries mostly repeat the pair before them
    TBlockList<qint64> m_sourceEntries;                         // kept only once appendFrom is used
    std::vector<std::shared_ptr<const TLogStore>> m_sources;    // stores whose bytes entries share
    struct ArenaFree {
        void operator()(char *p) const;
    };
    std::vector<std::unique_ptr<char, ArenaFree>> m_blocks;
    char *m_free = nullptr;          // unused tail of the current arena block
    qint64 m_freeSize = 0;
    qint64 m_storedBytes = 0;        // written into arena blocks
    qint64 m_lineCount = 0;
    qint64 m_charCount = 0;
    qint64 m_maxLineLength = 0;
    bool m_lastLineEmpty = false;
};
