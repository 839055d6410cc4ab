#pragma once
// A model of what the relay promises each pair, and a driver that checks the
// whole program against it. A case number draws everything: how many pairs,
// which destination each goes to (one that answers, one that accepts late,
// a closed port, one that never answers), what each side does (chunks of 1
// byte to 1 MiB, pauses, a slow or late reader, a half-close, a close, a
// reset at any moment, waiting for the other side's end before going on),
// and when the log window's line mode, hex dump and Clear are used.
//
// Each kind of destination has a program of its own (the real windows,
// offscreen, all in this process and on its event loop), since a program
// relays to one destination. The clients and the destinations all run in
// one thread around one epoll set, so the order of what they do is known;
// every byte is a function of its stream and position, so each side checks
// what it gets as it comes. Afterwards each pair is checked against what the
// model says must have happened: the bytes each side got, the end each side
// saw, and what the log holds, read back from the log's store.

#include "loopback.h"
#include "programwindows.h"
#include "stresspeers.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace relaymodel {

using stress::Clock;
using stress::mix;

// ---- The bytes of a stream ------------------------------------------------

// How often a stream has a line end (CR LF): never, or on average every 16,
// 128 or 2048 bytes, so line mode cuts streams into lines of every length.
inline quint64 lineMask(quint64 key)
{
    static constexpr quint64 kMasks[4] = {0, 7, 63, 1023};
    return kMasks[(key >> 60) & 3];
}

// Bytes [pos, pos + n) of the stream with this key.
inline void streamFill(quint64 key, quint64 pos, char *out, size_t n)
{
    for (size_t i = 0; i < n;) {
        const quint64 at = pos + i;
        const quint64 word = mix(key ^ (at >> 3));
        const size_t from = size_t(at & 7);
        const size_t take = std::min(n - i, 8 - from);
        std::memcpy(out + i, reinterpret_cast<const char *>(&word) + from, take);
        i += take;
    }
    const quint64 mask = lineMask(key);
    if (mask == 0 || n == 0)
        return;
    const quint64 lineKey = mix(key ^ 0x4c696e65456e6473ull);
    for (quint64 slot = pos >> 1; slot <= (pos + n - 1) >> 1; ++slot) {
        if ((mix(lineKey ^ slot) & mask) != 0)
            continue;
        if (2 * slot >= pos)
            out[2 * slot - pos] = '\r';
        if (2 * slot + 1 < pos + n)
            out[2 * slot + 1 - pos] = '\n';
    }
}

// Offset of the first byte of data that is not the stream's at pos, or -1.
inline qint64 streamMismatch(quint64 key, quint64 pos, const char *data, size_t n)
{
    char expect[16384];
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(sizeof expect, n - done);
        streamFill(key, pos + done, expect, k);
        if (std::memcmp(expect, data + done, k) != 0) {
            for (size_t j = 0; j < k; ++j) {
                if (expect[j] != data[done + j])
                    return qint64(done + j);
            }
        }
        done += k;
    }
    return -1;
}

// ---- What a case is made of -----------------------------------------------

// The kinds of destination, each behind a program of its own.
enum class Where : quint8 { Answers, AcceptsLate, Refuses, NeverAnswers };
inline constexpr int kStations = 4;
inline const char *whereName(Where w)
{
    switch (w) {
    case Where::Answers: return "answers";
    case Where::AcceptsLate: return "accepts late";
    case Where::Refuses: return "refuses";
    case Where::NeverAnswers: return "never answers";
    }
    return "?";
}

enum class Op : quint8 { Send, Pause, AwaitEnd };
struct Step {
    Op op = Op::Send;
    quint32 amount = 0;   // Send: bytes; Pause: ms
};
// How a side ends once its steps are done.
enum class Finish : quint8 {
    HalfClose,      // shuts down its sending, reads on to the other side's end, then closes
    Close,          // closes at once, reading nothing more
    Reset,          // resets the connection
    AfterPeerEnd,   // reads on to the other side's end, then closes
};
enum class Reading : quint8 { Fast, Slow, Late };

struct SidePlan {
    quint64 key = 0;                // the stream it sends
    std::vector<Step> steps;
    Finish finish = Finish::HalfClose;
    Reading reading = Reading::Fast;
    quint32 slowPiece = 0;          // Slow: at most this many bytes...
    quint32 slowTickMs = 0;         // ...every this many ms
    quint32 lateMs = 0;             // Late: reads nothing for this long after its start
    quint32 receiveBuffer = 0;      // Slow: the system's buffer for what it has not read yet
    qint32 resetAtMs = -1;          // resets then (after the pair's start) whatever it is doing; -1: never
    quint64 total() const
    {
        quint64 t = 0;
        for (const Step &s : steps)
            t += s.op == Op::Send ? s.amount : 0;
        return t;
    }
};

struct PairPlan {
    int id = 0;                     // 1, 2, 3... in the case
    Where where = Where::Answers;
    quint32 startMs = 0;            // when the client connects
    SidePlan client, dest;
};

enum class MenuItem : quint8 { LineMode, Debugstring, Clear };
struct MenuUse {
    Where station = Where::Answers;
    MenuItem item = MenuItem::LineMode;
    quint32 atMs = 0;
};

struct CasePlan {
    quint64 number = 0;
    std::vector<PairPlan> pairs;
    std::vector<MenuUse> menu;
    std::array<bool, kStations> lineModeAtStart{};
    quint32 gateMs = 0;             // when the late destination starts accepting
};

// Draws from one case number, the same on every machine: integers only.
class Draw
{
public:
    explicit Draw(quint64 salt) : m_rng(mix(salt)) {}
    quint64 below(quint64 n) { return n <= 1 ? 0 : m_rng() % n; }
    quint64 between(quint64 lo, quint64 hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < quint64(percent); }
    // As many draws between each power of two as between the next ones.
    quint64 logBetween(quint64 lo, quint64 hi)
    {
        const int a = 63 - std::countl_zero(lo), b = 63 - std::countl_zero(hi);
        const int e = int(between(quint64(a), quint64(b)));
        const quint64 from = std::max(lo, quint64(1) << e);
        const quint64 to = e == 63 ? hi : std::min(hi, (quint64(2) << e) - 1);
        return between(from, to);
    }
    quint64 raw() { return m_rng(); }

private:
    std::mt19937_64 m_rng;
};

inline constexpr quint32 kMiB = 1024 * 1024;

// Most chunks are small; one in a hundred is between 256 KiB and 1 MiB.
inline quint32 chunkSize(Draw &d)
{
    const quint64 r = d.below(1000);
    if (r < 10)
        return quint32(d.between(256 * 1024, kMiB));
    if (r < 50)
        return quint32(d.logBetween(64 * 1024, 256 * 1024));
    return quint32(d.logBetween(1, 64 * 1024));
}

