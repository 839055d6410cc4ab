#include "arenasupply.h"
#include "loghtml.h"
#include "logrender.h"
#include "logsearch.h"
#include "logstore.h"
#include "appended.h"
#include "randombytes.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTest>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

struct RefLine {
    QString text;
    qint64 start;
    TColor color;
};

// The log text split the simple way: CR LF, a lone CR and a lone LF each end a
// line; the piece after the final break is the empty place a caret can still take.
QList<RefLine> splitLines(const QString &text, const QList<TColor> &colorAt)
{
    QList<RefLine> lines;
    qint64 start = 0;
    const auto color = [&](qint64 pos) { return colorAt.isEmpty() ? clBlack : colorAt.at(std::min(pos, qint64(colorAt.size() - 1))); };
    for (qint64 i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        lines.append({text.mid(start, i - start), start, color(start)});
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    lines.append({text.mid(start), start, color(start)});
    return lines;
}

// The reference log: each entry rendered whole, the way the log is defined.
struct Reference {
    QString text;
    QList<TColor> colorAt;   // colour of every character

    void append(TColor color, const QString &header, TLogStore::Render render, const QByteArray &data)
    {
        QString entry;
        const QList<RefLine> lines = splitLines(text, {});
        if (!text.isEmpty() && !lines.at(lines.size() - 2).text.isEmpty())
            entry += u"\r\n";
        entry += header + u"\r\n"_s;
        entry += Cp1252ToString(render == TLogStore::Render::Text ? PrintableText(data) : DumpHex(data));
        entry += u"\r\n";
        text += entry;
        colorAt.append(QList<TColor>(entry.size(), color));
    }
};

QByteArray randomChunk(QRandomGenerator &rng)
{
    // Mostly short chunks rich in breaks; now and then a long one.
    static const QByteArray alphabet("ab \r\r\n\n\0\t\x1b\x7f\x80\xe9\xff", 15);
    const qint64 size = rng.bounded(20) == 0 ? rng.bounded(3000) : rng.bounded(12);
    QByteArray chunk(size, Qt::Uninitialized);
    for (char &c : chunk)
        c = alphabet.at(rng.bounded(int(alphabet.size())));
    return chunk;
}

void expectSameAsReference(const TLogStore &store, const Reference &ref, QRandomGenerator &rng, int ranges = 200)
{
    const QList<RefLine> lines = splitLines(ref.text, ref.colorAt);
    ASSERT_EQ(store.text(), ref.text);
    ASSERT_EQ(store.charCount(), ref.text.size());
    ASSERT_EQ(store.lineCount(), lines.size() - 1);
    qint64 longest = 0;
    for (qint64 i = 0; i < lines.size(); ++i) {
        const RefLine &l = lines.at(i);
        ASSERT_EQ(store.lineText(i), l.text) << "line " << i;
        ASSERT_EQ(store.lineLength(i), l.text.size()) << "line " << i;
        ASSERT_EQ(store.lineStart(i), l.start) << "line " << i;
        if (i < store.lineCount()) {
            ASSERT_EQ(store.lineColor(i), l.color) << "line " << i;
        }
        const qint64 end = l.start + l.text.size();
        for (qint64 pos : {l.start, (l.start + end) / 2, end})
            ASSERT_EQ(store.lineAt(pos), i) << "position " << pos;
        const qint64 from = l.text.isEmpty() ? 0 : rng.bounded(int(l.text.size()));
        const qint64 count = rng.bounded(80);
        ASSERT_EQ(store.lineText(i, from, count), l.text.mid(from, count)) << "line " << i;
        longest = std::max<qint64>(longest, l.text.size());
    }
    EXPECT_EQ(store.maxLineLength(), longest);
    for (int k = 0; k < ranges; ++k) {
        const qint64 a = rng.bounded(int(ref.text.size() + 1));
        const qint64 b = a + rng.bounded(int(ref.text.size() - a + 1));
        ASSERT_EQ(store.text(a, b), ref.text.mid(a, b - a)) << "range " << a << ".." << b;
    }
}

} // namespace

TEST(LogStore, LinesOfRandomEntriesMatchTheTextSplitTheSimpleWay)
{
    for (quint32 salt : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(salt);
        QRandomGenerator rng(salt);
        const QLocale locale = QLocale::c();
        TLogStore store(locale);
        Reference ref;
        const QDateTime when(QDate(2024, 5, 17), QTime(13, 4, 5));
        const QStringList captions = {u"From Local"_s, u"From Remote"_s, u"Connection Opened"_s, QString()};
        for (int i = 0; i < 150; ++i) {
            const TColor color = TColor(rng.bounded(0x1000000));
            const QString caption = captions.at(rng.bounded(int(captions.size())));
            const auto render = rng.bounded(4) == 0 ? TLogStore::Render::Dump : TLogStore::Render::Text;
            const QByteArray data = randomChunk(rng);
            const QDateTime at = when.addSecs(i * 7919);  // passes midnight now and then
            store.append(color, caption, at, render, data);
            ref.append(color, EntryHeader(at, caption, locale), render, data);
        }
        expectSameAsReference(store, ref, rng);
    }
}

