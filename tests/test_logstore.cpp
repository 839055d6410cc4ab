#include "logrender.h"
#include "logstore.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QTimeZone>

#include <algorithm>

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

void expectSameAsReference(const TLogStore &store, const Reference &ref, QRandomGenerator &rng)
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
    for (int k = 0; k < 200; ++k) {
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

// Entries a few milliseconds apart share their header's date and time; the
// header still changes as a second ends, and the time drops out at midnight.
TEST(LogStore, HeadersFollowTheClockAcrossSecondsAndMidnight)
{
    const QLocale locale = QLocale::c();
    TLogStore store(locale);
    Reference ref;
    const qint64 midnight = QDateTime(QDate(2024, 3, 9), QTime(0, 0, 0)).toMSecsSinceEpoch();
    const struct {
        qint64 msecs;
        QString caption;
    } entries[] = {
        {midnight - 1001, u"From Local"_s},
        {midnight - 1000, u"From Local"_s},
        {midnight - 1, u"From Remote"_s},       // 23:59:59.999
        {midnight, u"From Remote"_s},           // date only
        {midnight + 999, u"Connection Opened"_s},
        {midnight + 1000, u"Connection Opened"_s},
        {midnight + 1000, QString()},
        {midnight - 2000, u"From Local"_s},     // a clock set back
        {-1500, u"From Local"_s},               // before the epoch: seconds round down
        {-1000, u"From Local"_s},
        {-1, u"From Local"_s},
        {0, u"From Local"_s},
    };
    for (const auto &e : entries) {
        store.append(clNavy, e.caption, e.msecs * 1000, TLogStore::Render::Text, "x");
        ref.append(clNavy, EntryHeader(QDateTime::fromMSecsSinceEpoch(e.msecs), e.caption, locale),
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