// A leader ends of its own accord; a follower may wait for the leader's end
// first, so two sides never wait for each other.
inline SidePlan drawSide(Draw &d, quint64 key, bool leader)
{
    SidePlan s;
    s.key = key;
    const int steps = int(d.between(0, 5));
    for (int i = 0; i < steps; ++i) {
        if (d.chance(75))
            s.steps.push_back({Op::Send, chunkSize(d)});
        else
            s.steps.push_back({Op::Pause, quint32(d.between(1, 150))});
    }
    if (!leader && d.chance(35))
        s.steps.insert(s.steps.begin() + qsizetype(d.between(0, s.steps.size())), Step{Op::AwaitEnd, 0});
    const quint64 f = d.below(100);
    if (leader)
        s.finish = f < 55 ? Finish::HalfClose : f < 82 ? Finish::Close : Finish::Reset;
    else
        s.finish = f < 50 ? Finish::AfterPeerEnd : f < 80 ? Finish::HalfClose : f < 92 ? Finish::Close : Finish::Reset;
    const quint64 r = d.below(100);
    s.reading = r < 60 ? Reading::Fast : r < 85 ? Reading::Slow : Reading::Late;
    s.lateMs = quint32(d.between(20, 600));
    s.slowTickMs = quint32(d.between(1, 8));
    // Small, so what it has not read piles up in the program, not in the
    // system; yet a few times the loopback's segment size (64 KiB), or the
    // sender would wait on the window, in steps of the system's own timers.
    s.receiveBuffer = quint32(d.between(128 * 1024, 256 * 1024));
    if (d.chance(6))
        s.resetAtMs = qint32(d.between(0, 1200));
    return s;
}

// A slow reader takes 128 KiB to 1 MiB a second, yet what its other side
// sends within about two seconds.
inline void paceSlowReader(Draw &d, SidePlan &reader, const SidePlan &sender)
{
    const quint64 perMs = std::max<quint64>(d.between(128, 1024), sender.total() / 2000);
    reader.slowPiece = quint32(std::min<quint64>(perMs * reader.slowTickMs, kMiB));
}

inline CasePlan drawCase(quint64 number)
{
    Draw d(number);
    CasePlan c;
    c.number = number;
    c.gateMs = quint32(d.between(50, 900));
    const int pairs = int(d.between(40, 120));
    for (int i = 1; i <= pairs; ++i) {
        PairPlan p;
        p.id = i;
        const quint64 w = d.below(100);
        p.where = w < 62 ? Where::Answers : w < 77 ? Where::AcceptsLate : w < 87 ? Where::Refuses : Where::NeverAnswers;
        p.startMs = quint32(d.between(0, 800));
        const bool clientLeads = d.chance(50);
        p.client = drawSide(d, d.raw(), clientLeads);
        p.dest = drawSide(d, d.raw(), !clientLeads);
        if (d.chance(8)) {
            // Connects and goes.
            p.client.steps.clear();
            p.client.finish = d.chance(60) ? Finish::Close : Finish::Reset;
            p.client.resetAtMs = -1;
        }
        if (p.where == Where::NeverAnswers) {
            // Only a reset ends a pair whose destination never answers before
            // the system gives the connect up, minutes later.
            if (p.client.finish == Finish::Close)
                p.client.finish = Finish::Reset;
            p.client.resetAtMs = qint32(d.between(20, 1200));
        }
        // A slow reader often gets a bulk of large chunks, and now and then
        // more than the system's buffers (4 MiB on the way to it) and the
        // relay hold, so the relay holds its sender back.
        for (auto [reader, sender] : {std::pair(&p.dest, &p.client), std::pair(&p.client, &p.dest)}) {
            if (reader->reading != Reading::Slow)
                continue;
            const quint64 bulk = d.below(100);
            if (bulk < 6) {
                for (int k = int(d.between(5, 8)); k > 0; --k)
                    sender->steps.push_back({Op::Send, kMiB});
            } else if (bulk < 36) {
                for (int k = int(d.between(1, 4)); k > 0; --k)
                    sender->steps.push_back({Op::Send, quint32(d.between(256 * 1024, kMiB))});
            }
        }
        paceSlowReader(d, p.client, p.dest);
        paceSlowReader(d, p.dest, p.client);
        c.pairs.push_back(std::move(p));
    }
    for (int s = 0; s < kStations; ++s) {
        c.lineModeAtStart[size_t(s)] = d.chance(25);
        const int uses = int(d.between(0, 3));
        for (int u = 0; u < uses; ++u) {
            MenuUse m;
            m.station = Where(s);
            const quint64 k = d.below(100);
            m.item = k < 40 ? MenuItem::LineMode : k < 70 ? MenuItem::Debugstring : MenuItem::Clear;
            m.atMs = quint32(d.between(0, 1500));
            c.menu.push_back(m);
        }
    }
    return c;
}

inline std::string describe(const SidePlan &s)
{
    std::string out;
    for (const Step &st : s.steps) {
        out += st.op == Op::Send ? "send " + std::to_string(st.amount)
             : st.op == Op::Pause ? "pause " + std::to_string(st.amount) + " ms"
                                  : std::string("await end");
        out += ", ";
    }
    static const char *const kFinish[] = {"half-close", "close", "reset", "close after the end"};
    out += kFinish[int(s.finish)];
    if (s.reading == Reading::Slow)
        out += "; slow reader " + std::to_string(s.slowPiece) + " B / " + std::to_string(s.slowTickMs) + " ms";
    else if (s.reading == Reading::Late)
        out += "; reads after " + std::to_string(s.lateMs) + " ms";
    if (s.resetAtMs >= 0)
        out += "; resets at " + std::to_string(s.resetAtMs) + " ms";
    out += "; lines " + std::to_string(lineMask(s.key));
    return out;
}

// Each client connects from an address of its own, so the program's pair
// names its client: 127.1.x.y for pair x * 256 + y.
inline sockaddr_in clientAddress(int id)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | quint32(id & 0xFFFF));
    return sa;
}
inline int pairOfAddress(const QString &address)
{
    in_addr a{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &a) != 1)
        return 0;
    const quint32 h = ntohl(a.s_addr);
    return (h >> 16) == ((127u << 8) | 1u) ? int(h & 0xFFFF) : 0;
}

// ---- What each side saw ---------------------------------------------------

struct SideFacts {
    bool connected = false;      // client: its connect succeeded; destination: its pair's connection came
    int connections = 0;         // destination: connections that came for this pair
    quint64 sent = 0;            // handed to the system
    quint64 received = 0;
    qint64 badAt = -1;           // first byte received that is not the other side's byte there
    bool halfClosed = false;     // shut down its sending
    bool closed = false;         // closed of its own accord (Finish::Close)
    bool reset = false;          // reset of its own accord
    quint64 receivedAtClose = 0; // when closed of its own accord
    bool eof = false;            // saw the end of the other side's stream
    int error = 0;               // a reset or failed send seen (errno)
    quint64 sentAfterEof = 0;    // sent after it had seen the other side's end
    bool finished = false;       // closed, nothing more to see
    std::string note;            // what went wrong in the driver itself
};

