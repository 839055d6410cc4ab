// The log stops recording while the system runs low on memory, and relaying
// goes on: the figures and the decisions on their own, then the whole program
// with a reader that gives the figures the test chooses.

#include "arenasupply.h"
#include "logrender.h"
#include "mainfixture.h"
#include "memoryguard.h"

#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryFile>

using namespace mainfixture;
using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

const QByteArray kMemInfo = "MemTotal:       24683540 kB\n"
                            "MemFree:        16720940 kB\n"
                            "MemAvailable:   21016664 kB\n"
                            "Buffers:           36264 kB\n";

TEST(MemInfo, ReadsAvailableAndTotal)
{
    struct Case {
        const char *name;
        QByteArray text;
        std::optional<TMemInfo> expected;
    };
    const QList<Case> cases = {
        {"as the kernel writes it", kMemInfo, TMemInfo{21016664 * 1024LL, 24683540 * 1024LL}},
        {"other order, no final line break", "MemAvailable: 2 kB\nCached: 9 kB\nMemTotal: 3 kB", TMemInfo{2048, 3072}},
        {"no unit is bytes", "MemTotal: 3000\nMemAvailable: 1000\n", TMemInfo{1000, 3000}},
        {"an old kernel without MemAvailable", "MemTotal: 3 kB\nMemFree: 1 kB\n", std::nullopt},
        {"no MemTotal", "MemAvailable: 3 kB\n", std::nullopt},
        {"a name that only starts alike", "MemTotal: 3 kB\nMemAvailableSoon: 1 kB\n", std::nullopt},
        {"not a number", "MemTotal: 3 kB\nMemAvailable: lots kB\n", std::nullopt},
        {"an unknown unit", "MemTotal: 3 kB\nMemAvailable: 1 MB\n", std::nullopt},
        {"too many digits", "MemTotal: 3 kB\nMemAvailable: 99999999999999999999 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TMemInfo> got = ParseMemInfo(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->available, c.expected->available);
            EXPECT_EQ(got->total, c.expected->total);
        }
    }

    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(kMemInfo);
    file.close();
    const std::optional<TMemInfo> fromFile = ReadMemInfo(file.fileName());
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->available, 21016664 * 1024LL);
    EXPECT_FALSE(ReadMemInfo(file.fileName() + u".missing"_s));

    // The system's own figures, as the program reads them.
    const std::optional<TMemInfo> system = ReadMemInfo();
    ASSERT_TRUE(system);
    EXPECT_GT(system->available, 0);
    EXPECT_LE(system->available, system->total);
}

TEST(MemoryGuard, FloorIsTheLargerOf512MiBAnd5PerCent)
{
    struct Case {
        qint64 total, floor, resume;
    };
    const QList<Case> cases = {
        {256 * kMiB, 512 * kMiB, 768 * kMiB},    // more than the machine has: never logs less for it
        {8 * kGiB, 512 * kMiB, 768 * kMiB},
        {10 * kGiB, 512 * kMiB, 768 * kMiB},
        {16 * kGiB, 16 * kGiB / 20, 16 * kGiB / 20 * 3 / 2},
        {64 * kGiB, 64 * kGiB / 20, 64 * kGiB / 20 * 3 / 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TMemoryGuard::Floor(c.total), c.floor) << c.total;
        EXPECT_EQ(TMemoryGuard::ResumeLevel(c.total), c.resume) << c.total;
    }
}

TEST(MemoryGuard, PausesBelowTheFloorAndResumesAtTheResumeLevel)
{
    using Change = TMemoryGuard::Change;
    std::optional<TMemInfo> figures;
    TMemoryGuard guard([&] { return figures; });

    // On an 8 GiB machine: pause below 512 MiB, resume from 768 MiB.
    struct Step {
        std::optional<qint64> available;
        Change change;
        bool paused;
    };
    const QList<Step> steps = {
        {2 * kGiB, Change::None, false},
        {512 * kMiB, Change::None, false},
        {512 * kMiB - 1, Change::Paused, true},
        {100 * kMiB, Change::None, true},
        {std::nullopt, Change::None, true},            // no figures: stays as it is
        {512 * kMiB, Change::None, true},
        {768 * kMiB - 1, Change::None, true},
        {768 * kMiB, Change::Resumed, false},
        {600 * kMiB, Change::None, false},
        {std::nullopt, Change::None, false},
        {0, Change::Paused, true},
    };
    for (int i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        figures = s.available ? std::optional(TMemInfo{*s.available, 8 * kGiB}) : std::nullopt;
        EXPECT_EQ(guard.check(), s.change) << "step " << i;
        EXPECT_EQ(guard.paused(), s.paused) << "step " << i;
    }

    guard.skip(40);
    guard.skip(0);
    guard.skip(10);
    EXPECT_EQ(guard.notLogged(), (TNotLogged{2, 50, 1}));
    // The user ends a pause whatever the figures say; its counts stay readable.
    EXPECT_EQ(guard.resume(), Change::Resumed);
    EXPECT_FALSE(guard.paused());
    EXPECT_EQ(guard.notLogged(), (TNotLogged{2, 50, 1}));
    EXPECT_EQ(guard.resume(), Change::None);
    // Figures still low pause again, and a new pause counts from nothing.
    EXPECT_EQ(guard.check(), Change::Paused);
    EXPECT_EQ(guard.notLogged(), TNotLogged{});
}

