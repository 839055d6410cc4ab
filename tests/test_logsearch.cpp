#include "logsearch.h"
#include "logstore.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

struct Entry {
    QString caption;
    TLogStore::Render render;
    QByteArray data;
};

constexpr auto Text = TLogStore::Render::Text;
constexpr auto Dump = TLogStore::Render::Dump;

// Headers in a fixed locale and zone, so the same log reads the same anywhere.
std::unique_ptr<TLogStore> makeStore(const QList<Entry> &entries)
{
    auto store = std::make_unique<TLogStore>(QLocale::c(), QTimeZone::utc());
    qint64 usecs = 1715951045000000;   // 2024-05-17 13:04:05 UTC
    for (const Entry &e : entries) {
        store->append(clNavy, e.caption, usecs, e.render, e.data);
        usecs += 700000;   // some entries share a header's second, some do not
    }
    return store;
}

// Every match of the pattern in the text, the way QString finds them.
QList<qint64> oracleMatches(const QString &text, const QString &pattern, Qt::CaseSensitivity cs)
{
    QList<qint64> starts;
    for (qsizetype i = text.indexOf(pattern, 0, cs); i >= 0; i = text.indexOf(pattern, i + 1, cs))
        starts.append(i);
    return starts;
}

QByteArray randomData(QRandomGenerator &rng, qint64 size)
{
    // Case pairs in ASCII and Windows-1252 (S/s, Š/š, Ÿ/ÿ, É/é), bytes shown as
    // '.', line breaks of every kind, and a micro sign that folds to Greek mu.
    static const QByteArray alphabet("aAbBsSk.\0\t\r\n \x8a\x9a\x9f\xff\xc9\xe9\xb5", 20);
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data)
        c = alphabet.at(rng.bounded(int(alphabet.size())));
    return data;
}

QString flipCase(QRandomGenerator &rng, QString s)
{
    for (QChar &c : s) {
        if (rng.bounded(2))
            c = c.isUpper() ? c.toLower() : c.toUpper();
    }
    return s;
}

struct Log {
    const char *name;
    QList<Entry> entries;
};

QList<Log> logs()
{
    QRandomGenerator rng(17);
    QList<Entry> mixed;
    for (int i = 0; i < 60; ++i) {
        // Mostly short entries, so many matches cross entries; some long enough for whole vectors.
        const qint64 size = rng.bounded(6) == 0 ? 40 + rng.bounded(400) : rng.bounded(12);
        mixed.append({i % 3 ? u"From Local"_s : u"From Remote"_s, rng.bounded(5) == 0 ? Dump : Text,
                      randomData(rng, size)});
    }
    QList<Entry> longText;
    for (int i = 0; i < 6; ++i)
        longText.append({u"From Remote"_s, Text, randomData(rng, 3000 + rng.bounded(3000))});
    return {
        {"text entries with CR LF, lone breaks and empty data",
         {{u"Connection Opened"_s, Text, {}},
          {u"From Local"_s, Text, "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"},
          {u"From Remote"_s, Text, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
          {u"From Remote"_s, Text, "lone\rcr and lone\nlf\r"},
          {u"Connection Closed"_s, Text, {}}}},
        {"bytes shown as dots and Windows-1252 letters",
         {{u"From Local"_s, Text, QByteArray("a.b\0c\x09" "d..\x8a\x9a\x9f\xff\xb5\xc9\xe9 Kelvin k", 25)},
          {u"From Local"_s, Text, QByteArray(100, '\0') + "x" + QByteArray(100, '.')}}},
        {"hex dumps between text", {{u"From Local"_s, Text, "abc"}, {u"From Remote"_s, Dump, "Hello, World!\r\n0123456789abcdef"},
                                    {u"From Local"_s, Text, "abc"}}},
        {"random mix", mixed},
        {"long random text", longText},
    };
}

} // namespace

