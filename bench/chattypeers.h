#pragma once
// Chatty loopback peers for long runs through the whole program: a
// destination that answers every request as soon as it is whole, and clients
// that open short connections all the time beside a few that keep talking for
// the whole run. Requests are protocol lines or length-framed random bytes;
// every answer is a function of its request, so a client checks each byte of
// it while keeping nothing but the answer it waits for, and a run of hours
// costs the process nothing that grows. Both peers are stress::EpollThread
// threads; the program keeps the main thread and its event loop.

#include "stresspeers.h"

#include <string>
#include <string_view>

namespace chat {

using stress::Clock;

// ---- Messages ---------------------------------------------------------------

// A text request is one line ending in CR LF that does not start with a NUL;
// a binary one is a NUL, a 16-bit big-endian length and that many bytes. The
// text line "QUIT" and the empty binary frame ask the destination to answer
// and then close.
inline constexpr std::string_view kQuitLine = "QUIT\r\n";
inline constexpr std::string_view kQuitFrame{"\0\0\0", 3};
inline constexpr size_t kFrameHeader = 3;
inline constexpr size_t kMaxLine = 64 * 1024;   // longer than any client sends: the destination gives up

inline quint64 hashOf(std::string_view bytes)
{
    quint64 h = 0xcbf29ce484222325ull;
    for (const char c : bytes)
        h = (h ^ quint8(c)) * 0x100000001b3ull;
    return stress::mix(h);
}

inline void appendPrintable(std::string &out, quint64 key, size_t n)
{
    const size_t at = out.size();
    out.resize(at + n);
    stress::fillStream(key, 0, out.data() + at, n);
    for (size_t i = at; i < out.size(); ++i)
        out[i] = char(32 + quint8(out[i]) % 95);
}

// The answer to one whole request, framing included. Lines get one to three
// lines of 13 to 172 bytes; frames a frame of 1 to 1024 bytes.
inline std::string answerTo(std::string_view request)
{
    std::string out;
    if (request == kQuitLine)
        return "+BYE\r\n";
    if (request == kQuitFrame)
        return std::string(kQuitFrame);
    const quint64 h = hashOf(request);
    if (request.front() != '\0') {
        static constexpr char kHex[] = "0123456789abcdef";
        const int lines = 1 + int(h % 3);
        for (int i = 0; i < lines; ++i) {
            const quint64 k = stress::mix(h + quint64(i));
            out += "+OK ";
            for (int d = 0; d < 8; ++d)
                out += kHex[(k >> (4 * d)) & 15];
            out += ' ';
            appendPrintable(out, k, size_t((k >> 32) % 160));
            out += "\r\n";
        }
        return out;
    }
    const size_t n = 1 + size_t((h >> 20) % 1024);
    out.resize(kFrameHeader + n);
    out[0] = '\0';
    out[1] = char(n >> 8);
    out[2] = char(n & 0xff);
    stress::fillStream(h, 0, out.data() + kFrameHeader, n);
    return out;
}

// A request like a line protocol's: a verb, a running number, a few words.
inline std::string textRequest(std::mt19937_64 &rng, quint64 number)
{
    static constexpr const char *kVerbs[] = {"GET", "SET", "DEL", "PING", "LIST", "NOTE", "JOIN", "PRIVMSG"};
    std::string out = kVerbs[rng() % std::size(kVerbs)];
    out += ' ';
    out += std::to_string(number);
    out += ' ';
    appendPrintable(out, rng(), size_t(rng() % 101));
    out += "\r\n";
    return out;
}

inline std::string binaryRequest(std::mt19937_64 &rng)
{
    const size_t n = 1 + size_t(rng() % 600);
    std::string out(kFrameHeader + n, '\0');
    out[1] = char(n >> 8);
    out[2] = char(n & 0xff);
    stress::fillStream(rng(), 0, out.data() + kFrameHeader, n);
    return out;
}

// Length of the whole request at the start of bytes: 0 while it is not
// whole yet, -1 when it can never be one.
inline qsizetype requestLength(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    if (bytes.front() == '\0') {
        if (bytes.size() < kFrameHeader)
            return 0;
        const size_t n = kFrameHeader + (size_t(quint8(bytes[1])) << 8 | quint8(bytes[2]));
        return bytes.size() < n ? 0 : qsizetype(n);
    }
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos)
        return bytes.size() > kMaxLine ? -1 : 0;
    return qsizetype(end + 1);
}

