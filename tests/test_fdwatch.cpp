#include "WSocketS.h"
#include "fdwatch.h"
#include "loopback.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

using loopback::kWaitMs;

namespace {

bool onGlibLoop()
{
    QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance();
    return d && QByteArray(d->metaObject()->className()).contains("Glib");
}

// The descriptors GLib's loop would hand to the kernel on its next pass.
int loopPollSetSize()
{
    GMainContext *context = g_main_context_default();
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint timeout = 0;
    std::vector<GPollFD> fds(64);
    int n = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()));
    if (n > int(fds.size())) {
        fds.resize(size_t(n));
        n = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()));
    }
    // Leave the context as a pass would: check releases what prepare took.
    g_main_context_check(context, priority, fds.data(), std::min(n, gint(fds.size())));
    return n;
}

// Both ends of a connected local stream; closed on destruction.
struct Pair
{
    int ends[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0); }
    ~Pair()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    void makeReadable() { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
    // Moves the reading end to number fd, just closed elsewhere, as the
    // system hands out a freed number again, and watches it there, counting
    // each byte read.
    std::unique_ptr<TFdWatch> takeNumber(int fd, int &reads)
    {
        EXPECT_EQ(::dup2(ends[0], fd), fd);
        ::close(ends[0]);
        ends[0] = fd;
        return std::make_unique<TFdWatch>(fd, TFdWatch::Read, [&reads, fd] {
            char c;
            if (::read(fd, &c, 1) == 1)
                ++reads;
        });
    }
};

// What the kernel's epoll sets of this process watch: descriptor and event
// mask, as /proc tells them. Only the watches' own set is an epoll set here.
std::map<int, unsigned> epollRegistered()
{
    std::map<int, unsigned> out;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(name));
        if (::readlink(link.constData(), target, sizeof target - 1) < 0 || qstrcmp(target, "anon_inode:[eventpoll]") != 0)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + name);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 4 && f.at(0) == "tfd:" && f.at(2) == "events:")
                out[f.at(1).toInt()] = f.at(3).toUInt(nullptr, 16);
        }
    }
    return out;
}

// The epoll sets this process holds open.
int epollSets()
{
    int sets = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(name));
        if (::readlink(link.constData(), target, sizeof target - 1) >= 0 && qstrcmp(target, "anon_inode:[eventpoll]") == 0)
            ++sets;
    }
    return sets;
}

} // namespace

// Under a deferral the kernel hears nothing; at its end, each descriptor once
// what it ends up with: a watch made, turned off and on again is simply on.
TEST(FdWatch, ChangesUnderADeferralReachTheKernelWhenItEnds)
{
    Pair pair;
    pair.makeReadable();
    const int fd = pair.ends[0];
    int reads = 0;
    std::unique_ptr<TFdWatch> read;
    std::unique_ptr<TFdWatch> error;
    {
        const TFdWatch::Deferred deferred;
        read = std::make_unique<TFdWatch>(fd, TFdWatch::Read, [&reads] { ++reads; });
        read->setEnabled(false);
        read->setEnabled(true);
        EXPECT_EQ(epollRegistered().count(fd), 0u);
    }
    ASSERT_EQ(epollRegistered().count(fd), 1u);
    EXPECT_EQ(epollRegistered()[fd] & ~unsigned(EPOLLERR | EPOLLHUP), unsigned(EPOLLIN));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads > 0; }, kWaitMs));

    // Reads off and errors on: the descriptor stays in the set, watched for errors alone.
    {
        const TFdWatch::Deferred deferred;
        read->setEnabled(false);
        error = std::make_unique<TFdWatch>(fd, TFdWatch::Error, [] {});
        EXPECT_EQ(epollRegistered()[fd] & ~unsigned(EPOLLERR | EPOLLHUP), unsigned(EPOLLIN));
    }
    EXPECT_EQ(epollRegistered()[fd] & ~unsigned(EPOLLERR | EPOLLHUP), unsigned(EPOLLET));

    // Its watches gone, a descriptor left open is taken out of the set.
    {
        const TFdWatch::Deferred deferred;
        read.reset();
        error.reset();
        EXPECT_EQ(epollRegistered().count(fd), 1u);
    }
    EXPECT_EQ(epollRegistered().count(fd), 0u);
}