// What the log held for one pair, read back from the store.
struct PairLog {
    int entries = 0;
    int opened = 0;
    int closed = 0;
    int localGone = 0;           // "Error: Local has closed"
    std::string other;           // the first entry of another kind, or with another caption
    quint64 bytes[2] = {};       // From Local, From Remote
    qint64 badAt[2] = {-1, -1};  // first logged byte that is not the sender's byte there
    bool dataBeforeOpened = false;
    bool afterClosed = false;
    int wrongRender = 0;         // entries rendered otherwise than "&Debugstring" said when written
    // Line mode: an entry is one line, its end included, but for a line longer
    // than the framer's limit, the rest at the end of the direction, and the
    // bytes that waited for the destination, which go in one piece.
    int cutLines = 0;            // entries ending inside a line, not the direction's last
    int joinedLines = 0;         // entries holding more than one line, not the direction's last
    int suspect[2] = {};         // the direction's latest entry: 1 cut, 2 joined; forgiven if it stays the last
    bool fromLocalSeen = false;
};

// A side's own doing, not a consequence of the other side's: a reset, or a
// close that leaves bytes of the other side unread (sent then or later),
// which the system answers with a reset.
inline bool uncleanClose(const SideFacts &a, const SideFacts &other)
{
    return a.closed && a.receivedAtClose < other.sent;
}
inline bool disturbs(const SideFacts &a, const SideFacts &other)
{
    return a.reset || uncleanClose(a, other);
}

// What the model says of one pair, against what was seen; empty when they agree.
// accepted: the program reported taking the client's connection.
inline std::vector<std::string> checkPair(const PairPlan &p, const SideFacts &c, const SideFacts &d, const PairLog &log,
                                          bool accepted)
{
    std::vector<std::string> out;
    const auto fail = [&out](const std::string &s) { out.push_back(s); };
    const auto n = [](quint64 v) { return std::to_string(v); };
    if (!c.note.empty())
        fail("client: " + c.note);
    if (!d.note.empty())
        fail("destination: " + d.note);
    if (c.badAt >= 0)
        fail("client got a byte at " + n(quint64(c.badAt)) + " that is not the destination's byte there");
    if (d.badAt >= 0)
        fail("destination got a byte at " + n(quint64(d.badAt)) + " that is not the client's byte there");
    if (log.badAt[0] >= 0)
        fail("the log's From Local bytes differ from the client's at " + n(quint64(log.badAt[0])));
    if (log.badAt[1] >= 0)
        fail("the log's From Remote bytes differ from the destination's at " + n(quint64(log.badAt[1])));
    if (!c.connected) {
        fail("the client could not connect to the program");
        return out;
    }
    if (!accepted) {
        // A client that resets at once may be gone before the program takes it.
        if (!c.reset)
            fail("the program never took the client's connection");
        return out;
    }
    if (log.closed != 1)
        fail(n(quint64(log.closed)) + " \"Connection Closed\" entries, not 1");
    if (log.afterClosed)
        fail("entries after \"Connection Closed\"");
    if (!log.other.empty())
        fail("an unexpected entry: " + log.other);
    if (log.cutLines > 0)
        fail(n(quint64(log.cutLines)) + " entries in line mode that end inside a line");
    if (log.joinedLines > 0)
        fail(n(quint64(log.joinedLines)) + " entries in line mode that hold more than one line");
    if (log.wrongRender > 0)
        fail(n(quint64(log.wrongRender)) + " entries rendered otherwise than \"&Debugstring\" said when they were written");
    if (log.dataBeforeOpened)
        fail("bytes logged before \"Connection Opened\"");
    if (log.opened > 1)
        fail(n(quint64(log.opened)) + " \"Connection Opened\" entries");
    // The client's end was read, then its connection failed: the one failure the log names.
    const bool reached = p.where == Where::Answers || p.where == Where::AcceptsLate;
    const bool localGoneAllowed = reached ? c.reset || c.closed : c.reset && c.halfClosed;
    if (log.localGone > 1 || (log.localGone == 1 && !localGoneAllowed))
        fail(n(quint64(log.localGone)) + " \"Error: Local has closed\" entries");

    if (p.where == Where::Refuses || p.where == Where::NeverAnswers) {
        if (log.opened > 0 || log.bytes[0] > 0 || log.bytes[1] > 0)
            fail("the log of a pair whose destination " + std::string(whereName(p.where)) + " holds more than its close");
        if (d.connections > 0)
            fail("a connection reached a destination that " + std::string(whereName(p.where)));
        if (c.received > 0)
            fail("the client got " + n(c.received) + " bytes from nowhere");
        if (p.where == Where::Refuses) {
            // The program closes the client, in order.
            if (c.error != 0)
                fail("the client saw error " + n(quint64(c.error)) + " where the program closes it in order");
            if (!c.eof && !c.reset && !c.closed)
                fail("the client never saw its connection end");
        } else if (c.eof || c.error != 0) {
            fail("the client saw its connection end (" + (c.eof ? std::string("end of stream") : "error " + n(quint64(c.error)))
                 + ") while its destination was still being reached");
        }
        return out;
    }

    const bool disturbed = disturbs(c, d) || disturbs(d, c);
    if (log.opened == 0) {
        // Reached or not, a pair that never opened passes no byte on.
        if (!disturbed)
            fail("the destination was reachable, yet \"Connection Opened\" was never logged");
        if (c.received > 0 || d.received > 0)
            fail("bytes went through a pair that never opened");
        return out;
    }
    if (d.connections == 0)
        fail("the log says the pair opened, but no connection reached the destination");
    if (d.connections > 1)
        fail(n(quint64(d.connections)) + " connections reached the destination for one pair");
    // Each direction: what the receiver got was logged, and what was logged was sent.
    if (d.received > log.bytes[0])
        fail("the destination got " + n(d.received) + " bytes, the log holds " + n(log.bytes[0]) + " From Local");
    if (log.bytes[0] > c.sent)
        fail("the log holds " + n(log.bytes[0]) + " bytes From Local, the client sent " + n(c.sent));
    if (c.received > log.bytes[1])
        fail("the client got " + n(c.received) + " bytes, the log holds " + n(log.bytes[1]) + " From Remote");
    if (log.bytes[1] > d.sent)
        fail("the log holds " + n(log.bytes[1]) + " bytes From Remote, the destination sent " + n(d.sent));
    if (!disturbed) {
        if (d.received != c.sent || log.bytes[0] != c.sent)
            fail("client to destination: sent " + n(c.sent) + ", logged " + n(log.bytes[0]) + ", received " + n(d.received));
        if (c.received != d.sent || log.bytes[1] != d.sent)
            fail("destination to client: sent " + n(d.sent) + ", logged " + n(log.bytes[1]) + ", received " + n(c.received));
        if (c.error != 0)
            fail("the client saw error " + n(quint64(c.error)) + " though nothing was reset");
        if (d.error != 0)
            fail("the destination saw error " + n(quint64(d.error)) + " though nothing was reset");
        if (!c.eof && !c.closed)
            fail("the client never saw the end of the destination's stream");
        if (!d.eof && !d.closed)
            fail("the destination never saw the end of the client's stream");
        if (log.localGone > 0)
            fail("\"Error: Local has closed\" though nothing was reset");
        return out;
    }
    // One side reset before it had ended its sending, and the other did
    // nothing to end the pair: the reset is passed on, never an orderly end.
    const auto passedOn = [&](const SideFacts &a, const SideFacts &b, const char *who, const char *other) {
        if (!a.reset || a.halfClosed || disturbs(b, a))
            return;
        if (b.eof)
            fail(std::string("the ") + who + " reset, yet the " + other + " saw an orderly end");
        else if (b.error == 0 && !b.closed)
            fail(std::string("the ") + who + " reset, yet the " + other + " never saw its connection end");
    };
    passedOn(c, d, "client", "destination");
    passedOn(d, c, "destination", "client");
    return out;
}

