// The program at its descriptor limit, in a process of its own (the child
// started as the program starts, tests/limitchild.cpp): rounds of clients far
// beyond what the limit allows, toward a numeric destination and toward a name
// that has to be looked up. Out of descriptors a new thread cannot make its
// event loop and the whole process is aborted, so what is checked first is
// that the child is still there.

#include "descriptors.h"
#include "stresspeers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <memory>
#include <vector>

namespace {

using stress::EchoDestination;
using stress::Kind;
using stress::Plan;

constexpr int kWaitMs = 30000;
// Descriptors the child may open beyond those it has at start: room for the
// reserve it keeps for itself and a few pairs.
constexpr int kHeadroom = 60;
static_assert(kHeadroom > kDescriptorReserve + 4);

class Child
{
public:
    ~Child()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(kWaitMs);
        }
    }
    bool start(const QString &destination, quint16 destPort)
    {
        m_proc.setProgram(QStringLiteral(LIMIT_CHILD));
        m_proc.setArguments({destination, QString::number(destPort), QString::number(kHeadroom)});
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        const QStringList words = answer(QStringLiteral("listening")).split(u' ');
        if (words.size() < 3)
            return false;
        port = words.at(1).toUShort();
        dispatcher = words.at(2);
        return port != 0;
    }
    // Sends a command and returns its answer, the first line starting with prefix.
    QString ask(const QString &command, const QString &prefix)
    {
        m_proc.write((command + u'\n').toUtf8());
        return answer(prefix);
    }
    bool alive() const { return m_proc.state() == QProcess::Running; }
    // Ends the child by its own command; its exit code, or -1 if it did not end so.
    int quit()
    {
        m_proc.write("quit\n");
        if (!m_proc.waitForFinished(kWaitMs) || m_proc.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_proc.exitCode();
    }
    QString errors() { return QString::fromUtf8(m_proc.readAllStandardError()); }

    quint16 port = 0;
    QString dispatcher;

private:
    QString answer(const QString &prefix)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            while (m_proc.canReadLine()) {
                const QString line = QString::fromUtf8(m_proc.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line;
            }
            if (!m_proc.waitForReadyRead(1000) && m_proc.state() == QProcess::NotRunning)
                return QString();
        }
        return QString();
    }
    QProcess m_proc;
};

struct Round {
    int relayed = 0;   // the whole echo came back intact
    int refused = 0;   // ended by the program before a byte came back
    int broken = 0;    // anything else: part of the echo, wrong bytes, an end after some bytes
    int hung = 0;      // neither relayed nor ended within the bound
};

// n clients at once, each sending a small stream and waiting for its echo or
// its end. Before they leave, while the program is still at its limit,
// atTheLimit runs.
Round runRound(quint16 port, int n, quint32 firstId, const std::function<void()> &atTheLimit = {})
{
    struct Client {
        int fd = -1;
        Plan plan;
        std::vector<char> got;
        bool done = false;
    };
    std::vector<Client> clients(static_cast<size_t>(n));
    Round r;
    for (int i = 0; i < n; ++i) {
        Client &c = clients[size_t(i)];
        c.plan.id = firstId + quint32(i);
        c.plan.kind = Kind::Echo;
        c.plan.length = 64;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback::address(port);
        std::vector<char> bytes(size_t(c.plan.total()));
        stress::planBytes(c.plan, 0, bytes.data(), bytes.size());
        // A refused client may be closed before its bytes are sent: that too is clean.
        if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0
            || ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
            ++r.refused;
            c.done = true;
        }
    }
    QElapsedTimer t;
    t.start();
    int open = n - r.refused;
    while (open > 0 && t.elapsed() < kWaitMs) {
        std::vector<pollfd> fds;
        std::vector<Client *> of;
        for (Client &c : clients) {
            if (!c.done) {
                fds.push_back({c.fd, POLLIN, 0});
                of.push_back(&c);
            }
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Client &c = *of[k];
            char buf[512];
            const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got > 0) {
                c.got.insert(c.got.end(), buf, buf + got);
                if (c.got.size() < c.plan.total())
                    continue;
                const bool intact = c.got.size() == c.plan.total()
                                    && stress::planMismatch(c.plan, 0, c.got.data(), c.got.size()) < 0;
                ++(intact ? r.relayed : r.broken);
            } else {
                ++(c.got.empty() ? r.refused : r.broken);
            }
            c.done = true;
            --open;
        }
    }
    r.hung = open;
    if (atTheLimit)
        atTheLimit();
    for (Client &c : clients)
        ::close(c.fd);
    return r;
}

// pairs, status bar count and memo lines, as the child reports them.
struct Pairs {
    int listed = -1;
    QString panel;
    int memoLines = -1;
};

Pairs pairsOf(Child &child)
{
    const QStringList w = child.ask(QStringLiteral("pairs"), QStringLiteral("pairs ")).split(u' ');
    if (w.size() < 4)
        return {};
    return {w.at(1).toInt(), w.at(2), w.at(3).toInt()};
}

bool waitNoPairs(Child &child)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kWaitMs) {
        const Pairs p = pairsOf(child);
        if (p.listed == 0 && p.panel == u"0")
            return true;
        if (!child.alive())
            return false;
        QTest::qWait(50);
    }
    return false;
}

class DescriptorLimit : public ::testing::TestWithParam<const char *>
{
};

