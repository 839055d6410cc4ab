#include "WSocket.h"

#include <QHostInfo>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One event never takes more than this, so a fast peer cannot starve the loop.
constexpr qsizetype kMaxRead = 1024 * 1024;
// Read size when the system reports nothing queued (end of stream or a race).
constexpr qsizetype kProbeRead = 64 * 1024;
// Re-framing compacts the receive buffer once this much has been consumed.
constexpr qsizetype kCompactAt = 64 * 1024;

void setLinger(int fd, bool on)
{
    linger l{on ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

QString dottedAddress(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// The classic IPv4 text parser; its answer for "255.255.255.255" is the
// failure value, so that text counts as a name.
bool parseClassicIPv4(const QString &text, in_addr &out)
{
    const QByteArray bytes = text.toLatin1();
    if (bytes.contains('\0') || text.size() != bytes.size())
        return false;
    if (::inet_aton(bytes.constData(), &out) == 0)
        return false;
    return out.s_addr != INADDR_NONE;
}

} // namespace

ESocketException::ESocketException(const QString &message)
    : m_message(message), m_utf8(message.toStdString())
{
}

QString TrimControl(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

quint16 WSocketResolvePort(const QString &port)
{
    if (port.isEmpty() || port.size() >= 32)
        throw ESocketException(QStringLiteral("WSocketResolvePort: Invalid Port."));
    const QChar first = port.at(0);
    if (first >= u'0' && first <= u'9') {
        quint16 value = 0;   // low 16 bits of the leading run of digits
        for (QChar c : port) {
            if (c < u'0' || c > u'9')
                break;
            value = quint16(value * 10 + (c.unicode() - u'0'));
        }
        return value;
    }
    const QByteArray name = port.toLocal8Bit();
    servent entry{};
    servent *found = nullptr;
    char buf[1024];
    if (!name.contains('\0') && ::getservbyname_r(name.constData(), "tcp", &entry, buf, sizeof buf, &found) == 0
        && found)
        return ntohs(quint16(found->s_port));
    throw ESocketException(QStringLiteral("WSocketResolvePort: Cannot convert port '%1'").arg(port));
}

QString SocketErrorDesc(int error)
{
    switch (error) {
    case EINVAL: return QStringLiteral("Invalid argument");
    case EADDRINUSE: return QStringLiteral("Address already in use");
    case EACCES: return QStringLiteral("Permission denied");
    case ECONNREFUSED: return QStringLiteral("Connection refused");
    case ECONNRESET: return QStringLiteral("Connection reset by peer");
    default: return QString::fromLocal8Bit(::strerror(error));
    }
}

QString SocketErrorText(int error, const QString &step)
{
    return QStringLiteral("Error %1 in function %2\r\n%3").arg(error).arg(step, SocketErrorDesc(error));
}

TWSocket::TWSocket(QObject *owner) : QObject(owner) {}

TWSocket::~TWSocket()
{
    // Nothing a dying socket reports may reach the program.
    m_destroying = true;
    OnDataAvailable = nullptr;
    OnSessionConnected = nullptr;
    OnSessionClosed = nullptr;
    OnDnsLookupDone = nullptr;
    OnBgException = nullptr;
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    closeDescriptor(true);
}

void TWSocket::setAddr(const QString &addr)
{
    if (m_fd >= 0)
        throw ESocketException(QStringLiteral("Cannot change Addr if not closed"));
    m_addr = addr;
}

void TWSocket::setPort(const QString &port)
{
    if (m_fd >= 0)
        throw ESocketException(QStringLiteral("Cannot change Port if not closed"));
    m_port = TrimControl(port);
}

void TWSocket::setLineMode(bool on)
{
    if (m_lineMode == on)
        return;
    m_lineMode = on;
    m_scanPos = m_rxPos;
    // Bytes held by the old framing go out ahead of anything read later,
    // but never inside the handler that switched the mode.
    if (m_fd >= 0 && m_rx.size() > m_rxPos && !m_heldPending) {
        m_heldPending = true;
        QMetaObject::invokeMethod(this, &TWSocket::deliverHeld, Qt::QueuedConnection);
    }
}

void TWSocket::handleBgException(const std::exception &e)
{
    bool canClose = true;
    if (OnBgException) {
        try {
            OnBgException(this, e, canClose);
        } catch (...) {
            // An error inside the error handler has nowhere left to go.
        }
    }
    if (canClose)
        Abort();
}

void TWSocket::DnsLookup(const QString &host)
{
    if (host.isEmpty())
        throw ESocketException(QStringLiteral("DNS lookup: invalid host name."));
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    in_addr a{};
    if (parseClassicIPv4(host, a)) {
        m_dnsResult = dottedAddress(a);
        trigger(OnDnsLookupDone, this, quint16(0));
        return;
    }
    m_dnsResult.clear();
    m_lookupId = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
        m_lookupId = -1;
        quint16 error = 0;
        m_dnsResult.clear();
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                m_dnsResult = address.toString();
                break;
            }
        }
        if (m_dnsResult.isEmpty())
            error = info.error() == QHostInfo::NoError || info.error() == QHostInfo::HostNotFound ? kDnsHostNotFound
                                                                                                 : kDnsLookupFailed;
        trigger(OnDnsLookupDone, this, error);
    });
}

