#pragma once
// Loopback peers for load and memory runs through the whole program. Every
// byte a client sends is a function of its stream id and position, so the
// far end checks each one without keeping a copy, and a run of hundreds of
// connections costs the process almost nothing beyond what the program holds.
// Each peer set runs in a thread of its own around one epoll set; the
// program's windows and sockets keep the main thread and its event loop.

#include "loopback.h"

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace stress {

using Clock = std::chrono::steady_clock;

// ---- Content -------------------------------------------------------------

inline quint64 mix(quint64 x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline quint64 streamKey(quint64 id) { return mix(0x51756c6c6d657265ull ^ id); }

// Bytes [pos, pos + n) of the stream with this key: eight at a time from one
// mixed word, so a stream shifted by any amount no longer matches.
inline void fillStream(quint64 key, quint64 pos, char *out, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const quint64 at = pos + i;
        const quint64 word = mix(key ^ (at >> 3));
        char bytes[8];
        std::memcpy(bytes, &word, 8);
        const size_t from = size_t(at & 7);
        const size_t take = std::min(n - i, 8 - from);
        std::memcpy(out + i, bytes + from, take);
        i += take;
    }
}

// Offset of the first byte of data that differs from the stream at pos, or -1.
inline qsizetype firstMismatch(quint64 key, quint64 pos, const char *data, size_t n)
{
    char expect[8192];
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(sizeof expect, n - done);
        fillStream(key, pos + done, expect, k);
        if (std::memcmp(expect, data + done, k) != 0) {
            for (size_t j = 0; j < k; ++j) {
                if (expect[j] != data[done + j])
                    return qsizetype(done + j);
            }
        }
        done += k;
    }
    return -1;
}

// ---- What each client does ----------------------------------------------

enum class Kind : quint8 {
    Echo,        // sends, reads the whole echo back, then closes
    DestCloses,  // sends; the destination closes once it has echoed everything
    HalfClose,   // sends, shuts down its sending side, then reads the whole echo
    Reset,       // resets the connection part way through sending
    Silent,      // connects and sends nothing until released
};

inline const char *kindName(Kind k)
{
    switch (k) {
    case Kind::Echo: return "echo";
    case Kind::DestCloses: return "dest-closes";
    case Kind::HalfClose: return "half-close";
    case Kind::Reset: return "reset";
    case Kind::Silent: return "silent";
    }
    return "?";
}

// Every stream starts with this header, so the destination knows whose bytes
// it reads and how many to expect: "QS", kind, 0, id (LE 32), length (LE 64).
inline constexpr quint64 kHeader = 16;

struct Plan {
    quint32 id = 0;
    Kind kind = Kind::Echo;
    quint64 length = 0;    // payload bytes after the header
    quint64 resetAt = 0;   // Reset: stream position at which the client resets
    bool early = false;    // sends while the destination cannot be reached yet
    quint64 total() const { return kind == Kind::Silent ? 0 : kHeader + length; }
};

inline void headerBytes(const Plan &p, char out[kHeader])
{
    out[0] = 'Q';
    out[1] = 'S';
    out[2] = char(p.kind);
    out[3] = 0;
    for (int i = 0; i < 4; ++i)
        out[4 + i] = char(p.id >> (8 * i));
    for (int i = 0; i < 8; ++i)
        out[8 + i] = char(p.length >> (8 * i));
}

// Bytes [pos, pos + n) of what the client of this plan sends.
inline void planBytes(const Plan &p, quint64 pos, char *out, size_t n)
{
    if (pos < kHeader) {
        char h[kHeader];
        headerBytes(p, h);
        const size_t k = std::min<size_t>(n, size_t(kHeader - pos));
        std::memcpy(out, h + pos, k);
        out += k;
        n -= k;
        pos += k;
    }
    if (n > 0)
        fillStream(streamKey(p.id), pos - kHeader, out, n);
}