// Breaks are found in pieces of many bytes at a time: every kind of break at
// every place around the ends of such pieces, a CR LF split across two of them
// included, ends its line where the simple split ends it.
TEST(LogStore, BreaksAtEveryPlaceAroundPieceEndsSplitLikeTheSimpleWay)
{
    const QLocale locale = QLocale::c();
    const QDateTime when(QDate(2024, 5, 17), QTime(13, 4, 5));
    const QList<QByteArray> breaks = {"\r\n", "\r", "\n", "\r\r\n", "\n\r"};
    for (const QByteArray &brk : breaks) {
        SCOPED_TRACE(brk.toHex().toStdString());
        TLogStore store(locale);
        Reference ref;
        for (qint64 size : {63, 64, 65, 127, 128, 129, 200}) {
            for (qint64 at = 0; at + brk.size() <= size; ++at) {
                QByteArray data(size, 'a');
                data.replace(at, brk.size(), brk);
                // A second break a piece further on, where there is room for one.
                if (at + 64 + brk.size() <= size)
                    data.replace(at + 64, brk.size(), brk);
                store.append(clBlack, u"From Local"_s, when, TLogStore::Render::Text, data);
                ref.append(clBlack, EntryHeader(when, u"From Local"_s, locale), TLogStore::Render::Text, data);
            }
        }
        QRandomGenerator rng(5);
        expectSameAsReference(store, ref, rng, 20);
    }
}

// Each entry's breaks are its own: a chunk ending in CR and the next one
// beginning with LF make a break in each, wherever around a step the CR falls.
TEST(LogStore, AChunkEndingInCrAndTheNextBeginningWithLfBreakApart)
{
    const QLocale locale = QLocale::c();
    const QDateTime when(QDate(2024, 5, 17), QTime(13, 4, 5));
    TLogStore store(locale);
    Reference ref;
    const auto add = [&](const QByteArray &data) {
        store.append(clBlack, u"From Local"_s, when, TLogStore::Render::Text, data);
        ref.append(clBlack, EntryHeader(when, u"From Local"_s, locale), TLogStore::Render::Text, data);
    };
    for (qint64 size : {1, 2, 63, 64, 65, 127, 128, 129, 1088, 1089}) {
        add(QByteArray(size - 1, 'a') + '\r');
        add('\n' + QByteArray(size - 1, 'b'));
        add(QByteArray(size - 2 > 0 ? size - 2 : 0, 'c') + "\r\n");
        add("\n\r");
    }
    QRandomGenerator rng(9);
    expectSameAsReference(store, ref, rng, 20);
}

// Line starts are kept in 16 bits, those of entries larger than 65,536 bytes
// within their window of that many: entries on both sides of that size,
// with every kind of break at their ends and a line longer than 16 bits can
// count, read like the simple split.
TEST(LogStore, EntriesAroundTheSizeOfAStartWindowSplitLikeTheSimpleWay)
{
    const QLocale locale = QLocale::c();
    const QDateTime when(QDate(2024, 5, 17), QTime(13, 4, 5));
    QRandomGenerator rng(17);
    TLogStore store(locale);
    Reference ref;
    const auto add = [&](const QByteArray &data) {
        store.append(clBlack, u"From Remote"_s, when, TLogStore::Render::Text, data);
        ref.append(clBlack, EntryHeader(when, u"From Remote"_s, locale), TLogStore::Render::Text, data);
    };
    for (const QByteArray &ending : {QByteArray(), QByteArray("\r"), QByteArray("\n"), QByteArray("\r\n"),
                                    QByteArray("\r\r\n")}) {
        for (qint64 size : {65534, 65535, 65536, 65537}) {
            QByteArray data(size - ending.size(), 'a');
            for (int k = 0; k < 40; ++k)
                data[rng.bounded(int(data.size()))] = "\r\n"[rng.bounded(2)];
            add(data + ending);
        }
    }
    add(QByteArray(65600, 'x') + "\r\ny");   // its first line is longer than 65,535
    add("\r" + QByteArray(70000, 'z'));
    expectSameAsReference(store, ref, rng, 20);
    EXPECT_EQ(store.maxLineLength(), 70000);
}

