#pragma once
// How closing a connected descriptor ends its connection: with linger on (and
// no time), at once, dropping what is unsent, and the peer sees a reset; with
// it off, the system still sends what it holds and then ends the stream.

#include <sys/socket.h>

inline void setLinger(int fd, bool on)
{
    linger l{on ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}