// The finder must report exactly the matches QString::indexOf finds in the
// whole rendered text, whatever stretch it is asked about: first and last
// matches of every stretch [from, to) of a table of logs and patterns,
// including matches across entries, headers, line ends and dumps.
TEST(LogSearch, FindsWhatQStringFindsInTheRenderedText)
{
    QRandomGenerator rng(3);
    for (const Log &log : logs()) {
        SCOPED_TRACE(log.name);
        const auto store = makeStore(log.entries);
        const QString text = store->text();
        ASSERT_GT(text.size(), 0);
        // The entries tile the text: separator and header, data, CR LF.
        qint64 at = 0;
        for (qint64 i = 0; i < store->entryCount(); ++i) {
            const TLogStore::EntryView e = store->entry(i);
            ASSERT_EQ(e.start, at);
            ASSERT_EQ(store->entryAt(e.start), i);
            ASSERT_EQ(store->entryAt(e.end() - 1), i);
            ASSERT_EQ(text.mid(e.end() - 2, 2), u"\r\n"_s);
            at = e.end();
        }
        ASSERT_EQ(at, text.size());
        QList<qint64> positions;
        for (qint64 p = 0; p <= text.size(); ++p) {
            bool nearBoundary = false;
            for (qint64 i = store->entryAt(p) - 1; i <= store->entryAt(p) + 1; ++i) {
                if (i < 0 || i >= store->entryCount())
                    continue;
                const TLogStore::EntryView e = store->entry(i);
                for (qint64 edge : {e.start, e.dataStart, e.dataStart + e.dataLength})
                    nearBoundary = nearBoundary || std::abs(p - edge) <= 8;
            }
            if (text.size() <= 1000 || (nearBoundary && rng.bounded(4) == 0) || rng.bounded(50) == 0)
                positions.append(p);
        }

        QStringList patterns = {
            u"a"_s, u"A"_s, u"."_s, u".."_s, u"\r\n"_s, u"\r\n\r\n"_s, u"\n"_s, u"\r"_s, u"http/1.1"_s,
            u"HTTP/1.1 200"_s, u"From"_s, u"from local"_s, u"Opened\r\n"_s, u"\r\n\r\n2024"_s,
            u"\u0160"_s,              // Š, byte 0x8A; folds to š (0x9A)
            u"\u00ff"_s,              // ÿ; Ÿ (0x9F) folds to it
            u"\u039c"_s,              // Greek capital mu; folds like the micro sign 0xB5
            u"\u212a"_s,              // Kelvin sign; folds to k
            u"\u00e9"_s, u"SS"_s, u"\u00df"_s, u"b.a"_s, u"0000 48 65"_s, u"6C 6F-"_s, u"z"_s,
            u"\u20ac"_s,              // € is byte 0x80, absent here
            u"\U0001F600"_s,          // outside the BMP: never in the log
        };
        // Pieces of the text itself, most of them across boundaries, in either case.
        for (int k = 0; k < 40; ++k) {
            const qint64 len = 1 + rng.bounded(k < 20 ? 8 : 60);
            const qint64 from = rng.bounded(int(text.size() - std::min<qint64>(len, text.size()) + 1));
            patterns.append(flipCase(rng, text.mid(from, len)));
        }
        for (const QString &pattern : patterns) {
            for (Qt::CaseSensitivity cs : {Qt::CaseInsensitive, Qt::CaseSensitive}) {
                SCOPED_TRACE(pattern.toStdString() + (cs == Qt::CaseSensitive ? " (case)" : ""));
                const QList<qint64> expected = oracleMatches(text, pattern, cs);
                const TLogFinder finder(pattern, cs);
                // First match from each position, last match before it: every
                // position of a short log, and of a long one the places around
                // entry boundaries and a sample of the rest.
                for (qint64 from : positions) {
                    const qsizetype next = std::lower_bound(expected.begin(), expected.end(), from) - expected.begin();
                    const qint64 first = next < expected.size() ? expected.at(next) : -1;
                    ASSERT_EQ(finder.findFirst(*store, from, text.size() + 1), first) << "from " << from;
                    const qint64 last = next > 0 ? expected.at(next - 1) : -1;
                    ASSERT_EQ(finder.findLast(*store, 0, from), last) << "before " << from;
                }
                // Stretches with both ends inside the text.
                for (int k = 0; k < 50; ++k) {
                    const qint64 a = rng.bounded(int(text.size()));
                    const qint64 b = a + rng.bounded(int(text.size() - a + 1));
                    const auto lo = std::lower_bound(expected.begin(), expected.end(), a);
                    const auto hi = std::lower_bound(expected.begin(), expected.end(), b);
                    ASSERT_EQ(finder.findFirst(*store, a, b), lo != hi ? *lo : -1) << a << ".." << b;
                    ASSERT_EQ(finder.findLast(*store, a, b), lo != hi ? *(hi - 1) : -1) << a << ".." << b;
                }
            }
        }
    }
}