TEST_P(DescriptorLimit, TheProgramOutlivesRoundsOfClientsBeyondItAndServesAgain)
{
    EchoDestination dest;
    Child child;
    ASSERT_TRUE(child.start(QString::fromLatin1(GetParam()), dest.port())) << child.errors().toStdString();
    // The loop a user's program runs on, whose threads abort the process when out of descriptors.
    EXPECT_TRUE(child.dispatcher.contains(u"Glib")) << child.dispatcher.toStdString();

    constexpr int kRounds = 3;
    constexpr int kClients = 150;
    for (int round = 0; round < kRounds; ++round) {
        // The windows show what came in, which at the limit once aborted the process.
        QString painted;
        const Round r = runRound(child.port, kClients, quint32(round * kClients), [&] {
            painted = child.ask(QStringLiteral("paint"), QStringLiteral("painted"));
        });
        EXPECT_EQ(painted, QStringLiteral("painted")) << "round " << round;
        ASSERT_TRUE(child.alive()) << "round " << round << ": " << child.errors().toStdString();
        EXPECT_EQ(r.relayed + r.refused, kClients) << "round " << round << ": broken " << r.broken << ", hung " << r.hung;
        // The limit leaves room for a few pairs; the rest must have been refused.
        EXPECT_GE(r.relayed, 1) << "round " << round;
        EXPECT_GE(r.refused, 1) << "round " << round;
        ASSERT_TRUE(waitNoPairs(child)) << "round " << round;
    }
    // However many were refused, the memo says so once per run of refusals.
    EXPECT_LE(pairsOf(child).memoLines, kRounds);

    const Round after = runRound(child.port, 1, 100000);
    EXPECT_EQ(after.relayed, 1);
    EXPECT_EQ(child.quit(), 0) << child.errors().toStdString();
}

INSTANTIATE_TEST_SUITE_P(NumericAndName, DescriptorLimit, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto &info) { return std::string(info.index == 0 ? "Numeric" : "Name"); });

// With every descriptor taken, the file commands say so instead of bringing
// the process down, and work again once descriptors are free.
TEST(DescriptorLimit, SaveAsExportAndCopyAtTheLimitReportAnErrorAndWorkAfterwards)
{
    EchoDestination dest;
    Child child;
    ASSERT_TRUE(child.start(QStringLiteral("127.0.0.1"), dest.port())) << child.errors().toStdString();
    ASSERT_EQ(runRound(child.port, 1, 1).relayed, 1);   // something in the log
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    const QString capture = dir.filePath(QStringLiteral("log.pcapng"));

    // Once with descriptors to spare, and once failing for another reason: the
    // sanitizers take a first look at each kind of object, and that look needs
    // descriptors of its own.
    EXPECT_EQ(child.ask(QStringLiteral("saveas"), QStringLiteral("saveas")), QStringLiteral("saveas-dialog"));
    EXPECT_EQ(child.ask(QStringLiteral("save ") + path, QStringLiteral("save")), QStringLiteral("saved"));
    EXPECT_TRUE(QFile::remove(path));
    EXPECT_EQ(child.ask(QStringLiteral("export ") + capture, QStringLiteral("export")), QStringLiteral("exported"));
    EXPECT_TRUE(QFile::remove(capture));
    const QString nowhere = dir.filePath(QStringLiteral("no such folder/log"));
    EXPECT_TRUE(child.ask(QStringLiteral("save ") + nowhere, QStringLiteral("save")).startsWith(u"save-error "));
    EXPECT_TRUE(child.ask(QStringLiteral("export ") + nowhere, QStringLiteral("export")).startsWith(u"export-error "));
    const QString copied = child.ask(QStringLiteral("copy"), QStringLiteral("copied"));
    EXPECT_NE(copied, QStringLiteral("copied 0"));

    // Too few for a file dialog, which is then not opened: a box says why.
    ASSERT_TRUE(child.ask(QStringLiteral("exhaust 4"), QStringLiteral("exhausted")).endsWith(u" 1"));
    const QString box = child.ask(QStringLiteral("saveas"), QStringLiteral("saveas"));
    EXPECT_TRUE(box.startsWith(u"saveas-box ") && box.contains(QString::fromLocal8Bit(std::strerror(EMFILE))))
        << box.toStdString();
    EXPECT_EQ(child.ask(QStringLiteral("release"), QStringLiteral("released")), QStringLiteral("released"));

    // None at all.
    ASSERT_TRUE(child.ask(QStringLiteral("exhaust"), QStringLiteral("exhausted")).endsWith(u" 1"));
    const QString failed = child.ask(QStringLiteral("save ") + path, QStringLiteral("save"));
    EXPECT_TRUE(failed.startsWith(u"save-error ")) << failed.toStdString();
    EXPECT_FALSE(QFile::exists(path));
    const QString notExported = child.ask(QStringLiteral("export ") + capture, QStringLiteral("export"));
    EXPECT_TRUE(notExported.startsWith(u"export-error ")) << notExported.toStdString();
    EXPECT_FALSE(QFile::exists(capture));
    EXPECT_EQ(child.ask(QStringLiteral("copy"), QStringLiteral("copied")), copied);
    EXPECT_EQ(child.ask(QStringLiteral("paint"), QStringLiteral("painted")), QStringLiteral("painted"));
    ASSERT_TRUE(child.alive()) << child.errors().toStdString();

    EXPECT_EQ(child.ask(QStringLiteral("release"), QStringLiteral("released")), QStringLiteral("released"));
    EXPECT_EQ(child.ask(QStringLiteral("save ") + path, QStringLiteral("save")), QStringLiteral("saved"));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(runRound(child.port, 1, 2).relayed, 1);
    EXPECT_EQ(child.quit(), 0) << child.errors().toStdString();
}

} // namespace