void TWSocket::Connect()
{
    if (m_fd >= 0)
        throw ESocketException(QStringLiteral("Connect: Socket already in use"));
    if (m_port.isEmpty())
        throw ESocketException(QStringLiteral("Connect: No Port Specified"));
    if (m_addr.isEmpty())
        throw ESocketException(QStringLiteral("Connect: No IP Address Specified"));
    if (m_proto.compare(QStringLiteral("tcp"), Qt::CaseInsensitive) != 0)
        throw ESocketException(QStringLiteral("Connect: Unsupported protocol '%1'").arg(m_proto));
    quint16 port = 0;
    try {
        port = WSocketResolvePort(m_port);
    } catch (const ESocketException &e) {
        throw ESocketException(QStringLiteral("connect: ") + e.Message());
    }
    in_addr a{};
    if (!parseClassicIPv4(m_addr, a))
        throw ESocketException(QStringLiteral("connect: WSocketResolveHost: Cannot convert host address '%1'").arg(m_addr));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        throw ESocketException(SocketErrorText(errno, QStringLiteral("Socket")));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setLinger(fd, true);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = a;
    m_fd = fd;
    m_state = wsConnecting;
    m_closeReported = false;
    m_peerAddr = dottedAddress(a);
    m_peerPort = QString::number(port);
    m_rx.clear();
    m_rxPos = m_scanPos = 0;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int err = rc == 0 ? 0 : errno;
    m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TWSocket::onWritable);
    if (err != 0 && err != EINPROGRESS) {
        // Reported from the event loop, like a failure found later.
        m_writeNotifier->setEnabled(false);
        QMetaObject::invokeMethod(this, [this, err] { failConnect(err); }, Qt::QueuedConnection);
    }
}

void TWSocket::adoptConnected(int fd, const QString &peerAddr, const QString &peerPort)
{
    m_fd = fd;
    m_state = wsConnected;
    m_closeReported = false;
    m_peerAddr = peerAddr;
    m_peerPort = peerPort;
    setLinger(fd, true);
    startNotifiers();
}

void TWSocket::startNotifiers()
{
    if (!m_writeNotifier) {
        m_writeNotifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &TWSocket::onWritable);
    }
    m_writeNotifier->setEnabled(!m_txQueue.empty());
    m_readNotifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TWSocket::onReadable);
}

void TWSocket::onWritable()
{
    if (m_state == wsConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            failConnect(err);
        else
            finishConnect();
        return;
    }
    writeQueued();
}

void TWSocket::finishConnect()
{
    m_state = wsConnected;
    startNotifiers();
    trigger(OnSessionConnected, this, quint16(0));
}

void TWSocket::failConnect(int error)
{
    if (m_fd < 0)
        return;
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    QPointer<TWSocket> self(this);
    trigger(OnSessionConnected, this, quint16(error));
    if (!self || m_fd < 0)
        return;
    closeDescriptor(true);
    reportClosed(0);
}

bool TWSocket::takeLine(QByteArray &line)
{
    const qsizetype end = m_rx.indexOf(m_lineEnd, qMax(m_scanPos, m_rxPos));
    if (end < 0) {
        // Resume the search where an end could still start.
        m_scanPos = qMax(m_rxPos, m_rx.size() - m_lineEnd.size() + 1);
        return false;
    }
    const qsizetype stop = end + m_lineEnd.size();
    line = m_rx.mid(m_rxPos, stop - m_rxPos);
    m_rxPos = m_scanPos = stop;
    return true;
}

QByteArray TWSocket::ReceiveStr()
{
    m_receivedThisEvent = true;
    QByteArray out;
    if (m_rx.size() == m_rxPos)
        return out;
    if (m_lineMode && !m_deliverAll) {
        takeLine(out);
    } else if (m_rxPos == 0) {
        out.swap(m_rx);
        m_scanPos = 0;
    } else {
        out = m_rx.mid(m_rxPos);
        m_rx.clear();
        m_rxPos = m_scanPos = 0;
    }
    if (m_rxPos == m_rx.size()) {
        m_rx.clear();
        m_rxPos = m_scanPos = 0;
    } else if (m_rxPos >= kCompactAt) {
        m_rx.remove(0, m_rxPos);
        m_scanPos -= m_rxPos;
        m_rxPos = 0;
    }
    return out;
}

