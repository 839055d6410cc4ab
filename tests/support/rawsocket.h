#pragma once
// Plain sockets on 127.0.0.1 with no event loop behind them: for peers on
// threads of their own, and for a benchmark that only drives a program in
// another process. Every wait is bounded, so a peer that hangs fails instead.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace loopback {

inline sockaddr_in address(quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A socket listening on 127.0.0.1 at a port of the system's choice, which is
// written to port; -1 when there is none. flags go with SOCK_STREAM.
inline int listenOn(quint16 &port, int flags = SOCK_CLOEXEC, int backlog = 64)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa = address(0);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// A port nobody listens on now, for a peer that is given its port rather
// than choosing one; another may take it later.
inline quint16 freePort()
{
    quint16 port = 0;
    const int fd = listenOn(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

inline bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// After a call on a socket that does not block has failed: whether it only
// had to wait, or was interrupted, so that the same call later may succeed.
inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Small messages go at once instead of waiting to fill a segment.
inline void noDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closing fd after this resets the connection instead of ending it in order.
inline void resetOnClose(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Starts connecting fd, a socket that does not block, to port; false when
// the attempt could not start (errno says why). fd turns writable once the
// attempt has ended, and connectError tells how.
inline bool connectStarted(int fd, quint16 port)
{
    sockaddr_in sa = address(port);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 || errno == EINPROGRESS;
}

// 0 once a connection started without waiting is made, or the error it ended in.
inline int connectError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// A blocking connection to port, or -1; a send or receive that makes no
// progress for idleMs fails.
inline int connectTo(quint16 port, int idleMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval tv{idleMs / 1000, (idleMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa = address(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next connection on a listening socket, or -1 when none comes within ms.
inline int acceptWithin(int listenFd, int ms)
{
    if (!readable(listenFd, ms))
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool sendAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

// False at an end of stream or an error before all n bytes came, or when
// nothing came for idleMs.
inline bool recvAll(int fd, char *data, size_t n, int idleMs)
{
    while (n > 0) {
        if (!readable(fd, idleMs))
            return false;
        const ssize_t k = ::recv(fd, data, n, 0);
        if (k <= 0)
            return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

} // namespace loopback
