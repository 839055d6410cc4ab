#include "WSocketS.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The system's largest accept queue: clients such as browsers open dozens of
// connections at once, and with a queue of only a few the system resets the
// ones that do not fit before the event loop gets round to accepting them.
constexpr int kBacklog = SOMAXCONN;
// Connections taken per accept event, so a flood cannot starve the loop.
constexpr int kAcceptBurst = 32;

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
    // No address reuse: a port that another program holds must fail here.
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
    m_fd = fd;
    m_state = wsListening;
    m_closeReported = false;
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TWSocketServer::onAcceptable);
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
        if (fd < 0)
            return;   // EAGAIN, or an error the next attempt will see again
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (MaxClients > 0 && m_clients.size() >= MaxClients) {
            if (!BannerToBusy.isEmpty())
                ::send(fd, BannerToBusy.constData(), size_t(BannerToBusy.size()), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        TWSocketClient *client = ClientClass ? ClientClass() : new TWSocketClient;
        client->setParent(this);
        client->m_server = this;
        client->setClosers(closers());
        m_clients.append(client);
        client->adoptConnected(fd, QString::fromLatin1(text), QString::number(ntohs(peer.sin_port)));
        if (!Banner.isEmpty())
            client->SendStr(Banner);
        trigger(OnClientConnect, this, client, quint16(0));
    }
}

void TWSocketServer::clientClosed(TWSocketClient *client)
{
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
