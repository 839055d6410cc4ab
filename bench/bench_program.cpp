// The whole program, started as a user would (bench_program_driver, in its own
// process, under an X server through the xcb platform and offscreen), beside
// socat, ncat and a direct transfer: relay throughput of protocol lines and of
// random bytes with the log in text and dump mode, 64-byte round trips,
// answers that come in two pieces, sequential connection rate, resident memory
// per relayed byte after a long relay, the event loop's worst stall, and the
// cost of one append and repaint on an empty log and on a full one. Everything
// stays on 127.0.0.1.
//
//   bench_program [relay MiB=256] [memory MiB=1024] [parts=relay,rtt,crowd,split,conn,memory,close,redis] [crowd=1000]
//
// The redis part needs redis-server and redis-benchmark (redis-tools) and is left out without them.
// The X server is DISPLAY's, or else an Xvfb started for the run; without either the xcb rows are
// left out. iperf3 and ncat are compared with when they are installed. To see a 2-core machine,
// run everything on two cores: taskset -c 0,1 bench_program ...

#include "benchutil.h"
#include "rawsocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using loopback::acceptWithin;
using loopback::connectTo;
using loopback::freePort;
using loopback::listenOn;
using loopback::noDelay;
using loopback::readable;
using loopback::recvAll;
using loopback::sendAll;
using Clock = std::chrono::steady_clock;

// Largest piece the sender hands to one send call. The readers use buffers of four times this, and
// the 1 MiB pattern is exactly 16 of these blocks, so whole blocks never straddle the pattern's
// end.
constexpr size_t kBlock = 64 * 1024;
constexpr qint64 kSlowPeerBytes = 8 << 20;   // what socat -v / -x relay: they log at well under 1 MB/s
constexpr int kRepeats = 3;                  // fast relays: the median of this many
// Must stay a multiple of the block size in roundTrips (250 now, giving 40 rounds):
// EchoPath::result reports figures only when exactly this many samples were recorded.
constexpr int kRoundTrips = 10'000;
constexpr int kWarmUpTrips = 200;
// Must stay even, because splitAnswers sends each answer as two halves of kMessage / 2 bytes.
constexpr int kMessage = 64;
constexpr int kConnections = 1'000;
constexpr int kIdleMs = 15'000;              // longest silence any peer may keep before a run is failed

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Protocol-like text, lines of 20 to 120 printable bytes ending in CR LF; the
// relayed stream repeats it, so the sink can check every byte.
const QByteArray &pattern()
{
    // Built once, on first use. Initialisation of a function-local static is thread-safe, which
    // matters because the sending thread and a destination's thread can both ask for the pattern
    // at the same moment. The returned reference stays valid for the rest of the run.
    static const QByteArray bytes = [] {
        QByteArray out;
        out.reserve(1 << 20);
        quint32 salt = 42;
        // A linear congruential generator whose unsigned product wraps modulo 2^32. The fixed
        // start value makes every run relay the same bytes. Callers shift out the low 8 bits,
        // since the low bits of such a generator repeat after very short periods.
        auto next = [&salt] { return salt = salt * 1664525u + 1013904223u; };
        while (out.size() < (1 << 20)) {
            // After the shift at most 24 bits are left, so the conversion to int cannot turn
            // negative and n lands in 20 to 119, before the line ending is added.
            const int n = 20 + int(next() >> 8) % 100;
            for (int i = 0; i < n; ++i)
                out += char(32 + (next() >> 8) % 95);
            out += "\r\n";
        }
        // The last line usually runs past 1 MiB. Cutting it gives the stream a period of exactly 1
        // << 20 bytes; that line may then end without its CR LF, which does no harm because the
        // sink compares bytes, not lines.
        out.truncate(1 << 20);
        return out;
    }();
    return bytes;
}

// Bytes of every value in no order, as compressed or encrypted traffic: as
// many line breaks as chance gives, one every 128 bytes on average.
const QByteArray &randomPattern()
{
    static const QByteArray bytes = [] {
        QByteArray out(1 << 20, Qt::Uninitialized);
        quint32 salt = 7;
        for (char &c : out) {
            salt = salt * 1664525u + 1013904223u;
            c = char(salt >> 24);
        }
        return out;
    }();
    return bytes;
}

// True once something listens on 127.0.0.1 or 0.0.0.0 at port (polled, bounded).
bool waitListening(quint16 port, QProcess &owner)
{
    // The kernel's table writes ports as four upper-case hex digits after the address, so port
    // 8080 is looked up as ":1F90" and port 80 as ":0050". The padding and the colon keep a short
    // number from matching the tail of a longer one.
    const QByteArray needle = QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Reading the kernel's table leaves the relay alone. A trial connection would not: socat
    // without fork serves a single connection, and the probe would use it up.
    while (Clock::now() < deadline && owner.state() == QProcess::Running) {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (tcp.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : tcp.readAll().split('\n')) {
                const QList<QByteArray> f = line.simplified().split(' ');
                // After simplified() the fields are the row number, the local address, the remote
                // address and the state, with 0A for a listening socket. Checking the state keeps
                // an established connection on the same port from counting. The size test skips
                // the empty piece after the last newline.
                if (f.size() > 3 && f.at(1).endsWith(needle.trimmed()) && f.at(3) == "0A")
                    return true;
            }
        }
        QThread::msleep(2);
    }
    return false;
}

// ---------------------------------------------------------------- peers

const XServer *g_xServer = nullptr;

QString xDisplay() { return g_xServer ? g_xServer->display() : QString(); }

bool haveDisplay() { return !xDisplay().isEmpty(); }

// The program in its own process; see program_driver.cpp.
class Program
{
public:
    // platform: "offscreen", or "xcb" for the run's X server.
    bool start(quint16 destination, bool dump, bool tick, const QString &platform = QStringLiteral("offscreen"))
    {
        QStringList args{QString::number(freePort()), QString::number(destination)};
        if (dump)
            args << QStringLiteral("--dump");
        if (tick)
            args << QStringLiteral("--tick");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (platform == QStringLiteral("xcb"))
            env.insert(QStringLiteral("DISPLAY"), xDisplay());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_program_driver"), args);
        const QByteArray line = readLine();
        if (!line.startsWith("listening "))
            return false;
        m_port = quint16(line.mid(10).toUInt());
        return m_port != 0;
    }
    ~Program() { quit(); }

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    qint64 resident() const { return residentBytes(pid()); }