// Entries a few microseconds apart share their header's date and time; the
// header still changes as a second ends, and the time drops out at midnight.
TEST(LogStore, HeadersFollowTheClockAcrossSecondsAndMidnight)
{
    const QLocale locale = QLocale::c();
    TLogStore store(locale);
    Reference ref;
    const qint64 midnight = QDateTime(QDate(2024, 3, 9), QTime(0, 0, 0)).toMSecsSinceEpoch() * 1000;
    const struct {
        qint64 usecs;
        QString caption;
    } entries[] = {
        {midnight - 1000001, u"From Local"_s},
        {midnight - 1000000, u"From Local"_s},
        {midnight - 1, u"From Remote"_s},       // 23:59:59.999999
        {midnight, u"From Remote"_s},           // date only
        {midnight + 999999, u"Connection Opened"_s},
        {midnight + 1000000, u"Connection Opened"_s},
        {midnight + 1000000, QString()},
        {midnight - 2000000, u"From Local"_s},  // a clock set back
        {-1500000, u"From Local"_s},            // before the epoch: seconds round down
        {-1000000, u"From Local"_s},
        {-1, u"From Local"_s},
        {0, u"From Local"_s},
    };
    for (const auto &e : entries) {
        store.append(clNavy, e.caption, e.usecs, TLogStore::Render::Text, "x");
        const qint64 msecs = e.usecs / 1000 - (e.usecs % 1000 < 0 ? 1 : 0);
        ref.append(clNavy, EntryHeader(QDateTime::fromMSecsSinceEpoch(msecs), e.caption, locale),
                   TLogStore::Render::Text, "x");
    }
    // A time in another zone is shown, like the others, in local time.
    const QDateTime utc = QDateTime(QDate(2024, 3, 9), QTime(12, 0, 0), Qt::UTC);
    store.append(clNavy, u"From Local"_s, utc, TLogStore::Render::Text, "x");
    ref.append(clNavy, EntryHeader(utc.toLocalTime(), u"From Local"_s, locale), TLogStore::Render::Text, "x");
    EXPECT_EQ(store.text(), ref.text);
    EXPECT_EQ(store.charCount(), ref.text.size());
    const QList<RefLine> lines = splitLines(ref.text, {});
    ASSERT_EQ(store.lineCount(), lines.size() - 1);
    for (qint64 i = 0; i < store.lineCount(); ++i) {
        EXPECT_EQ(store.lineText(i), lines.at(i).text) << "line " << i;
        EXPECT_EQ(store.lineStart(i), lines.at(i).start) << "line " << i;
        EXPECT_EQ(store.lineLength(i), lines.at(i).text.size()) << "line " << i;
    }
}