// ---- The clients and destinations ----------------------------------------

// Every side of every pair in a case, in one thread around one epoll set.
// The destinations: one that accepts at once, one whose queue stays full
// until the case's gate time, one that never accepts, and a closed port.
class Peers : public stress::EpollThread
{
public:
    explicit Peers(const CasePlan &plan)
        : m_plan(plan), m_clientFacts(plan.pairs.size()), m_destFacts(plan.pairs.size()), m_out(kMiB)
    {
        const auto listen = [this](Where w, int backlog) {
            m_listen[int(w)] = loopback::listenOn(m_ports[int(w)], SOCK_NONBLOCK | SOCK_CLOEXEC, backlog);
        };
        listen(Where::Answers, SOMAXCONN);
        listen(Where::AcceptsLate, 0);
        listen(Where::NeverAnswers, 0);
        // The one place a backlog of 0 leaves is taken by a connection nobody accepts.
        for (Where w : {Where::AcceptsLate, Where::NeverAnswers}) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback::address(port(w));
            ::connect(filler, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sockaddr_in own{};
            socklen_t len = sizeof own;
            ::getsockname(filler, reinterpret_cast<sockaddr *>(&own), &len);
            m_filler[int(w)] = filler;
            m_fillerPort[int(w)] = ntohs(own.sin_port);
        }
        m_ports[int(Where::Refuses)] = m_refusing.port();
        watch(m_listen[int(Where::Answers)], EPOLLIN, &m_listen[int(Where::Answers)]);
        m_unfinished = int(plan.pairs.size());
        start();
    }
    ~Peers() override
    {
        stop();
        for (auto &a : m_actors) {
            if (a->fd >= 0)
                ::close(a->fd);
        }
        for (const Waiting &w : m_unidentified)
            ::close(w.fd);
        for (int fd : m_listen) {
            if (fd >= 0)
                ::close(fd);
        }
        for (int fd : m_filler) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // The destination of each kind of pair.
    quint16 port(Where w) const { return m_ports[int(w)]; }
    // Starts the case: each client connects to the program of its pair's kind at its time.
    void begin(const std::array<quint16, kStations> &programPorts)
    {
        post([this, programPorts] {
            m_start = Clock::now();
            m_programPorts = programPorts;
            for (const PairPlan &p : m_plan.pairs) {
                const int index = p.id - 1;
                at(m_start + std::chrono::milliseconds(p.startMs), [this, index] { startClient(index); });
            }
            at(m_start + std::chrono::milliseconds(m_plan.gateMs), [this] { openGate(); });
        });
    }
    // The program's outgoing connection of a pair has this local port: the
    // destination knows the pair by it. Connections to two destinations may
    // share a local port, so the destination is part of the name.
    void noteOutgoing(Where w, quint16 localPort, int index)
    {
        std::lock_guard lock(m_mutex);
        m_outgoing[{int(w), localPort}] = index;
    }
    // Sides not yet finished, and destination connections not yet known.
    int unfinished() const { return m_unfinished.load(); }
    // Takes what waits in the accept queues now; answers unfinished().
    int sweep()
    {
        return call([this] {
            acceptAll(Where::Answers);
            if (m_gateOpen)
                acceptAll(Where::AcceptsLate);
            return m_unfinished.load();
        });
    }
    std::pair<std::vector<SideFacts>, std::vector<SideFacts>> facts()
    {
        return call([this] { return std::make_pair(m_clientFacts, m_destFacts); });
    }
    // Destination connections that no pair of the program made.
    int strays()
    {
        return call([this] { return m_strays; });
    }
    // The sides still going, for a report of a stuck case.
    std::string describeUnfinished()
    {
        return call([this] {
            std::string out;
            for (const auto &a : m_actors) {
                if (a->facts->finished)
                    continue;
                const SideFacts &f = *a->facts;
                out += "  pair " + std::to_string(a->index + 1) + (a->client ? " client" : " destination")
                     + ": step " + std::to_string(a->step) + (a->inSend ? " sending" : "") + (a->pausing ? " pausing" : "")
                     + (a->awaiting ? " awaiting the end" : "") + (a->finishing ? " finishing" : "")
                     + (a->connecting ? " connecting" : "") + ", sent " + std::to_string(f.sent) + ", received "
                     + std::to_string(f.received) + (f.eof ? ", saw the end" : "") + "\n";
            }
            out += "  " + std::to_string(m_unidentified.size()) + " destination connections of no known pair\n";
            return out;
        });
    }

private:
    struct Actor {
        int index = 0;               // the pair's, in the plan
        bool client = true;
        const SidePlan *plan = nullptr;
        SideFacts *facts = nullptr;
        quint64 peerKey = 0;         // the stream this side receives
        Clock::time_point begun;     // connected (client) or known (destination)
        int fd = -1;
        bool connecting = false;
        bool resetDue = false;       // its reset time came while it was connecting
        size_t step = 0;
        quint64 left = 0;            // of the current Send
        bool inSend = false;
        bool blocked = false;        // the system took no more of the Send
        bool pausing = false;
        bool awaiting = false;       // an AwaitEnd step waits
        bool finishing = false;      // its steps are done; its finish is under way
        bool readsOn = false;        // reads as data comes (fast, or late once its time has come)
        bool watched = false;
        quint32 interest = 0;
    };
    struct Timer {
        Clock::time_point when;
        quint64 order;
        std::function<void()> fn;
        bool operator>(const Timer &o) const { return when != o.when ? when > o.when : order > o.order; }
    };
    struct Waiting {
        int fd;
        Where where;
        quint16 port;
        Clock::time_point since;
    };

    void at(Clock::time_point when, std::function<void()> fn) { m_timers.push({when, m_timerOrder++, std::move(fn)}); }

    int roundTimeoutMs() override
    {
        if (!m_unidentified.empty())
            return 1;
        if (m_timers.empty())
            return -1;
        const auto wait = m_timers.top().when - Clock::now();
        return std::max<int>(0, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }

    void afterRound() override
    {
        const auto now = Clock::now();
        while (!m_timers.empty() && m_timers.top().when <= now) {
            std::function<void()> fn = m_timers.top().fn;
            m_timers.pop();
            fn();
        }
        identifyWaiting();
    }

    void onEvent(void *tag, quint32 events) override
    {
        for (int w = 0; w < kStations; ++w) {
            if (tag == &m_listen[w]) {
                acceptAll(Where(w));
                return;
            }
        }
        Actor &a = *static_cast<Actor *>(tag);
        if (a.fd < 0)
            return;
        if (a.connecting) {
            const int err = loopback::connectError(a.fd);
            a.connecting = false;
            if (err != 0) {
                a.facts->note = std::string("connect: ") + std::strerror(err);
                closeSide(a);
                return;
            }
            a.facts->connected = true;
            begin(a);
            if (a.fd >= 0 && a.resetDue)
                resetNow(a);
            if (a.fd >= 0)
                settle(a);
            return;
        }
        if (a.readsOn && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            readSome(a, 4 * 65536);
        if (a.fd >= 0 && a.inSend && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
            pump(a);
            advance(a);
        }
        if (a.fd >= 0)
            settle(a);
    }

    // Watches what the side waits for, and nothing when it waits for
    // nothing: a hang-up it is not reading yet would fire on every round.
    void settle(Actor &a)
    {
        quint32 want = 0;
        if (a.connecting || (a.inSend && a.blocked))
            want |= EPOLLOUT;
        if (a.readsOn)
            want |= EPOLLIN;
        if (want == 0) {
            if (a.watched)
                unwatch(a.fd);
            a.watched = false;
            return;
        }
        if (!a.watched)
            watch(a.fd, want, &a);
        else if (want != a.interest)
            rewatch(a.fd, want, &a);
        a.watched = true;
        a.interest = want;
    }

    void startClient(int index)
    {
        const PairPlan &p = m_plan.pairs[size_t(index)];
        auto actor = std::make_unique<Actor>();
        Actor &a = *actor;
        m_actors.push_back(std::move(actor));
        a.index = index;
        a.client = true;
        a.plan = &p.client;
        a.facts = &m_clientFacts[size_t(index)];
        a.peerKey = p.dest.key;
        a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        smallReceiveBuffer(a);
        sockaddr_in own = clientAddress(p.id);
        if (::bind(a.fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0
            || !loopback::connectStarted(a.fd, m_programPorts[size_t(p.where)])) {
            a.facts->note = std::string("connect: ") + std::strerror(errno);
            closeSide(a);
            return;
        }
        a.connecting = true;
        if (p.client.resetAtMs >= 0)
            at(m_start + std::chrono::milliseconds(p.client.resetAtMs), [this, &a] {
                if (a.connecting)
                    a.resetDue = true;
                else if (a.fd >= 0)
                    resetNow(a);
            });
        settle(a);
    }

    void openGate()
    {
        const int w = int(Where::AcceptsLate);
        ::listen(m_listen[w], SOMAXCONN);
        ::close(m_filler[w]);
        m_filler[w] = -1;
        m_gateOpen = true;
        watch(m_listen[w], EPOLLIN, &m_listen[w]);
        acceptAll(Where::AcceptsLate);
    }

    void acceptAll(Where w)
    {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const int fd = ::accept4(m_listen[int(w)], reinterpret_cast<sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const quint16 port = ntohs(from.sin_port);
            if (port == m_fillerPort[int(w)]) {
                ::close(fd);
                continue;
            }
            ++m_unfinished;
            m_unidentified.push_back({fd, w, port, Clock::now()});
        }
    }

    // A destination connection is known by its local port once the main
    // thread has seen the program's pair: a moment after its connect began.
    void identifyWaiting()
    {
        for (size_t i = 0; i < m_unidentified.size();) {
            const Waiting w = m_unidentified[i];
            int index = -1;
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_outgoing.find({int(w.where), w.port});
                if (it != m_outgoing.end())
                    index = it->second;
            }
            if (index < 0 && Clock::now() - w.since < std::chrono::seconds(10)) {
                ++i;
                continue;
            }
            m_unidentified.erase(m_unidentified.begin() + qsizetype(i));
            --m_unfinished;
            if (index < 0) {
                m_strays += 1;
                ::close(w.fd);
                continue;
            }
            startDest(index, w.fd);
        }
    }

    void startDest(int index, int fd)
    {
        const PairPlan &p = m_plan.pairs[size_t(index)];
        SideFacts &f = m_destFacts[size_t(index)];
        if (++f.connections > 1 || p.where == Where::Refuses || p.where == Where::NeverAnswers) {
            ::close(fd);
            return;
        }
        auto actor = std::make_unique<Actor>();
        Actor &a = *actor;
        m_actors.push_back(std::move(actor));
        ++m_unfinished;
        a.index = index;
        a.client = false;
        a.plan = &p.dest;
        a.facts = &f;
        a.peerKey = p.client.key;
        a.fd = fd;
        f.connected = true;
        smallReceiveBuffer(a);
        begin(a);
        if (a.fd >= 0 && p.dest.resetAtMs >= 0)
            at(m_start + std::chrono::milliseconds(p.dest.resetAtMs), [this, &a] {
                if (a.fd >= 0)
                    resetNow(a);
            });
        if (a.fd >= 0)
            settle(a);
    }

    static void smallReceiveBuffer(const Actor &a)
    {
        if (a.plan->reading != Reading::Slow)
            return;
        const int size = int(a.plan->receiveBuffer);
        ::setsockopt(a.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    void begin(Actor &a)
    {
        a.begun = Clock::now();
        const SidePlan &s = *a.plan;
        if (s.reading == Reading::Fast) {
            a.readsOn = true;
        } else if (s.reading == Reading::Late) {
            at(a.begun + std::chrono::milliseconds(s.lateMs), [this, &a] {
                if (a.fd < 0 || a.facts->eof)
                    return;
                a.readsOn = true;
                readSome(a, 4 * 65536);
                if (a.fd >= 0)
                    settle(a);
            });
        } else {
            slowTick(a);
        }
        advance(a);
    }

    void slowTick(Actor &a)
    {
        at(Clock::now() + std::chrono::milliseconds(a.plan->slowTickMs), [this, &a] {
            if (a.fd < 0 || a.facts->eof)
                return;
            readSome(a, a.plan->slowPiece);
            if (a.fd < 0 || a.facts->eof)
                return;
            settle(a);
            slowTick(a);
        });
    }

    void readSome(Actor &a, quint64 budget)
    {
        SideFacts &f = *a.facts;
        while (budget > 0 && a.fd >= 0) {
            const ssize_t n = ::recv(a.fd, m_in, std::min<quint64>(budget, sizeof m_in), 0);
            if (n > 0) {
                if (f.badAt < 0) {
                    const qint64 bad = streamMismatch(a.peerKey, f.received, m_in, size_t(n));
                    if (bad >= 0)
                        f.badAt = qint64(f.received) + bad;
                }
                f.received += quint64(n);
                budget -= quint64(n);
                continue;
            }
            if (n == 0) {
                peerEnded(a);
                return;
            }
            if (loopback::wouldBlock())
                return;
            sawError(a, errno);
            return;
        }
    }

    void peerEnded(Actor &a)
    {
        a.facts->eof = true;
        a.readsOn = false;
        if (a.awaiting) {
            a.awaiting = false;
            advance(a);
        } else if (a.finishing && (a.plan->finish == Finish::HalfClose || a.plan->finish == Finish::AfterPeerEnd)) {
            closeSide(a);
        }
        if (a.fd >= 0)
            settle(a);
    }

    // Runs the steps from where they are until one has to wait.
    void advance(Actor &a)
    {
        while (a.fd >= 0 && !a.pausing && !a.awaiting && !a.inSend && !a.finishing) {
            if (a.step == a.plan->steps.size()) {
                finish(a);
                return;
            }
            const Step &s = a.plan->steps[a.step++];
            switch (s.op) {
            case Op::Send:
                a.left = s.amount;
                a.inSend = true;
                pump(a);
                break;
            case Op::Pause:
                a.pausing = true;
                at(Clock::now() + std::chrono::milliseconds(s.amount), [this, &a] {
                    a.pausing = false;
                    advance(a);
                    if (a.fd >= 0)
                        settle(a);
                });
                break;
            case Op::AwaitEnd:
                a.awaiting = !a.facts->eof;
                break;
            }
        }
    }

    // Bytes of a side's stream from pos, generated once for a Send that the
    // system takes in several pieces.
    const char *outBytes(const Actor &a, quint64 pos, size_t n)
    {
        if (m_outKey != a.plan->key || pos < m_outPos || pos + n > m_outPos + m_outLen) {
            streamFill(a.plan->key, pos, m_out.data(), n);
            m_outKey = a.plan->key;
            m_outPos = pos;
            m_outLen = n;
        }
        return m_out.data() + (pos - m_outPos);
    }

    void pump(Actor &a)
    {
        SideFacts &f = *a.facts;
        while (a.left > 0 && a.fd >= 0) {
            const size_t k = size_t(std::min<quint64>(a.left, m_out.size()));
            const ssize_t n = ::send(a.fd, outBytes(a, f.sent, k), k, MSG_NOSIGNAL);
            if (n > 0) {
                f.sent += quint64(n);
                if (f.eof)
                    f.sentAfterEof += quint64(n);
                a.left -= quint64(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock()) {
                a.blocked = true;
                return;
            }
            sawError(a, n < 0 ? errno : EPIPE);
            return;
        }
        a.blocked = false;
        a.inSend = false;
    }

    void finish(Actor &a)
    {
        a.finishing = true;
        SideFacts &f = *a.facts;
        switch (a.plan->finish) {
        case Finish::HalfClose:
            ::shutdown(a.fd, SHUT_WR);
            f.halfClosed = true;
            if (f.eof)
                closeSide(a);
            return;
        case Finish::Close:
            f.closed = true;
            f.receivedAtClose = f.received;
            closeSide(a);
            return;
        case Finish::Reset:
            resetNow(a);
            return;
        case Finish::AfterPeerEnd:
            if (f.eof)
                closeSide(a);
            return;
        }
    }

    void resetNow(Actor &a)
    {
        loopback::resetOnClose(a.fd);
        a.facts->reset = true;
        closeSide(a);
    }

    void sawError(Actor &a, int error)
    {
        a.facts->error = error;
        closeSide(a);
    }

    void closeSide(Actor &a)
    {
        if (a.fd < 0)
            return;
        closeWatched(a.fd, a.watched);
        a.watched = false;
        a.readsOn = false;
        a.inSend = false;
        a.facts->finished = true;
        --m_unfinished;
    }

    const CasePlan &m_plan;
    std::vector<SideFacts> m_clientFacts, m_destFacts;
    std::vector<std::unique_ptr<Actor>> m_actors;
    std::array<int, kStations> m_listen{-1, -1, -1, -1};
    std::array<quint16, kStations> m_ports{};
    std::array<int, kStations> m_filler{-1, -1, -1, -1};
    std::array<quint16, kStations> m_fillerPort{};
    loopback::RefusingPort m_refusing;
    std::array<quint16, kStations> m_programPorts{};
    bool m_gateOpen = false;
    Clock::time_point m_start;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    quint64 m_timerOrder = 0;
    std::vector<Waiting> m_unidentified;
    int m_strays = 0;
    std::atomic<int> m_unfinished{0};
    std::mutex m_mutex;
    std::map<std::pair<int, quint16>, int> m_outgoing;
    std::vector<char> m_out;
    quint64 m_outKey = 0, m_outPos = 0, m_outLen = 0;
    char m_in[65536];
};

// ---- The programs and the run ----------------------------------------------

struct CaseReport {
    quint64 number = 0;
    int pairs = 0;
    quint64 bytes = 0;            // sent by every side together
    quint64 logged = 0;           // data bytes read back from the logs
    int mismatchedPairs = 0;
    std::vector<std::string> mismatches;
    double seconds = 0;
    // How much of what the model covers the case went through.
    int resets = 0;               // sides that reset
    int halfCloses = 0;           // sides that half-closed
    int continued = 0;            // pairs whose one direction went on after the other had ended, delivered
    int pending = 0;              // pairs seen holding bytes before their destination answered
    int heldBack = 0;             // pairs seen holding a side back for a slow partner
    int unopened = 0;             // pairs with no "Connection Opened"
    int exact = 0;                // pairs nothing was reset in: every byte both ways checked to the last
    int menuUses = 0;
    int clears = 0;
    qint64 lineEntries = 0;       // data entries written in line mode, checked to be one line each
};

// One program, listening toward one kind of destination, and what is known of
// its log so far.
struct Station {
    Where where = Where::Answers;
    ProgramWindows program;
    std::map<quint32, int> pairOf;     // the program's pair number -> the case's pair index
    qint64 harvested = 0;              // entries of the current store already read back
    // From which entry on the store renders how: the state of "&Debugstring" then.
    std::vector<std::pair<qint64, TLogStore::Render>> renders{{0, TLogStore::Render::Text}};
    // From which entry on the pairs cut their bytes into lines: "&LineMode"
    // applies to every live pair at once, and a new pair takes it as it is.
    std::vector<std::pair<qint64, bool>> lineModes{{0, false}};
};

inline constexpr int kCaseBoundMs = 90'000;

inline QString caption(TLogEvent e)
{
    switch (e) {
    case TLogEvent::Opened: return QStringLiteral("Connection Opened");
    case TLogEvent::FromClient: return QStringLiteral("From Local");
    case TLogEvent::FromDestination: return QStringLiteral("From Remote");
    case TLogEvent::Closed: return QStringLiteral("Connection Closed");
    default: break;   // the model's conversations are watched, never acted on
    }
    return QString();
}

// Reads the entries written since the last time, pair by pair.
inline void harvest(Station &st, const CasePlan &plan, std::vector<PairLog> &logs, CaseReport &r)
{
    const TLogStore &store = st.program.log.LogWnd->store();
    for (qint64 i = st.harvested; i < store.entryCount(); ++i) {
        const TLogStore::Record rec = store.record(i);
        TLogStore::Render expected = TLogStore::Render::Text;
        for (const auto &[from, render] : st.renders) {
            if (from <= i)
                expected = render;
        }
        bool inLines = false;
        for (const auto &[from, on] : st.lineModes) {
            if (from <= i)
                inLines = on;
        }
        if (rec.pair == 0) {
            r.mismatches.push_back(std::string(whereName(st.where)) + " log: an entry of no pair: "
                                   + rec.caption.toStdString());
            continue;
        }
        const auto it = st.pairOf.find(rec.pair);
        if (it == st.pairOf.end()) {
            r.mismatches.push_back(std::string(whereName(st.where)) + " log: an entry of pair number "
                                   + std::to_string(rec.pair) + ", which the program never reported taking");
            continue;
        }
        PairLog &log = logs[size_t(it->second)];
        const PairPlan &p = plan.pairs[size_t(it->second)];
        ++log.entries;
        if (log.closed > 0)
            log.afterClosed = true;
        if (rec.render != expected)
            ++log.wrongRender;
        const QString expectedCaption = rec.event == TLogEvent::None ? QStringLiteral("Error: Local has closed")
                                                                     : caption(rec.event);
        if (rec.caption != expectedCaption) {
            if (log.other.empty())
                log.other = rec.caption.toStdString();
            continue;
        }
        switch (rec.event) {
        case TLogEvent::Opened:
            ++log.opened;
            break;
        case TLogEvent::FromClient:
        case TLogEvent::FromDestination: {
            const int dir = rec.event == TLogEvent::FromClient ? 0 : 1;
            if (log.opened == 0)
                log.dataBeforeOpened = true;
            const quint64 key = dir == 0 ? p.client.key : p.dest.key;
            if (log.badAt[dir] < 0) {
                const qint64 bad = streamMismatch(key, log.bytes[dir], rec.data.data(), size_t(rec.data.size()));
                if (bad >= 0)
                    log.badAt[dir] = qint64(log.bytes[dir]) + bad;
            }
            log.bytes[dir] += quint64(rec.data.size());
            r.logged += quint64(rec.data.size());
            // The entry before is no longer the direction's last.
            log.cutLines += int(log.suspect[dir] == 1);
            log.joinedLines += int(log.suspect[dir] == 2);
            log.suspect[dir] = 0;
            const bool waited = dir == 0 && !std::exchange(log.fromLocalSeen, true);
            if (inLines && !waited) {
                ++r.lineEntries;
                const QByteArrayView data = rec.data;
                const qsizetype end = data.indexOf("\r\n");
                if (end >= 0 && end + 2 < data.size())
                    log.suspect[dir] = 2;
                else if (end < 0 && data.size() != TLineFramer::kDefaultMaxLine)
                    log.suspect[dir] = 1;
            }
            break;
        }
        case TLogEvent::Closed:
            ++log.closed;
            break;
        case TLogEvent::None:
            ++log.localGone;
            break;
        default:
            log.other = rec.caption.toStdString();   // never acted on: no entry of the user's acts
            break;
        }
    }
    st.harvested = store.entryCount();
}

// Called with each pair the program takes, once it is known: a test can
// make the program do what it must not, and see the model tell.
using PairHook = std::function<void(TClient *pair, const PairPlan &plan, TLog &log)>;

// Runs one case through four programs and checks every pair against the model.
// How the program is set up beyond the case's own draws.
struct RunOptions {
    bool decryptTls = false;   // "Decrypt TLS" checked: plain traffic must pass as it does without
};

inline CaseReport runCase(quint64 number, const PairHook &onPair = {}, const RunOptions &options = {})
{
    CaseReport r;
    r.number = number;
    QElapsedTimer clock;
    clock.start();
    const CasePlan plan = drawCase(number);
    r.pairs = int(plan.pairs.size());
    const auto mismatch = [&r](const std::string &s) { r.mismatches.push_back(s); };

    Peers peers(plan);
    std::vector<PairLog> logs(plan.pairs.size());
    std::vector<int> accepted(plan.pairs.size());
    std::vector<char> pendingSeen(plan.pairs.size()), heldSeen(plan.pairs.size());
    std::array<std::unique_ptr<Station>, kStations> stations;
    std::array<quint16, kStations> programPorts{};
    for (int w = 0; w < kStations; ++w) {
        auto st = std::make_unique<Station>();
        st->where = Where(w);
        // The pause for low memory has tests of its own; here it would only hide entries.
        st->program.log.setMemoryReader([] { return std::optional<TMemInfo>(TMemInfo{qint64(1) << 40, qint64(1) << 41}); });
        if (plan.lineModeAtStart[size_t(w)])
            st->program.log.LineMode1->trigger();
        st->lineModes = {{0, st->program.log.LineMode1->isChecked()}};
        st->program.main.TlsCheckBox->setChecked(options.decryptTls);
        if (!st->program.startListening(peers.port(Where(w)))) {
            mismatch(std::string("the program toward the destination that ") + whereName(Where(w)) + " did not listen");
            return r;
        }
        programPorts[size_t(w)] = st->program.port();
        TWSocketServer *server = st->program.main.WSocketServer.get();
        // The program's own handler first; then the pair is known by its client's
        // address, and its outgoing connection by its local port.
        server->OnClientConnect = [original = server->OnClientConnect, station = st.get(), &peers, &accepted,
                                   &mismatch, &plan, &onPair](TWSocketServer *s, TWSocketClient *c, quint16 e) {
            original(s, c, e);
            auto *pair = static_cast<TClient *>(c);
            const int id = pairOfAddress(pair->LogPair().client.address);
            if (id < 1 || id > int(accepted.size())) {
                mismatch("a connection from " + pair->LogPair().client.address.toStdString() + ", of no pair");
                return;
            }
            if (++accepted[size_t(id - 1)] > 1)
                mismatch("pair " + std::to_string(id) + ": the program took its client twice");
            station->pairOf[pair->LogPair().number] = id - 1;
            // The outgoing connection's own port, once its connect has started.
            if (const QString own = pair->RemoteSocket()->GetXPort(); !own.isEmpty())
                peers.noteOutgoing(station->where, own.toUShort(), id - 1);
            if (onPair)
                onPair(pair, plan.pairs[size_t(id - 1)], station->program.log);
        };
        stations[size_t(w)] = std::move(st);
    }
    const stress::Descriptors before = stress::openDescriptors();

    QObject context;
    for (const MenuUse &m : plan.menu) {
        QTimer::singleShot(int(m.atMs), &context, [&, m] {
            Station &st = *stations[size_t(m.station)];
            TLog &log = st.program.log;
            ++r.menuUses;
            switch (m.item) {
            case MenuItem::LineMode:
                log.LineMode1->trigger();
                st.lineModes.emplace_back(log.LogWnd->store().entryCount(), log.LineMode1->isChecked());
                break;
            case MenuItem::Debugstring:
                log.Debugstring1->trigger();
                st.renders.emplace_back(log.LogWnd->store().entryCount(),
                                        log.Debugstring1->isChecked() ? TLogStore::Render::Dump : TLogStore::Render::Text);
                break;
            case MenuItem::Clear:
                // What the log held up to here is read back first.
                harvest(st, plan, logs, r);
                log.Clear1->trigger();
                ++r.clears;
                if (log.LogWnd->store().entryCount() != 0)
                    mismatch(std::string(whereName(st.where)) + " log: entries left after \"&Clear\"");
                st.harvested = 0;
                st.renders = {{0, log.Debugstring1->isChecked() ? TLogStore::Render::Dump : TLogStore::Render::Text}};
                st.lineModes = {{0, log.LineMode1->isChecked()}};
                break;
            }
        });
    }
    // What the pairs hold now and then, for the report of what the case covered.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &context, [&] {
        for (const auto &st : stations) {
            for (int i = 0; i < st->program.pairs(); ++i) {
                TClient *pair = st->program.pair(i);
                const auto it = st->pairOf.find(pair->LogPair().number);
                if (it == st->pairOf.end())
                    continue;
                if (!pair->PendingData().isEmpty())
                    pendingSeen[size_t(it->second)] = 1;
                if (pair->Paused() || pair->RemoteSocket()->Paused())
                    heldSeen[size_t(it->second)] = 1;
            }
        }
    });
    sampler.start(10);

    peers.begin(programPorts);
    const auto programsQuiet = [&] {
        for (const auto &st : stations) {
            if (st->program.pairs() != 0 || st->program.main.Closers.count() != 0)
                return false;
        }
        return true;
    };
    bool settled = stress::runUntil([&] { return peers.unfinished() == 0 && programsQuiet(); }, kCaseBoundMs, 10);
    // A destination connection still in an accept queue is taken now, and has to finish too.
    settled = settled && stress::runUntil([&] { return peers.sweep() == 0 && programsQuiet(); }, 20'000, 10);
    sampler.stop();
    if (!settled) {
        std::string live;
        for (const auto &st : stations) {
            for (int i = 0; i < st->program.pairs(); ++i) {
                TClient *pair = st->program.pair(i);
                const auto it = st->pairOf.find(pair->LogPair().number);
                live += "  " + std::string(whereName(st->where)) + " program: pair of case pair "
                      + (it == st->pairOf.end() ? std::string("?") : std::to_string(it->second + 1)) + ", local state "
                      + std::to_string(int(pair->State())) + ", outgoing state "
                      + std::to_string(int(pair->RemoteSocket()->State())) + ", pending "
                      + std::to_string(pair->PendingData().size()) + "\n";
            }
            if (st->program.main.Closers.count() != 0)
                live += "  " + std::string(whereName(st->where)) + " program: "
                      + std::to_string(st->program.main.Closers.count()) + " orderly closers\n";
        }
        mismatch("the case did not settle within its bound; still going:\n" + peers.describeUnfinished() + live);
    }
    if (!stress::runUntil([&] { return stress::openDescriptors().withoutWakeups() <= before.withoutWakeups(); }, 10'000, 20))
        mismatch("descriptors left: " + std::to_string(stress::openDescriptors().withoutWakeups()) + " open, "
                 + std::to_string(before.withoutWakeups()) + " before the case");
    for (const auto &st : stations) {
        if (st->program.panel(1) != QStringLiteral("0"))
            mismatch(std::string(whereName(st->where)) + " program: the connection count panel shows "
                     + st->program.panel(1).toStdString());
        harvest(*st, plan, logs, r);
    }

    const auto [clients, dests] = peers.facts();
    if (const int strays = peers.strays())
        mismatch(std::to_string(strays) + " connections reached a destination from no pair the program reported");
    for (size_t i = 0; i < plan.pairs.size(); ++i) {
        const PairPlan &p = plan.pairs[i];
        const SideFacts &c = clients[i], &d = dests[i];
        r.bytes += c.sent + d.sent;
        r.resets += int(c.reset) + int(d.reset);
        r.halfCloses += int(c.halfClosed) + int(d.halfClosed);
        r.continued += int((c.sentAfterEof > 0 && d.received == c.sent) || (d.sentAfterEof > 0 && c.received == d.sent));
        r.pending += pendingSeen[i];
        r.heldBack += heldSeen[i];
        r.unopened += int(logs[i].opened == 0);
        r.exact += int(logs[i].opened > 0 && !disturbs(c, d) && !disturbs(d, c));
        const std::vector<std::string> found = checkPair(p, c, d, logs[i], accepted[i] > 0);
        if (found.empty())
            continue;
        ++r.mismatchedPairs;
        std::string head = "pair " + std::to_string(p.id) + " (destination " + whereName(p.where) + "; client: "
                         + describe(p.client) + "; destination: " + describe(p.dest) + "):";
        for (const std::string &f : found)
            head += "\n    " + f;
        mismatch(head);
    }
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    return r;
}

// The report of a case that went wrong, with the way to run it again alone.
inline std::string failureText(const CaseReport &r)
{
    std::string out = "case " + std::to_string(r.number) + ": " + std::to_string(r.mismatches.size())
                    + " mismatches (replay alone: QUILL_MODEL_CASE=" + std::to_string(r.number)
                    + " test_model --gtest_filter='RelayModel.*')";
    for (const std::string &m : r.mismatches)
        out += "\n  " + m;
    return out;
}

} // namespace relaymodel
