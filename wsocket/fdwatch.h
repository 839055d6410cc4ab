#pragma once

#include <QObject>

// Readiness of one descriptor, for the sockets of this layer. Used like a
// QSocketNotifier, but all watches of a thread share one epoll instance, and
// Qt's event loop watches only that instance's descriptor: what a pass of the
// loop costs no longer grows with the number of open connections.
//
// Level-triggered, as QSocketNotifier is: a watch fires on every pass while
// its descriptor is ready and the watch is enabled. A watch may be deleted
// from any handler, its own included; events already taken for it are dropped.
class TFdWatch : public QObject
{
    Q_OBJECT
public:
    // Read and Write also fire on a hang-up or an error, as QSocketNotifier's
    // do. Error fires only when the descriptor has an error pending (a
    // connection reset, say), never for data or the peer's end of stream, so
    // it can stay on while Read is off without making the loop busy. While it
    // is the only watch on, it fires once per error the system reports.
    enum Type { Read, Write, Error };

    TFdWatch(int fd, Type type, QObject *parent = nullptr);
    ~TFdWatch() override;

    int descriptor() const { return m_fd; }
    Type type() const { return m_type; }
    bool isEnabled() const { return m_enabled; }
    // Enabled on construction, as a QSocketNotifier is.
    void setEnabled(bool enabled);

    // Ready descriptors handled in one pass of the loop at most, so that one
    // busy crowd of connections cannot keep the window from painting.
    static constexpr int kBatch = 64;

signals:
    void activated();

private:
    const int m_fd;
    const Type m_type;
    bool m_enabled = true;
};