// Headers show the local time the C library shows, on both sides of every
// change of the zone's offset and far from now, in entries that go back and
// forth in time; the zone is the system's, here named by TZ.
TEST(LogStore, HeadersShowLocalTimeAcrossTheZonesTransitions)
{
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    const QByteArray savedTz = qgetenv("TZ");
    const qint64 far[] = {
        QDateTime(QDate(1950, 7, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch(),
        -1,
        QDateTime(QDate(2100, 1, 15), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch(),
        QDateTime(QDate(2100, 7, 15), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch(),
    };
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                             "America/Sao_Paulo", "UTC"}) {
        SCOPED_TRACE(zone);
        ASSERT_TRUE(QTimeZone(zone).isValid());
        qputenv("TZ", zone);
        ASSERT_EQ(QTimeZone::systemTimeZone(), QTimeZone(zone));
        QList<qint64> moments;
        const QDateTime from(QDate(2017, 1, 1), QTime(0, 0), Qt::UTC);
        for (const QTimeZone::OffsetData &t : QTimeZone(zone).transitions(from, from.addYears(9))) {
            const qint64 at = t.atUtc.toMSecsSinceEpoch();
            moments << at - 1000 << at - 1 << at << at + 1 << at - 2 << at + 3600 * 1000;
        }
        moments.append(QList<qint64>(std::begin(far), std::end(far)));
        moments.append(moments.first());   // back to where it started

        TLogStore store(QLocale::c());
        Reference ref;
        for (qint64 msecs : moments) {
            store.append(clNavy, u"From Local"_s, msecs * 1000, TLogStore::Render::Text, "x");
            ref.append(clNavy, EntryHeader(QDateTime::fromMSecsSinceEpoch(msecs), u"From Local"_s, QLocale::c()),
                       TLogStore::Render::Text, "x");
        }
        EXPECT_EQ(store.text(), ref.text);
    }
    if (hadTz)
        qputenv("TZ", savedTz);
    else
        qunsetenv("TZ");
}

// Entries long enough for the dump offsets to wrap and for bulk rendering to go piece by piece.
TEST(LogStore, LongEntriesRenderTheSameInAnyRange)
{
    QRandomGenerator rng(7);
    const QLocale locale = QLocale::c();
    TLogStore store(locale);
    Reference ref;
    const QDateTime when(QDate(2024, 1, 2), QTime(0, 0, 0));
    const struct {
        qint64 size;
        TLogStore::Render render;
    } entries[] = {
        {65552, TLogStore::Render::Dump},
        {3 << 20, TLogStore::Render::Text},
        {(5 << 18) + 3, TLogStore::Render::Dump},
        {9 << 20, TLogStore::Render::Text},  // larger than an arena block
        {17, TLogStore::Render::Text},
    };
    for (const auto &e : entries) {
        QByteArray data(e.size, Qt::Uninitialized);
        for (char &c : data)
            c = char(rng.bounded(256));
        store.append(clNavy, u"From Remote"_s, when, e.render, data);
        ref.append(clNavy, EntryHeader(when, u"From Remote"_s, locale), e.render, data);
    }
    ASSERT_EQ(store.text(), ref.text);
    const QList<RefLine> lines = splitLines(ref.text, {});
    ASSERT_EQ(store.lineCount(), lines.size() - 1);
    for (int k = 0; k < 300; ++k) {
        const qint64 i = rng.bounded(int(lines.size()));
        ASSERT_EQ(store.lineText(i), lines.at(i).text) << "line " << i;
        ASSERT_EQ(store.lineStart(i), lines.at(i).start) << "line " << i;
        const qint64 a = rng.bounded(int(ref.text.size()));
        const qint64 b = std::min<qint64>(ref.text.size(), a + rng.bounded(200000));
        ASSERT_EQ(store.text(a, b), ref.text.mid(a, b - a)) << "range " << a << ".." << b;
    }
}

TEST(LogStore, DumpLinesCarryTheWrappedOffsetsOfTheirChunk)
{
    TLogStore store(QLocale::c());
    QByteArray data(65552, 'A');
    store.append(clBlack, u"From Remote"_s, QDateTime(QDate(2024, 1, 2), QTime(1, 2, 3)), TLogStore::Render::Dump, data);
    // Header, then dump lines; the line with bytes 65,536..65,551 starts again at 0000.
    EXPECT_TRUE(store.lineText(1).startsWith(u"0000 41 41"));
    EXPECT_TRUE(store.lineText(1 + 4095).startsWith(u"FFF0 "));
    EXPECT_TRUE(store.lineText(1 + 4096).startsWith(u"0000 "));
    EXPECT_EQ(store.lineText(1 + 4097), QString());
    EXPECT_EQ(store.lineCount(), 1 + 4097 + 1);
}

namespace {

const QLocale kC = QLocale::c();
constexpr qint64 kT0 = qint64(1700000000) * 1000000;   // November 2023, in microseconds

// Random entries of pairs 1 to 3, and some of none, saying random things.
QList<Appended> randomEntries(QRandomGenerator &rng, int n)
{
    const QStringList captions = {u"From Local"_s, u"From Remote"_s, u"Connection Opened"_s, QString()};
    QList<Appended> out;
    for (int i = 0; i < n; ++i) {
        const quint32 number = quint32(rng.bounded(4));
        TLogPair pair;
        if (number != 0)
            pair = {number, {u"127.0.0.%1"_s.arg(number), quint16(40000 + number)}, {u"::1"_s, 6667}};
        out.append({TColor(rng.bounded(0x1000000)), captions.at(rng.bounded(int(captions.size()))),
                    kT0 + qint64(i) * 400000 + rng.bounded(1000), rng.bounded(4) == 0 ? TLogStore::Render::Dump
                                                                                      : TLogStore::Render::Text,
                    randomChunk(rng), pair, TLogEvent(rng.bounded(5))});
    }
    return out;
}

} // namespace

// Each entry keeps what it was appended with, its pair and what it says of it
// included; the ends of a pair are kept once, as its latest entry gave them;
// every line belongs to its entry, a separator to the entry it opens.
TEST(LogStore, EntriesKeepTheirPairAndWhatTheySayOfIt)
{
    using R = TLogStore::Render;
    const TLogPair opening{1, {u"127.0.0.1"_s, 40001}, {}};
    const TLogPair one{1, {u"127.0.0.1"_s, 40001}, {u"127.0.0.2"_s, 6667}};
    const TLogPair two{2, {u"10.0.0.5"_s, 51000}, {u"2001:db8::7"_s, 443}};
    const Appended entries[] = {
        {clBlack, u"Connection Opened"_s, kT0, R::Text, {}, opening, TLogEvent::Opened},
        {clBlack, u"From Local"_s, kT0 + 1, R::Text, "GET / HTTP/1.0\r\n\r\n", one, TLogEvent::FromClient},
        {clMaroon, u"Connection Opened"_s, kT0 + 999999, R::Text, {}, two, TLogEvent::Opened},
        {clMaroon, u"From Remote"_s, kT0 + 1000000, R::Dump, QByteArray(40, '\x01'), two, TLogEvent::FromDestination},
        {clBlack, u"From Remote"_s, kT0 + 1000001, R::Text, "no break at the end", one, TLogEvent::FromDestination},
        {clGreen, u"a note"_s, kT0 + 1000002, R::Text, "of no pair", {}, TLogEvent::None},
        {clBlack, u"Error: Local has closed"_s, kT0 + 1000003, R::Text, {}, one, TLogEvent::None},
        {clBlack, u"Connection Closed"_s, kT0 + 1000004, R::Text, {}, one, TLogEvent::Closed},
    };
    TLogStore store(kC);
    for (const Appended &a : entries)
        appendTo(store, a);

    ASSERT_EQ(store.entryCount(), qint64(std::size(entries)));
    QList<qint64> firstLines;
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        SCOPED_TRACE(i);
        const Appended &a = entries[i];
        const TLogStore::Record r = store.record(i);
        EXPECT_EQ(r.color, a.color);
        EXPECT_EQ(r.caption, a.caption);
        EXPECT_EQ(r.usecs, a.usecs);
        EXPECT_EQ(r.render, a.render);
        EXPECT_TRUE(r.data == a.data);
        EXPECT_EQ(r.pair, a.pair.number);
        EXPECT_EQ(store.entryPair(i), a.pair.number);
        EXPECT_EQ(r.event, a.event);
        EXPECT_EQ(store.sourceEntry(i), -1);
        // The entry's header line starts where entryStart says.
        const qint64 header = store.lineAt(store.entryStart(i));
        EXPECT_EQ(store.lineStart(header), store.entryStart(i));
        EXPECT_EQ(store.lineText(header), EntryHeader(QDateTime::fromMSecsSinceEpoch(a.usecs / 1000), a.caption, kC));
        // A separator comes before it only when the entry before ended in a line with text.
        const bool separator = i > 0 && entries[i - 1].render == R::Text && !entries[i - 1].data.isEmpty()
                               && !entries[i - 1].data.endsWith('\n');
        firstLines.append(header - (separator ? 1 : 0));
    }
    firstLines.append(store.lineCount() + 1);
    EXPECT_EQ(firstLines.first(), 0);
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        for (qint64 line = firstLines.at(i); line < firstLines.at(i + 1); ++line)
            EXPECT_EQ(store.entryOfLine(line), i) << "line " << line;
    }
    EXPECT_EQ(TLogStore(kC).entryOfLine(0), -1);

    ASSERT_TRUE(store.pair(1));
    EXPECT_EQ(*store.pair(1), one);
    ASSERT_TRUE(store.pair(2));
    EXPECT_EQ(*store.pair(2), two);
    EXPECT_FALSE(store.pair(0));
    EXPECT_FALSE(store.pair(3));
}

