// The program decrypting TLS (bench_program_driver with Decrypt TLS on and
// Verify certificates off, text log), under the offscreen platform and, when
// an X server can be had, under xcb, beside socat's OPENSSL-LISTEN ... fork
// relay and a direct TLS connection: decrypted relay throughput, handshakes
// per second alone and eight at a time, the round trip of 64 bytes with the
// relay's CPU per trip, and resident memory per idle decrypted pair. Both
// TLS peers are written here with OpenSSL and pinned to TLS 1.3 and
// TLS_AES_128_GCM_SHA256 on P-256 certificates, so every relay negotiates the
// same on both of its sides. Everything stays on 127.0.0.1.
//
//   bench_tls [relay MiB=256] [parts=relay,handshake,rtt,memory] [idle pairs=500]
//
// Without DISPLAY it starts its own Xvfb when there is one.

#include "benchutil.h"
#include "rawsocket.h"
#include "tlscerts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using loopback::acceptWithin;
using loopback::connectTo;
using loopback::freePort;
using loopback::listenOn;
using loopback::noDelay;
using Clock = std::chrono::steady_clock;

constexpr int kIdleMs = 15'000;          // longest silence any peer may keep before a run is failed
constexpr int kRepeats = 3;              // each figure: the median of this many runs, taken in turn
constexpr size_t kWriteBlock = 64 * 1024;
constexpr int kHandshakes = 200;         // per run, however many clients share them
constexpr int kConcurrent = 8;
constexpr int kRoundTrips = 10'000;
constexpr int kWarmUpTrips = 200;
constexpr int kMessage = 64;
constexpr auto kRunLimit = std::chrono::seconds(120);   // no single run goes on longer
const char *const kCipher = "TLS_AES_128_GCM_SHA256";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failed run (-1) makes the whole figure a failure, not a lower median.
double medianOfRuns(const std::vector<double> &v)
{
    return std::any_of(v.begin(), v.end(), [](double x) { return x <= 0; }) ? -1 : median(v);
}

// Random bytes the relayed stream repeats, so the sink can check every one.
// Their length is a prime just short of a MiB: a relay moves its bytes in
// pieces of powers of two (a MiB is the program's largest read), and a piece
// lost or sent twice that was exactly one repetition long would leave the
// stream looking whole where it was cut, and a doubled one would even make
// up the count.
const QByteArray &randomBlock()
{
    static const QByteArray bytes = [] {
        constexpr qsizetype kLength = 1'048'573;
        QByteArray out(kLength, Qt::Uninitialized);
        std::mt19937_64 draw(42);
        for (qsizetype i = 0; i < out.size(); i += 8) {
            const quint64 v = draw();
            std::memcpy(out.data() + i, &v, size_t(std::min<qsizetype>(8, out.size() - i)));
        }
        return out;
    }();
    return bytes;
}

QList<qint64> childrenOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    QList<qint64> out;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &p : f.readAll().simplified().split(' '))
            if (!p.isEmpty())
                out << p.toLongLong();
    return out;
}

// Proportional set size: a forked child's share of the pages it still has in common with its parent.
qint64 pssBytes(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

void row(const char *what, double value, const char *unit, const char *peer = nullptr, double peerValue = 0,
         bool lowerIsBetter = false)
{
    if (!peer) {
        std::printf("  %-46s %12.2f %-6s\n", what, value, unit);
        return;
    }
    const double ratio = value > 0 && peerValue > 0 ? (lowerIsBetter ? peerValue / value : value / peerValue) : 0;
    std::printf("  %-46s %12.2f %-6s  %-22s %12.2f %-6s  x%.2f\n", what, value, unit, peer, peerValue, unit, ratio);
}

// ---------------------------------------------------------------- TLS peers

struct CtxFree { void operator()(SSL_CTX *c) const { SSL_CTX_free(c); } };
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Both ends of every path negotiate exactly this, whatever the relay between them offers.
void pin(SSL_CTX *ctx)
{
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kCipher);
}

// A client that verifies the relay's certificate for 127.0.0.1 against caFile.
CtxPtr clientContext(const QString &caFile)
{
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    pin(ctx.get());
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // socat's listener takes P-256 only: a client that offered X25519 first
    // would cost it a HelloRetryRequest that the program is not made to pay.
    SSL_CTX_set1_groups_list(ctx.get(), "P-256");
    if (SSL_CTX_load_verify_locations(ctx.get(), QFile::encodeName(caFile).constData(), nullptr) != 1)
        return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), "127.0.0.1");
    return ctx;
}

