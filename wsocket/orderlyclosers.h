#pragma once
// Connections being closed in the orderly way in the background, after their
// socket has already reported the close: the last queued bytes still go out,
// then the stream ends, and the descriptor stays until the peer has closed
// too (or a time bound passes), so a late reply from the peer cannot reset it.
// Each closer belongs to one owner, which counts them and can end them all.

#include "sendqueue.h"

#include <QList>
#include <QObject>

class TOrderlyCloser;

class TOrderlyClosers : public QObject
{
public:
    // How long a closer waits for its peer to take the last bytes and close
    // its side, before it resets the connection after all.
    static constexpr int kDefaultBoundMs = 60 * 1000;

    explicit TOrderlyClosers(QObject *parent = nullptr);
    // Closers still running close their descriptors as they stand: the
    // system still sends what it holds, then ends the stream.
    ~TOrderlyClosers() override;

    // Applies to closers started from now on.
    void setBoundMs(int ms) { m_boundMs = ms; }
    int boundMs() const { return m_boundMs; }

    // Takes over a connected descriptor and what is still to be sent on it.
    void start(int fd, TSendQueue queue);
    // Closers still running.
    int count() const { return int(m_running.size()); }
    // Every closer still running gives up at once, as at its time bound: its
    // connection is reset and its descriptor closed.
    void abortAll();

    // The owner of the closers of sockets that were given none; it lives as
    // long as the application object.
    static TOrderlyClosers *processWide();

private:
    friend class TOrderlyCloser;
    void finished(TOrderlyCloser *closer);

    int m_boundMs = kDefaultBoundMs;
    QList<TOrderlyCloser *> m_running;
};