inline qsizetype planMismatch(const Plan &p, quint64 pos, const char *data, size_t n)
{
    size_t skip = 0;
    if (pos < kHeader) {
        char h[kHeader];
        headerBytes(p, h);
        skip = std::min<size_t>(n, size_t(kHeader - pos));
        for (size_t i = 0; i < skip; ++i) {
            if (data[i] != h[pos + i])
                return qsizetype(i);
        }
    }
    if (skip == n)
        return -1;
    const qsizetype at = firstMismatch(streamKey(p.id), pos + skip - kHeader, data + skip, n - skip);
    return at < 0 ? -1 : at + qsizetype(skip);
}

// A mix of every kind, in an order shuffled by the salt. The first `early`
// plans of the kinds that wait for their echo are marked to go first.
inline std::vector<Plan> makePlans(int count, quint64 maxLength, quint64 salt, int early)
{
    // Out of 20: 8 echo, 3 dest-closes, 3 half-close, 3 reset, 3 silent.
    static constexpr Kind kCycle[20] = {
        Kind::Echo, Kind::Echo, Kind::Echo, Kind::Echo, Kind::Echo, Kind::Echo, Kind::Echo,
        Kind::Echo, Kind::DestCloses, Kind::DestCloses, Kind::DestCloses, Kind::HalfClose,
        Kind::HalfClose, Kind::HalfClose, Kind::Reset, Kind::Reset, Kind::Reset, Kind::Silent,
        Kind::Silent, Kind::Silent};
    std::mt19937_64 rng(salt);
    std::vector<Plan> plans;
    plans.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        Plan p;
        p.id = quint32(i + 1);
        p.kind = kCycle[i % 20];
        std::uniform_int_distribution<quint64> size(0, maxLength);
        p.length = p.kind == Kind::Silent ? 0 : size(rng);
        if (p.kind == Kind::Reset) {
            p.length = std::max<quint64>(p.length, 2);
            std::uniform_int_distribution<quint64> at(kHeader + 1, kHeader + p.length - 1);
            p.resetAt = at(rng);
        }
        plans.push_back(p);
    }
    std::shuffle(plans.begin(), plans.end(), rng);
    for (Plan &p : plans) {
        if (early > 0 && (p.kind == Kind::Echo || p.kind == Kind::DestCloses)) {
            p.early = true;
            --early;
        }
    }
    // The early ones first: they are started before the others.
    std::stable_partition(plans.begin(), plans.end(), [](const Plan &p) { return p.early; });
    return plans;
}

// ---- Process figures ------------------------------------------------------

// The process's open descriptors. Qt's painting pool starts threads of its
// own, each with a wake-up descriptor, and ends them after 30 s idle: those
// are counted apart, so a comparison can leave them out.
struct Descriptors {
    int all = 0;
    int sockets = 0;
    int wakeups = 0;
    int withoutWakeups() const { return all - wakeups; }
};

inline Descriptors openDescriptors()
{
    Descriptors d;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return d;
    const int own = ::dirfd(dir);
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
            continue;
        ++d.all;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) < 0)
            continue;
        if (std::strncmp(target, "socket:", 7) == 0)
            ++d.sockets;
        else if (std::strcmp(target, "anon_inode:[eventfd]") == 0)
            ++d.wakeups;
    }
    ::closedir(dir);
    return d;
}

inline qint64 residentBytes()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return got == 2 ? qint64(resident) * ::sysconf(_SC_PAGESIZE) : -1;
}

// Hundreds of connections take four descriptors each in this one process.
inline void raiseDescriptorLimit()
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Runs the event loop until pred holds or ms pass. Unlike QTest::qWaitFor it
// never sleeps between rounds, so the relay under load is not held up by the
// waiting itself; pred is looked at every checkMs.
template <class Pred>
bool runUntil(Pred pred, int ms, int checkMs = 5)
{
    if (pred())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(checkMs);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);   // a coarse one may end a timed phase 5 % early
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] { loop.quit(); });
    check.start();
    bound.start(ms);
    loop.exec();
    return pred();
}

// ---- A thread around one epoll set ---------------------------------------

class EpollThread
{
public:
    EpollThread() : m_ep(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        watch(m_wake, EPOLLIN, &m_wake);
    }
    EpollThread(const EpollThread &) = delete;
    EpollThread &operator=(const EpollThread &) = delete;
    virtual ~EpollThread()
    {
        ::close(m_ep);
        ::close(m_wake);
    }