// A store of one pair's entries, filled from the whole log, reads exactly like a
// store given those entries directly, and keeps the bytes it shares once the
// whole log is gone.
TEST(LogStore, AStoreOfOnePairReadsLikeOneGivenItsEntriesDirectly)
{
    for (quint32 salt : {11u, 12u, 13u}) {
        SCOPED_TRACE(salt);
        QRandomGenerator rng(salt);
        const QList<Appended> entries = randomEntries(rng, 120);
        auto whole = std::make_shared<TLogStore>(kC);
        for (const Appended &a : entries)
            appendTo(*whole, a);
        for (quint32 number : {1u, 2u, 3u}) {
            SCOPED_TRACE(number);
            TLogStore direct(kC);
            Reference ref;
            auto part = std::make_shared<TLogStore>(kC);
            QList<qint64> sources;
            for (qint64 i = 0; i < entries.size(); ++i) {
                const Appended &a = entries.at(i);
                if (a.pair.number != number)
                    continue;
                appendTo(direct, a);
                ref.append(a.color, EntryHeader(QDateTime::fromMSecsSinceEpoch(a.usecs / 1000), a.caption, kC),
                           a.render, a.data);
                part->appendFrom(whole, i);
                sources.append(i);
            }
            ASSERT_GT(sources.size(), 0);
            const std::shared_ptr<TLogStore> keep = whole;
            whole.reset();   // the part alone holds the whole log now
            expectSameAsReference(*part, ref, rng);
            EXPECT_EQ(part->maxLineLength(), direct.maxLineLength());
            ASSERT_EQ(part->entryCount(), direct.entryCount());
            for (qint64 k = 0; k < part->entryCount(); ++k) {
                const TLogStore::Record got = part->record(k);
                const TLogStore::Record want = direct.record(k);
                EXPECT_TRUE(got.color == want.color && got.caption == want.caption && got.usecs == want.usecs
                            && got.render == want.render && got.data == want.data && got.pair == want.pair
                            && got.event == want.event)
                    << "entry " << k;
                EXPECT_EQ(part->sourceEntry(k), sources.at(k));
                EXPECT_EQ(part->entryStart(k), direct.entryStart(k));
            }
            ASSERT_TRUE(part->pair(number));
            EXPECT_EQ(*part->pair(number), *direct.pair(number));
            whole = keep;
        }
    }
}