// The destination's side; no tickets, so each connection is one full handshake and nothing more.
CtxPtr serverContext(const QString &certFile, const QString &keyFile)
{
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    pin(ctx.get());
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    if (SSL_CTX_use_certificate_file(ctx.get(), QFile::encodeName(certFile).constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(ctx.get(), QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) != 1)
        return nullptr;
    return ctx;
}

// One TLS connection over a blocking socket whose every wait is bounded by kIdleMs.
class TlsConn
{
public:
    TlsConn() = default;
    TlsConn(const TlsConn &) = delete;
    TlsConn &operator=(const TlsConn &) = delete;
    ~TlsConn() { close(); }

    bool connect(SSL_CTX *ctx, quint16 port)
    {
        m_fd = connectTo(port, kIdleMs);
        return m_fd >= 0 && begin(ctx) && SSL_connect(m_ssl) == 1;
    }
    bool accept(SSL_CTX *ctx, int fd)
    {
        m_fd = fd;
        const timeval tv{kIdleMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return begin(ctx) && SSL_accept(m_ssl) == 1;
    }
    bool write(const char *data, size_t n)
    {
        size_t done = 0;
        if (n == 0)
            return true;
        errno = 0;
        const int r = SSL_write_ex(m_ssl, data, n, &done);
        if (r == 1 && done == n)
            return true;
        noteFailure(r);
        return false;
    }
    // Up to n bytes; 0 at the end of the stream, an error or a timeout.
    size_t readSome(char *data, size_t n)
    {
        size_t got = 0;
        errno = 0;
        const int r = SSL_read_ex(m_ssl, data, n, &got);
        if (r == 1)
            return got;
        noteFailure(r);
        return 0;
    }
    // How the last read or write that failed ended, in words: the peer's
    // close_notify, a TCP end without one, a reset, a timeout, or OpenSSL's reason.
    const QByteArray &failure() const { return m_failure; }
    bool readAll(char *data, size_t n)
    {
        while (n > 0) {
            const size_t got = readSome(data, n);
            if (got == 0)
                return false;
            data += got;
            n -= got;
        }
        return true;
    }
    QByteArray group() const
    {
        const char *name = m_ssl ? SSL_group_to_name(m_ssl, SSL_get_negotiated_group(m_ssl)) : nullptr;
        return name ? QByteArray(name) : QByteArray("?");
    }
    // close_notify, then the socket.
    void close()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(std::exchange(m_ssl, nullptr));
        }
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
        ERR_clear_error();
    }

private:
    void noteFailure(int r)
    {
        const int saved = errno;
        const int e = SSL_get_error(m_ssl, r);
        char reason[256] = "";
        if (const unsigned long code = ERR_peek_error())
            ERR_error_string_n(code, reason, sizeof reason);
        switch (e) {
        case SSL_ERROR_ZERO_RETURN:
            m_failure = "close_notify from the peer";
            break;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            m_failure = "no progress for " + QByteArray::number(kIdleMs) + " ms (" + std::strerror(saved) + ")";
            break;
        case SSL_ERROR_SYSCALL:
            m_failure = saved == 0 ? QByteArray("end of stream without close_notify")
                                   : QByteArray("system error: ") + std::strerror(saved);
            break;
        default:
            m_failure = "OpenSSL error " + QByteArray::number(e) + ": " + reason;
            break;
        }
        // OpenSSL 3 reports a TCP end without close_notify as SSL_ERROR_SSL with its own reason.
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            m_failure = "end of stream without close_notify";
        ERR_clear_error();
    }

    bool begin(SSL_CTX *ctx)
    {
        noDelay(m_fd);
        m_ssl = SSL_new(ctx);
        return m_ssl && SSL_set_fd(m_ssl, m_fd) == 1;
    }

    int m_fd = -1;
    SSL *m_ssl = nullptr;
    QByteArray m_failure;
};

