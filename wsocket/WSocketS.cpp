#include "WSocketS.h"

#include "fdwatch.h"

#include <QPointer>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// The system's largest accept queue: clients such as browsers open dozens of
// connections at once, and with a queue of only a few the system resets the
// ones that do not fit before the event loop gets round to accepting them.
constexpr int kBacklog = SOMAXCONN;
// Connections taken per accept event, so a flood cannot starve the loop.
constexpr int kAcceptBurst = 32;
// With no descriptor left even to refuse a connection, how long the listener rests.
constexpr int kRefusedRetryMs = 100;

} // namespace

TWSocketClient::TWSocketClient(QObject *owner) : TWSocket(owner) {}

TWSocketClient::~TWSocketClient()
{
    if (m_server)
        m_server->removeClient(this);
}

void TWSocketClient::afterSessionClosed()
{
    if (m_server)
        m_server->clientClosed(this);
}

// Reported through the listener, which can let the client go as soon as the
// report is over: the client's own call has returned by then.
void TWSocketClient::reportClosedLater(quint16 error)
{
    if (!m_server) {
        TWSocket::reportClosedLater(error);
        return;
    }
    QMetaObject::invokeMethod(
        m_server, [server = m_server, client = QPointer<TWSocketClient>(this), error] {
            if (client)
                server->reportClientClosed(client, error);
        },
        Qt::QueuedConnection);
}

TWSocketServer::TWSocketServer(QObject *owner) : TWSocket(owner) {}

TWSocketServer::~TWSocketServer()
{
    // The clients go first, while the list they leave still exists.
    const QList<TWSocketClient *> clients = m_clients;
    m_clients.clear();
    for (TWSocketClient *client : clients) {
        client->m_server = nullptr;
        delete client;
    }
}

TWSocketClient *TWSocketServer::Client(int index) const
{
    return index >= 0 && index < m_clients.size() ? m_clients.at(index) : nullptr;
}

void TWSocketServer::Listen()
{
    if (m_fd >= 0)
        throw ESocketException(QStringLiteral("listen: socket already in use"));
    if (Proto().compare(QStringLiteral("tcp"), Qt::CaseInsensitive) != 0)
        throw ESocketException(QStringLiteral("listen: Unsupported protocol '%1'").arg(Proto()));
    if (Port().isEmpty())
        throw ESocketException(SocketErrorText(EINVAL, QStringLiteral("listen: port not assigned")));
    quint16 port = 0;
    try {
        port = WSocketResolvePort(Port());
    } catch (const ESocketException &e) {
        throw ESocketException(QStringLiteral("listen: ") + e.Message());
    }
    in_addr a{};
    const QByteArray addr = Addr().isEmpty() ? QByteArray("0.0.0.0") : Addr().toLatin1();
    if (::inet_aton(addr.constData(), &a) == 0)
        throw ESocketException(QStringLiteral("listen: WSocketResolveHost: Cannot convert host address '%1'").arg(Addr()));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        throw ESocketException(SocketErrorText(errno, QStringLiteral("Socket")));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = a;
    // Our own earlier connections on this port may linger in TIME_WAIT, which
    // would refuse the bind for a minute after Cancel; on Linux address reuse
    // allows that and still refuses a port that another socket listens on.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        const int err = errno;
        ::close(fd);
        throw ESocketException(SocketErrorText(err, QStringLiteral("Bind")));
    }
    if (::listen(fd, kBacklog) < 0) {
        const int err = errno;
        ::close(fd);
        throw ESocketException(SocketErrorText(err, QStringLiteral("Listen")));
    }
    if (spareDescriptor() < 0)
        spareDescriptor() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    adoptListening(fd);
    m_refusing = false;
    m_readNotifier = std::make_unique<TFdWatch>(fd, TFdWatch::Read, [this] { onAcceptable(); });
}

quint16 TWSocketServer::boundPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return 0;
    return ntohs(sa.sin_port);
}