// Entries are kept relative to their neighbours; whatever the clock and the
// bytes do, each reads back as it was appended, in any order, and the text,
// its lines and a store of one pair are as if nothing were shared.
TEST(LogStore, EntriesReadBackWhateverTheClockAndTheirSizesDo)
{
    struct Case {
        const char *name;
        qint64 (*usecs)(int i);
    };
    const Case cases[] = {
        {"microseconds apart", [](int i) { return kT0 + i; }},
        {"the clock steps back", [](int i) { return kT0 + (i % 7 == 3 ? -qint64(3600) * 1000000 : i * 1000); }},
        {"hours apart", [](int i) { return kT0 + qint64(i) * 5000 * 1000000; }},
        {"before 1970", [](int i) { return -kT0 + qint64(i) * 333; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QRandomGenerator rng(7);
        QList<Appended> entries = randomEntries(rng, 150);
        // Large chunks whose bytes go to other blocks than their neighbours'.
        for (int i : {40, 41, 42, 90})
            entries[i].data = QByteArray(3 << 20, 'a') + "\r\nz";
        for (int i = 0; i < entries.size(); ++i)
            entries[i].usecs = c.usecs(i);

        auto whole = std::make_shared<TLogStore>(kC);
        Reference ref;
        TLogStore one(kC);
        Reference oneRef;
        for (const Appended &a : entries) {
            appendTo(*whole, a);
            const QString header = EntryHeader(QDateTime::fromMSecsSinceEpoch(a.usecs / 1000), a.caption, kC);
            ref.append(a.color, header, a.render, a.data);
            if (a.pair.number == 1) {
                appendTo(one, a);
                oneRef.append(a.color, header, a.render, a.data);
            }
        }
        QList<qint64> order;
        for (qint64 i = entries.size() - 1; i >= 0; --i)
            order.append(i);
        std::shuffle(order.begin() + 50, order.end(), std::mt19937(1));
        for (const qint64 i : order)
            ASSERT_TRUE(sameAsAppended(whole->record(i), entries.at(i))) << "entry " << i;
        expectSameAsReference(*whole, ref, rng, 20);

        TLogStore part(kC);
        for (qint64 i = 0; i < entries.size(); ++i) {
            if (entries.at(i).pair.number == 1)
                part.appendFrom(whole, i);
        }
        expectSameAsReference(part, oneRef, rng, 20);
        ASSERT_EQ(part.entryCount(), one.entryCount());
        for (qint64 k = 0; k < part.entryCount(); ++k)
            EXPECT_EQ(part.entryStart(k), one.entryStart(k)) << "entry " << k;
    }
}

namespace {

// The HTML a store gives, read the simple way: text outside spans is an error;
// each span gives its colour and its characters.
struct HtmlSpan {
    TColor color;
    QString text;
};
std::optional<QList<HtmlSpan>> readSpans(const QString &html)
{
    static const QRegularExpression span(u"<span style=\"color:#([0-9a-f]{6})\">([^<]*)</span>"_s);
    static const QRegularExpression reference(u"&(amp|lt|gt|#[0-9]+);"_s);
    QList<HtmlSpan> spans;
    qsizetype at = 0;
    for (auto it = span.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() != at)
            return std::nullopt;
        at = m.capturedEnd();
        const QString raw = m.captured(2);
        for (const QChar c : raw) {
            if (c == u'>' || (c.unicode() < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') || c.unicode() == 0x7F)
                return std::nullopt;   // should have been a reference
        }
        QString text;
        qsizetype from = 0;
        for (auto r = reference.globalMatch(raw); r.hasNext();) {
            const QRegularExpressionMatch ref = r.next();
            text += raw.mid(from, ref.capturedStart() - from);
            const QString name = ref.captured(1);
            text += name == u"amp"_s ? u"&"_s : name == u"lt"_s ? u"<"_s : name == u"gt"_s ? u">"_s
                                                                        : QString(QChar(name.mid(1).toInt()));
            from = ref.capturedEnd();
        }
        if (raw.indexOf(u'&', from) >= 0)
            return std::nullopt;
        text += raw.mid(from);
        const uint rgb = m.captured(1).toUInt(nullptr, 16);
        spans.append({TColor((rgb >> 16) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16)), text});
    }
    if (at != html.size())
        return std::nullopt;
    return spans;
}

} // namespace

// The HTML of any range holds exactly the text of that range, each entry's
// part in a span of the entry's colour, black included; markup characters and
// controls go as references.
TEST(LogStore, HtmlOfAnyRangeHoldsItsTextInTheEntriesColours)
{
    QRandomGenerator rng(21);
    TLogStore store(kC);
    Reference ref;
    const auto add = [&](TColor color, const QByteArray &data, TLogStore::Render render) {
        const qint64 usecs = kT0 + store.entryCount() * 1000;
        store.append(color, u"From <Remote> & co"_s, usecs, render, data);
        ref.append(color, EntryHeader(QDateTime::fromMSecsSinceEpoch(usecs / 1000), u"From <Remote> & co"_s, kC),
                   render, data);
    };
    add(clBlack, "<b>&amp;</b>\x0b\x0c\x1f\x7f\x81\x8d\xa0 \"quoted\" 'single'\r\n", TLogStore::Render::Text);
    add(clBlack, "<&>", TLogStore::Render::Dump);
    for (int i = 0; i < 60; ++i)
        add(i % 3 == 0 ? clBlack : TColor(rng.bounded(0x1000000)), randomChunk(rng),
            rng.bounded(4) == 0 ? TLogStore::Render::Dump : TLogStore::Render::Text);

    QList<std::pair<qint64, qint64>> ranges = {{0, store.charCount()}, {0, 0}, {5, 6}};
    for (int k = 0; k < 100; ++k) {
        const qint64 a = rng.bounded(int(store.charCount() + 1));
        ranges.append({a, a + rng.bounded(int(store.charCount() - a + 1))});
    }
    for (const auto &[from, to] : ranges) {
        SCOPED_TRACE(from);
        SCOPED_TRACE(to);
        const auto spans = readSpans(LogHtml(store, from, to));
        ASSERT_TRUE(spans);
        QString text;
        for (const HtmlSpan &s : *spans) {
            ASSERT_FALSE(s.text.isEmpty());
            // All of one span lies in one entry, so it has that entry's colour.
            for (qint64 i = 0; i < s.text.size(); ++i)
                ASSERT_EQ(ref.colorAt.at(from + text.size() + i), s.color);
            text += s.text;
        }
        EXPECT_EQ(text, ref.text.mid(from, to - from));
    }
    EXPECT_TRUE(LogHtml(store, 0, store.charCount()).contains(u"<span style=\"color:#000000\">"_s));
}

// What a soak run takes off the process's memory as the log's own: at least
// every byte kept, and no more per entry than its record and line starts.
TEST(LogStore, MemoryBytesCountTheBytesKeptAndASmallCostPerEntry)
{
    TLogStore store(kC);
    const qint64 empty = store.memoryBytes();
    EXPECT_LT(empty, 4096);
    constexpr int kEntries = 20000;
    const QByteArray line = "PRIVMSG #soak :a line of forty bytes..\r\n";
    ASSERT_EQ(line.size(), 40);
    for (int i = 0; i < kEntries; ++i) {
        const TLogPair pair{quint32(1 + i / 100), {u"127.0.0.1"_s, quint16(40000 + i / 100)}, {}};
        store.append(clBlack, u"From Local"_s, kT0 + i, TLogStore::Render::Text, line, pair, TLogEvent::FromClient);
    }
    const qint64 bytes = qint64(kEntries) * line.size();
    EXPECT_GE(store.memoryBytes(), bytes);
    EXPECT_LT(store.memoryBytes(), empty + bytes + qint64(kEntries) * 48);
    // Entries with no bytes still cost their record.
    const qint64 before = store.memoryBytes();
    store.append(clBlack, u"Connection Closed"_s, kT0 + kEntries, TLogStore::Render::Text, {});
    EXPECT_GT(store.memoryBytes(), before);
}

// A log that keeps filling is handed blocks made resident ahead of it; while
// memory is low none are prepared, what was is given back, and entries are
// still kept whole.
TEST(LogStore, BlocksComePreparedUnlessMemoryIsLow)
{
    TArenaSupply &supply = TArenaSupply::instance();
    TLogStore store(kC);
    const QByteArray chunk(1 << 20, 'x');
    constexpr int kChunks = 3 * int(TArenaSupply::kBlock >> 20);
    for (int i = 0; i < kChunks; ++i)
        store.append(clBlack, u"From Local"_s, kT0 + i, TLogStore::Render::Dump, chunk);
    EXPECT_TRUE(QTest::qWaitFor([&] { return supply.readyCount() > 0; }, 10000));

    supply.setHeldBack(true);
    EXPECT_EQ(supply.readyCount(), 0);
    for (int i = 0; i < kChunks; ++i)
        store.append(clBlack, u"From Local"_s, kT0 + kChunks + i, TLogStore::Render::Text, chunk);
    EXPECT_EQ(supply.readyCount(), 0);
    supply.setHeldBack(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return supply.readyCount() > 0; }, 10000));

    ASSERT_EQ(store.entryCount(), 2 * kChunks);
    for (qint64 e : {qint64(0), qint64(kChunks - 1), qint64(kChunks), qint64(2 * kChunks - 1)})
        EXPECT_EQ(store.record(e).data, QByteArrayView(chunk)) << e;
}

