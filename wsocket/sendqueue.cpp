/*
 * Sends queued arrays in order, keeping an offset into the front one so a partial write resumes at
 * the first unsent byte. Empty arrays are refused because isEmpty() looks at the number of arrays,
 * not of bytes.
 */
#include "sendqueue.h"

#include <cerrno>
#include <sys/socket.h>

#include <utility>

void TSendQueue::push(QByteArray bytes)
{
    if (bytes.isEmpty())
        return;
    m_bytes += bytes.size();
    m_queue.push_back(std::move(bytes));
}

int TSendQueue::writeTo(int fd)
{
    while (!m_queue.empty()) {
        const QByteArray &front = m_queue.front();
        const ssize_t n = ::send(fd, front.constData() + m_offset, size_t(front.size() - m_offset), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            // Saved before clear(), which may free memory and so change errno.
            const int err = errno;
            clear();
            return err;
        }
        m_offset += n;
        m_bytes -= n;
        if (m_offset == front.size()) {
            m_queue.pop_front();
            m_offset = 0;
        }
    }
    return 0;
}

void TSendQueue::clear()
{
    m_queue.clear();
    m_offset = m_bytes = 0;
}