// The far end of every path: a TLS listener on 127.0.0.1, one thread per
// connection, that echoes what it reads or, as a sink, checks a stream of
// the random block and notes when the last byte came.
class TlsDestination
{
public:
    explicit TlsDestination(SSL_CTX *ctx) : m_ctx(ctx)
    {
        m_listen = listenOn(m_port, SOCK_CLOEXEC, 1024);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~TlsDestination()
    {
        m_stop = true;
        m_acceptor.join();
        ::close(m_listen);
        // Each connection ends when its relay closes it, or after kIdleMs of silence.
        const auto deadline = Clock::now() + std::chrono::milliseconds(2 * kIdleMs);
        while (m_active > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    quint16 port() const { return m_port; }
    // The key exchange group of the last handshake a relay made with this destination.
    QByteArray group()
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_group;
    }

    // The next connection is a sink for total bytes; wait() gives its result.
    void expectStream(qint64 total)
    {
        m_sinkTotal = total;
        m_sinkDone = false;
        m_sinkAccepting = false;
    }
    struct Sink {
        qint64 received = 0;
        bool intact = false;
        Clock::time_point end{};
        qint64 mismatchAt = -1;      // the first byte that was not the stream's
        // Where in the stream the bytes found at mismatchAt belong, when they
        // are found, as a shift from there: skipped bytes positive, repeated negative.
        bool placed = false;
        qint64 shift = 0;
        QByteArray ended;            // how the stream ended, when it ended short
    };
    Sink waitSink()
    {
        const auto deadline = Clock::now() + kRunLimit;
        while (!m_sinkDone && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> hold(m_lock);
        Sink s = m_sink;
        if (!m_sinkDone)
            s.ended = m_sinkAccepting ? "the relay's handshake with the sink failed: " + m_sinkFailure
                                      : QByteArray("the relay never connected to the sink");
        return s;
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int fd = acceptWithin(m_listen, 50);
            if (fd < 0)
                continue;
            ++m_active;
            const qint64 sink = m_sinkTotal.exchange(0);
            if (sink > 0)
                m_sinkAccepting = true;
            std::thread([this, fd, sink] {
                TlsConn c;
                if (c.accept(m_ctx, fd)) {
                    noteGroup(c.group());
                    if (sink > 0)
                        takeStream(c, sink);
                    else
                        echo(c);
                } else if (sink > 0) {
                    const std::lock_guard<std::mutex> hold(m_lock);
                    m_sinkFailure = c.failure();
                }
                c.close();
                --m_active;
            }).detach();
        }
    }
    static void echo(TlsConn &c)
    {
        char buf[16384];
        for (size_t n; (n = c.readSome(buf, sizeof buf)) > 0;)
            if (!c.write(buf, n))
                break;
    }
    void takeStream(TlsConn &c, qint64 total)
    {
        std::vector<char> buf(kWriteBlock);
        Sink s;
        s.intact = true;
        while (s.received < total) {
            const size_t n = c.readSome(buf.data(), buf.size());
            if (n == 0) {
                s.ended = c.failure();
                break;
            }
            if (s.intact && !matchesRepeated(randomBlock(), buf.data(), n, s.received)) {
                s.intact = false;
                locateMismatch(buf.data(), n, s);
            }
            s.received += qint64(n);
        }
        s.end = Clock::now();
        s.intact = s.intact && s.received == total;
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_sink = s;
        }
        m_sinkDone = true;
    }

    // The first wrong byte of a read that began at s.received, and where the
    // bytes from there on are found in the stream, which repeats the random
    // block: 32 bytes of it in a row are found in it once.
    static void locateMismatch(const char *data, size_t n, Sink &s)
    {
        const QByteArray &block = randomBlock();
        size_t at = 0;
        while (at < n && data[at] == block.at((s.received + qint64(at)) % block.size()))
            ++at;
        s.mismatchAt = s.received + qint64(at);
        const qsizetype probe = qsizetype(std::min<size_t>(32, n - at));
        if (probe < 8)
            return;
        const qint64 expected = s.mismatchAt % block.size();
        const QByteArray wrapped = block + block.left(probe);
        const qsizetype found = wrapped.indexOf(QByteArrayView(data + at, probe));
        if (found < 0)
            return;
        // The nearest way round the repeating block.
        qint64 shift = found - expected;
        if (shift > block.size() / 2)
            shift -= block.size();
        else if (shift < -block.size() / 2)
            shift += block.size();
        s.placed = true;
        s.shift = shift;
    }

    void noteGroup(const QByteArray &group)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_group = group;
    }

    SSL_CTX *m_ctx;
    QByteArray m_group;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_active = 0;
    std::atomic<qint64> m_sinkTotal = 0;
    std::atomic<bool> m_sinkDone = false;
    std::atomic<bool> m_sinkAccepting = false;
    QByteArray m_sinkFailure;
    std::mutex m_lock;
    Sink m_sink;
    std::thread m_acceptor;
};

// ---------------------------------------------------------------- relays

// Whether the socket with this inode is one of the process's descriptors.
bool holdsSocket(qint64 pid, const QByteArray &inode)
{
    const QByteArray wanted = "socket:[" + inode + "]";
    const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        const ssize_t n = ::readlink(QFile::encodeName(dir + u'/' + fd).constData(), target, sizeof target);
        if (n > 0 && QByteArrayView(target, n) == wanted)
            return true;
    }
    return false;
}