namespace {

constexpr qint64 kWindow = 65536;   // an entry's line starts are kept relative to windows of this many bytes

// Every character position within reach of a window's edge in the data of
// each text entry of a store, and around the data's end, belongs to the line
// the simple split puts it in.
void expectLineAtNearWindowEdges(const TLogStore &store, const Reference &ref)
{
    const QList<RefLine> lines = splitLines(ref.text, {});
    QList<qint64> starts;
    for (const RefLine &l : lines)
        starts.append(l.start);
    const auto lineOf = [&](qint64 pos) { return std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1; };
    constexpr qint64 kReach = 70;
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        const TLogStore::EntryView e = store.entry(i);
        if (e.render != TLogStore::Render::Text)
            continue;
        QList<qint64> edges = {e.dataLength};
        for (qint64 w = kWindow; w < e.dataLength; w += kWindow)
            edges.append(w);
        for (const qint64 edge : edges) {
            for (qint64 pos = std::max<qint64>(0, edge - kReach); pos <= std::min(e.dataLength + 2, edge + kReach); ++pos)
                ASSERT_EQ(store.lineAt(e.dataStart + pos), lineOf(e.dataStart + pos)) << "entry " << i << ", byte " << pos;
        }
    }
}

} // namespace

// Entries larger than a window keep each line start within its window, and
// which window it is in from a table of each window's first start: entries
// of 64 KiB and one byte either side, a start at the second window's first
// byte, a CR LF across a window's edge ending the entry, windows that hold
// no start inside a line longer than a window, a start at every window's
// first byte, and a relay's largest read of protocol lines, among small
// entries and a large dump. Every line reads as the simple split has it, so
// does every position near a window's edge, a match across an edge is
// found, and a store of them appended from this one reads the same.
TEST(LogStore, EntriesOfManyWindowsReadLikeTheSimpleSplit)
{
    QRandomGenerator rng(61);
    QByteArray lines64;
    for (int k = 0; k < 16 * 1024; ++k)
        lines64 += QByteArray(63, 'b') + "\n";
    const struct {
        const char *name;
        QByteArray data;
        TLogStore::Render render = TLogStore::Render::Text;
    } cases[] = {
        {"64 KiB less one", protocolLines(rng, kWindow - 1)},
        {"64 KiB", protocolLines(rng, kWindow)},
        {"64 KiB and one", protocolLines(rng, kWindow + 1)},
        {"a start at the second window's first byte", letters(kWindow + 1, {{kWindow - 1, "\n"}})},
        {"a start at the first window's last byte", letters(kWindow + 3, {{kWindow - 2, "\n"}})},
        {"CR LF across the edge, ending the entry", letters(kWindow + 1, {{100, "\r\n"}, {kWindow - 1, "\r\n"}})},
        {"a dump larger than a window", QByteArray(70000, '\n'), TLogStore::Render::Dump},
        {"a line longer than a window, in 200 KiB",
         protocolLines(rng, 10000) + QByteArray(140000, 'x') + "needle" + protocolLines(rng, 200 * 1024 - 150006)},
        {"one break, between lines longer than a window", letters(70001 + 150000, {{70000, "\r"}})},
        {"a start at every window's first byte", lines64},
        {"protocol lines, a relay's largest read", protocolLines(rng, 1 << 20)},
        {"a needle across a window's edge", letters(3 * kWindow, {{kWindow - 3, "needle"}, {2 * kWindow, "\n"}})},
    };
    auto whole = std::make_shared<TLogStore>(kC);
    Reference ref;
    qint64 usecs = kT0;
    const auto add = [&](const QByteArray &data, TLogStore::Render render) {
        whole->append(clBlack, u"From Remote"_s, usecs, render, data);
        ref.append(clBlack, EntryHeader(QDateTime::fromMSecsSinceEpoch(usecs / 1000), u"From Remote"_s, kC), render,
                   data);
        usecs += 1000;
    };
    // Small entries between them, as many as to move each large one to another place in its group.
    int k = 0;
    for (const auto &c : cases) {
        add(c.data, c.render);
        for (int j = 0; j < 3 * k + 1; ++j)
            add(randomChunk(rng), TLogStore::Render::Text);
        ++k;
    }
    {
        SCOPED_TRACE("appended");
        expectSameAsReference(*whole, ref, rng, 20);
        expectLineAtNearWindowEdges(*whole, ref);
    }
    for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        const TLogFinder finder(u"needle"_s, cs);
        EXPECT_EQ(finder.findFirst(*whole, 0, whole->charCount()), ref.text.indexOf(u"needle"_s, 0, cs));
        EXPECT_EQ(finder.findLast(*whole, 0, whole->charCount()), ref.text.lastIndexOf(u"needle"_s, -1, cs));
    }

    // Every entry, and then the large ones alone, each copied with its starts and their windows.
    TLogStore part(kC);
    for (qint64 i = 0; i < whole->entryCount(); ++i)
        part.appendFrom(whole, i);
    {
        SCOPED_TRACE("appended from another store");
        expectSameAsReference(part, ref, rng, 20);
        expectLineAtNearWindowEdges(part, ref);
        EXPECT_EQ(part.maxLineLength(), whole->maxLineLength());
    }
    TLogStore large(kC);
    Reference largeRef;
    for (qint64 i = 0; i < whole->entryCount(); ++i) {
        const TLogStore::Record r = whole->record(i);
        if (r.data.size() <= kWindow)
            continue;
        large.appendFrom(whole, i);
        largeRef.append(clBlack, EntryHeader(QDateTime::fromMSecsSinceEpoch(r.usecs / 1000), r.caption, kC), r.render,
                        r.data.toByteArray());
        // Its longest line worked out from its starts, as the scan found it.
        TLogStore alone(kC), direct(kC);
        alone.appendFrom(whole, i);
        direct.append(r.color, r.caption, r.usecs, r.render, r.data);
        EXPECT_EQ(alone.maxLineLength(), direct.maxLineLength()) << "entry " << i;
    }
    {
        SCOPED_TRACE("the large ones appended from another store");
        ASSERT_EQ(large.entryCount(), 10);
        expectSameAsReference(large, largeRef, rng, 20);
        expectLineAtNearWindowEdges(large, largeRef);
    }
}

// Large text entries cost 2 bytes a line start beyond their bytes, and 4 a
// window after the first: a relay's largest reads of short lines count no more.
TEST(LogStore, MemoryBytesCountTwoBytesALineStartInLargeEntries)
{
    QByteArray chunk;
    for (int k = 0; k < 16 * 1024; ++k)
        chunk += QByteArray(63, 'c') + "\n";
    ASSERT_EQ(chunk.size(), 1 << 20);
    constexpr int kEntries = 16;
    TLogStore store(kC);
    const qint64 empty = store.memoryBytes();
    for (int i = 0; i < kEntries; ++i)
        store.append(clBlack, u"From Remote"_s, kT0 + i, TLogStore::Render::Text, chunk);
    // Each entry ends in its last break, whose start is its end and is not kept.
    const qint64 starts = qint64(kEntries) * (16 * 1024 - 1);
    const qint64 windows = qint64(kEntries) * 15;
    const qint64 kept = qint64(kEntries) * chunk.size() + 2 * starts + 4 * windows;
    EXPECT_GE(store.memoryBytes(), kept);
    // Entry records, block tables and places aligned for the copy: far less than another 2 bytes a start.
    EXPECT_LT(store.memoryBytes(), empty + kept + 16384);
}