// ---- Destination --------------------------------------------------------------

// Answers every whole request at once, in order. On the client's end of
// stream it sends what is left and closes; after a quit request it closes
// itself. It stops reading while answers pile up unsent, so it never holds
// more than a window of them.
// One connection to the responder.
struct ResponderConn {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;       // of out
    bool eof = false;      // the client has ended its side
    bool quit = false;     // answered a quit request: close once it is out
    quint32 interest = 0;
};

class Responder : public stress::DestinationThread<ResponderConn>
{
public:
    static constexpr size_t kWindow = 256 * 1024;

    Responder() : DestinationThread(SOMAXCONN)
    {
        acceptConnections();
        start();
    }
    ~Responder() override { stop(); }

    qint64 requests() const { return m_requests.load(); }
    // Connections that ended in a reset, or that the destination gave up on.
    qint64 resets() const { return m_resets.load(); }
    qint64 unframed() const { return m_unframed.load(); }

private:
    using Conn = ResponderConn;

    void readSome(Conn &c) override
    {
        char buf[16 * 1024];
        for (int round = 0; round < 4 && !c.eof && !c.quit && c.out.size() - c.sent < kWindow; ++round) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                answerWhole(c);
                if (c.fd < 0)
                    return;
                continue;
            }
            if (n == 0) {
                c.eof = true;
            } else if (!loopback::wouldBlock()) {
                ++m_resets;
                drop(c);
            }
            return;
        }
    }

    void answerWhole(Conn &c)
    {
        size_t used = 0;
        while (!c.quit) {
            const std::string_view rest = std::string_view(c.in).substr(used);
            const qsizetype n = requestLength(rest);
            if (n < 0) {
                ++m_unframed;
                ++m_resets;
                loopback::resetOnClose(c.fd);
                drop(c);
                return;
            }
            if (n == 0)
                break;
            const std::string_view request = rest.substr(0, size_t(n));
            c.quit = request == kQuitLine || request == kQuitFrame;
            c.out += answerTo(request);
            used += size_t(n);
            ++m_requests;
        }
        c.in.erase(0, used);
    }

    void writeSome(Conn &c) override
    {
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += size_t(n);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                break;
            ++m_resets;
            drop(c);
            return;
        }
        if (c.sent == c.out.size()) {
            c.out.clear();
            c.sent = 0;
        }
    }

    void settle(Conn &c) override
    {
        const bool flushed = c.sent == c.out.size();
        if (flushed && (c.eof || c.quit)) {
            // After a quit the client sends nothing more, so the close is an orderly end.
            drop(c);
            return;
        }
        quint32 want = 0;
        if (!c.eof && !c.quit && c.out.size() - c.sent < kWindow)
            want |= EPOLLIN;
        if (!flushed)
            want |= EPOLLOUT;
        wantEvents(c, want);
    }

    std::atomic<qint64> m_requests{0};
    std::atomic<qint64> m_resets{0};
    std::atomic<qint64> m_unframed{0};
};

// ---- Clients ------------------------------------------------------------------

// How a short connection ends once its exchanges are done.
enum class Ending : quint8 {
    Close,       // closes after its last answer
    HalfClose,   // ends its side after its last request, reads the answer, then the destination's end
    Reset,       // resets right after its last request, or half way through it
    DestCloses,  // its last request is a quit; the destination answers and closes
};