    void start() { m_thread = std::thread([this] { run(); }); }
    // Derived destructors call this before their members go.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        post([this] { m_quit = true; });
        m_thread.join();
    }
    // Runs f on the thread, between two rounds of events.
    void post(std::function<void()> f)
    {
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(std::move(f));
        }
        const quint64 one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
            // The counter is far from full; nothing to do.
        }
    }
    // Runs f on the thread and waits for its answer.
    template <class F>
    auto call(F f) -> decltype(f())
    {
        std::promise<decltype(f())> answer;
        auto result = answer.get_future();
        post([&] { answer.set_value(f()); });
        return result.get();
    }

protected:
    void watch(int fd, quint32 events, void *tag)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag;
        ::epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
    }
    void rewatch(int fd, quint32 events, void *tag)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag;
        ::epoll_ctl(m_ep, EPOLL_CTL_MOD, fd, &ev);
    }
    void unwatch(int fd) { ::epoll_ctl(m_ep, EPOLL_CTL_DEL, fd, nullptr); }
    // Closes fd, unwatching it first if it is watched, and sets it to -1.
    void closeWatched(int &fd, bool watched)
    {
        if (watched)
            unwatch(fd);
        ::close(fd);
        fd = -1;
    }
    // Watches c.fd, already watched, for these events from now on; c.interest
    // keeps what it is watched for, so an unchanged set costs no call.
    template <class C>
    void wantEvents(C &c, quint32 events)
    {
        if (events != c.interest) {
            c.interest = events;
            rewatch(c.fd, events, &c);
        }
    }

    virtual void onEvent(void *tag, quint32 events) = 0;
    // After every round; objects closed during the round may be freed here.
    virtual void afterRound() {}
    // How long a round may wait for events (-1: until one comes).
    virtual int roundTimeoutMs() { return -1; }

private:
    void run()
    {
        epoll_event events[64];
        while (!m_quit) {
            const int n = ::epoll_wait(m_ep, events, 64, roundTimeoutMs());
            for (int i = 0; i < n; ++i) {
                if (events[i].data.ptr == &m_wake) {
                    quint64 count = 0;
                    if (::read(m_wake, &count, sizeof count) < 0) {
                        // Nothing was pending.
                    }
                    std::deque<std::function<void()>> commands;
                    {
                        std::lock_guard lock(m_mutex);
                        commands.swap(m_commands);
                    }
                    for (auto &c : commands)
                        c();
                    continue;
                }
                onEvent(events[i].data.ptr, events[i].events);
            }
            afterRound();
        }
    }

    int m_ep;
    int m_wake;
    std::thread m_thread;
    bool m_quit = false;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_commands;
};

// ---- Destinations ---------------------------------------------------------

// A destination: a listener on 127.0.0.1 whose every connection gets a Conn
// (with an fd and the interest it is watched for), kept until drop(). Each
// round of events on a connection reads, then sends what is owed, then
// settles what to watch for next; a step that drops the connection ends the
// round. A dropped Conn lives to the end of the round, so a caller further up
// the stack may still look at it; its fd is -1 by then.
template <class Conn>
class DestinationThread : public EpollThread
{
public:
    quint16 port() const { return m_port; }
    int openConnections() const { return m_open.load(); }
    int acceptedConnections() const { return m_accepted.load(); }

protected:
    explicit DestinationThread(int backlog)
    {
        m_listen = loopback::listenOn(m_port, SOCK_NONBLOCK | SOCK_CLOEXEC, backlog);
    }
    // The derived destructor has stopped the thread.
    ~DestinationThread() override
    {
        for (auto &[fd, c] : m_conns)
            ::close(fd);
        ::close(m_listen);
    }