// A descriptor closed under a deferral, its watches gone, and its number
// handed out again at once: the new descriptor is watched, and only its own
// readiness reaches its watch.
TEST(FdWatch, ANumberClosedAndReusedUnderADeferralServesOnlyTheNewDescriptor)
{
    auto old = std::make_unique<Pair>();
    old->makeReadable();
    const int fd = old->ends[0];
    int oldReads = 0;
    auto oldWatch = std::make_unique<TFdWatch>(fd, TFdWatch::Read, [&oldReads] { ++oldReads; });
    ASSERT_EQ(epollRegistered().count(fd), 1u);

    Pair fresh;
    std::unique_ptr<TFdWatch> newWatch;
    int newReads = 0;
    {
        const TFdWatch::Deferred deferred;
        oldWatch.reset();
        ::close(old->ends[0]);
        old->ends[0] = -1;
        TFdWatch::closed(fd);
        newWatch = fresh.takeNumber(fd, newReads);
    }
    ASSERT_EQ(epollRegistered().count(fd), 1u);
    // A pass of the loop: the new descriptor has nothing to read yet.
    Pair marker;
    marker.makeReadable();
    bool markerSeen = false;
    TFdWatch markerWatch(marker.ends[0], TFdWatch::Read, [&] { markerSeen = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return markerSeen; }, kWaitMs));
    EXPECT_EQ(newReads, 0);
    fresh.makeReadable();
    ASSERT_TRUE(QTest::qWaitFor([&] { return newReads == 1; }, kWaitMs));
    EXPECT_EQ(oldReads, 0);
}

// A descriptor closed while its watch still lives (a closer's, until it is
// deleted later), and its number handed out again to a descriptor that gets
// a watch of the same kind: the new watch takes over and hears of the new
// descriptor, and once both watches are gone, so is the epoll set. The old
// watch is left on, or turned off in the same deferral as the close and the
// new watch, as a closer that gives up at once inside a socket's close does.
TEST(FdWatch, ANewWatchTakesOverANumberClosedUnderALiveOne)
{
    for (const bool offUnderDeferral : {false, true}) {
        SCOPED_TRACE(offUnderDeferral ? "turned off under a deferral" : "left on");
        const int setsBefore = epollSets();
        auto old = std::make_unique<Pair>();
        const int fd = old->ends[0];
        int oldReads = 0;
        auto oldWatch = std::make_unique<TFdWatch>(fd, TFdWatch::Read, [&oldReads] { ++oldReads; });
        ASSERT_EQ(epollRegistered().count(fd), 1u);
        Pair fresh;
        int newReads = 0;
        std::unique_ptr<TFdWatch> newWatch;
        {
            std::optional<TFdWatch::Deferred> deferred;
            if (offUnderDeferral) {
                deferred.emplace();
                oldWatch->setEnabled(false);
            }
            ::close(old->ends[0]);
            old->ends[0] = -1;
            newWatch = fresh.takeNumber(fd, newReads);
        }
        EXPECT_EQ(epollRegistered().count(fd), 1u);
        fresh.makeReadable();
        EXPECT_TRUE(QTest::qWaitFor([&] { return newReads == 1; }, kWaitMs));
        EXPECT_EQ(oldReads, 0);

        newWatch.reset();
        oldWatch.reset();
        EXPECT_EQ(epollSets(), setsBefore);
    }
}

// However many connections are open, the loop watches the same descriptors:
// one message then costs the same whether 1 or 300 idle connections are held.
TEST(FdWatch, ACrowdOfIdleConnectionsLeavesTheLoopsPollSetAsItWas)
{
    if (!onGlibLoop())
        GTEST_SKIP() << "the count is read from GLib's loop, not in use here";
    constexpr int kCrowd = 300;

    TWSocketServer server;
    server.setAddr(QStringLiteral("127.0.0.1"));
    server.setPort(QStringLiteral("0"));
    server.OnClientConnect = [](TWSocketServer *, TWSocketClient *c, quint16) {
        c->OnDataAvailable = [](TWSocket *s, quint16) { s->SendStr(s->ReceiveStr()); };
    };
    server.Listen();

    std::vector<std::unique_ptr<TWSocket>> clients;
    std::vector<QByteArray> echoes(kCrowd);
    int connected = 0;
    auto open = [&](int i) {
        auto c = std::make_unique<TWSocket>();
        c->setAddr(QStringLiteral("127.0.0.1"));
        c->setPort(QString::number(server.boundPort()));
        c->OnSessionConnected = [&connected](TWSocket *, quint16 e) { connected += e == 0; };
        c->OnDataAvailable = [&echoes, i](TWSocket *s, quint16) { echoes[size_t(i)] += s->ReceiveStr(); };
        c->Connect();
        clients.push_back(std::move(c));
    };

    open(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected == 1 && server.ClientCount() == 1; }, kWaitMs));
    const int withOne = loopPollSetSize();

    for (int i = 1; i < kCrowd; ++i)
        open(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected == kCrowd && server.ClientCount() == kCrowd; }, kWaitMs));
    EXPECT_EQ(loopPollSetSize(), withOne);

    // And every one of them still relays.
    for (int i = 0; i < kCrowd; ++i)
        clients[size_t(i)]->SendStr(QByteArray::number(i) + "\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (int i = 0; i < kCrowd; ++i)
            if (echoes[size_t(i)] != QByteArray::number(i) + "\r\n")
                return false;
        return true;
    }, kWaitMs));
    EXPECT_EQ(loopPollSetSize(), withOne);
}