    // Commands and replies alternate strictly, one line each, and replies carry no tag to match
    // them by. Each command must therefore wait for its own reply. An unanswered command returns
    // an empty line, which field() turns into -1.
    QByteArray command(const QByteArray &line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(kIdleMs);
        return readLine();
    }
    // One field of the stats line, by name.
    static qint64 field(const QByteArray &stats, const char *name)
    {
        // The line is read as words, each name followed by its value: in "ms 1200 paints 30",
        // asking for "paints" gives 30. A name that is absent or has nothing after it gives -1.
        const QList<QByteArray> f = stats.split(' ');
        const qsizetype i = f.indexOf(QByteArray(name));
        return i >= 0 && i + 1 < f.size() ? f.at(i + 1).toLongLong() : -1;
    }

    // Runs from the destructor too, also for a program that was never started, hence the early
    // return. The driver gets kIdleMs to leave by itself before it is killed, so a hung one cannot
    // hold up the runs that follow.
    void quit()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(kIdleMs)) {
            m_process.kill();
            m_process.waitForFinished(kIdleMs);
        }
    }

private:
    // The whole wait is limited to 60 s but taken in steps of at most 1 s, so the limit and the
    // process's state are looked at regularly. A complete line is looked for first, so one that
    // arrived just before the process ended is still returned.
    QByteArray readLine()
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(60'000);
        while (!m_process.canReadLine()) {
            if (Clock::now() > deadline || m_process.state() == QProcess::NotRunning)
                return {};
            m_process.waitForReadyRead(1000);
        }
        return m_process.readLine().trimmed();
    }

    QProcess m_process;
    quint16 m_port = 0;
};

// Another relay program: socat, or ncat handing each connection to a second ncat.
class Socat
{
public:
    // options go before the addresses; listen options after "TCP-LISTEN:port".
    bool start(const QStringList &options, const QString &listenOptions, quint16 destination,
               const QString &logFile = QString())
    {
        m_port = freePort();
        QStringList args = options;
        args << QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr%2").arg(m_port).arg(listenOptions)
             << QStringLiteral("TCP:127.0.0.1:%1").arg(destination);
        return run(QStringLiteral("socat"), args, logFile);
    }
    // ncat --sh-exec, as people relay with it; false when ncat is not installed.
    bool startNcat(quint16 destination)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ncat")).isEmpty())
            return false;
        m_port = freePort();
        return run(QStringLiteral("ncat"), {QStringLiteral("-l"), QStringLiteral("127.0.0.1"), QString::number(m_port),
                                            QStringLiteral("--sh-exec"),
                                            QStringLiteral("exec ncat 127.0.0.1 %1").arg(destination)});
    }
    ~Socat() { stopProcess(m_process, kIdleMs); }
    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    bool run(const QString &program, const QStringList &args, const QString &logFile = QString())
    {
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(logFile.isEmpty() ? QProcess::nullDevice() : logFile);
        m_process.start(program, args);
        return m_process.waitForStarted(kIdleMs) && waitListening(m_port, m_process);
    }

    QProcess m_process;
    quint16 m_port = 0;
};

// ---------------------------------------------------------------- destinations

// The far end of every relay: a listener on 127.0.0.1 served by one thread.
class Destination
{
public:
    Destination() { m_fd = listenOn(m_port); }
    ~Destination()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    void run(std::function<void(int listenFd)> serve)
    {
        m_thread = std::thread([this, serve = std::move(serve)] { serve(m_fd); });
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// The speed stays -1 unless every byte arrived unaltered, so a broken relay cannot show a good
// figure.
struct Transfer {
    qint64 received = 0;
    bool intact = false;
    double mbPerSecond = -1;
};

// Sends total bytes of pattern p into port and reads them at dest; the sender
// keeps its end open until everything has arrived, so no close can cut the stream.
Transfer transfer(Destination &dest, quint16 port, qint64 total, const QByteArray &p = pattern())
{
    std::atomic<qint64> received = 0;
    std::atomic<bool> intact = true;
    Clock::time_point end{};
    dest.run([&](int lfd) {
        const int fd = acceptWithin(lfd, kIdleMs);
        if (fd < 0)
            return;
        std::vector<char> buf(4 * kBlock);
        qint64 got = 0;
        while (got < total && readable(fd, kIdleMs)) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            if (!matchesRepeated(p, buf.data(), size_t(n), got))
                intact = false;
            got += n;
            received = got;
        }
        end = Clock::now();
        ::close(fd);
    });
    const auto start = Clock::now();
    const int fd = connectTo(port, kIdleMs);
    for (qint64 sent = 0; fd >= 0 && sent < total;) {
        const qint64 at = sent % p.size();
        const size_t n = size_t(std::min<qint64>({qint64(kBlock), total - sent, p.size() - at}));
        if (!sendAll(fd, p.constData() + at, n))
            break;
        sent += qint64(n);
    }
    dest.join();
    if (fd >= 0)
        ::close(fd);
    Transfer t;
    t.received = received;
    t.intact = intact && received == total;
    if (t.intact)
        t.mbPerSecond = double(total) / 1e6 / seconds(end - start);
    return t;
}

struct RoundTrips {
    double medianUs = -1;
    double p99Us = -1;
};

// One relay under test: an echo destination behind it and a client connection
// through it, kept open while the others take their turn.
class EchoPath
{
public:
    // external: the echo is served elsewhere, dest is not used.
    explicit EchoPath(Destination &dest, bool external = false) : m_dest(dest)
    {
        if (external)
            return;
        dest.run([](int lfd) {
            const int fd = acceptWithin(lfd, kIdleMs);
            if (fd < 0)
                return;
            noDelay(fd);
            char buf[4096];
            while (readable(fd, kIdleMs)) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(fd, buf, size_t(n)))
                    break;
            }
            ::close(fd);
        });
    }
    ~EchoPath()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_dest.join();
    }
    bool connect(quint16 port)
    {
        m_fd = connectTo(port, kIdleMs);
        if (m_fd >= 0)
            noDelay(m_fd);
        m_us.reserve(kRoundTrips);
        return m_fd >= 0 && trips(kWarmUpTrips, false);
    }
    // count sequential exchanges; false once one fails or comes back altered.
    bool trips(int count, bool record)
    {
        const QByteArray message = pattern().left(kMessage - 2) + "\r\n";
        char back[kMessage];
        for (int i = 0; i < count && m_fd >= 0; ++i) {
            const auto t0 = Clock::now();
            if (!sendAll(m_fd, message.constData(), kMessage) || !recvAll(m_fd, back, kMessage, kIdleMs)
                || std::memcmp(back, message.constData(), kMessage) != 0) {
                ::close(std::exchange(m_fd, -1));
                break;
            }
            if (record)
                m_us.push_back(seconds(Clock::now() - t0) * 1e6);
        }
        return m_fd >= 0;
    }
    RoundTrips result() const
    {
        RoundTrips r;
        if (m_fd >= 0 && m_us.size() == size_t(kRoundTrips)) {
            r.medianUs = median(m_us);
            r.p99Us = percentile(m_us, 0.99);
        }
        return r;
    }