TEST(MemoryGuard, Captions)
{
    EXPECT_EQ(LogPausedCaption(), u"Log paused: memory low, relaying continues"_s);
    struct Case {
        TNotLogged notLogged;
        QString caption;
    };
    const QList<Case> cases = {
        {{0, 0, 0}, u"Log resumed: 0 chunks, 0 bytes not logged"_s},
        {{1, 1, 0}, u"Log resumed: 1 chunk, 1 byte not logged"_s},
        {{3, 120, 0}, u"Log resumed: 3 chunks, 120 bytes not logged"_s},
        {{1, 5, 1}, u"Log resumed: 1 chunk, 5 bytes, 1 other entry not logged"_s},
        {{0, 0, 2}, u"Log resumed: 0 chunks, 0 bytes, 2 other entries not logged"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LogResumedCaption(c.notLogged), c.caption);
}

// The system's memory as the test sets it, on a 16 GiB machine: the log
// pauses below 819.2 MiB and resumes by itself from 1228.8 MiB.
struct FakeMemory {
    static constexpr qint64 kTotal = 16 * kGiB;
    static constexpr qint64 kLow = 100 * kMiB;
    static constexpr qint64 kBetween = kGiB;   // above the floor, below the resume level
    static constexpr qint64 kPlenty = 8 * kGiB;
    qint64 available = kPlenty;
    int reads = 0;

    TMemoryGuard::Reader reader()
    {
        return [this] {
            ++reads;
            return std::optional(TMemInfo{available, kTotal});
        };
    }
    // Lets the log read the figures a few more times.
    bool readAgain(int times = 2)
    {
        const int until = reads + times;
        return QTest::qWaitFor([&] { return reads >= until; }, kWaitMs);
    }
};

// The log's own notices are entries like the others; this matches their headers too.
const QRegularExpression kHeader(
    u"^\\d.* (Connection Opened|From Local|From Remote|Connection Closed|Error: Local has closed"
    "|Log paused: memory low, relaying continues|Log resumed: .* not logged)$"_s);

// Caption and line of each entry in the log text.
QList<std::pair<QString, qint64>> headers(const TLog &log)
{
    QList<std::pair<QString, qint64>> out;
    const QStringList lines = log.LogText().split(u"\r\n"_s);
    for (qint64 i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = kHeader.match(lines[i]);
        if (m.hasMatch())
            out.append({m.captured(1), i});
    }
    return out;
}

QStringList captions(const TLog &log)
{
    QStringList out;
    for (const auto &h : headers(log))
        out << h.first;
    return out;
}

bool waitCaptions(const TLog &log, const QStringList &expected)
{
    return QTest::qWaitFor([&] { return captions(log) == expected; }, kWaitMs);
}

class LogPause : public RelayOpen
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RelayOpen::SetUp());
        p.log.setMemoryReader(memory.reader());
    }

    // Sends from one end and waits until the other end has it all.
    static void relay(Peer &from, Peer &to, const QByteArray &data)
    {
        const qsizetype before = to.data().size();
        ASSERT_TRUE(from.send(data));
        ASSERT_TRUE(to.waitFor(before + data.size()));
        EXPECT_EQ(to.data().sliced(before), data);
    }

    bool paused() const { return p.log.LoggingPaused() && p.main.LogPausedPanel->isVisible(); }

    FakeMemory memory;
};