    int listenFd() const { return m_listen; }
    // Connections are accepted from now on.
    void acceptConnections() { watch(m_listen, EPOLLIN, &m_listen); }
    virtual void readSome(Conn &c) = 0;
    virtual void writeSome(Conn &c) = 0;
    virtual void settle(Conn &c) = 0;
    void drop(Conn &c)
    {
        auto it = m_conns.find(c.fd);
        closeWatched(c.fd, true);
        m_dead.push_back(std::move(it->second));
        m_conns.erase(it);
        --m_open;
    }

private:
    void onEvent(void *tag, quint32 events) override
    {
        if (tag == &m_listen) {
            acceptAll();
            return;
        }
        Conn &c = *static_cast<Conn *>(tag);
        if (c.fd < 0)
            return;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            readSome(c);
        if (c.fd >= 0)
            writeSome(c);
        if (c.fd >= 0)
            settle(c);
    }
    void afterRound() override { m_dead.clear(); }

    void acceptAll()
    {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->interest = EPOLLIN;
            watch(fd, EPOLLIN, c.get());
            m_conns.emplace(fd, std::move(c));
            ++m_open;
            ++m_accepted;
        }
    }

    int m_listen = -1;
    quint16 m_port = 0;
    std::map<int, std::unique_ptr<Conn>> m_conns;
    std::vector<std::unique_ptr<Conn>> m_dead;
    std::atomic<int> m_open{0};
    std::atomic<int> m_accepted{0};
};

// ---- Echo destination -----------------------------------------------------

// What the destination saw on one connection.
struct DestRecord {
    bool header = false;     // a whole header arrived (the fields below are known)
    quint32 id = 0;
    Kind kind = Kind::Echo;
    quint64 length = 0;
    quint64 raw = 0;         // every byte read, header included
    quint64 payload = 0;     // payload bytes read
    bool intact = true;      // every byte read matched the client's stream
    bool closedFirst = false; // the destination closed after echoing everything
    int error = 0;           // 0: ended by an orderly end of stream
};

// Echoes every byte back and checks it against the sender's stream. It reads
// only while less than a window's worth waits to be echoed, so a slow reader
// at the far end slows the sender instead of filling memory here. A gated
// destination holds its accept queue full until openGate(): connection
// attempts stay unanswered, as with a destination that is not reached yet.
// One connection to the echo destination.
struct EchoConn {
    static constexpr size_t kWindow = 256 * 1024;
    int fd = -1;
    std::vector<char> buf = std::vector<char>(kWindow);
    size_t head = 0, tail = 0;   // echo still to send: buf[head, tail)
    char header[kHeader] = {};
    Plan plan;
    DestRecord rec;
    bool eof = false;
    quint32 interest = 0;
};

class EchoDestination : public DestinationThread<EchoConn>
{
public:
    static constexpr size_t kWindow = EchoConn::kWindow;

    explicit EchoDestination(bool gated = false) : DestinationThread(gated ? 0 : SOMAXCONN)
    {
        if (gated) {
            // The one place a backlog of 0 leaves is taken by a connection nobody accepts.
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback::address(port());
            ::connect(m_filler, reinterpret_cast<sockaddr *>(&to), sizeof to);
        } else {
            acceptConnections();
        }
        start();
    }
    ~EchoDestination() override
    {
        stop();
        if (m_filler >= 0)
            ::close(m_filler);
    }

    void openGate()
    {
        ::listen(listenFd(), SOMAXCONN);
        post([this] {
            acceptConnections();
            if (m_filler >= 0)
                ::close(m_filler);
            m_filler = -1;
        });
    }

    std::vector<DestRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    using Conn = EchoConn;

    void readSome(Conn &c) override
    {
        for (int round = 0; round < 4 && !c.eof; ++round) {
            if (c.tail == c.buf.size() && c.head > 0) {
                std::memmove(c.buf.data(), c.buf.data() + c.head, c.tail - c.head);
                c.tail -= c.head;
                c.head = 0;
            }
            const size_t room = c.buf.size() - c.tail;
            if (room == 0)
                return;
            const ssize_t n = ::recv(c.fd, c.buf.data() + c.tail, std::min<size_t>(room, 64 * 1024), 0);
            if (n > 0) {
                check(c, c.buf.data() + c.tail, size_t(n));
                c.tail += size_t(n);
                continue;
            }
            if (n == 0)
                c.eof = true;
            else if (!loopback::wouldBlock())
                finish(c, errno);
            return;
        }
    }