// True once the owner itself listens on 127.0.0.1 or 0.0.0.0 at port (polled,
// bounded). A port from freePort() is free only when it is asked for: another
// process on the machine may listen on it by the time the owner tries, and
// the bench's client would then talk to that one.
bool waitListening(quint16 port, QProcess &owner)
{
    const QByteArray needle = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && owner.state() == QProcess::Running) {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (tcp.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : tcp.readAll().split('\n')) {
                const QList<QByteArray> f = line.simplified().split(' ');
                if (f.size() > 9 && f.at(1).endsWith(needle) && f.at(3) == "0A")
                    return holdsSocket(owner.processId(), f.at(9));
            }
        }
        QThread::msleep(2);
    }
    return false;
}

// A relay under measure: its port, the process whose CPU and memory count,
// and the client context that trusts the certificate it presents.
class Relay
{
public:
    virtual ~Relay() = default;
    virtual quint16 port() const = 0;
    // The process that serves a connection that is open now.
    virtual qint64 servingPid() const = 0;
    virtual SSL_CTX *clientContext() const = 0;
    // What the relay itself says it saw, for a run that failed; empty when it cannot tell.
    virtual QByteArray notes() { return {}; }
};

// The program in its own process; see program_driver.cpp.
class Program : public Relay
{
public:
    // display: empty for the offscreen platform, else an X display for xcb.
    bool start(quint16 destination, const QString &display)
    {
        // Port 0: the program listens where the system lets it and says where,
        // so no other process can take its port between a choice and the bind.
        QStringList args{QStringLiteral("0"), QString::number(destination), QStringLiteral("--tls"),
                         QStringLiteral("--no-verify"), QStringLiteral("--ca-dir"), m_caDir.path()};
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb"));
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_program_driver"), args);
        const QByteArray ca = readLine();
        const QByteArray listening = readLine();
        if (!ca.startsWith("ca ") || !listening.startsWith("listening "))
            return false;
        m_ctx = ::clientContext(QFile::decodeName(ca.mid(3)));
        m_port = quint16(listening.mid(10).toUInt());
        return m_port != 0 && m_ctx;
    }
    ~Program() override
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(kIdleMs)) {
            m_process.kill();
            m_process.waitForFinished(kIdleMs);
        }
    }
    quint16 port() const override { return m_port; }
    qint64 servingPid() const override { return m_process.processId(); }
    SSL_CTX *clientContext() const override { return m_ctx.get(); }
    QByteArray notes() override
    {
        m_process.write("notes\n");
        m_process.waitForBytesWritten(kIdleMs);
        for (int i = 0; i < 4; ++i) {
            const QByteArray line = readLine();
            if (line.isEmpty() || line.startsWith("notes "))
                return line.mid(6);
        }
        return {};
    }
    // A round trip through the program's event loop: what was queued before has run.
    void sync()
    {
        m_process.write("stats\n");
        m_process.waitForBytesWritten(kIdleMs);
        readLine();
    }

private:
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

    QTemporaryDir m_caDir;
    QProcess m_process;
    quint16 m_port = 0;
    CtxPtr m_ctx;
};

// socat OPENSSL-LISTEN:...,fork OPENSSL:...: each connection in a child of its own.
class Socat : public Relay
{
public:
    bool start(quint16 destination, const QString &cert, const QString &key, SSL_CTX *ctx,
               const QStringList &options = {})
    {
        m_ctx = ctx;
        // socat cannot be asked which port it took, so it is given one; when
        // another process has taken that one meanwhile, socat gets another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            stop();
            m_port = freePort();
            const QStringList args = options + QStringList{
                QStringLiteral("OPENSSL-LISTEN:%1,bind=127.0.0.1,cert=%2,key=%3,verify=0,reuseaddr,fork,backlog=1024")
                    .arg(m_port).arg(cert, key),
                QStringLiteral("OPENSSL:127.0.0.1:%1,verify=0").arg(destination)};
            m_process.setStandardOutputFile(QProcess::nullDevice());
            m_process.setStandardErrorFile(QProcess::nullDevice());
            m_process.start(QStringLiteral("socat"), args);
            if (m_process.waitForStarted(kIdleMs) && waitListening(m_port, m_process))
                return true;
        }
        return false;
    }
    ~Socat() override { stop(); }
    quint16 port() const override { return m_port; }
    // The newest child: with one connection open, the one that serves it.
    qint64 servingPid() const override
    {
        const QList<qint64> children = childrenOf(m_process.processId());
        return children.isEmpty() ? -1 : children.last();
    }
    SSL_CTX *clientContext() const override { return m_ctx; }
    qint64 pid() const { return m_process.processId(); }