struct TrafficOptions {
    double arrivalsPerSecond = 30;   // short connections opened, on average
    int maxShort = 400;              // short connections open at once, at most
    int maxExchanges = 30;           // per short connection, drawn from 0 to this
    int shortThinkMs = 30;           // pause before each request, drawn from 0 to this
    int longPairs = 6;
    int longThinkMinMs = 5;          // the long-lived pairs' pauses, drawn between these
    int longThinkMaxMs = 60;
    double textShare = 0.75;         // of the short connections' requests
    quint64 salt = 1;
};

// Opens short connections at random moments (on average arrivalsPerSecond)
// and keeps the long-lived ones talking; each waits for the answer to one
// request before it thinks and sends the next, as a client of a chatty
// protocol does. Counters may be read from any thread.
class Chatter : public stress::EpollThread
{
public:
    Chatter(quint16 port, const TrafficOptions &o) : m_port(port), m_o(o), m_rng(o.salt) { start(); }
    ~Chatter() override
    {
        stop();
        for (auto &c : m_conns) {
            if (c->fd >= 0)
                ::close(c->fd);
        }
    }

    // The traffic starts: the long-lived pairs connect and short connections begin to arrive.
    void begin()
    {
        post([this] {
            for (int i = 0; i < m_o.longPairs; ++i) {
                // One talks only in lines, one only in frames, the rest in both.
                const double share = i == 0 ? 1.0 : i == 1 ? 0.0 : 0.5;
                open(true, share);
            }
            m_nextArrival = Clock::now();
            m_begun = true;
        });
    }

    // No new connections; the long-lived ones close after their current
    // exchange, the short ones when they are done.
    void wind()
    {
        post([this] {
            m_winding = true;
            for (auto &c : m_conns) {
                if (c->longLived && c->fd >= 0 && c->awaiting == 0 && c->pending.empty())
                    closeOrderly(*c);
            }
        });
    }

    qint64 connected() const { return m_connected.load(); }
    qint64 exchanges() const { return m_exchanges.load(); }
    qint64 bytesSent() const { return m_sent.load(); }
    qint64 bytesReceived() const { return m_received.load(); }
    // Descriptors the clients hold, connecting ones included.
    int openNow() const { return m_openNow.load(); }
    int longOpen() const { return m_longOpen.load(); }
    qint64 endings(Ending e) const { return m_endings[int(e)].load(); }
    qint64 failures() const { return m_failures.load(); }
    std::vector<std::string> failureNotes() const
    {
        std::lock_guard lock(m_notesMutex);
        return m_notes;
    }

private:
    struct Conn {
        int fd = -1;
        bool longLived = false;
        bool connecting = true;
        Ending ending = Ending::Close;
        int exchanges = 0;           // short ones: requests to send, the quit included
        int sent = 0;                // requests sent
        double textShare = 1.0;
        std::string pending;         // request bytes not yet taken by the system
        std::string expect;          // the answer being waited for
        size_t matched = 0;          // of expect
        int awaiting = 0;            // 1 while an answer is due
        bool writeShut = false;
        bool awaitEnd = false;       // every answer is in; the destination's end is next
        bool thinking = false;
        Clock::time_point due;       // when thinking ends
        quint32 interest = 0;
        std::mt19937_64 rng;
    };

    int randomMs(int from, int to) { return from + int(m_rng() % quint64(to - from + 1)); }