void TWSocketServer::onAcceptable()
{
    for (int i = 0; i < kAcceptBurst && m_fd >= 0; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (OutOfDescriptors(errno))
                refuseOne(errno);
            return;   // EAGAIN, or an error the next attempt will see again
        }
        if (InDescriptorReserve(fd + std::max(DescriptorsPerClient - 1, 0) + LookupsUnderWay())) {
            // The last descriptors are the program's own: this connection is
            // taken only to be closed, so the client learns it was refused.
            ::close(fd);
            if (!startRefusing(EMFILE))
                return;
            continue;
        }
        m_refusing = false;
        if (MaxClients > 0 && m_clients.size() >= MaxClients) {
            if (!BannerToBusy.isEmpty())
                ::send(fd, BannerToBusy.constData(), size_t(BannerToBusy.size()), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        TWSocketClient *client = ClientClass ? ClientClass() : new TWSocketClient;
        // The list is its one owner: a parent given by the factory would be a second.
        client->setParent(nullptr);
        client->m_server = this;
        client->setClosers(closers());
        m_clients.append(client);
        client->adoptConnected(fd, dottedAddress(peer.sin_addr), QString::number(ntohs(peer.sin_port)));
        if (!Banner.isEmpty())
            client->SendStr(Banner);
        trigger(OnClientConnect, this, client, quint16(0));
    }
}

// Out of descriptors, the waiting connection cannot be taken, and a listener
// that stays ready would make every pass of the loop busy. The spare
// descriptor makes room to take it and close it at once: the client learns
// that it was refused, and the listener is quiet until the next one comes.
void TWSocketServer::refuseOne(int error)
{
    if (!startRefusing(error))
        return;
    if (spareDescriptor() >= 0) {
        ::close(std::exchange(spareDescriptor(), -1));
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        spareDescriptor() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spareDescriptor() >= 0)
            return;
    }
    // No room even for that: look again a little later, not on every pass.
    if (m_readNotifier && m_readNotifier->isEnabled()) {
        m_readNotifier->setEnabled(false);
        QTimer::singleShot(kRefusedRetryMs, this, [this] {
            if (m_readNotifier)
                m_readNotifier->setEnabled(true);
        });
    }
}

bool TWSocketServer::startRefusing(int error)
{
    if (m_refusing)
        return true;
    m_refusing = true;
    QPointer<TWSocketServer> self(this);
    if (OnAcceptError)
        OnAcceptError(this, quint16(error));
    return self && m_fd >= 0;
}

int &TWSocketServer::spareDescriptor()
{
    static int spare = -1;
    return spare;
}

void TWSocketServer::reportClientClosed(TWSocketClient *client, quint16 error)
{
    QPointer<TWSocketServer> self(this);
    QPointer<TWSocketClient> guard(client);
    TWSocketClient *const outer = std::exchange(m_reporting, client);
    const bool outerClosed = std::exchange(m_reportedClosed, false);
    client->reportClosed(error);
    if (!self)
        return;
    const bool closed = std::exchange(m_reportedClosed, outerClosed);
    m_reporting = outer;
    if (!closed || !guard)
        return;
    // As clientClosed() would one step later: the disconnect handler sees the
    // client still listed, then it is destroyed.
    trigger(OnClientDisconnect, this, guard.data(), quint16(0));
    delete guard.data();
}

void TWSocketServer::clientClosed(TWSocketClient *client)
{
    // Its close is being reported from the event loop by this listener: the
    // client goes once the report is over.
    if (client == m_reporting) {
        m_reportedClosed = true;
        return;
    }
    // After the current event: the disconnect handler sees the client still
    // listed, then it is destroyed in the same step.
    QPointer<TWSocketClient> guard(client);
    QMetaObject::invokeMethod(
        this,
        [this, guard] {
            if (!guard)
                return;
            trigger(OnClientDisconnect, this, guard.data(), quint16(0));
            delete guard.data();
        },
        Qt::QueuedConnection);
}

void TWSocketServer::removeClient(TWSocketClient *client)
{
    m_clients.removeOne(client);
}

void TWSocketServer::beforeSessionClosed()
{
    // Every close forgets where the listener was bound.
    setAddr(QString());
    setPort(QString());
}