TEST_F(LogPause, RelayGoesOnWhileTheLogPausesAndClearResumesIt)
{
    ASSERT_TRUE(memory.readAgain());
    EXPECT_FALSE(p.main.LogPausedPanel->isVisible());
    p.pair(0)->setClientColor(clGreen);
    relay(client, *server, "before\r\n");
    ASSERT_TRUE(waitCaptions(p.log, {u"Connection Opened"_s, u"From Local"_s}));

    const QDateTime before = QDateTime::currentDateTime();
    memory.available = FakeMemory::kLow;
    ASSERT_TRUE(QTest::qWaitFor([&] { return paused(); }, kWaitMs));
    const QDateTime after = QDateTime::currentDateTime();
    const QString logAtPause = p.log.LogText();
    ASSERT_EQ(captions(p.log), QStringList({u"Connection Opened"_s, u"From Local"_s, LogPausedCaption()}));

    // The notice is an entry like the others: date, time, caption, an empty data line; in black.
    const qint64 line = headers(p.log).last().second;
    const QString header = logAtPause.split(u"\r\n"_s)[line];
    bool stamped = false;
    for (QDateTime t = before; t <= after.addSecs(1) && !stamped; t = t.addSecs(1))
        stamped = header == EntryHeader(t, LogPausedCaption());
    EXPECT_TRUE(stamped) << header.toStdString();
    EXPECT_TRUE(logAtPause.endsWith(header + u"\r\n\r\n"_s));
    EXPECT_EQ(p.log.LogWnd->store().lineColor(line), clBlack);
    EXPECT_EQ(p.log.LogWnd->store().lineColor(line - 2), clGreen);
    // What the relay sets for its next entry is its own.
    EXPECT_EQ(p.log.EntryColor, clGreen);
    EXPECT_EQ(p.log.EntryCaption, u"From Local"_s);

    // Nothing is prepared for the log while memory is low.
    EXPECT_TRUE(TArenaSupply::instance().heldBack());
    EXPECT_EQ(TArenaSupply::instance().readyCount(), 0);

    // The status bar says so; its four panels stay as they were.
    EXPECT_EQ(p.main.LogPausedPanel->text(), u"Log paused: memory low"_s);
    const QStringList panels = {u"Connections"_s, u"1"_s, u"From"_s, u"127.0.0.1"_s};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.panel(i), panels[i]) << i;
        EXPECT_TRUE(p.main.StatusPanels[i]->isVisible()) << i;
    }

    // Both ways, a large block among small ones, all relayed; nothing recorded.
    const QByteArray large(1024 * 1024, 'x');
    relay(client, *server, "hello\r\n");
    relay(*server, client, "world!\r\n");
    relay(client, *server, large);
    relay(*server, client, "done\r\n");
    ASSERT_TRUE(memory.readAgain());
    EXPECT_TRUE(paused());
    EXPECT_EQ(p.log.LogText(), logAtPause);   // one notice, however often the memory is read

    // Still short of the level to resume by itself; the user's Clear resumes at once.
    memory.available = FakeMemory::kBetween;
    ASSERT_TRUE(memory.readAgain());
    EXPECT_TRUE(paused());
    p.log.Clear1->trigger();
    EXPECT_FALSE(p.log.LoggingPaused());
    EXPECT_FALSE(TArenaSupply::instance().heldBack());
    EXPECT_FALSE(p.main.LogPausedPanel->isVisible());
    const QList<std::pair<QString, qint64>> resumed = headers(p.log);
    ASSERT_EQ(resumed.size(), 1);
    EXPECT_EQ(resumed[0].second, 0);   // the first entry of the emptied log
    const QRegularExpressionMatch counts =
        QRegularExpression(u"^Log resumed: (\\d+) chunks, (\\d+) bytes not logged$"_s).match(resumed[0].first);
    ASSERT_TRUE(counts.hasMatch()) << resumed[0].first.toStdString();
    // However the system cut the large block into chunks, every byte is counted.
    EXPECT_GE(counts.captured(1).toLongLong(), 4);
    EXPECT_EQ(counts.captured(2).toLongLong(), 7 + 8 + large.size() + 6);

    relay(client, *server, "again\r\n");
    ASSERT_TRUE(waitCaptions(p.log, {resumed[0].first, u"From Local"_s}));
    ASSERT_TRUE(memory.readAgain());
    EXPECT_FALSE(paused());
}

TEST_F(LogPause, MemoryComingBackResumesWithWhatWasLeftOut)
{
    memory.available = FakeMemory::kLow;
    ASSERT_TRUE(QTest::qWaitFor([&] { return paused(); }, kWaitMs));

    // A whole second connection comes and goes unrecorded.
    Peer client2;
    ASSERT_TRUE(client2.connectTo(p.port()));
    Peer &server2 = dest.accept();
    ASSERT_GE(server2.fd(), 0);
    relay(client2, server2, "x\r\n");
    relay(client, *server, "hello\r\n");
    client2.close();
    ASSERT_TRUE(server2.waitEnd());
    server2.close();   // the destination follows, and the pair ends
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1; }, kWaitMs));
    EXPECT_EQ(p.panel(1), u"1"_s);

    memory.available = FakeMemory::kPlenty;
    const QString caption = u"Log resumed: 2 chunks, 10 bytes, 2 other entries not logged"_s;
    ASSERT_TRUE(waitCaptions(p.log, {u"Connection Opened"_s, LogPausedCaption(), caption}));
    EXPECT_FALSE(paused());
    EXPECT_FALSE(p.main.LogPausedPanel->isVisible());

    relay(*server, client, "logged\r\n");
    ASSERT_TRUE(waitCaptions(p.log, {u"Connection Opened"_s, LogPausedCaption(), caption, u"From Remote"_s}));
}

} // namespace