// The sliced search goes round the end of the log both ways, and says so; in
// a large log it takes many slices, each letting the event loop go on.
TEST(LogSearch, JobWrapsRoundTheEndAndRunsInSlices)
{
    QList<Entry> entries;
    for (int i = 0; i < 40; ++i)
        entries.append({u"From Local"_s, Text, i == 10 || i == 30 ? "the needle here" : "hay and more hay"});
    const std::shared_ptr<TLogStore> store = makeStore(entries);
    const QString text = store->text();
    const qint64 first = text.indexOf(u"NEEDLE"_s, 0, Qt::CaseInsensitive);
    const qint64 second = text.indexOf(u"NEEDLE"_s, first + 1, Qt::CaseInsensitive);
    ASSERT_GT(second, first);
    using D = TLogSearchJob::Direction;
    const struct {
        const char *name;
        QString pattern;
        qint64 origin;
        D direction;
        qint64 start;
        bool wrapped;
    } cases[] = {
        {"forward from the start", u"NEEDLE"_s, 0, D::Forward, first, false},
        {"forward from a match finds it", u"NEEDLE"_s, first, D::Forward, first, false},
        {"forward past the first", u"NEEDLE"_s, first + 1, D::Forward, second, false},
        {"forward round the end", u"NEEDLE"_s, second + 1, D::Forward, first, true},
        {"backward from the end", u"NEEDLE"_s, text.size(), D::Backward, second, false},
        {"backward before the second", u"NEEDLE"_s, second, D::Backward, first, false},
        {"backward round the start", u"NEEDLE"_s, first, D::Backward, second, true},
        {"absent", u"haystack"_s, 100, D::Forward, -1, true},
        {"absent backward", u"haystack"_s, 100, D::Backward, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TLogSearchJob job(store, TLogFinder(c.pattern), c.origin, c.direction);
        QSignalSpy done(&job, &TLogSearchJob::finished);
        job.start();
        ASSERT_TRUE(done.wait(10000));
        EXPECT_EQ(done.at(0).at(0).toLongLong(), c.start);
        EXPECT_EQ(done.at(0).at(1).toBool(), c.wrapped);
    }

    // About 48 MB of text: the pattern at the very end takes many slices to reach.
    auto big = std::make_shared<TLogStore>(QLocale::c(), QTimeZone::utc());
    const QByteArray chunk = QByteArray("0123456789abcdef").repeated(4096);
    for (int i = 0; i < 768; ++i)
        big->append(clBlack, u"From Remote"_s, 0, Text, chunk);
    big->append(clBlack, u"From Remote"_s, 0, Text, "the END");
    TLogSearchJob job(big, TLogFinder(u"end"_s), 0, D::Forward);
    QSignalSpy done(&job, &TLogSearchJob::finished);
    int turns = 0;   // times a call queued behind a slice ran before the search ended
    std::function<void()> probe = [&] {
        if (!done.isEmpty())
            return;
        ++turns;
        QMetaObject::invokeMethod(&job, probe, Qt::QueuedConnection);
    };
    job.start();
    QMetaObject::invokeMethod(&job, probe, Qt::QueuedConnection);
    ASSERT_TRUE(done.wait(60000));
    EXPECT_EQ(done.at(0).at(0).toLongLong(), big->charCount() - 5);
    EXPECT_EQ(job.searched(), big->charCount() - 2);
    // Between any two slices the queued call had its turn.
    EXPECT_GE(turns, job.slices() - 1);
}