private:
    Destination &m_dest;
    int m_fd = -1;
    std::vector<double> m_us;
};

// kRoundTrips sequential 64-byte exchanges through each path. The machine's
// speed drifts over seconds, so the paths take turns in short blocks, starting
// each round with the next path, and every path meets the same drift. A pause
// of a few display frames after each block lets the program finish the paint
// its block left pending, so none of it lands in another path's block.
std::vector<RoundTrips> roundTrips(const std::vector<EchoPath *> &paths)
{
    constexpr int kBlockTrips = 250;
    constexpr auto kSettle = std::chrono::milliseconds(50);
    for (int round = 0; round < kRoundTrips / kBlockTrips; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
            // Rotates the order: with four paths, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2,
            // 3, 0. No path keeps the same place within the rounds.
            paths[(round + k) % paths.size()]->trips(kBlockTrips, true);
            std::this_thread::sleep_for(kSettle);
        }
    }
    std::vector<RoundTrips> out;
    for (EchoPath *p : paths)
        out.push_back(p->result());
    return out;
}

// kConnections cycles of connect, send 64 bytes, wait until they have reached
// the destination, close; connections per second.
double connectionRate(Destination &dest, quint16 port)
{
    std::mutex lock;
    std::condition_variable arrived;
    int delivered = 0;
    dest.run([&](int lfd) {
        for (int i = 0; i < kConnections; ++i) {
            const int fd = acceptWithin(lfd, kIdleMs);
            if (fd < 0)
                return;
            char buf[kMessage];
            const bool ok = recvAll(fd, buf, kMessage, kIdleMs);
            if (ok) {
                const std::lock_guard<std::mutex> hold(lock);
                ++delivered;
                arrived.notify_one();
            }
            // The client's close ends this connection.
            while (ok && readable(fd, kIdleMs) && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
            if (!ok)
                return;
        }
    });
    const QByteArray message = pattern().left(kMessage);
    const auto start = Clock::now();
    int done = 0;
    for (; done < kConnections; ++done) {
        const int fd = connectTo(port, kIdleMs);
        if (fd < 0 || !sendAll(fd, message.constData(), kMessage)) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        bool through;
        {
            std::unique_lock<std::mutex> hold(lock);
            through = arrived.wait_for(hold, std::chrono::milliseconds(kIdleMs), [&] { return delivered > done; });
        }
        ::close(fd);
        if (!through)
            break;
    }
    const double s = seconds(Clock::now() - start);
    dest.join();
    return done == kConnections ? kConnections / s : -1;
}

// ---------------------------------------------------------------- the runs

void row(const char *what, double value, const char *unit, const char *peer = nullptr, double peerValue = 0,
         bool lowerIsBetter = false)
{
    if (!peer) {
        std::printf("  %-46s %12.2f %-6s\n", what, value, unit);
        return;
    }
    // Arranged so that above 1 means value is the better one: 300 MB/s against 100 gives 3.00, and
    // 50 us against 100 with lowerIsBetter gives 2.00. If either side is zero or a failed -1, the
    // ratio is printed as 0.00.
    const double ratio = value > 0 && peerValue > 0 ? (lowerIsBetter ? peerValue / value : value / peerValue) : 0;
    std::printf("  %-46s %12.2f %-6s  %-22s %12.2f %-6s  x%.2f\n", what, value, unit, peer, peerValue, unit, ratio);
}

// A path's median and tail, each against the peer's when there is one.
void spreadRows(const char *path, double median, double tail, const char *tailName, const char *unit,
                const char *peer = nullptr, double peerMedian = 0, double peerTail = 0)
{
    // Each joined label is a temporary that lives until the end of its row call, so handing out
    // its constData() there is valid. Storing that pointer for later use would not be.
    const QByteArray name(path);
    row((name + ", median").constData(), median, unit, peer, peerMedian, true);
    row((name + ", " + tailName).constData(), tail, unit, peer, peerTail, true);
}

// Paints per second of the log view and of its scroll bars, from a stats line.
struct PaintRates {
    double view = -1;
    double bars = -1;
};
// Scales the counts by the time span in the same line: 100 paints in 2,000 ms give 50 per second.
// With a missing or zero span both rates stay at -1, which also avoids a division by zero.
PaintRates paintRates(const QByteArray &stats)
{
    const qint64 ms = Program::field(stats, "ms");
    if (ms <= 0)
        return {};
    return {double(Program::field(stats, "paints")) * 1000.0 / double(ms),
            double(Program::field(stats, "bar_paints")) * 1000.0 / double(ms)};
}

void pairRow(const char *what, double a, double b, const char *unit)
{
    std::printf("  %-46s %12.2f / %.2f %s\n", what, a, b, unit);
}

struct ProgramRelay {
    Transfer transfer;
    PaintRates paints;
};

ProgramRelay programRelay(bool dump, qint64 total, const QString &platform, const QByteArray &payload)
{
    Destination dest;
    Program program;
    ProgramRelay r;
    if (!program.start(dest.port(), dump, false, platform))
        return r;
    program.command("reset");
    r.transfer = transfer(dest, program.port(), total, payload);
    r.paints = paintRates(program.command("stats"));
    return r;
}

// Returns MB/s, or -1 when socat does not start or the data does not arrive intact.
double socatRelay(const QStringList &options, qint64 total, const QString &logFile = QString())
{
    Destination dest;
    Socat socat;
    if (!socat.start(options, QString(), dest.port(), logFile))
        return -1;
    return transfer(dest, socat.port(), total).mbPerSecond;
}

double ncatRelay(qint64 total)
{
    Destination dest;
    Socat ncat;
    if (!ncat.startNcat(dest.port()))
        return -1;
    return transfer(dest, ncat.port(), total).mbPerSecond;
}

double directRelay(qint64 total)
{
    Destination dest;
    return transfer(dest, dest.port(), total).mbPerSecond;
}

// iperf3 to an iperf3 server on 127.0.0.1 in 128 KiB writes: what the loopback
// carries with nothing in between. -1 without iperf3.
double iperfDirect(qint64 total)
{
    const QString iperf = QStandardPaths::findExecutable(QStringLiteral("iperf3"));
    if (iperf.isEmpty())
        return -1;
    const quint16 port = freePort();
    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(iperf, {QStringLiteral("-s"), QStringLiteral("-1"), QStringLiteral("-B"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(port)});
    if (!server.waitForStarted(kIdleMs) || !waitListening(port, server))
        return -1;
    QProcess client;
    client.start(iperf, {QStringLiteral("-c"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                         QStringLiteral("-n"), QString::number(total), QStringLiteral("-l"), QStringLiteral("128K"),
                         QStringLiteral("-J")});
    client.waitForFinished(120'000);
    server.waitForFinished(kIdleMs);
    if (server.state() != QProcess::NotRunning)
        server.kill();
    const QJsonObject end = QJsonDocument::fromJson(client.readAllStandardOutput()).object().value(u"end").toObject();
    const double bits = end.value(u"sum_received").toObject().value(u"bits_per_second").toDouble(-8e6);
    return bits / 8e6;
}

// One failed run makes the whole figure -1. A median over the remaining runs would hide that the
// relay sometimes loses data or does not start.
template <class F> double medianOf(F run)
{
    std::vector<double> v;
    for (int i = 0; i < kRepeats; ++i)
        v.push_back(run());
    return std::any_of(v.begin(), v.end(), [](double x) { return x <= 0; }) ? -1 : median(v);
}

// The peers every program row is set against, from the same run.
struct RelayPeers {
    double socat = -1;
    double socatBig = -1;
    double ncat = -1;
    double direct = -1;
};

void relayRow(const QByteArray &what, double value, const RelayPeers &peers)
{
    const auto ratio = [value](double peer) { return value > 0 && peer > 0 ? value / peer : 0.0; };
    std::printf("  %-44s %9.2f MB/s  x%.2f socat  x%.2f socat -b65536  x%.2f ncat  x%.2f direct\n", what.constData(),
                value, ratio(peers.socat), ratio(peers.socatBig), ratio(peers.ncat), ratio(peers.direct));
}

void throughput(qint64 total)
{
    const double mib = double(total) / (1 << 20);
    std::printf("\nrelay throughput, MB/s (median of %d; %.0f MiB, socat -v/-x %lld MiB)\n", kRepeats, mib,
                static_cast<long long>(kSlowPeerBytes >> 20));
    const double direct = medianOf([&] { return directRelay(total); });
    const double iperf = medianOf([&] { return iperfDirect(total); });
    RelayPeers peers;
    peers.socat = medianOf([&] { return socatRelay({}, total); });
    peers.socatBig = medianOf([&] { return socatRelay({QStringLiteral("-b65536")}, total); });
    peers.ncat = medianOf([&] { return ncatRelay(total); });
    peers.direct = iperf > 0 ? iperf : direct;
    QTemporaryDir logs;
    const double socatV = socatRelay({QStringLiteral("-v")}, kSlowPeerBytes, logs.filePath(QStringLiteral("v.log")));
    const double socatX = socatRelay({QStringLiteral("-x")}, kSlowPeerBytes, logs.filePath(QStringLiteral("x.log")));
    row("direct loopback, this benchmark's 64 KiB writes", direct, "MB/s");
    row("direct, iperf3 128 KiB writes", iperf, "MB/s");
    row("socat (8 KiB blocks)", peers.socat, "MB/s");
    row("socat -b65536", peers.socatBig, "MB/s");
    row("ncat --sh-exec", peers.ncat, "MB/s");
    row("socat -v, log to a file", socatV, "MB/s");
    row("socat -x, log to a file", socatX, "MB/s");
    struct Platform {
        const char *name;
        QString qpa;
    };
    std::vector<Platform> platforms;
    if (haveDisplay())
        platforms.push_back({"X server", QStringLiteral("xcb")});
    else
        std::printf("  no X server, so no run under one\n");
    platforms.push_back({"offscreen", QStringLiteral("offscreen")});
    const std::pair<const char *, const QByteArray *> payloads[] = {{"protocol lines", &pattern()},
                                                                    {"random bytes", &randomPattern()}};
    for (const Platform &platform : platforms) {
        PaintRates worst{0, 0};
        for (const auto &[payloadName, payload] : payloads) {
            for (const bool dump : {false, true}) {
                const double mbs = medianOf([&] {
                    const ProgramRelay r = programRelay(dump, total, platform.qpa, *payload);
                    worst.view = std::max(worst.view, r.paints.view);
                    worst.bars = std::max(worst.bars, r.paints.bars);
                    return r.transfer.mbPerSecond;
                });
                relayRow(QByteArray("program, ") + platform.name + ", " + payloadName + (dump ? ", dump" : ", text"),
                         mbs, peers);
            }
        }
        pairRow((QByteArray("program, ") + platform.name + ": view / bar paints (worst)").constData(), worst.view,
                worst.bars, "/s");
    }
    std::printf("  (direct: %s)\n", iperf > 0 ? "iperf3" : "this benchmark's writes");
}

// Which cores the relays and their peers land on moves a median by a third
// from one launch to the next on a shared machine, while paths in the same
// launch share the drift: round-trip figures are medians over launches, and
// each ratio is followed by its range over the launches.

// One figure of every launch.
template <class Launch, class F> std::vector<double> across(const std::vector<Launch> &launches, F value)
{
    std::vector<double> v;
    for (const Launch &l : launches)
        v.push_back(value(l));
    return v;
}

// A row of medians over launches, lower is better, and under its ratio
// column the range of the ratio launch by launch.
template <class Launch, class F, class G>
void rowOverLaunches(const std::vector<Launch> &launches, const QByteArray &what, F mine, G peer, const char *peerName)
{
    const std::vector<double> a = across(launches, mine), b = across(launches, peer);
    row(what.constData(), median(a), "us", peerName, median(b), true);
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size(); ++i)
        ratios.push_back(a[i] > 0 ? b[i] / a[i] : 0);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-46s %66sx%.2f .. x%.2f\n", "  range over launches", "", *lo, *hi);
}

// One launch of the round-trip comparison: fresh relays, so each launch meets
// the scheduler's placement of its processes anew. Index 0 is direct, 1 socat,
// then the programs; CPU and kernel figures start with socat.
struct LatencyLaunch {
    bool ok = false;
    std::vector<const char *> names;     // the programs'
    std::vector<RoundTrips> trips;
    std::vector<double> cpuUs;           // per round trip, all threads
    std::vector<double> kernelUs;        // the part of it spent in the kernel
    std::vector<double> paints, barPaints;   // per 1,000 trips, the programs'
};

LatencyLaunch latencyLaunch()
{
    LatencyLaunch out;
    Destination directDest, socatDest, textDest, dumpDest, x11Dest;
    Socat socat;
    Program text, dump, x11;
    EchoPath directPath(directDest), socatPath(socatDest), textPath(textDest), dumpPath(dumpDest), x11Path(x11Dest);
    bool ready = directPath.connect(directDest.port())
                 && socat.start({}, QString(), socatDest.port()) && socatPath.connect(socat.port())
                 && text.start(textDest.port(), false, false) && textPath.connect(text.port())
                 && dump.start(dumpDest.port(), true, false) && dumpPath.connect(dump.port());
    std::vector<EchoPath *> paths{&directPath, &socatPath, &textPath, &dumpPath};
    std::vector<Program *> programs{&text, &dump};
    out.names = {"program text log", "program dump log"};
    if (ready && haveDisplay()) {
        ready = x11.start(x11Dest.port(), false, false, QStringLiteral("xcb")) && x11Path.connect(x11.port());
        paths.push_back(&x11Path);
        programs.push_back(&x11);
        out.names.push_back("program text log, X server");
    }
    if (!ready)
        return out;
    std::vector<qint64> pids{socat.pid()};
    for (Program *p : programs) {
        p->command("reset");
        pids.push_back(p->pid());
    }
    std::vector<double> cpu0, kernel0;
    for (const qint64 pid : pids) {
        cpu0.push_back(double(cpuNanos(pid)));
        kernel0.push_back(double(systemNanos(pid)));
    }
    out.trips = roundTrips(paths);
    for (size_t i = 0; i < pids.size(); ++i) {
        out.cpuUs.push_back((double(cpuNanos(pids[i])) - cpu0[i]) / 1000.0 / kRoundTrips);
        out.kernelUs.push_back((double(systemNanos(pids[i])) - kernel0[i]) / 1000.0 / kRoundTrips);
    }
    // The programs idle while the other paths take their turn, so paints are counted per trip, not per second.
    for (Program *p : programs) {
        const QByteArray stats = p->command("stats");
        const auto perThousand = [&](const char *name) {
            const qint64 n = Program::field(stats, name);
            return n < 0 ? -1.0 : double(n) * 1000.0 / kRoundTrips;
        };
        out.paints.push_back(perThousand("paints"));
        out.barPaints.push_back(perThousand("bar_paints"));
    }
    out.ok = std::all_of(out.trips.begin(), out.trips.end(), [](const RoundTrips &t) { return t.medianUs > 0; });
    return out;
}

void latency()
{
    constexpr int kLaunches = 5;
    std::printf("\n%d round trips of %d bytes, microseconds (median, p99; ratio: peer/program); median of %d "
                "launches, ratio range after it%s\n",
                kRoundTrips, kMessage, kLaunches, haveDisplay() ? "" : "; no X server, so no run under one");
    std::vector<LatencyLaunch> launches;
    for (int i = 0; i < kLaunches; ++i) {
        LatencyLaunch l = latencyLaunch();
        if (!l.ok) {
            std::printf("  a launch failed: no figures\n");
            return;
        }
        launches.push_back(std::move(l));
    }
    const std::vector<const char *> &names = launches.front().names;
    const auto over = [&](auto value) { return median(across(launches, value)); };
    const auto socatMedian = [](const LatencyLaunch &l) { return l.trips[1].medianUs; };
    const auto socatTail = [](const LatencyLaunch &l) { return l.trips[1].p99Us; };
    spreadRows("direct", over([](const LatencyLaunch &l) { return l.trips[0].medianUs; }),
               over([](const LatencyLaunch &l) { return l.trips[0].p99Us; }), "p99", "us");
    spreadRows("socat", over(socatMedian), over(socatTail), "p99", "us");
    for (size_t i = 0; i < names.size(); ++i) {
        const QByteArray name(names[i]);
        rowOverLaunches(launches, name + ", median", [i](const LatencyLaunch &l) { return l.trips[i + 2].medianUs; }, socatMedian,
                     "socat");
        rowOverLaunches(launches, name + ", p99", [i](const LatencyLaunch &l) { return l.trips[i + 2].p99Us; }, socatTail, "socat");
    }
    const auto socatCpu = [](const LatencyLaunch &l) { return l.cpuUs[0]; };
    row("socat, CPU per round trip", over(socatCpu), "us");
    for (size_t i = 0; i < names.size(); ++i)
        rowOverLaunches(launches, QByteArray(names[i]) + ", CPU per round trip",
                     [i](const LatencyLaunch &l) { return l.cpuUs[i + 1]; }, socatCpu, "socat");
    // The same system calls cost the same in any relay: what the kernel takes
    // of the program's time is what socat's whole trip costs at the least.
    const auto socatKernel = [](const LatencyLaunch &l) { return l.kernelUs[0]; };
    row("socat, in the kernel", over(socatKernel), "us");
    for (size_t i = 0; i < names.size(); ++i)
        rowOverLaunches(launches, QByteArray(names[i]) + ", in the kernel",
                     [i](const LatencyLaunch &l) { return l.kernelUs[i + 1]; }, socatKernel, "socat");
    for (size_t i = 0; i < names.size(); ++i)
        pairRow((QByteArray(names[i]) + ": view / bar paints").constData(),
                over([i](const LatencyLaunch &l) { return l.paints[i]; }),
                over([i](const LatencyLaunch &l) { return l.barPaints[i]; }), "per 1,000 trips");
}

// An echo destination for any number of connections, one thread, epoll.
class EchoCrowd
{
public:
    EchoCrowd()
    {
        m_listen = listenOn(m_port);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
    }
    ~EchoCrowd()
    {
        const quint64 one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
        ::close(m_stop);
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
        ev.data.fd = m_stop;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, m_stop, &ev);
        std::vector<int> open;
        bool running = true;
        while (running) {
            epoll_event ready[64];
            // Also the limit on silence: after 60 s without an event on any connection the loop
            // ends and the echo is gone. Setting up other relays while this one idles has to take
            // less than that.
            const int n = ::epoll_wait(ep, ready, 64, 60'000);
            if (n <= 0)
                break;
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == m_stop) {
                    running = false;
                } else if (fd == m_listen) {
                    // One accept per event is enough. The listener is watched level-triggered, so
                    // connections still waiting are reported again by the next epoll_wait.
                    const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        continue;
                    noDelay(c);
                    // The same event structure is reused for each new connection, as the kernel
                    // copies it during epoll_ctl. The events field keeps its EPOLLIN from above.
                    ev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    open.push_back(c);
                } else {
                    char buf[4096];
                    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
                    // An ended connection is only taken out of the watch list. Its descriptor
                    // stays in open and is closed once, after the loop, so its number cannot be
                    // handed to a new connection in the meantime and then be closed twice.
                    if (k <= 0 || !sendAll(fd, buf, size_t(k)))
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
        for (int fd : open)
            ::close(fd);
        ::close(ep);
    }

    int m_listen = -1;
    int m_stop = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// count idle connections to port, each one answered by its destination already.
class Crowd
{
public:
    bool open(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port, kIdleMs);
            if (fd < 0)
                return false;
            m_fds.push_back(fd);
            // One exchange each, so every connection is relayed end to end before it idles.
            char back[2];
            if (!sendAll(fd, "x\n", 2) || !recvAll(fd, back, 2, kIdleMs))
                return false;
        }
        return true;
    }
    ~Crowd()
    {
        for (int fd : m_fds)
            ::close(fd);
    }

private:
    std::vector<int> m_fds;
};

// One launch of a connection's round trip while a crowd of idle connections
// is held through the same relay: the program beside socat in fork mode.
struct CrowdLaunch {
    bool ok = false;
    std::vector<const char *> names;   // socat alone and crowd, then the programs' alone and crowd
    std::vector<RoundTrips> trips;
    std::vector<double> cpuUs;         // per round trip; socat's fork mode serves in a child, so not socat's
};

CrowdLaunch crowdLaunch(int crowd)
{
    CrowdLaunch out;
    struct Subject {
        std::unique_ptr<EchoCrowd> dest = std::make_unique<EchoCrowd>();
        std::unique_ptr<Socat> socat;
        std::unique_ptr<Program> program;
        std::unique_ptr<Crowd> crowd;
        std::unique_ptr<EchoPath> path;
        Destination unused;   // EchoPath serves one connection; the crowd's destination serves them all
        qint64 pid() const { return socat ? socat->pid() : program->pid(); }
    };
    std::vector<std::unique_ptr<Subject>> subjects;
    auto add = [&](const char *name, bool useSocat, bool withCrowd, const QString &platform) {
        auto s = std::make_unique<Subject>();
        quint16 port = 0;
        if (useSocat) {
            s->socat = std::make_unique<Socat>();
            if (!s->socat->start({}, QStringLiteral(",fork,backlog=1024"), s->dest->port()))
                return false;
            port = s->socat->port();
        } else {
            s->program = std::make_unique<Program>();
            if (!s->program->start(s->dest->port(), false, false, platform))
                return false;
            port = s->program->port();
        }
        s->path = std::make_unique<EchoPath>(s->unused, true);
        if (!s->path->connect(port))
            return false;
        if (withCrowd) {
            s->crowd = std::make_unique<Crowd>();
            if (!s->crowd->open(port, crowd))
                return false;
        }
        subjects.push_back(std::move(s));
        out.names.push_back(name);
        return true;
    };
    const QString offscreen = QStringLiteral("offscreen"), xcb = QStringLiteral("xcb");
    bool ready = add("socat fork, alone", true, false, offscreen) && add("socat fork, crowd", true, true, offscreen)
                 && add("program, alone", false, false, offscreen) && add("program, crowd", false, true, offscreen);
    if (ready && haveDisplay())
        ready = add("program X server, alone", false, false, xcb) && add("program X server, crowd", false, true, xcb);
    if (!ready)
        return out;
    std::vector<EchoPath *> paths;
    for (auto &s : subjects) {
        paths.push_back(s->path.get());
        if (s->program)
            s->program->command("reset");
        out.cpuUs.push_back(double(cpuNanos(s->pid())));
    }
    out.trips = roundTrips(paths);
    for (size_t i = 0; i < subjects.size(); ++i)
        out.cpuUs[i] = (double(cpuNanos(subjects[i]->pid())) - out.cpuUs[i]) / 1000.0 / kRoundTrips;
    out.ok = std::all_of(out.trips.begin(), out.trips.end(), [](const RoundTrips &t) { return t.medianUs > 0; });
    return out;
}

void crowdRoundTrips(int crowd)
{
    constexpr int kLaunches = 3;
    std::printf("\n%d round trips of %d bytes beside %d idle connections, microseconds (median, p99); median of %d "
                "launches, ratio range after it%s\n",
                kRoundTrips, kMessage, crowd, kLaunches, haveDisplay() ? "" : "; no X server, so no run under one");
    std::vector<CrowdLaunch> launches;
    for (int i = 0; i < kLaunches; ++i) {
        CrowdLaunch l = crowdLaunch(crowd);
        if (!l.ok) {
            std::printf("  could not set up the crowd (descriptor limit?)\n");
            return;
        }
        launches.push_back(std::move(l));
    }
    const std::vector<const char *> &names = launches.front().names;
    const auto medianOfPath = [](size_t i) { return [i](const CrowdLaunch &l) { return l.trips[i].medianUs; }; };
    const auto tailOfPath = [](size_t i) { return [i](const CrowdLaunch &l) { return l.trips[i].p99Us; }; };
    const auto cpuOfPath = [](size_t i) { return [i](const CrowdLaunch &l) { return l.cpuUs[i]; }; };
    const auto over = [&](auto value) { return median(across(launches, value)); };
    for (size_t i = 0; i < 2; ++i)
        spreadRows(names[i], over(medianOfPath(i)), over(tailOfPath(i)), "p99", "us");
    for (size_t i = 2; i + 1 < names.size(); i += 2) {
        for (size_t k = 0; k < 2; ++k) {
            const QByteArray name(names[i + k]);
            rowOverLaunches(launches, name + ", median", medianOfPath(i + k), medianOfPath(k), names[k]);
            rowOverLaunches(launches, name + ", p99", tailOfPath(i + k), tailOfPath(k), names[k]);
        }
        // Above 1 the crowd costs nothing; the goal is at most a tenth slower, x0.91.
        rowOverLaunches(launches, QByteArray(names[i + 1]) + " against alone", medianOfPath(i + 1), medianOfPath(i),
                        names[i]);
        row((QByteArray(names[i]) + ", CPU per round trip").constData(), over(cpuOfPath(i)), "us");
        rowOverLaunches(launches, QByteArray(names[i + 1]) + ", CPU per round trip", cpuOfPath(i + 1), cpuOfPath(i),
                        names[i]);
    }
}

void connections()
{
    std::printf("\n%d sequential connect-send-close cycles, connections per second\n", kConnections);
    double direct = -1, socat = -1, program = -1;
    {
        Destination dest;
        direct = connectionRate(dest, dest.port());
    }
    {
        Destination dest;
        Socat s;
        if (s.start({}, QStringLiteral(",fork"), dest.port()))
            socat = connectionRate(dest, s.port());
    }
    // The program offscreen, then on the X server, where every paint also reaches the display.
    const auto measure = [](const QString &platform, QByteArray &stats) {
        Destination dest;
        Program p;
        if (!p.start(dest.port(), false, false, platform))
            return -1.0;
        p.command("reset");
        const double rate = connectionRate(dest, p.port());
        stats = p.command("stats");
        return rate;
    };
    QByteArray stats, x11Stats;
    program = measure(QStringLiteral("offscreen"), stats);
    const double x11 = haveDisplay() ? measure(QStringLiteral("xcb"), x11Stats) : -1;
    row("direct", direct, "/s");
    row("socat fork", socat, "/s");
    row("program", program, "/s", "socat fork", socat);
    if (haveDisplay())
        row("program, X server", x11, "/s", "socat fork", socat);
    const auto paints = [](const char *what, const QByteArray &of) {
        const qint64 ms = Program::field(of, "ms");
        if (ms <= 0)
            return;
        const auto perSecond = [&](const char *name) { return double(Program::field(of, name)) * 1000.0 / double(ms); };
        pairRow(what, perSecond("paints"), perSecond("status_paints"), "/s");
    };
    paints("program: log view / status bar paints", stats);
    paints("program, X server: log view / status bar paints", x11Stats);
}

void memory(qint64 total)
{
    std::printf("\n%.0f MiB relayed in a fresh program each, 1 ms timer running\n", double(total) / (1 << 20));
    for (bool dump : {false, true}) {
        Destination dest;
        Program program;
        if (!program.start(dest.port(), dump, true)) {
            std::printf("  program did not start\n");
            continue;
        }
        const double emptyProbe = program.command("probe").mid(9).toDouble();
        const qint64 before = program.resident();
        program.command("reset");
        const Transfer t = transfer(dest, program.port(), total);
        const QByteArray stats = program.command("stats");
        const qint64 after = program.resident();
        const double fullProbe = program.command("probe").mid(9).toDouble();
        const char *mode = dump ? "dump" : "text";
        char what[96];
        std::snprintf(what, sizeof what, "%s: relay", mode);
        row(what, t.intact ? t.mbPerSecond : -1, "MB/s");
        std::snprintf(what, sizeof what, "%s: resident before / after", mode);
        pairRow(what, double(before) / (1 << 20), double(after) / (1 << 20), "MiB");
        std::snprintf(what, sizeof what, "%s: resident bytes per relayed byte", mode);
        row(what, double(after) / double(total), "B/B", "goal", 1.1, true);
        std::snprintf(what, sizeof what, "%s: worst 1 ms timer lateness", mode);
        row(what, double(Program::field(stats, "late_us")) / 1000.0, "ms", "goal", 50, true);
        std::snprintf(what, sizeof what, "%s: CPU used in that gap, ending %lld ms in", mode,
                      static_cast<long long>(Program::field(stats, "late_at_ms")));
        row(what, double(Program::field(stats, "late_cpu_us")) / 1000.0, "ms");
        std::snprintf(what, sizeof what, "%s: most CPU between two ticks", mode);
        row(what, double(Program::field(stats, "busiest_cpu_us")) / 1000.0, "ms", "goal", 50, true);
        const PaintRates paints = paintRates(stats);
        std::snprintf(what, sizeof what, "%s: view / scroll bar paints", mode);
        pairRow(what, paints.view, paints.bars, "/s");
        std::snprintf(what, sizeof what, "%s: append+repaint after the relay", mode);
        row(what, fullProbe, "us", "at start", emptyProbe, true);
    }
}

// A client that closes as soon as it has written: does everything still arrive?
void closeAfterSend()
{
    constexpr qint64 kBytes = 16 << 20;
    std::printf("\nclient closes right after writing %lld MiB\n", static_cast<long long>(kBytes >> 20));
    for (bool viaProgram : {false, true}) {
        Destination dest;
        Program program;
        Socat socat;
        const bool up = viaProgram ? program.start(dest.port(), false, false) : socat.start({}, QString(), dest.port());
        if (!up)
            continue;
        std::atomic<qint64> received = 0;
        dest.run([&](int lfd) {
            const int fd = acceptWithin(lfd, kIdleMs);
            if (fd < 0)
                return;
            std::vector<char> buf(4 * kBlock);
            for (ssize_t n; readable(fd, kIdleMs) && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
                received += n;
            ::close(fd);
        });
        const int fd = connectTo(viaProgram ? program.port() : socat.port(), kIdleMs);
        const QByteArray &p = pattern();
        for (qint64 sent = 0; fd >= 0 && sent < kBytes; sent += p.size())
            if (!sendAll(fd, p.constData(), size_t(p.size())))
                break;
        if (fd >= 0)
            ::close(fd);
        dest.join();
        std::printf("  %-46s %12.2f MiB of %lld\n", viaProgram ? "program: arrived" : "socat: arrived",
                    double(received) / (1 << 20), static_cast<long long>(kBytes >> 20));
    }
}

// A server that answers each request in two writes a millisecond apart, as one
// that sends a header and then a body: how long until the client has the whole
// answer, directly and through each relay.
void splitAnswers()
{
    constexpr int kExchanges = 200;
    constexpr int kHalf = kMessage / 2;
    std::printf("\n%d requests answered in two writes 1 ms apart, milliseconds until the whole answer (median, p90)\n",
                kExchanges);
    const auto through = [&](int which) {   // 0 direct, 1 socat, 2 program
        Destination dest;
        Socat socat;
        Program program;
        dest.run([](int lfd) {
            const int fd = acceptWithin(lfd, kIdleMs);
            if (fd < 0)
                return;
            noDelay(fd);
            char buf[kMessage];
            while (recvAll(fd, buf, kMessage, kIdleMs)) {
                if (!sendAll(fd, buf, kHalf))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!sendAll(fd, buf + kHalf, kHalf))
                    break;
            }
            ::close(fd);
        });
        quint16 port = dest.port();
        if (which == 1)
            port = socat.start({}, QString(), dest.port()) ? socat.port() : 0;
        else if (which == 2)
            port = program.start(dest.port(), false, false) ? program.port() : 0;
        std::vector<double> ms;
        const int fd = port != 0 ? connectTo(port, kIdleMs) : -1;
        if (fd >= 0) {
            noDelay(fd);
            const QByteArray request = pattern().left(kMessage);
            char back[kMessage];
            for (int i = 0; i < kExchanges; ++i) {
                const auto t0 = Clock::now();
                if (!sendAll(fd, request.constData(), kMessage) || !recvAll(fd, back, kMessage, kIdleMs))
                    break;
                ms.push_back(seconds(Clock::now() - t0) * 1e3);
            }
            ::close(fd);
        }
        dest.join();
        return ms.size() == size_t(kExchanges) ? std::pair{median(ms), percentile(ms, 0.9)} : std::pair{-1.0, -1.0};
    };
    const auto direct = through(0), socat = through(1), program = through(2);
    spreadRows("direct", direct.first, direct.second, "p90", "ms");
    spreadRows("socat", socat.first, socat.second, "p90", "ms");
    spreadRows("program", program.first, program.second, "p90", "ms", "socat", socat.first, socat.second);
    row("program, median", program.first, "ms", "direct", direct.first, true);
}

} // namespace

// A chatty protocol as users run it: redis-benchmark against a redis-server,
// straight, through socat in fork mode and through the program, whose resident
// memory per log entry it also reports (each request and answer is an entry).
void redisThrough(int requests)
{
    std::printf("\nredis-benchmark -n %d -c 10 -t set,get, requests per second; the program's resident memory per entry\n",
                requests);
    const QString server = QStandardPaths::findExecutable(QStringLiteral("redis-server"));
    const QString benchmark = QStandardPaths::findExecutable(QStringLiteral("redis-benchmark"));
    if (server.isEmpty() || benchmark.isEmpty()) {
        std::printf("  skipped: needs redis-server and redis-benchmark\n");
        return;
    }
    const quint16 redisPort = freePort();
    QProcess redis;
    // Nobody reads the server's messages, and an unread pipe could fill and stall it.
    redis.setStandardOutputFile(QProcess::nullDevice());
    redis.start(server, {QStringLiteral("--port"), QString::number(redisPort), QStringLiteral("--bind"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("--save"), QString(),
                         QStringLiteral("--appendonly"), QStringLiteral("no")});
    // The first benchmark run connects straight away, so the server has to be listening by now.
    if (!redis.waitForStarted(kIdleMs) || !waitListening(redisPort, redis)) {
        std::printf("  could not start redis-server\n");
        return;
    }
    // Requests per second of SET and GET, from redis-benchmark's CSV lines.
    const auto run = [&](quint16 port) {
        QProcess b;
        b.start(benchmark, {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                            QString::number(port), QStringLiteral("-n"), QString::number(requests),
                            QStringLiteral("-c"), QStringLiteral("10"), QStringLiteral("-t"),
                            QStringLiteral("set,get"), QStringLiteral("--csv")});
        // Up to ten minutes for one run. Whatever was printed by then is parsed, and a test
        // without a result line stays at 0.
        b.waitForFinished(600'000);
        std::pair<double, double> rps{0, 0};
        for (const QByteArray &line : b.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(',');
            if (f.size() < 2)
                continue;
            const double v = QByteArray(f.at(1)).replace('"', "").toDouble();
            if (f.at(0) == "\"SET\"")
                rps.first = v;
            else if (f.at(0) == "\"GET\"")
                rps.second = v;
        }
        return rps;
    };
    const auto direct = run(redisPort);
    pairRow("direct, SET / GET", direct.first, direct.second, "req/s");
    // The benchmark opens ten connections at once, so socat has to fork.
    Socat socat;
    if (socat.start({}, QStringLiteral(",fork,backlog=1024"), redisPort)) {
        const auto r = run(socat.port());
        pairRow("socat fork, SET / GET", r.first, r.second, "req/s");
    }
    for (const bool dump : {false, true}) {
        Program program;
        if (!program.start(redisPort, dump, false))
            continue;
        // Entries and resident size are both taken as growth from here, which leaves out the
        // program's start-up memory and anything logged before the run.
        const QByteArray before = program.command("stats");
        const qint64 residentBefore = program.resident();
        const auto r = run(program.port());
        const QByteArray after = program.command("stats");
        const qint64 entries = Program::field(after, "entries") - Program::field(before, "entries");
        const char *mode = dump ? "dump" : "text";
        pairRow(QByteArray("program, ").append(mode).append(" log, SET / GET").constData(), r.first, r.second,
                "req/s");
        row(QByteArray("program, ").append(mode).append(" log, entries").constData(), double(entries), "");
        // Growth per entry: 80,000,000 bytes more over 800,000 entries print as 100 B. The test
        // for entries above 0 avoids a division by zero when nothing was logged.
        row(QByteArray("program, ").append(mode).append(" log, resident per entry").constData(),
            entries > 0 ? double(program.resident() - residentBefore) / double(entries) : 0, "B");
    }
    redis.terminate();
    redis.waitForFinished(kIdleMs);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 relayMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const qint64 memoryMiB = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1024;
    const int crowdSize = argc > 4 ? QByteArray(argv[4]).toInt() : 1000;
    // The crowd needs a few thousand descriptors here and in the programs, which inherit the limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const XServer xServer;
    g_xServer = &xServer;
    std::printf("load average at start: %s; X server: %s\n", loadAverage().constData(),
                haveDisplay() ? qPrintable(xDisplay()) : "none");
    std::printf("x: the program against the peer or goal on its line; above 1 the program is better\n");
    const QList<QByteArray> parts =
        (argc > 3 ? QByteArray(argv[3]) : QByteArray("relay,rtt,crowd,split,conn,memory,close,redis")).split(',');
    const auto start = Clock::now();
    if (parts.contains("relay"))
        throughput(relayMiB << 20);
    if (parts.contains("rtt"))
        latency();
    if (parts.contains("crowd"))
        crowdRoundTrips(crowdSize);
    if (parts.contains("split"))
        splitAnswers();
    if (parts.contains("conn"))
        connections();
    if (parts.contains("memory"))
        memory(memoryMiB << 20);
    if (parts.contains("close"))
        closeAfterSend();
    if (parts.contains("redis"))
        redisThrough(200'000);
    std::printf("\nload average at end: %s; run took %.0f s\n", loadAverage().constData(),
                seconds(Clock::now() - start));
    return 0;
}