private:
    void stop() { stopProcess(m_process, kIdleMs); }

    QProcess m_process;
    quint16 m_port = 0;
    SSL_CTX *m_ctx = nullptr;
};

// The bench's own authority, the leaf socat and the destination present, and
// the contexts built on them.
struct Keys
{
    QTemporaryDir dir;
    QString cert, key, ca;
    CtxPtr destination;   // server side of the destination
    CtxPtr direct;        // a client that trusts the bench's authority

    bool make()
    {
        const tlscerts::Cert authority = tlscerts::makeAuthority(QStringLiteral("Quillmere bench authority"));
        const tlscerts::Cert leaf = tlscerts::issue(authority, QStringLiteral("127.0.0.1"));
        ca = dir.filePath(QStringLiteral("ca.pem"));
        cert = dir.filePath(QStringLiteral("leaf.pem"));
        key = dir.filePath(QStringLiteral("leaf-key.pem"));
        if (!tlscerts::writeFile(ca, tlscerts::pem(authority.cert.get()))
            || !tlscerts::writeFile(cert, tlscerts::pem(leaf.cert.get()))
            || !tlscerts::writeFile(key, tlscerts::pem(leaf.key.get())))
            return false;
        destination = serverContext(cert, key);
        direct = clientContext(ca);
        return destination && direct;
    }
};

// ---------------------------------------------------------------- measures

// total bytes of the random block from a client through port to the
// destination's sink, from the end of the client's handshake to the last byte's arrival.
// A failed run says what went wrong, and what the relay saw when it can tell.
double throughput(TlsDestination &dest, quint16 port, SSL_CTX *ctx, qint64 total, const char *name,
                  Relay *relay = nullptr, QByteArray *groups = nullptr)
{
    dest.expectStream(total);
    TlsConn c;
    if (!c.connect(ctx, port)) {
        std::printf("  %s: the client's handshake failed: %s\n", name, c.failure().constData());
        return -1;
    }

    // Every write as long as the last, wherever it falls in the block: writes
    // cut where the block repeats would line the relay's pieces up with it.
    const QByteArray &block = randomBlock();
    const QByteArray wrapped = block + block.left(qsizetype(kWriteBlock));
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    qint64 sent = 0;
    QByteArray writeFailure;
    while (sent < total && Clock::now() < deadline) {
        const qint64 at = sent % block.size();
        const size_t n = size_t(std::min<qint64>(qint64(kWriteBlock), total - sent));
        if (!c.write(wrapped.constData() + at, n)) {
            writeFailure = c.failure();
            break;
        }
        sent += qint64(n);
    }
    const TlsDestination::Sink s = dest.waitSink();
    if (groups)
        *groups = c.group() + " / " + dest.group();
    // The client stays open until all has come, so no close can cut the stream.
    c.close();
    if (s.intact)
        return double(total) / 1e6 / seconds(s.end - start);
    std::printf("  %s: FAILED: the sink got %lld of %lld bytes", name, static_cast<long long>(s.received),
                static_cast<long long>(total));
    if (s.mismatchAt >= 0) {
        std::printf(", the first wrong byte at %lld", static_cast<long long>(s.mismatchAt));
        if (s.placed)
            std::printf(" (from there on the stream's bytes %+lld further on, give or take a multiple of %lld)",
                        static_cast<long long>(s.shift), static_cast<long long>(randomBlock().size()));
    }
    if (!s.ended.isEmpty())
        std::printf("; its stream ended: %s", s.ended.constData());
    std::printf("; the client wrote %lld bytes%s%s\n", static_cast<long long>(sent),
                writeFailure.isEmpty() ? "" : ", then failed: ", writeFailure.constData());
    if (relay) {
        const QByteArray notes = relay->notes();
        if (!notes.isEmpty())
            std::printf("  %s saw: %s\n", name, notes.constData());
    }
    return -1;
}