// Hands what the buffer holds to the data handler: all of it at once, or one
// event per complete line. A handler that reads nothing ends the round, so
// unread bytes are never offered again and again.
void TWSocket::deliver()
{
    QPointer<TWSocket> self(this);
    while (self && m_fd >= 0 && m_rx.size() > m_rxPos && !m_heldPending) {
        if (m_lineMode && !m_deliverAll) {
            const qsizetype end = m_rx.indexOf(m_lineEnd, qMax(m_scanPos, m_rxPos));
            if (end < 0) {
                m_scanPos = qMax(m_rxPos, m_rx.size() - m_lineEnd.size() + 1);
                return;
            }
        }
        m_receivedThisEvent = false;
        try {
            if (OnDataAvailable)
                OnDataAvailable(this, 0);
        } catch (...) {
            // Errors raised while received data is delivered are dropped.
        }
        if (!self || !m_receivedThisEvent)
            return;
    }
}

void TWSocket::deliverHeld()
{
    if (!m_heldPending)
        return;
    m_heldPending = false;
    deliver();
}

void TWSocket::onReadable()
{
    if (m_fd < 0)
        return;
    deliverHeld();
    if (m_fd < 0)
        return;
    int avail = 0;
    if (::ioctl(m_fd, FIONREAD, &avail) < 0)
        avail = 0;
    // Sized from what the system holds, so a delivered chunk carries no slack.
    const qsizetype want = avail > 0 ? qMin(qsizetype(avail), kMaxRead) : kProbeRead;
    const qsizetype old = m_rx.size();
    m_rx.resize(old + want);
    const ssize_t got = ::recv(m_fd, m_rx.data() + old, size_t(want), 0);
    if (got > 0) {
        m_rx.resize(old + got);
        deliver();
        return;
    }
    m_rx.resize(old);
    if (old == 0)
        m_rx = QByteArray();
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    closeOnPeer(got == 0 ? 0 : errno);
}

// The peer is gone: what is held goes to the handler first, then the close is reported.
void TWSocket::closeOnPeer(int error)
{
    QPointer<TWSocket> self(this);
    if (m_rx.size() > m_rxPos) {
        m_deliverAll = true;
        deliver();
        if (!self)
            return;
        m_deliverAll = false;
    }
    if (m_fd < 0)
        return;
    closeDescriptor(false);
    reportClosed(quint16(error));
}

void TWSocket::SendStr(const QByteArray &data)
{
    if (m_state != wsConnected || m_fd < 0)
        throw ESocketException(QStringLiteral("Send: socket not connected"));
    if (data.isEmpty())
        return;
    m_txQueue.push_back(data);
    m_txBytes += data.size();
    if (m_txQueue.size() == 1)
        writeQueued();
}

void TWSocket::writeQueued()
{
    while (!m_txQueue.empty()) {
        const QByteArray &front = m_txQueue.front();
        const ssize_t n = ::send(m_fd, front.constData() + m_txOffset, size_t(front.size() - m_txOffset), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            const int err = errno;
            // Never report inside the caller's own send.
            m_txQueue.clear();
            m_txBytes = m_txOffset = 0;
            closeDescriptor(true);
            QMetaObject::invokeMethod(this, [this, err] { reportClosed(quint16(err)); }, Qt::QueuedConnection);
            return;
        }
        m_txOffset += n;
        m_txBytes -= n;
        if (m_txOffset == front.size()) {
            m_txQueue.pop_front();
            m_txOffset = 0;
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_txQueue.empty());
}

void TWSocket::Close()
{
    if (m_fd < 0 || m_closing)
        return;
    // Only a partial line held by line mode is handed over; unread bytes go with the connection.
    if (m_lineMode && m_rx.size() > m_rxPos) {
        m_closing = true;
        m_deliverAll = true;
        QPointer<TWSocket> self(this);
        deliver();
        if (!self)
            return;
        m_deliverAll = false;
        m_closing = false;
        if (m_fd < 0)
            return;
    }
    closeDescriptor(true);
    reportClosed(0);
}

void TWSocket::CloseDelayed()
{
    QMetaObject::invokeMethod(this, &TWSocket::Close, Qt::QueuedConnection);
}

void TWSocket::Abort()
{
    if (m_fd < 0)
        return;
    m_txQueue.clear();
    m_txBytes = m_txOffset = 0;
    closeDescriptor(false);
    reportClosed(0);
}

void TWSocket::closeDescriptor(bool abortive)
{
    if (m_fd < 0)
        return;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (!abortive)
        setLinger(m_fd, false);
    ::close(m_fd);
    m_fd = -1;
    m_state = wsClosed;
    m_txQueue.clear();
    m_txBytes = m_txOffset = 0;
    m_rx.clear();
    m_rxPos = m_scanPos = 0;
    m_heldPending = false;
}

void TWSocket::reportClosed(quint16 error)
{
    if (m_closeReported || m_destroying)
        return;
    m_closeReported = true;
    beforeSessionClosed();
    QPointer<TWSocket> self(this);
    trigger(OnSessionClosed, this, error);
    if (self)
        afterSessionClosed();
}