    void check(Conn &c, const char *data, size_t n)
    {
        DestRecord &r = c.rec;
        const quint64 at = r.raw;
        r.raw += n;
        size_t used = 0;
        if (at < kHeader) {
            used = std::min<size_t>(n, size_t(kHeader - at));
            std::memcpy(c.header + at, data, used);
            if (at + used == kHeader) {
                const auto *h = reinterpret_cast<const unsigned char *>(c.header);
                r.header = h[0] == 'Q' && h[1] == 'S';
                r.intact = r.intact && r.header;
                r.kind = Kind(h[2]);
                for (int i = 0; i < 4; ++i)
                    r.id |= quint32(h[4 + i]) << (8 * i);
                for (int i = 0; i < 8; ++i)
                    r.length |= quint64(h[8 + i]) << (8 * i);
                c.plan.id = r.id;
                c.plan.kind = r.kind;
                c.plan.length = r.length;
            }
        }
        if (used == n || !r.header)
            return;
        const size_t k = n - used;
        if (r.payload + k > r.length || firstMismatch(streamKey(r.id), r.payload, data + used, k) >= 0)
            r.intact = false;
        r.payload += k;
    }

    void writeSome(Conn &c) override
    {
        while (c.head < c.tail) {
            const ssize_t n = ::send(c.fd, c.buf.data() + c.head, c.tail - c.head, MSG_NOSIGNAL);
            if (n > 0) {
                c.head += size_t(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                break;
            finish(c, n < 0 ? errno : EPIPE);
            return;
        }
        if (c.head == c.tail)
            c.head = c.tail = 0;
    }

    void settle(Conn &c) override
    {
        const bool flushed = c.head == c.tail;
        if (flushed && c.eof) {
            finish(c, 0);
            return;
        }
        if (flushed && c.rec.header && c.rec.kind == Kind::DestCloses && c.rec.payload == c.rec.length) {
            c.rec.closedFirst = true;
            finish(c, 0);
            return;
        }
        quint32 want = 0;
        if (!c.eof && c.tail - c.head < c.buf.size())
            want |= EPOLLIN;
        if (!flushed)
            want |= EPOLLOUT;
        wantEvents(c, want);
    }

    // The record is kept before the connection counts as closed, so whoever
    // waits for no open connections finds it.
    void finish(Conn &c, int error)
    {
        c.rec.error = error;
        {
            std::lock_guard lock(m_mutex);
            m_records.push_back(c.rec);
        }
        drop(c);
    }

    int m_filler = -1;
    mutable std::mutex m_mutex;
    std::vector<DestRecord> m_records;
};

// ---- Clients ----------------------------------------------------------------

struct ClientResult {
    Plan plan;
    quint64 sent = 0;
    quint64 received = 0;
    bool connected = false;
    bool finished = false;
    std::string failure;     // empty when everything this client could check held
    double connectMs = 0;
};

// Runs many clients at once, each by its plan, and checks every byte that
// comes back against what it sent. Each starts sending as soon as it is
// connected, as real clients do; at most maxConnecting handshakes are under
// way at a time.
class ClientDriver : public EpollThread
{
public:
    ClientDriver(quint16 port, int maxConnecting = 64) : m_port(port), m_maxConnecting(maxConnecting) { start(); }
    ~ClientDriver() override
    {
        stop();
        for (auto &c : m_clients) {
            if (c->fd >= 0)
                ::close(c->fd);
        }
    }

    void launch(const std::vector<Plan> &plans)
    {
        m_launched += int(plans.size());
        post([this, plans] {
            for (const Plan &p : plans) {
                auto c = std::make_unique<Client>();
                c->r.plan = p;
                c->rng = std::mt19937(std::mt19937::result_type(mix(p.id)));
                m_queue.push_back(c.get());
                m_clients.push_back(std::move(c));
            }
            connectMore();
        });
    }
    // Silent clients check they were left alone, then close.
    void releaseSilent()
    {
        post([this] {
            for (auto &c : m_clients) {
                if (c->r.plan.kind == Kind::Silent && !c->r.finished && c->fd >= 0)
                    complete(*c);
            }
        });
    }

    int launched() const { return m_launched.load(); }
    int finished() const { return m_finished.load(); }
    int finishedSilent() const { return m_finishedSilent.load(); }
    int connectedNow() const { return m_connectedNow.load(); }
    std::vector<ClientResult> results()
    {
        return call([this] {
            std::vector<ClientResult> out;
            for (auto &c : m_clients)
                out.push_back(c->r);
            return out;
        });
    }

private:
    static constexpr size_t kMaxChunk = 64 * 1024;

    struct Client {
        ClientResult r;
        int fd = -1;
        bool connecting = false;
        bool writeShut = false;
        quint32 interest = 0;
        Clock::time_point connectStart;
        std::mt19937 rng;
    };

    void connectMore()
    {
        while (m_connecting < m_maxConnecting && !m_queue.empty()) {
            Client *c = m_queue.front();
            m_queue.pop_front();
            c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            c->connectStart = Clock::now();
            if (!loopback::connectStarted(c->fd, m_port)) {
                fail(*c, "connect: " + std::string(std::strerror(errno)));
                continue;
            }
            c->connecting = true;
            ++m_connecting;
            c->interest = EPOLLOUT;
            watch(c->fd, EPOLLOUT, c);
        }
    }

    void onEvent(void *tag, quint32 events) override
    {
        Client &c = *static_cast<Client *>(tag);
        if (c.fd < 0)
            return;
        if (c.connecting) {
            const int err = loopback::connectError(c.fd);
            c.connecting = false;
            --m_connecting;
            if (err != 0) {
                fail(c, "connect: " + std::string(std::strerror(err)));
                connectMore();
                return;
            }
            c.r.connected = true;
            c.r.connectMs = std::chrono::duration<double, std::milli>(Clock::now() - c.connectStart).count();
            ++m_connectedNow;
            connectMore();
            events |= EPOLLOUT;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            readSome(c);
        if (c.fd >= 0 && (events & EPOLLOUT))
            writeSome(c);
        if (c.fd >= 0)
            settle(c);
    }

    void readSome(Client &c)
    {
        char buf[kMaxChunk];
        for (int round = 0; round < 4 && c.fd >= 0; ++round) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                const Plan &p = c.r.plan;
                if (p.kind == Kind::Silent) {
                    fail(c, "a silent client received data");
                    return;
                }
                if (c.r.received + quint64(n) > c.r.sent) {
                    fail(c, "more came back than was sent");
                    return;
                }
                const qsizetype bad = planMismatch(p, c.r.received, buf, size_t(n));
                if (bad >= 0) {
                    fail(c, "echo differs at byte " + std::to_string(c.r.received + quint64(bad)));
                    return;
                }
                c.r.received += quint64(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                return;
            ended(c, n == 0 ? 0 : errno);
            return;
        }
    }

    void writeSome(Client &c)
    {
        const Plan &p = c.r.plan;
        const quint64 limit = p.kind == Kind::Reset ? p.resetAt : p.total();
        char buf[kMaxChunk];
        for (int round = 0; round < 4 && c.r.sent < limit; ++round) {
            const size_t want = std::min<quint64>(limit - c.r.sent, 1 + c.rng() % kMaxChunk);
            planBytes(p, c.r.sent, buf, want);
            const ssize_t n = ::send(c.fd, buf, want, MSG_NOSIGNAL);
            if (n > 0) {
                c.r.sent += quint64(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                break;
            fail(c, "send: " + std::string(std::strerror(errno)) + " after " + std::to_string(c.r.sent));
            return;
        }
        if (c.r.sent < limit)
            return;
        if (p.kind == Kind::Reset) {
            loopback::resetOnClose(c.fd);
            complete(c);
        } else if (p.kind == Kind::HalfClose && !c.writeShut) {
            ::shutdown(c.fd, SHUT_WR);
            c.writeShut = true;
        }
    }

    void settle(Client &c)
    {
        const Plan &p = c.r.plan;
        if (p.kind == Kind::Echo && c.r.sent == p.total() && c.r.received == p.total()) {
            complete(c);
            return;
        }
        quint32 want = EPOLLIN;
        const quint64 limit = p.kind == Kind::Reset ? p.resetAt : p.total();
        if (c.r.sent < limit)
            want |= EPOLLOUT;
        wantEvents(c, want);
    }

    // The connection has ended from the far side (error 0: orderly end).
    void ended(Client &c, int error)
    {
        const Plan &p = c.r.plan;
        const std::string how = error == 0 ? "end of stream" : std::strerror(error);
        switch (p.kind) {
        case Kind::DestCloses:
            if (error == 0 && c.r.received == p.total())
                complete(c);
            else
                fail(c, how + " after " + std::to_string(c.r.received) + " of " + std::to_string(p.total()) + " echoed");
            return;
        case Kind::HalfClose:
            // Its end reached the destination behind its bytes; the echo of
            // every one of them comes back before the destination's end.
            if (!c.writeShut)
                fail(c, how + " before the client had sent everything");
            else if (error == 0 && c.r.received == p.total())
                complete(c);
            else
                fail(c, how + " after " + std::to_string(c.r.received) + " of " + std::to_string(p.total()) + " echoed");
            return;
        case Kind::Silent:
            fail(c, how + " on a silent client before it was released");
            return;
        case Kind::Echo:
        case Kind::Reset:
            fail(c, how + " after " + std::to_string(c.r.received) + " of " + std::to_string(p.total())
                        + " echoed, " + std::to_string(c.r.sent) + " sent");
            return;
        }
    }

    void complete(Client &c) { finish(c, std::string()); }
    void fail(Client &c, const std::string &why) { finish(c, why.empty() ? std::string("failed") : why); }

    void finish(Client &c, const std::string &failure)
    {
        if (c.fd >= 0) {
            closeWatched(c.fd, true);
            if (c.r.connected)
                --m_connectedNow;
        }
        if (c.connecting) {
            c.connecting = false;
            --m_connecting;
        }
        if (c.r.finished)
            return;
        c.r.failure = failure;
        c.r.finished = true;
        if (c.r.plan.kind == Kind::Silent)
            ++m_finishedSilent;
        ++m_finished;
    }

    quint16 m_port;
    int m_maxConnecting;
    int m_connecting = 0;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::deque<Client *> m_queue;
    std::atomic<int> m_launched{0};
    std::atomic<int> m_finished{0};
    std::atomic<int> m_finishedSilent{0};
    std::atomic<int> m_connectedNow{0};
};

// Every way the run fell short: clients that failed, and destination
// connections whose bytes were not what the plan says.
inline std::vector<std::string> verifyRun(const std::vector<ClientResult> &clients, const std::vector<DestRecord> &dest)
{
    std::vector<std::string> out;
    std::map<quint32, const DestRecord *> byId;
    int anonymous = 0;
    for (const DestRecord &d : dest) {
        if (!d.header) {
            // A silent client, or a reset one that went before its header was through.
            if (d.raw >= kHeader)
                out.push_back("destination: a connection without a valid header");
            ++anonymous;
            continue;
        }
        if (!byId.emplace(d.id, &d).second)
            out.push_back("destination: stream " + std::to_string(d.id) + " arrived twice");
    }
    int silent = 0;
    for (const ClientResult &c : clients) {
        const Plan &p = c.plan;
        const std::string who = std::string(kindName(p.kind)) + (p.early ? " (early)" : "") + " client "
            + std::to_string(p.id) + " (" + std::to_string(p.length) + " bytes)";
        if (!c.finished)
            out.push_back(who + ": unfinished, sent " + std::to_string(c.sent) + " received " + std::to_string(c.received));
        else if (!c.failure.empty())
            out.push_back(who + ": " + c.failure);
        if (p.kind == Kind::Silent) {
            ++silent;
            continue;
        }
        const auto it = byId.find(p.id);
        if (it == byId.end()) {
            if (p.kind != Kind::Reset)
                out.push_back(who + ": never reached the destination");
            continue;
        }
        const DestRecord &d = *it->second;
        if (!d.intact || d.kind != p.kind || d.length != p.length) {
            out.push_back(who + ": destination got other bytes than were sent");
            continue;
        }
        if (p.kind == Kind::Reset) {
            if (d.raw > p.resetAt)
                out.push_back(who + ": destination got more than was sent before the reset");
            continue;
        }
        if (d.payload != p.length)
            out.push_back(who + ": destination got " + std::to_string(d.payload) + " of " + std::to_string(p.length));
        if (p.kind == Kind::DestCloses ? !d.closedFirst : d.error != 0)
            out.push_back(who + ": destination saw no orderly end (error " + std::to_string(d.error) + ")");
    }
    if (anonymous < silent)
        out.push_back("destination: fewer silent connections than silent clients");
    return out;
}

// ---- Paced source and reader for memory runs -----------------------------

// Sends the stream with this key as fast as the connection takes it until
// told to stop, then closes in the orderly way.
class Source
{
public:
    Source(quint16 port, quint64 key) : m_key(key)
    {
        m_thread = std::thread([this, port] { run(port); });
    }
    ~Source()
    {
        m_stop = true;
        m_thread.join();
    }
    void stopSending() { m_stop = true; }
    quint64 sent() const { return m_sent.load(); }
    bool closed() const { return m_closed.load(); }
    int error() const { return m_error.load(); }

private:
    void run(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback::address(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            m_error = errno;
            ::close(fd);
            m_closed = true;
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::vector<char> block(256 * 1024);
        size_t have = 0, off = 0;
        quint64 pos = 0;
        while (!m_stop) {
            if (off == have) {
                fillStream(m_key, pos, block.data(), block.size());
                have = block.size();
                off = 0;
            }
            const ssize_t n = ::send(fd, block.data() + off, have - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += size_t(n);
                pos += quint64(n);
                m_sent = pos;
                continue;
            }
            if (n < 0 && loopback::wouldBlock()) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);   // bounded, so a stop request is seen soon
                continue;
            }
            m_error = errno;
            break;
        }
        ::close(fd);
        m_closed = true;
    }

    quint64 m_key;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::atomic<quint64> m_sent{0};
    std::atomic<int> m_error{0};
};

// A destination that reads about `rate` bytes a second (a token bucket) until
// told to go at full speed, checking every byte against the stream.
class PacedReader
{
public:
    PacedReader(quint64 key, double rate) : m_key(key), m_rate(rate)
    {
        m_listen = loopback::listenOn(m_port, SOCK_CLOEXEC, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~PacedReader()
    {
        m_quit = true;
        m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    void fullSpeed() { m_full = true; }
    quint64 received() const { return m_received.load(); }
    bool intact() const { return m_intact.load(); }
    bool ended() const { return m_ended.load(); }
    int error() const { return m_error.load(); }

private:
    static constexpr size_t kPiece = 64 * 1024;

    void run()
    {
        int fd = -1;
        while (!m_quit && fd < 0) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;
        std::vector<char> buf(kPiece);
        double tokens = 0;
        auto last = Clock::now();
        while (!m_quit) {
            size_t want = buf.size();
            if (!m_full) {
                const auto now = Clock::now();
                tokens = std::min<double>(double(kPiece), tokens + m_rate * std::chrono::duration<double>(now - last).count());
                last = now;
                if (tokens < 4096) {
                    const int waitMs = std::max(1, int((4096 - tokens) * 1000 / m_rate));
                    pollfd none{-1, 0, 0};
                    ::poll(&none, 0, waitMs);   // paces the reads: the bucket refills meanwhile
                    continue;
                }
                want = size_t(tokens);
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf.data(), want, MSG_DONTWAIT);
            if (n > 0) {
                const quint64 at = m_received.load();
                if (firstMismatch(m_key, at, buf.data(), size_t(n)) >= 0)
                    m_intact = false;
                m_received = at + quint64(n);
                if (!m_full)
                    tokens -= double(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                continue;
            m_error = n == 0 ? 0 : errno;
            break;
        }
        ::close(fd);
        m_ended = true;
    }

    quint64 m_key;
    double m_rate;
    int m_listen = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_full{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_intact{true};
    std::atomic<quint64> m_received{0};
    std::atomic<int> m_error{0};
};

} // namespace stress