// count cycles of connect, full handshake, one byte there and back, close,
// shared among `clients` threads; handshakes per second.
double handshakeRate(quint16 port, SSL_CTX *ctx, int clients, int count)
{
    std::atomic<int> next = 0, done = 0;
    std::atomic<bool> failed = false;
    const auto start = Clock::now();
    const auto deadline = start + kRunLimit;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            while (!failed && next++ < count && Clock::now() < deadline) {
                TlsConn c;
                char back = 0;
                if (!c.connect(ctx, port) || !c.write("x", 1) || !c.readAll(&back, 1) || back != 'x') {
                    failed = true;
                    return;
                }
                c.close();
                ++done;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    const double s = seconds(Clock::now() - start);
    return !failed && done == count ? count / s : -1;
}

// One path's 64-byte exchanges over a connection kept open while the others take their turn.
class EchoPath
{
public:
    bool connect(quint16 port, SSL_CTX *ctx)
    {
        m_us.reserve(kRoundTrips);
        if (!m_conn.connect(ctx, port))
            return false;
        m_ok = true;
        return trips(kWarmUpTrips, false);
    }
    bool trips(int count, bool record)
    {
        const QByteArray message = randomBlock().left(kMessage);
        char back[kMessage];
        for (int i = 0; i < count && m_ok; ++i) {
            const auto t0 = Clock::now();
            m_ok = m_conn.write(message.constData(), kMessage) && m_conn.readAll(back, kMessage)
                   && std::memcmp(back, message.constData(), kMessage) == 0;
            if (m_ok && record)
                m_us.push_back(seconds(Clock::now() - t0) * 1e6);
        }
        return m_ok;
    }
    double medianUs() const { return m_ok && m_us.size() == size_t(kRoundTrips) ? medianOfRuns(m_us) : -1; }
    double p99Us() const { return m_ok && m_us.size() == size_t(kRoundTrips) ? percentile(m_us, 0.99) : -1; }

private:
    TlsConn m_conn;
    bool m_ok = false;
    std::vector<double> m_us;
};

// What every part measures: socat, and the program on each platform there is.
struct Subjects
{
    Keys &keys;
    QString display;   // empty: no xcb runs

    struct Made {
        std::unique_ptr<TlsDestination> dest;
        std::unique_ptr<Relay> relay;
    };
    // which: 0 socat, 1 socat -b65536, 2 program offscreen, 3 program xcb.
    Made make(int which) const
    {
        Made m;
        m.dest = std::make_unique<TlsDestination>(keys.destination.get());
        if (which <= 1) {
            auto s = std::make_unique<Socat>();
            const QStringList options = which == 1 ? QStringList{QStringLiteral("-b65536")} : QStringList{};
            if (s->start(m.dest->port(), keys.cert, keys.key, keys.direct.get(), options))
                m.relay = std::move(s);
        } else {
            auto p = std::make_unique<Program>();
            if (p->start(m.dest->port(), which == 3 ? display : QString()))
                m.relay = std::move(p);
        }
        if (!m.relay)
            std::printf("  relay %d did not start\n", which);
        return m;
    }
};

const char *const kNames[] = {"socat fork", "socat fork -b65536", "program", "program X server"};

void relayThroughput(const Subjects &subjects, qint64 total)
{
    std::printf("\ndecrypted relay throughput, client to server, %.0f MiB of random bytes, MB/s (median of %d, taken in turn)\n",
                double(total) / (1 << 20), kRepeats);
    const int kinds = subjects.display.isEmpty() ? 3 : 4;
    std::vector<std::vector<double>> runs(size_t(kinds) + 1);   // the last: direct TLS
    std::vector<QByteArray> groups(size_t(kinds) + 1);
    for (int r = 0; r < kRepeats; ++r) {
        for (int k = 0; k <= kinds; ++k) {
            const int which = (r + k) % (kinds + 1);
            if (which == kinds) {
                TlsDestination dest(subjects.keys.destination.get());
                runs[size_t(which)].push_back(throughput(dest, dest.port(), subjects.keys.direct.get(), total, "direct TLS",
                                                         nullptr, &groups[size_t(which)]));
                continue;
            }
            Subjects::Made m = subjects.make(which);
            runs[size_t(which)].push_back(m.relay ? throughput(*m.dest, m.relay->port(), m.relay->clientContext(), total,
                                                               kNames[which], m.relay.get(), &groups[size_t(which)])
                                                  : -1);
        }
    }
    std::printf("  key exchange, client's side / destination's side: direct %s", groups[size_t(kinds)].constData());
    for (int k = 0; k < kinds; ++k)
        std::printf("; %s %s", kNames[k], groups[size_t(k)].constData());
    std::printf("\n");
    const double direct = medianOfRuns(runs[size_t(kinds)]), socat = medianOfRuns(runs[0]), socatBig = medianOfRuns(runs[1]);
    row("direct TLS", direct, "MB/s");
    row("socat fork", socat, "MB/s");
    row("socat fork -b65536", socatBig, "MB/s");
    for (int k = 2; k < kinds; ++k) {
        const double v = medianOfRuns(runs[size_t(k)]);
        row(kNames[k], v, "MB/s", "socat fork", socat);
        row(kNames[k], v, "MB/s", "socat fork -b65536", socatBig);
        row(kNames[k], v, "MB/s", "direct TLS", direct);
    }
}

void handshakes(const Subjects &subjects)
{
    std::printf("\nconnect + full handshake + 1-byte round trip + close, %d per run, handshakes per second (median of %d)\n",
                kHandshakes, kRepeats);
    const int kinds = subjects.display.isEmpty() ? 3 : 4;
    // Index kinds is direct TLS; -b65536 changes nothing here and is left out.
    std::vector<int> order{0};
    for (int k = 2; k <= kinds; ++k)
        order.push_back(k);
    for (int clients : {1, kConcurrent}) {
        std::vector<std::vector<double>> runs(size_t(kinds) + 1);
        for (int r = 0; r < kRepeats; ++r) {
            for (size_t i = 0; i < order.size(); ++i) {
                const int which = order[(size_t(r) + i) % order.size()];
                if (which == kinds) {
                    TlsDestination dest(subjects.keys.destination.get());
                    runs[size_t(which)].push_back(handshakeRate(dest.port(), subjects.keys.direct.get(), clients, kHandshakes));
                    continue;
                }
                Subjects::Made m = subjects.make(which);
                runs[size_t(which)].push_back(
                    m.relay ? handshakeRate(m.relay->port(), m.relay->clientContext(), clients, kHandshakes) : -1);
            }
        }
        const char *mode = clients == 1 ? "sequential" : "8 clients";
        const double socat = medianOfRuns(runs[0]);
        row((QByteArray("direct TLS, ") + mode).constData(), medianOfRuns(runs[size_t(kinds)]), "/s");
        row((QByteArray("socat fork, ") + mode).constData(), socat, "/s");
        for (int k = 2; k < kinds; ++k)
            row((QByteArray(kNames[k]) + ", " + mode).constData(), medianOfRuns(runs[size_t(k)]), "/s", "socat fork", socat);
    }
}

// kRoundTrips sequential exchanges through each path in turn, in short
// blocks, each round starting with the next path, so that every path meets
// the same drift of the machine; a pause after each block lets a program
// finish the paint its block left pending.
void roundTrips(const Subjects &subjects)
{
    std::printf("\n%d round trips of %d bytes over TLS, microseconds (median, p99); CPU of the relay's serving process per trip\n",
                kRoundTrips, kMessage);
    const int kinds = subjects.display.isEmpty() ? 3 : 4;
    TlsDestination directDest(subjects.keys.destination.get());
    std::vector<Subjects::Made> made;
    std::vector<std::unique_ptr<EchoPath>> paths;
    std::vector<int> which{-1};
    paths.push_back(std::make_unique<EchoPath>());
    if (!paths[0]->connect(directDest.port(), subjects.keys.direct.get()))
        std::printf("  direct path failed\n");
    for (int k = 0; k < kinds; ++k) {
        if (k == 1)
            continue;
        made.push_back(subjects.make(k));
        paths.push_back(std::make_unique<EchoPath>());
        which.push_back(k);
        if (!made.back().relay || !paths.back()->connect(made.back().relay->port(), made.back().relay->clientContext()))
            std::printf("  path %s failed\n", kNames[k]);
    }
    std::vector<qint64> pids(made.size());
    std::vector<double> cpu(made.size());
    for (size_t i = 0; i < made.size(); ++i) {
        pids[i] = made[i].relay ? made[i].relay->servingPid() : -1;
        cpu[i] = double(cpuNanos(pids[i]));
    }
    constexpr int kBlockTrips = 250;
    for (int round = 0; round < kRoundTrips / kBlockTrips; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
            paths[(size_t(round) + k) % paths.size()]->trips(kBlockTrips, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    for (size_t i = 0; i < made.size(); ++i)
        cpu[i] = (double(cpuNanos(pids[i])) - cpu[i]) / 1000.0 / kRoundTrips;
    const double direct = paths[0]->medianUs();
    const double socat = paths[1]->medianUs(), socatTail = paths[1]->p99Us();
    row("direct TLS, median", direct, "us");
    row("direct TLS, p99", paths[0]->p99Us(), "us");
    row("socat fork, median", socat, "us");
    row("socat fork, p99", socatTail, "us");
    row("socat fork, added to direct TLS", socat - direct, "us");
    row("socat fork child, CPU per round trip", cpu[0], "us");
    for (size_t i = 2; i < paths.size(); ++i) {
        const QByteArray name(kNames[which[i]]);
        const double m = paths[i]->medianUs();
        row((name + ", median").constData(), m, "us", "socat fork", socat, true);
        row((name + ", p99").constData(), paths[i]->p99Us(), "us", "socat fork", socatTail, true);
        row((name + ", added to direct TLS").constData(), m - direct, "us", "socat fork", socat - direct, true);
        row((name + ", CPU per round trip").constData(), cpu[i - 1], "us", "socat fork child", cpu[0], true);
    }
}

// n decrypted pairs that have done their handshakes and then say nothing;
// what the relay holds for each. One pair is opened first, so that what
// the first one makes once (contexts, the trust store, the leaf) is not counted.
void idleMemory(const Subjects &subjects, int n)
{
    std::printf("\n%d idle decrypted TLS pairs (handshake done, no traffic), resident growth per pair\n", n);
    const int kinds = subjects.display.isEmpty() ? 3 : 4;
    double socat = -1;
    for (int k = 0; k < kinds; ++k) {
        if (k == 1)
            continue;
        Subjects::Made m = subjects.make(k);
        if (!m.relay)
            continue;
        auto *program = dynamic_cast<Program *>(m.relay.get());
        auto *forked = dynamic_cast<Socat *>(m.relay.get());
        std::vector<std::unique_ptr<TlsConn>> pairs;
        const auto open = [&] {
            auto c = std::make_unique<TlsConn>();
            if (!c->connect(m.relay->clientContext(), m.relay->port()))
                return false;
            pairs.push_back(std::move(c));
            return true;
        };
        if (!open()) {
            std::printf("  %s: the first pair failed\n", kNames[k]);
            continue;
        }
        if (program)
            program->sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const qint64 before = program ? residentBytes(program->servingPid()) : 0;
        const auto deadline = Clock::now() + kRunLimit;
        bool all = true;
        for (int i = 0; i < n && all && Clock::now() < deadline; ++i)
            all = open();
        if (!all || int(pairs.size()) != n + 1) {
            std::printf("  %s: only %zu of %d pairs opened\n", kNames[k], pairs.size() - 1, n);
            continue;
        }
        if (program)
            program->sync();
        // The last Finished messages and their log entries settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (program)
            program->sync();
        if (program) {
            const qint64 after = residentBytes(program->servingPid());
            const QByteArray name(kNames[k]);
            std::printf("  %-46s %12.2f / %.2f MiB\n", (name + ": resident before / after").constData(),
                        double(before) / (1 << 20), double(after) / (1 << 20));
            row((name + ": resident growth per pair").constData(), double(after - before) / 1024.0 / n, "KiB", "goal", 64,
                true);
            if (socat > 0)
                row((name + ": resident growth per pair").constData(), double(after - before) / 1024.0 / n, "KiB",
                    "socat fork", socat, true);
        } else if (forked) {
            // A child per pair: what they hold beyond their parent is their proportional share.
            qint64 pss = 0;
            const QList<qint64> children = childrenOf(forked->pid());
            for (qint64 child : children)
                pss += std::max<qint64>(0, pssBytes(child));
            socat = double(pss) / 1024.0 / double(children.size());
            row("socat fork: children", double(children.size()), "");
            row("socat fork: proportional memory per child", socat, "KiB");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A relay that has closed its end must not end the bench when a close_notify is written to it.
    std::signal(SIGPIPE, SIG_IGN);
    const qint64 relayMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const QList<QByteArray> parts = (argc > 2 ? QByteArray(argv[2]) : QByteArray("relay,handshake,rtt,memory")).split(',');
    const int idlePairs = argc > 3 ? QByteArray(argv[3]).toInt() : 500;
    // The idle pairs need a few thousand descriptors here and in the relays, which inherit the limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    Keys keys;
    if (!keys.make()) {
        std::printf("could not make the bench's certificates\n");
        return 1;
    }
    XServer x;
    const Subjects subjects{keys, x.display()};
    std::printf("load average at start: %s\n", loadAverage().constData());
    std::printf("TLS 1.3, %s, P-256 certificates on both sides; X server: %s\n", kCipher,
                x.display().isEmpty() ? "none, so no xcb runs" : qPrintable(x.display()));
    std::printf("x: the program against the peer or goal on its line; above 1 the program is better\n");
    const auto start = Clock::now();
    if (parts.contains("relay"))
        relayThroughput(subjects, relayMiB << 20);
    if (parts.contains("handshake"))
        handshakes(subjects);
    if (parts.contains("rtt"))
        roundTrips(subjects);
    if (parts.contains("memory"))
        idleMemory(subjects, idlePairs);
    std::printf("\nload average at end: %s; run took %.0f s\n", loadAverage().constData(), seconds(Clock::now() - start));
    return 0;
}