// A handler may delete watches whose events were taken in the same batch, and
// a descriptor number freed there may be handed out again at once: neither
// the deleted watch nor the new one is called for the old event.
TEST(FdWatch, EventsOfWatchesDeletedEarlierInTheBatchAreDropped)
{
    constexpr int kReady = 10;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<TFdWatch>> watches;
    for (int i = 0; i < kReady; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->makeReadable();
    }
    int calls = 0;
    std::unique_ptr<Pair> reused;
    std::unique_ptr<TFdWatch> reusedWatch;
    int reusedCalls = 0;
    for (int i = 0; i < kReady; ++i) {
        watches.push_back(std::make_unique<TFdWatch>(pairs[size_t(i)]->ends[0], TFdWatch::Read, [&, i] {
            ++calls;
            // The first one called ends all the others, and itself while it runs.
            const int other = (i + 1) % kReady;
            const int freedFd = pairs[size_t(other)]->ends[0];
            for (int j = 0; j < kReady; ++j)
                if (j != i)
                    watches[size_t(j)].reset();
            watches[size_t(i)].reset();
            pairs[size_t(other)].reset();
            // The freed number at once on a new, empty connection.
            reused = std::make_unique<Pair>();
            ASSERT_EQ(::dup2(reused->ends[0], freedFd), freedFd);
            ::close(reused->ends[0]);
            reused->ends[0] = freedFd;
            reusedWatch = std::make_unique<TFdWatch>(freedFd, TFdWatch::Read, [&] { ++reusedCalls; });
        }));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, kWaitMs));
    // A round through the loop that must come after any stale event of that batch.
    Pair marker;
    marker.makeReadable();
    bool markerSeen = false;
    TFdWatch markerWatch(marker.ends[0], TFdWatch::Read, [&] { markerSeen = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return markerSeen; }, kWaitMs));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reusedCalls, 0);   // nothing was ever written to it
}

// One pass of the loop hands out a bounded batch, so a crowd of busy
// connections leaves room for the window between batches; the rest follow.
TEST(FdWatch, OnePassOfTheLoopTakesABoundedBatch)
{
    constexpr int kReady = 3 * TFdWatch::kBatch + 5;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<TFdWatch>> watches;
    int calls = 0;
    for (int i = 0; i < kReady; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->makeReadable();
        const int fd = pairs.back()->ends[0];
        watches.push_back(std::make_unique<TFdWatch>(fd, TFdWatch::Read, [&calls, fd] {
            char c;
            EXPECT_EQ(::read(fd, &c, 1), 1);
            ++calls;
        }));
    }
    QCoreApplication::processEvents();
    EXPECT_LE(calls, TFdWatch::kBatch);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == kReady; }, kWaitMs));
}

// An error watch stays quiet while data and the peer's end of stream wait
// unread, and fires once for a reset, however many passes the loop makes.
TEST(FdWatch, AnErrorWatchFiresOnceForAResetAndNeverForDataOrTheEnd)
{
    loopback::Listener listener;
    loopback::Peer far;
    ASSERT_TRUE(far.connectTo(listener.port()));
    const int near = listener.accept();
    ASSERT_GE(near, 0);
    int errors = 0;
    auto watch = std::make_unique<TFdWatch>(near, TFdWatch::Error, [&errors] { ++errors; });
    // Every event the loop already has is handed out before a marker's is.
    auto passTheLoop = [] {
        Pair marker;
        marker.makeReadable();
        bool seen = false;
        TFdWatch markerWatch(marker.ends[0], TFdWatch::Read, [&seen] { seen = true; });
        return QTest::qWaitFor([&] { return seen; }, kWaitMs);
    };

    ASSERT_TRUE(far.send("unread"));
    far.shutdownWrite();
    ASSERT_TRUE(passTheLoop());
    ASSERT_TRUE(passTheLoop());
    EXPECT_EQ(errors, 0);

    far.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return errors > 0; }, kWaitMs));
    ASSERT_TRUE(passTheLoop());
    ASSERT_TRUE(passTheLoop());
    EXPECT_EQ(errors, 1);
    watch.reset();
    ::close(near);
}
