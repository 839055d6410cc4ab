#pragma once
// Small loopback peers for tests: a raw client socket read and written
// without blocking the event loop, and a raw listener.

#include "rawsocket.h"

#include <QByteArray>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

inline constexpr int kWaitMs = 10000;

// Runs the event loop until everything posted to it before this call has run.
// Whatever the program had asked to do "later" is done by then, a close for
// one: what a loopback peer sees afterwards no longer waits on the program.
inline bool runPostedEvents()
{
    QObject marker;
    bool reached = false;
    QMetaObject::invokeMethod(&marker, [&reached] { reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return reached; }, kWaitMs);
}

// A raw TCP peer. Reads never block: they run inside QTest::qWaitFor so the
// program under test keeps its event loop.
class Peer
{
public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) { ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    Peer(Peer &&other) noexcept : m_fd(other.m_fd), m_data(std::move(other.m_data)), m_eof(other.m_eof), m_error(other.m_error) { other.m_fd = -1; }
    ~Peer() { close(); }

    bool connectTo(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (!loopback::connectStarted(m_fd, port))
            return false;
        int err = 0;
        const bool done = QTest::qWaitFor([&] {
            err = connectError(m_fd);
            if (err != 0)
                return true;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            return ::getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &plen) == 0;
        }, kWaitMs);
        return done && err == 0;
    }

    // A socket of its own now, connected later by connectStarted.
    void makeSocket() { m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); }
    // Starts connecting the socket from makeSocket, without waiting.
    bool connectStarted(quint16 port) { return loopback::connectStarted(m_fd, port); }

    // Sends everything, letting the event loop run while the system is full.
    bool send(const QByteArray &data)
    {
        qsizetype done = 0;
        return QTest::qWaitFor([&] {
            while (done < data.size()) {
                const ssize_t n = ::send(m_fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                done += n;
            }
            return true;
        }, 60000);
    }

    // Reads what is there; records end of stream and errors.
    void poll()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                m_data.append(buf, n);
                continue;
            }
            if (n == 0)
                m_eof = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                m_error = errno;
            return;
        }
    }
    bool waitFor(qsizetype bytes, int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] { poll(); return m_data.size() >= bytes || ended(); }, ms) && m_data.size() >= bytes;
    }
    bool waitEnd(int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] { poll(); return ended(); }, ms);
    }
    bool ended() const { return m_eof || m_error != 0; }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Writes block after block without blocking until the system has refused
    // more for a while, or limit bytes went out; returns what went out.
    QByteArray sendUntilHeldBack(const QByteArray &block, qsizetype limit)
    {
        QByteArray sent;
        for (int refusals = 0; sent.size() < limit && refusals < 40;) {
            const ssize_t n = ::send(m_fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL);
            if (n > 0) {
                sent += block.left(n);
                refusals = 0;
            } else {
                ++refusals;
                QTest::qWait(5);   // lets the program read if it is going to
            }
        }
        return sent;
    }
    void reset()
    {
        resetOnClose(m_fd);
        close();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int fd() const { return m_fd; }
    QByteArray &data() { return m_data; }
    bool eof() const { return m_eof; }
    int error() const { return m_error; }

private:
    int m_fd = -1;
    QByteArray m_data;
    bool m_eof = false;
    int m_error = 0;
};

inline sockaddr_in6 address6(quint16 port)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    return sa;
}

enum class Family { IPv4, IPv6 };

// A raw listener on 127.0.0.1, or on ::1 only, with a system-chosen port.
class Listener
{
public:
    explicit Listener(Family family = Family::IPv4)
    {
        if (family == Family::IPv6) {
            m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 sa = address6(0);
            if (::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(m_fd, 64) != 0) {
                close();
                return;
            }
            socklen_t len = sizeof sa;
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
            m_port = ntohs(sa.sin6_port);
            return;
        }
        m_fd = listenOn(m_port, SOCK_NONBLOCK);
    }
    // False when the machine has no IPv6 loopback to listen on.
    bool listening() const { return m_fd >= 0; }
    ~Listener() { close(); }
    quint16 port() const { return m_port; }
    int accept(int ms = kWaitMs)
    {
        int fd = -1;
        (void)QTest::qWaitFor([&] { fd = ::accept(m_fd, nullptr, nullptr); return fd >= 0; }, ms);
        return fd;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A port on loopback where nothing listens.
inline quint16 refusingPort() { return freePort(); }

// Holds a port on 127.0.0.1 without listening, so connections to it are
// refused for as long as it lives, whoever else looks for a free port.
class RefusingPort
{
public:
    explicit RefusingPort(quint16 port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = address(port);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t len = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool held() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

} // namespace loopback
