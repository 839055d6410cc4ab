#include "orderlyclosers.h"

#include "fdwatch.h"
#include "linger.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

// Finishes one orderly close: sends what was still queued, ends the stream,
// then reads and drops what the peer still sends until it closes too. Closing
// while unread bytes sit in the system would reset the connection and lose
// what was not yet delivered.
class TOrderlyCloser : public QObject
{
public:
    TOrderlyCloser(TOrderlyClosers *owner, int fd, TSendQueue queue)
        : QObject(owner), m_owner(owner), m_fd(fd), m_queue(std::move(queue))
    {
        setLinger(fd, false);
        m_write = std::make_unique<TFdWatch>(fd, TFdWatch::Write, [this] { pump(); });
        m_read = std::make_unique<TFdWatch>(fd, TFdWatch::Read, [this] { drain(); });
        QTimer::singleShot(owner->boundMs(), this, [this] { finish(true); });
    }
    ~TOrderlyCloser() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void pump()
    {
        if (m_queue.writeTo(m_fd) != 0) {
            finish(true);
            return;
        }
        if (!m_queue.isEmpty())
            return;
        m_write->setEnabled(false);
        ::shutdown(m_fd, SHUT_WR);
        if (m_peerEnded)
            finish(false);
    }

    void finish(bool abortive)
    {
        if (m_fd < 0)
            return;
        m_read->setEnabled(false);
        m_write->setEnabled(false);
        setLinger(m_fd, abortive);
        ::close(m_fd);
        m_fd = -1;
        m_owner->finished(this);
    }

private:
    void drain()
    {
        char buf[64 * 1024];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            // A peer that ended its side first (a half-close) may still be
            // reading: what is queued goes out before the close.
            if (n == 0 && !m_queue.isEmpty()) {
                m_peerEnded = true;
                m_read->setEnabled(false);
                return;
            }
            // The peer has closed too (or reset): what we sent has been taken.
            finish(!m_queue.isEmpty());
            return;
        }
    }

    TOrderlyClosers *m_owner;
    int m_fd;
    TSendQueue m_queue;
    std::unique_ptr<TFdWatch> m_read;
    std::unique_ptr<TFdWatch> m_write;
    bool m_peerEnded = false;
};

TOrderlyClosers::TOrderlyClosers(QObject *parent) : QObject(parent) {}

TOrderlyClosers::~TOrderlyClosers()
{
    // The closers go with this object, as its children; none reports back.
    m_running.clear();
}

void TOrderlyClosers::start(int fd, TSendQueue queue)
{
    // The closer's watches and its first pump reach the kernel as one change.
    const TFdWatch::Deferred together;
    auto *closer = new TOrderlyCloser(this, fd, std::move(queue));
    m_running.append(closer);
    closer->pump();
}

void TOrderlyClosers::abortAll()
{
    const QList<TOrderlyCloser *> running = m_running;
    for (TOrderlyCloser *closer : running)
        closer->finish(true);
}

void TOrderlyClosers::finished(TOrderlyCloser *closer)
{
    m_running.removeOne(closer);
    // Never inside the closer's own notifier or timer call.
    closer->deleteLater();
}

TOrderlyClosers *TOrderlyClosers::processWide()
{
    static QPointer<TOrderlyClosers> owner;
    if (!owner)
        owner = new TOrderlyClosers(QCoreApplication::instance());
    return owner;
}
