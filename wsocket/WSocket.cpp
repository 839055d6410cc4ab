#include "WSocket.h"
#include "fdwatch.h"
#include "linger.h"
#include "socks.h"

#include "descriptors.h"
#include "resolver.h"

#include <QUrl>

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

#include <utility>

namespace {

// One event never takes more than this, so a fast peer cannot starve the loop.
constexpr qsizetype kMaxRead = 1024 * 1024;
// Read size when the system reports nothing queued (end of stream or a race).
constexpr qsizetype kProbeRead = 64 * 1024;
// Reads up to this size go through a scratch buffer without asking the size first.
constexpr qsizetype kSmallRead = 16 * 1024;

// What a peer wrote goes on as soon as it has been read. With the system's
// default, a second small piece waits until the far side acknowledges the
// first, and a far side that delays its acknowledgement until it has the whole
// message stalls the exchange for tens of milliseconds that the two programs
// would never see when talking directly.
void sendAtOnce(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

TWSocket::TWSocket(QObject *owner) : QObject(owner) {}

TWSocket::~TWSocket()
{
    // Nothing a dying socket reports may reach the program.
    OnDataAvailable = nullptr;
    OnPeerEnded = nullptr;
    OnSessionConnected = nullptr;
    OnSessionClosed = nullptr;
    OnDnsLookupDone = nullptr;
    OnDataSent = nullptr;
    OnBgException = nullptr;
    OnSocksConnected = nullptr;
    OnSocksError = nullptr;
    setLookup(m_resolving, 0);
    setLookup(m_proxyResolving, 0);
    closeDescriptor(true);
    m_phase = Phase::Closed;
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

void TWSocket::setSocksServer(const QString &host)
{
    m_socksServer = TrimControl(host);
}

void TWSocket::setSocksPort(const QString &port)
{
    m_socksPort = TrimControl(port);
}

void TWSocket::setSocksLevel(const QString &level)
{
    const QString trimmed = TrimControl(level);
    if (trimmed != u"4" && trimmed != u"5")
        throw ESocketException(QStringLiteral("Invalid SocksLevel '%1': only 4 and 5 are supported").arg(level));
    m_socksLevel = trimmed;
}

void TWSocket::setLineMode(bool on)
{
    if (m_lineMode == on)
        return;
    m_lineMode = on;
    m_rx.rescan();
    // Bytes held by the old framing go out ahead of anything read later,
    // but never inside the handler that switched the mode.
    if (m_fd >= 0 && !m_rx.isEmpty() && !m_heldPending) {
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
    // A lookup still under way is outrun: its answer never comes.
    setLookup(m_resolving, 0);
    in_addr a{};
    sockaddr_in6 v6{};
    QString atOnce;
    if (parseClassicIPv4(host, a)) {
        atOnce = dottedAddress(a);
    } else if (parseIPv6(host, v6)) {
        sockaddr_storage any{};
        std::memcpy(&any, &v6, sizeof v6);
        atOnce = addressText(any);
    } else if (proxyLooksUp()) {
        // The proxy is asked for the name itself, so a name that only it can
        // resolve works, and nothing is asked of the local resolver. Blanks
        // typed around it are no part of it, as the resolver has it too.
        atOnce = host.trimmed();
    }
    if (!atOnce.isEmpty()) {
        m_dnsResult = atOnce;
        m_dnsResults = {atOnce};
        // Called from inside the caller's own call: what it raises goes to the caller.
        if (OnDnsLookupDone)
            OnDnsLookupDone(this, 0);
        return;
    }
    m_dnsResult.clear();
    m_dnsResults.clear();
    setLookup(m_resolving, TResolver::Lookup(host, [this](const TResolver::Result &result) {
        setLookup(m_resolving, 0);
        m_dnsResults = result.addresses;
        m_dnsResult = m_dnsResults.value(0);
        quint16 error = 0;
        if (m_dnsResult.isEmpty())
            error = result.outcome == TResolver::Outcome::Failed ? kDnsLookupFailed : kDnsHostNotFound;
        trigger(OnDnsLookupDone, this, error);
    }));
}

namespace {
// Sockets whose lookup is under way: each opens a descriptor once it is answered.
int g_lookupsUnderWay = 0;
}

int TWSocket::LookupsUnderWay()
{
    return g_lookupsUnderWay;
}

void TWSocket::setLookup(quint64 &slot, quint64 id)
{
    if (slot != 0) {
        TResolver::Cancel(slot);
        --g_lookupsUnderWay;
    }
    slot = id;
    if (slot != 0)
        ++g_lookupsUnderWay;
}

bool TWSocket::proxyLooksUp() const
{
    return !m_socksServer.isEmpty() && m_socksLevel == u"5";
}

// The phases in which the connection stands, for the program: State() says wsConnected.
bool TWSocket::connected() const
{
    return State() == wsConnected;
}

void TWSocket::Connect()
{
    if (m_phase != Phase::Closed && m_phase != Phase::ReportingClose)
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
    const auto cannotConvert = [](const QString &address) {
        return ESocketException(QStringLiteral("connect: WSocketResolveHost: Cannot convert host address '%1'").arg(address));
    };
    sockaddr_storage target{};
    const bool numeric = parseNumeric(m_addr, port, target);
    if (!numeric && !proxyLooksUp())
        throw cannotConvert(m_addr);

    if (m_socksServer.isEmpty()) {
        sockaddr_storage unused{};
        for (const QString &alternative : m_addrAlternatives) {
            if (!parseNumeric(alternative, port, unused))
                throw cannotConvert(alternative);
        }
        m_stage.reset();
        m_nextAddrs = m_addrAlternatives;
        m_nextPort = port;
        openConnection(target);
        return;
    }
    connectThroughProxy(numeric, target, port);
}

void TWSocket::connectThroughProxy(bool numeric, const sockaddr_storage &target, quint16 port)
{
    m_nextAddrs.clear();
    // Settings the proxy cannot be reached or sent with are reported like any
    // proxy failure, then raised, before anything reaches the proxy.
    const auto refuse = [this](const QString &reason) {
        reportSocksError(socks::kErrBadSettings, socks::errorText(socks::kErrBadSettings, reason));
        throw ESocketException(QStringLiteral("connect: ") + reason);
    };
    quint16 proxyPort = 0;
    try {
        proxyPort = WSocketResolvePort(m_socksPort);
    } catch (const ESocketException &e) {
        refuse(e.Message());
    }
    TSocksNegotiation negotiation(socksSettings(numeric, target, port));
    if (!negotiation.settingsError().isEmpty())
        refuse(negotiation.settingsError());
    if (!negotiation.destinationError().isEmpty()) {
        failUnopened([this, detail = negotiation.destinationError()] {
            reportSocksError(socks::kErrDestinationNotCarried, socks::errorText(socks::kErrDestinationNotCarried, detail));
        });
        return;
    }
    m_stage = std::make_unique<TSocksStage>(std::move(negotiation));

    sockaddr_storage proxy{};
    if (parseNumeric(m_socksServer, proxyPort, proxy)) {
        openConnection(proxy);
        return;
    }
    lookUpProxy(proxyPort);
}

TSocksNegotiation::Settings TWSocket::socksSettings(bool numeric, const sockaddr_storage &target, quint16 port) const
{
    TSocksNegotiation::Settings settings;
    settings.level = m_socksLevel == u"5" ? 5 : 4;
    if (!numeric) {
        // The name as a resolver is asked for it: international names in their ASCII form.
        const QByteArray ace = QUrl::toAce(m_addr);
        settings.destination = socks::Destination::name(ace.isEmpty() ? m_addr.toUtf8() : ace, port);
    } else if (target.ss_family == AF_INET) {
        settings.destination = socks::Destination::ipv4(ntohl(reinterpret_cast<const sockaddr_in &>(target).sin_addr.s_addr), port);
    } else {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(target).sin6_addr;
        settings.destination = socks::Destination::ipv6(QByteArrayView(reinterpret_cast<const char *>(&v6), 16), port);
    }
    settings.user = m_socksUsercode.toUtf8();
    settings.password = m_socksPassword.toUtf8();
    settings.authentication = m_socksAuthentication;
    return settings;
}

void TWSocket::lookUpProxy(quint16 proxyPort)
{
    m_phase = Phase::LookingUpProxy;
    setLookup(m_proxyResolving, TResolver::Lookup(m_socksServer, [this, proxyPort, host = m_socksServer](const TResolver::Result &result) {
        // A close meanwhile cancelled the lookup: the phase is still this one.
        setLookup(m_proxyResolving, 0);
        sockaddr_storage found{};
        if (parseNumeric(result.addresses.value(0), proxyPort, found)) {
            try {
                openConnection(found);
            } catch (const std::exception &e) {
                m_phase = Phase::Closed;
                m_stage.reset();
                handleBgException(e);
            }
            return;
        }
        m_phase = Phase::Closed;
        m_stage.reset();
        reportSocksError(socks::kErrProxyNotFound, socks::errorText(socks::kErrProxyNotFound, host));
    }));
}

// A failure found before a descriptor is open, reported from the event loop
// followed by the close, like one found later. A close before that drops it.
void TWSocket::failUnopened(std::function<void()> report)
{
    m_phase = Phase::FailingUnopened;
    m_unopenedFailure = std::move(report);
    QMetaObject::invokeMethod(this, [this] {
        // Dropped by a close meanwhile; a later Connect()'s own failure may
        // be reported here instead, which is still after its call.
        if (m_phase != Phase::FailingUnopened)
            return;
        const std::function<void()> report = std::exchange(m_unopenedFailure, nullptr);
        m_phase = Phase::ReportingClose;
        QPointer<TWSocket> self(this);
        report();
        if (self)
            reportClosed(0);
    }, Qt::QueuedConnection);
}

void TWSocket::openConnection(const sockaddr_storage &address)
{
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && InDescriptorReserve(fd)) {
        ::close(fd);
        fd = -1;
        errno = EMFILE;
    }
    if (fd < 0) {
        const int err = errno;
        // Like a destination that cannot be reached, so the program shows it
        // and the client is closed; raising here would reach whoever asked
        // for the connection, which may be the listener's accept.
        if (OutOfDescriptors(err)) {
            const bool viaProxy = m_stage != nullptr;
            failUnopened([this, err, viaProxy] {
                trigger(viaProxy ? OnSocksConnected : OnSessionConnected, this, quint16(err));
            });
            return;
        }
        throw ESocketException(SocketErrorText(err, QStringLiteral("Socket")));
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sendAtOnce(fd);
    m_fd = fd;
    m_phase = Phase::Connecting;
    m_peerAddr = addressText(address);
    m_peerPort = QString::number(ntohs(address.ss_family == AF_INET6
                                           ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                                           : reinterpret_cast<const sockaddr_in &>(address).sin_port));
    m_rx.clear();
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), addressLength(address));
    const int err = rc == 0 ? 0 : errno;
    m_writeNotifier = std::make_unique<TFdWatch>(fd, TFdWatch::Write, [this] { onWritable(); });
    if (err != 0 && err != EINPROGRESS) {
        // Reported from the event loop, like a failure found later.
        m_writeNotifier->setEnabled(false);
        QMetaObject::invokeMethod(this, [this, err] { failConnect(err); }, Qt::QueuedConnection);
    }
}

void TWSocket::adoptConnected(int fd, const QString &peerAddr, const QString &peerPort)
{
    m_fd = fd;
    m_phase = Phase::Open;
    m_peerAddr = peerAddr;
    m_peerPort = peerPort;
    sendAtOnce(fd);
    startNotifiers();
}

void TWSocket::adoptListening(int fd)
{
    m_fd = fd;
    m_phase = Phase::Listening;
}

void TWSocket::startNotifiers()
{
    // The connect's write watch gives way to the read watch in one change.
    const TFdWatch::Deferred together;
    watchWrites();
    m_readNotifier = std::make_unique<TFdWatch>(m_fd, TFdWatch::Read, [this] { onReadable(); });
    updateReadWatches();
}

// Writes are watched while bytes wait for room in the system. Most
// connections never fill it: their write watch is made the first time.
void TWSocket::watchWrites()
{
    if (!m_writeNotifier) {
        if (m_tx.isEmpty())
            return;
        m_writeNotifier = std::make_unique<TFdWatch>(m_fd, TFdWatch::Write, [this] { onWritable(); });
        return;
    }
    m_writeNotifier->setEnabled(!m_tx.isEmpty());
}

// Reads are watched while neither paused nor ended. Otherwise only errors
// are: a paused or half-closed connection still hears of a reset, and a
// peer's end of stream, which stays readable, does not make every pass busy.
void TWSocket::updateReadWatches()
{
    if (!m_readNotifier)
        return;
    const bool reading = !m_paused && m_phase != Phase::TheirsEnded && m_phase != Phase::Finishing;
    // Reads off and errors on in one change.
    const TFdWatch::Deferred together;
    m_readNotifier->setEnabled(reading);
    // Both ends over with nothing left to send: the close follows at once,
    // with nothing to hear of until then.
    const bool closing = m_phase == Phase::Finishing && m_tx.isEmpty();
    if (!reading && !m_errorNotifier && !closing) {
        m_errorNotifier = std::make_unique<TFdWatch>(m_fd, TFdWatch::Error, [this] { onError(); });
    }
    if (m_errorNotifier)
        m_errorNotifier->setEnabled(!reading);
}

void TWSocket::onWritable()
{
    if (m_phase == Phase::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            failConnect(err);
        else
            finishConnect();
        return;
    }
    onDrained();
}

void TWSocket::finishConnect()
{
    if (!m_stage) {
        m_phase = Phase::Open;
        startNotifiers();
        trigger(OnSessionConnected, this, quint16(0));
        return;
    }
    m_phase = Phase::Negotiating;
    startNotifiers();
    // The request goes first, so whatever the handler sends comes behind it.
    TSocketStage::Output out;
    m_stage->start(out);
    sendRaw(out.toWire);
    if (m_fd >= 0)
        trigger(OnSocksConnected, this, quint16(0));
}

void TWSocket::failConnect(int error)
{
    // A close (and maybe another Connect()) came first.
    if (m_phase != Phase::Connecting)
        return;
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    // A name's other addresses are tried before the failure is reported; the
    // program hears only of the last one.
    if (!m_stage && !m_nextAddrs.isEmpty()) {
        closeDescriptor(true);
        while (!m_nextAddrs.isEmpty()) {
            sockaddr_storage next{};
            if (!parseNumeric(m_nextAddrs.takeFirst(), m_nextPort, next))
                continue;
            try {
                openConnection(next);
                return;
            } catch (const ESocketException &) {
                // No descriptor for it: the failure so far stands.
            }
        }
        QPointer<TWSocket> self(this);
        trigger(OnSessionConnected, this, quint16(error));
        if (self)
            reportClosed(0);
        return;
    }
    QPointer<TWSocket> self(this);
    trigger(m_stage ? OnSocksConnected : OnSessionConnected, this, quint16(error));
    if (!self || m_fd < 0)
        return;
    closeDescriptor(true);
    reportClosed(0);
}

QByteArray TWSocket::ReceiveStr()
{
    m_receivedThisEvent = true;
    return m_handover != Handover::Framed ? m_rx.takeAll() : m_rx.next(m_lineMode);
}

bool TWSocket::dataEvent(const QPointer<TWSocket> &self)
{
    m_receivedThisEvent = false;
    try {
        if (OnDataAvailable)
            OnDataAvailable(this, 0);
    } catch (...) {
        // Errors raised while received data is delivered are dropped.
    }
    return self && m_fd >= 0 && m_receivedThisEvent;
}

// Hands what the buffer holds to the data handler: all of it at once, or one
// event per complete line. A handler that reads nothing ends the round, so
// unread bytes are never offered again and again.
void TWSocket::deliver()
{
    QPointer<TWSocket> self(this);
    while (m_fd >= 0 && !m_rx.isEmpty() && !m_heldPending) {
        if (m_handover == Handover::Framed && !m_rx.ready(m_lineMode))
            return;
        if (!dataEvent(self))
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
    const qsizetype held = m_rx.size();   // read before, not yet taken by the program
    ssize_t got;
    int laterError = 0;   // the system reports an error once: kept until the bytes before it are delivered
    if (!m_bulkReads) {
        // A chatty peer sends small pieces: one call and a short copy beat asking
        // the size first. A full scratch buffer means more is waiting.
        thread_local char scratch[kSmallRead];
        got = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (got > 0)
            m_rx.append(QByteArrayView(scratch, got));
        if (got == kSmallRead) {
            m_bulkReads = true;
            if (readInPlace(kMaxRead - kSmallRead) < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                laterError = errno;
        }
    } else {
        got = readInPlace(kMaxRead);
        m_bulkReads = got >= kSmallRead;
    }
    if (got > 0) {
        QPointer<TWSocket> self(this);
        if (!m_stage || throughStage(held))
            deliver();
        if (laterError != 0 && self && m_fd >= 0)
            closeOnPeer(laterError);
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    closeOnPeer(got == 0 ? 0 : errno);
}

// Sized from what the system holds, so a delivered chunk carries no slack.
ssize_t TWSocket::readInPlace(qsizetype limit)
{
    int avail = 0;
    if (::ioctl(m_fd, FIONREAD, &avail) < 0)
        avail = 0;
    const qsizetype want = avail > 0 ? qMin(qsizetype(avail), limit) : qMin(kProbeRead, limit);
    const ssize_t got = ::recv(m_fd, m_rx.prepare(want), size_t(want), 0);
    m_rx.commit(got);
    return got;
}

// The bytes from `from` on in the receive buffer have just come off the wire
// and belong to the stage: what it gives up takes their place. True when the
// program may be handed what the buffer holds now.
bool TWSocket::throughStage(qsizetype from)
{
    const qsizetype heldBefore = m_stage->heldBytes();
    TSocketStage::Output out;
    m_stage->fromWire(m_rx.held().sliced(from), out);
    m_rx.truncate(from);
    m_rx.append(out.up);
    const bool deliverable = afterStage(out);
    // What the stage held went out on a read, not a drain, and a sender that
    // waits for room would not hear of it: it is told as after a drain, from
    // the event loop. While something is queued, the drain will tell. A
    // stage that is done (a proxy's at its grant) has let go of everything.
    if (heldBefore > 0 && m_fd >= 0 && (!m_stage || m_stage->heldBytes() == 0) && m_tx.isEmpty()) {
        QMetaObject::invokeMethod(this, [this] {
            if (m_fd >= 0 && BufferedByteCount() == 0)
                trigger(OnDataSent, this, quint16(0));
        }, Qt::QueuedConnection);
    }
    return deliverable;
}

// What a stage gave back: the bytes for the wire go out at once, then its end
// is acted on. Through a proxy, the grant or the refusal is reported here.
// True when the program may be handed what the buffer holds.
bool TWSocket::afterStage(const TSocketStage::Output &out)
{
    if (!out.toWire.isEmpty()) {
        sendRaw(out.toWire);
        if (m_fd < 0)
            return false;
    }
    const bool deciding = m_phase == Phase::Negotiating;
    switch (out.status) {
    case TSocketStage::Status::Working:
        return !deciding;
    case TSocketStage::Status::Done:
        m_stage.reset();
        if (!deciding)
            return true;
        socksGranted();
        return false;
    case TSocketStage::Status::Failed:
        if (deciding) {
            socksFailed(out.failure, out.text, out.sessionCode);
            return false;
        }
        // Never inside the call that put the stage in or fed it.
        closeDescriptor(true);
        reportClosedLater(out.sessionCode);
        return false;
    }
    return false;
}

void TWSocket::insertStage(std::unique_ptr<TSocketStage> stage)
{
    if (!connected() || m_phase == Phase::Negotiating)
        throw ESocketException(QStringLiteral("Stage: connection not open"));
    if (m_stage)
        throw ESocketException(QStringLiteral("Stage: connection already has a stage"));
    m_stage = std::move(stage);
    TSocketStage::Output out;
    m_stage->start(out);
    if (!afterStage(out) || !m_stage || m_rx.isEmpty())
        return;
    // Held bytes come up changed, from the event loop as after a mode switch:
    // never inside the caller's own call.
    if (throughStage(0) && !m_rx.isEmpty() && !m_heldPending) {
        m_heldPending = true;
        QMetaObject::invokeMethod(this, &TWSocket::deliverHeld, Qt::QueuedConnection);
    }
}

std::unique_ptr<TSocketStage> TWSocket::takeStage()
{
    if (!connected() || m_phase == Phase::Negotiating)
        return nullptr;
    return std::move(m_stage);
}

// The connection failed while reads were off. What the system still holds
// (at most its receive buffer) goes to the handler, then the close.
void TWSocket::onError()
{
    if (m_fd < 0)
        return;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error == 0)
        return;
    QPointer<TWSocket> self(this);
    if (m_phase != Phase::TheirsEnded && m_phase != Phase::Finishing && m_phase != Phase::Negotiating) {
        const qsizetype held = m_rx.size();
        while (readInPlace(kMaxRead) > 0) {
        }
        if (!m_stage || throughStage(held))
            deliver();
        if (!self || m_fd < 0)
            return;
    }
    closeOnPeer(error);
}

// The peer is gone, or has ended its side: what is held goes to the handler
// first, then the close (or the end) is reported.
void TWSocket::closeOnPeer(int error)
{
    if (m_phase == Phase::Negotiating) {
        socksProxyClosed(error);
        return;
    }
    if (m_stage && m_phase != Phase::TheirsEnded && m_phase != Phase::Finishing) {
        // Nothing more comes from the wire: the stage gives up what it still has.
        TSocketStage::Output out;
        m_stage->endOfInput(out);
        m_rx.append(out.up);
        if (!afterStage(out))
            return;
    }
    if (error == 0 && OnPeerEnded) {
        peerEnded();
        return;
    }
    if (!handOverRest())
        return;
    closeDescriptor(false);
    reportClosed(quint16(error));
}

// Everything the buffer still holds, a partial line included, goes to the data
// handler before the peer's end or close is reported. False when the handler has
// closed or destroyed the socket meanwhile.
bool TWSocket::handOverRest()
{
    return m_rx.isEmpty() ? m_fd >= 0 : handOver(Handover::Rest);
}

// Everything held goes to the data handler in this round, framed or not.
// False when the handler has closed or destroyed the socket meanwhile.
bool TWSocket::handOver(Handover round)
{
    QPointer<TWSocket> self(this);
    m_handover = round;
    deliver();
    if (!self)
        return false;
    m_handover = Handover::Framed;
    return m_fd >= 0;
}

void TWSocket::peerEnded()
{
    if (!handOverRest())
        return;
    QPointer<TWSocket> self(this);
    // Reads were on, so neither the peer's end nor the close has come before.
    m_phase = m_phase == Phase::Open ? Phase::TheirsEnded : Phase::Finishing;
    updateReadWatches();
    trigger(OnPeerEnded, this, quint16(0));
    // Our side had ended before: nothing more can pass either way.
    if (self && m_phase == Phase::Finishing && m_tx.isEmpty()) {
        closeDescriptor(false);
        reportClosed(0);
    }
}

QString TWSocket::GetXPort() const
{
    if (m_fd < 0)
        return QString();
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return QString();
    const quint16 port = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(sa).sin6_port)
                                                  : ntohs(reinterpret_cast<const sockaddr_in &>(sa).sin_port);
    return QString::number(port);
}

void TWSocket::SendStr(const QByteArray &data)
{
    switch (m_phase) {
    case Phase::Negotiating:
    case Phase::Open:
    case Phase::TheirsEnded:
        break;
    case Phase::EndingOurs:
    case Phase::OursEnded:
    case Phase::Finishing:
        throw ESocketException(QStringLiteral("Send: sending side shut down"));
    default:
        throw ESocketException(QStringLiteral("Send: socket not connected"));
    }
    if (data.isEmpty())
        return;
    if (m_stage) {
        // A stage that fails on what is sent ends the connection as one that
        // fails on what is read: left open, it would take every later byte
        // and send none of them.
        TSocketStage::Output out;
        m_stage->fromAbove(data, out);
        afterStage(out);
        return;
    }
    sendRaw(data);
}

void TWSocket::sendRaw(const QByteArray &data)
{
    const bool idle = m_tx.isEmpty();
    m_tx.push(data);
    if (idle)
        writeQueued();
}

void TWSocket::writeQueued()
{
    const int err = m_tx.writeTo(m_fd);
    if (err != 0) {
        // Never report inside the caller's own send.
        closeDescriptor(true);
        reportClosedLater(quint16(err));
        return;
    }
    if (m_tx.isEmpty() && (m_phase == Phase::EndingOurs || m_phase == Phase::Finishing) && !stageHoldsOurs()) {
        endSending();
        if (m_fd < 0)
            return;
    }
    watchWrites();
}

void TWSocket::ShutDownSend()
{
    switch (m_phase) {
    case Phase::Open:
        m_phase = Phase::EndingOurs;
        break;
    case Phase::TheirsEnded:
        m_phase = Phase::Finishing;
        break;
    case Phase::EndingOurs:
    case Phase::OursEnded:
    case Phase::Finishing:
        return;
    default:
        throw ESocketException(QStringLiteral("Shutdown: socket not connected"));
    }
    if (!stageSaysGoodbye())
        return;
    if (m_tx.isEmpty() && !stageHoldsOurs())
        endSending();
}

// What we sent last, or the stage's closing words, may wait in the stage
// until a read lets them go (a TLS session that is still in its handshake,
// or halfway through a message of the peer's): the end of stream follows
// them, as it follows the queue. Once the peer has ended too nothing more
// is read, so nothing would let them go, and the end goes at once.
bool TWSocket::stageHoldsOurs() const
{
    return m_phase == Phase::EndingOurs && m_stage && m_stage->holdsBack();
}

// A stage's closing words go out behind everything queued, ahead of the end
// of stream. False when writing them found the connection gone.
bool TWSocket::stageSaysGoodbye()
{
    if (!m_stage)
        return true;
    TSocketStage::Output out;
    m_stage->endOfAbove(out);
    if (out.toWire.isEmpty())
        return true;
    sendRaw(out.toWire);
    return m_fd >= 0;
}

// The queue has gone: the end of stream follows it. With the peer's end
// already in, the connection is over; the system still sends what it holds.
void TWSocket::endSending()
{
    ::shutdown(m_fd, SHUT_WR);
    if (m_phase == Phase::EndingOurs) {
        m_phase = Phase::OursEnded;
        return;
    }
    closeDescriptor(false);
    // Never inside the caller's own send or shutdown.
    reportClosedLater(0);
}

void TWSocket::onDrained()
{
    writeQueued();
    if (m_fd >= 0 && m_tx.isEmpty() && BufferedByteCount() == 0)
        trigger(OnDataSent, this, quint16(0));
}

void TWSocket::Close()
{
    if (!descriptorToClose() || m_handover == Handover::BeforeClose)
        return;
    // Only a partial line held by line mode is handed over; unread bytes go
    // with the connection. The proxy's bytes are no lines.
    if (m_phase != Phase::Negotiating && !handOverHeldLine())
        return;
    closeDescriptor(true);
    reportClosed(0);
}

// A partial line that line mode holds goes to the data handler before a close.
// False when the handler has closed or destroyed the socket meanwhile.
bool TWSocket::handOverHeldLine()
{
    return !m_lineMode || m_rx.isEmpty() || handOver(Handover::BeforeClose);
}

void TWSocket::CloseDelayed()
{
    QMetaObject::invokeMethod(this, &TWSocket::Close, Qt::QueuedConnection);
}

void TWSocket::CloseGracefully()
{
    if (!connected() || m_phase == Phase::Negotiating || m_handover == Handover::BeforeClose) {
        Close();
        return;
    }
    if (!handOverHeldLine())
        return;
    if (m_phase != Phase::EndingOurs && m_phase != Phase::OursEnded && m_phase != Phase::Finishing
        && !stageSaysGoodbye()) {
        return;
    }
    // The closer takes the descriptor and the queue; this socket is closed
    // from now on. Its watches take over from ours in one change.
    const TFdWatch::Deferred handover;
    dropNotifiers();
    closers()->start(std::exchange(m_fd, -1), std::exchange(m_tx, TSendQueue()));
    resetAfterClose();
    reportClosed(0);
}

void TWSocket::CloseGracefullyDelayed()
{
    QMetaObject::invokeMethod(this, &TWSocket::CloseGracefully, Qt::QueuedConnection);
}

TOrderlyClosers *TWSocket::closers() const
{
    return m_closers ? m_closers.data() : TOrderlyClosers::processWide();
}

void TWSocket::Pause()
{
    m_paused = true;
    updateReadWatches();
}

void TWSocket::Resume()
{
    m_paused = false;
    updateReadWatches();
}

void TWSocket::Abort()
{
    if (!descriptorToClose())
        return;
    m_tx.clear();
    closeDescriptor(false);
    reportClosed(0);
}

// Where every close starts. Nothing is left to close once closed, and a
// Connect() that has opened nothing yet is dropped; true when the descriptor
// is left to close.
bool TWSocket::descriptorToClose()
{
    switch (m_phase) {
    case Phase::Closed:
    case Phase::ReportingClose:
        return false;
    case Phase::LookingUpProxy:
    case Phase::FailingUnopened:
        dropUnopened();
        return false;
    default:
        return true;
    }
}

// A close while the proxy's name is looked up, or before a failure that
// Connect() found is reported: the socket is closed at once, and the answer,
// or the report, never comes.
void TWSocket::dropUnopened()
{
    setLookup(m_proxyResolving, 0);
    m_unopenedFailure = nullptr;
    m_stage.reset();
    m_phase = Phase::Closed;
}

// Linger is set only for an abortive close, which resets the connection: an
// orderly one, the usual, leaves the option as the system made it.
void TWSocket::closeDescriptor(bool abortive)
{
    if (m_fd < 0)
        return;
    {
        // Closing takes the descriptor out of the epoll set by itself.
        const TFdWatch::Deferred closing;
        dropNotifiers();
        if (abortive)
            setLinger(m_fd, true);
        ::close(m_fd);
        TFdWatch::closed(m_fd);
    }
    m_fd = -1;
    resetAfterClose();
}

void TWSocket::dropNotifiers()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_errorNotifier.reset();
}

void TWSocket::resetAfterClose()
{
    m_phase = Phase::ReportingClose;
    m_paused = false;
    m_tx.clear();
    m_rx.clear();
    m_heldPending = false;
    m_stage.reset();
}

void TWSocket::reportClosedLater(quint16 error)
{
    QMetaObject::invokeMethod(this, [this, error] { reportClosed(error); }, Qt::QueuedConnection);
}

void TWSocket::reportClosed(quint16 error)
{
    // Once per connection. A report queued for a connection that a new
    // Connect() has outrun finds another phase and is dropped.
    if (m_phase != Phase::ReportingClose)
        return;
    m_phase = Phase::Closed;
    beforeSessionClosed();
    QPointer<TWSocket> self(this);
    trigger(OnSessionClosed, this, error);
    if (self)
        afterSessionClosed();
}

void TWSocket::socksGranted()
{
    m_phase = Phase::Open;
    QPointer<TWSocket> self(this);
    trigger(OnSessionConnected, this, quint16(0));
    if (!self || m_fd < 0)
        return;
    // One data event right after the grant, whether or not bytes came behind
    // the reply; the program may rely on it to pick up early data.
    if (dataEvent(self))
        deliver();
}

// The negotiation has ended in a refusal; what the program sent meanwhile
// goes with the connection.
void TWSocket::socksFailed(quint16 socksError, const QString &text, quint16 sessionCode)
{
    QPointer<TWSocket> self(this);
    reportSocksError(socksError, text);
    if (!self || m_fd < 0)
        return;
    trigger(OnSessionConnected, this, sessionCode);
    if (!self || m_fd < 0)
        return;
    closeDescriptor(true);
    reportClosed(sessionCode);
}

void TWSocket::socksProxyClosed(int error)
{
    TSocketStage::Output out;
    m_stage->endOfInput(out);
    QPointer<TWSocket> self(this);
    reportSocksError(out.failure, out.text);
    if (!self || m_fd < 0)
        return;
    closeDescriptor(false);
    reportClosed(quint16(error));
}

void TWSocket::reportSocksError(quint16 code, const QString &text)
{
    trigger(OnSocksError, this, code, text);
}