    void open(bool longLived, double textShare)
    {
        auto c = std::make_unique<Conn>();
        c->longLived = longLived;
        c->textShare = textShare;
        c->rng = std::mt19937_64(m_rng());
        if (!longLived) {
            c->exchanges = int(m_rng() % quint64(m_o.maxExchanges + 1));
            c->ending = Ending(m_rng() % 4);
            if (c->ending != Ending::Close)
                c->exchanges = std::max(c->exchanges, 1);   // the one that half-closes, resets or quits
        }
        c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0) {
            fail(*c, "socket: " + std::string(std::strerror(errno)));
            return;
        }
        ++m_openNow;
        if (longLived)
            ++m_longOpen;
        else
            ++m_shortOpen;
        if (!loopback::connectStarted(c->fd, m_port)) {
            fail(*c, "connect: " + std::string(std::strerror(errno)));
            return;
        }
        c->interest = EPOLLOUT;
        watch(c->fd, EPOLLOUT, c.get());
        m_conns.push_back(std::move(c));
    }

    void onEvent(void *tag, quint32 events) override
    {
        Conn &c = *static_cast<Conn *>(tag);
        if (c.fd < 0)
            return;
        if (c.connecting) {
            const int err = loopback::connectError(c.fd);
            if (err != 0) {
                fail(c, "connect: " + std::string(std::strerror(err)));
                return;
            }
            c.connecting = false;
            ++m_connected;
            think(c);
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            readSome(c);
        if (c.fd >= 0 && (events & EPOLLOUT) && !c.pending.empty())
            flush(c);
        if (c.fd >= 0)
            settle(c);
    }

    // The next request goes after a pause; a short connection with nothing
    // left to ask ends instead.
    void think(Conn &c)
    {
        if (c.longLived ? m_winding : c.sent == c.exchanges) {
            if (c.longLived || c.ending == Ending::Close)
                closeOrderly(c);
            return;
        }
        c.thinking = true;
        c.due = Clock::now()
            + std::chrono::milliseconds(c.longLived ? randomMs(m_o.longThinkMinMs, m_o.longThinkMaxMs)
                                                    : randomMs(0, m_o.shortThinkMs));
    }

    void ask(Conn &c)
    {
        c.thinking = false;
        const bool last = !c.longLived && c.sent + 1 == c.exchanges;
        std::string request;
        if (last && c.ending == Ending::DestCloses)
            request = std::uniform_real_distribution<double>(0, 1)(c.rng) < c.textShare ? std::string(kQuitLine)
                                                                                          : std::string(kQuitFrame);
        else if (std::uniform_real_distribution<double>(0, 1)(c.rng) < c.textShare)
            request = textRequest(c.rng, quint64(c.sent));
        else
            request = binaryRequest(c.rng);
        ++c.sent;
        if (last && c.ending == Ending::Reset) {
            // Half of them go before the request is whole.
            if (c.rng() % 2 == 0)
                request.resize(std::max<size_t>(1, request.size() / 2));
            c.pending = request;
            flush(c);
            if (c.fd >= 0)
                reset(c);
            return;
        }
        c.expect = answerTo(request);
        c.matched = 0;
        c.awaiting = 1;
        c.pending = std::move(request);
        flush(c);
    }

    void flush(Conn &c)
    {
        while (!c.pending.empty()) {
            const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += n;
                c.pending.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                return;
            fail(c, "send: " + std::string(std::strerror(errno)));
            return;
        }
        if (!c.longLived && c.sent == c.exchanges && c.ending == Ending::HalfClose && !c.writeShut)
            shutWrite(c);
    }

    void shutWrite(Conn &c)
    {
        ::shutdown(c.fd, SHUT_WR);
        c.writeShut = true;
    }

    void readSome(Conn &c)
    {
        char buf[16 * 1024];
        for (int round = 0; round < 4 && c.fd >= 0; ++round) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                m_received += n;
                const std::string_view got(buf, size_t(n));
                if (c.awaiting == 0 || c.matched + got.size() > c.expect.size()) {
                    fail(c, "more came back than the answer");
                    return;
                }
                if (std::string_view(c.expect).substr(c.matched, got.size()) != got) {
                    fail(c, "the answer differs from byte " + std::to_string(c.matched) + " of "
                                + std::to_string(c.expect.size()));
                    return;
                }
                c.matched += got.size();
                if (c.matched == c.expect.size())
                    answered(c);
                continue;
            }
            if (n < 0 && loopback::wouldBlock())
                return;
            if (n == 0 && c.awaitEnd) {
                done(c, c.ending);
                return;
            }
            fail(c, (n == 0 ? std::string("end of stream") : std::string(std::strerror(errno)))
                        + (c.awaiting ? " while an answer was due" : " between exchanges"));
            return;
        }
    }

    void answered(Conn &c)
    {
        c.awaiting = 0;
        c.expect.clear();
        c.matched = 0;
        ++m_exchanges;
        if (!c.longLived && c.sent == c.exchanges
            && (c.ending == Ending::HalfClose || c.ending == Ending::DestCloses)) {
            c.awaitEnd = true;
            return;
        }
        think(c);
    }

    void settle(Conn &c)
    {
        // Read between exchanges too: an end or a byte nobody asked for is a failure.
        quint32 want = EPOLLIN;
        if (!c.pending.empty())
            want |= EPOLLOUT;
        wantEvents(c, want);
    }

    void afterRound() override
    {
        const auto now = Clock::now();
        for (size_t i = 0; i < m_conns.size(); ++i) {
            Conn &c = *m_conns[i];
            if (c.fd >= 0 && c.thinking && c.due <= now) {
                ask(c);
                if (c.fd >= 0)
                    settle(c);
            }
        }
        // A burst of arrivals after a stall is spread no further than one per round.
        if (m_begun && !m_winding && m_o.arrivalsPerSecond > 0 && m_nextArrival <= now) {
            if (m_shortOpen < m_o.maxShort)
                open(false, m_o.textShare);
            const double gap = std::exponential_distribution<double>(m_o.arrivalsPerSecond)(m_rng);
            m_nextArrival = std::max(m_nextArrival, now - std::chrono::seconds(1))
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap));
        }
        std::erase_if(m_conns, [](const std::unique_ptr<Conn> &c) { return c->fd < 0; });
    }

    int roundTimeoutMs() override
    {
        Clock::time_point next = Clock::time_point::max();
        if (m_begun && !m_winding && m_o.arrivalsPerSecond > 0)
            next = m_nextArrival;
        for (const auto &c : m_conns) {
            if (c->fd >= 0 && c->thinking)
                next = std::min(next, c->due);
        }
        if (next == Clock::time_point::max())
            return -1;
        const auto wait = next - Clock::now();
        // Rounded up: a round that wakes a little early would find nothing due and spin.
        return wait <= Clock::duration::zero()
            ? 0
            : int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }

    void closeOrderly(Conn &c) { done(c, Ending::Close); }

    void reset(Conn &c)
    {
        loopback::resetOnClose(c.fd);
        done(c, Ending::Reset);
    }

    void done(Conn &c, Ending how)
    {
        if (!c.longLived)
            ++m_endings[int(how)];
        release(c);
    }

    void fail(Conn &c, const std::string &why)
    {
        ++m_failures;
        {
            std::lock_guard lock(m_notesMutex);
            if (m_notes.size() < 20)
                m_notes.push_back(std::string(c.longLived ? "long-lived" : "short") + " client: " + why);
        }
        if (c.fd >= 0)
            loopback::resetOnClose(c.fd);
        release(c);
    }

    void release(Conn &c)
    {
        if (c.fd < 0)
            return;
        closeWatched(c.fd, c.interest != 0);
        --m_openNow;
        if (c.longLived)
            --m_longOpen;
        else
            --m_shortOpen;
    }

    quint16 m_port;
    TrafficOptions m_o;
    std::mt19937_64 m_rng;
    std::vector<std::unique_ptr<Conn>> m_conns;
    Clock::time_point m_nextArrival;
    bool m_begun = false;
    bool m_winding = false;
    int m_shortOpen = 0;
    std::atomic<qint64> m_connected{0};
    std::atomic<qint64> m_exchanges{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_received{0};
    std::atomic<int> m_openNow{0};
    std::atomic<int> m_longOpen{0};
    std::atomic<qint64> m_endings[4] = {};
    std::atomic<qint64> m_failures{0};
    mutable std::mutex m_notesMutex;
    std::vector<std::string> m_notes;
};

} // namespace chat
