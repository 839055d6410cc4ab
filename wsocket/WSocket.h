#pragma once
// Non-blocking TCP sockets whose events arrive through Qt's event loop.
// Handlers are plain callbacks taking the sender and a 16-bit error code;
// nothing here knows about windows.

#include "address.h"
#include "lineframer.h"
#include "orderlyclosers.h"
#include "sendqueue.h"
#include "socks.h"
#include "stage.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/types.h>

#include <exception>
#include <functional>
#include <memory>

class TFdWatch;

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
};

class TWSocket;
using TNotifyEvent = std::function<void(TWSocket *Sender, quint16 Error)>;
using TBgExceptionEvent = std::function<void(TWSocket *Sender, const std::exception &E, bool &CanClose)>;
using TSocksErrorEvent = std::function<void(TWSocket *Sender, quint16 Error, const QString &Msg)>;

class TWSocket : public QObject
{
    Q_OBJECT
public:
    explicit TWSocket(QObject *owner = nullptr);
    ~TWSocket() override;

    // Settings. Addr and Port raise while the socket is open. Addr is a dotted
    // IPv4 address or an IPv6 address (in brackets or not); through a level 5
    // proxy it may also be a host name, which the proxy looks up.
    QString Addr() const { return m_addr; }
    void setAddr(const QString &addr);
    // Addresses a direct Connect() tries in turn when connecting to Addr fails,
    // before it reports the failure: a name's other addresses.
    QStringList AddrAlternatives() const { return m_addrAlternatives; }
    void setAddrAlternatives(const QStringList &addresses) { m_addrAlternatives = addresses; }
    QString Port() const { return m_port; }
    void setPort(const QString &port);          // stored trimmed
    QString Proto() const { return m_proto; }
    void setProto(const QString &proto) { m_proto = proto; }
    TSocketState State() const;
    bool LineMode() const { return m_lineMode; }
    void setLineMode(bool on);                  // held bytes are re-framed from the event loop
    QByteArray LineEnd() const { return m_rx.lineEnd(); }
    void setLineEnd(const QByteArray &end) { m_rx.setLineEnd(end); }
    QString DnsResult() const { return m_dnsResult; }   // the first of DnsResults()
    // Every address the last lookup found: IPv4 ones first, then IPv6 ones,
    // each in the resolver's order.
    QStringList DnsResults() const { return m_dnsResults; }
    QString GetPeerAddr() const { return m_peerAddr; }  // dotted IPv4 or IPv6 text; kept after close
    QString GetPeerPort() const { return m_peerPort; }
    // The port of our own end of the connection; empty while there is none.
    QString GetXPort() const;

    // Proxy settings, read by the next Connect(). A proxy is used exactly when
    // SocksServer is not empty. Level 4 carries IPv4 addresses only: another
    // destination fails the connection (OnSocksError, then OnSessionClosed(0)).
    QString SocksServer() const { return m_socksServer; }
    void setSocksServer(const QString &host);   // stored trimmed; a name is looked up by Connect()
    QString SocksPort() const { return m_socksPort; }
    void setSocksPort(const QString &port);     // stored trimmed; the rules of Port
    QString SocksLevel() const { return m_socksLevel; }
    void setSocksLevel(const QString &level);   // "4" or "5"; anything else raises
    // Sent as UTF-8. Level 4: at most 255 bytes, no zero byte. Level 5 with
    // authentication: 1 to 255 bytes each. Connect() raises otherwise.
    QString SocksUsercode() const { return m_socksUsercode; }
    void setSocksUsercode(const QString &user) { m_socksUsercode = user; }
    QString SocksPassword() const { return m_socksPassword; }
    void setSocksPassword(const QString &password) { m_socksPassword = password; }
    // Level 5: offer username/password (RFC 1929) instead of no authentication.
    bool SocksAuthentication() const { return m_socksAuthentication; }
    void setSocksAuthentication(bool on) { m_socksAuthentication = on; }

    // Starts a host lookup; a numeric address (IPv4 or IPv6) completes before
    // this returns. So does a name when a level 5 proxy is set: DnsResult is
    // then the name itself without the blanks around it, for the proxy to
    // look up.
    void DnsLookup(const QString &host);
    // Sockets of this thread whose host lookup is under way: each of them
    // opens a descriptor when it is answered.
    static int LookupsUnderWay();
    // Connects to Addr:Port, asynchronously, through the proxy when one is set.
    // Everything that can be checked is checked here, before a byte is sent.
    void Connect();
    // Everything received for the current data event (one line in line mode).
    QByteArray ReceiveStr();
    // Queues bytes for sending, in order and without limit; raises when not
    // connected or after ShutDownSend().
    // Between OnSocksConnected and the grant, level 4 writes them behind the
    // request at once; level 5 holds them and sends them right after the grant
    // (they are dropped if the proxy says no).
    void SendStr(const QByteArray &data);
    // Ends our sending side once everything queued has gone out: the peer
    // sees the end of stream, and reading goes on. Raises when not connected
    // (through a proxy: before the grant). Once the peer has ended too, the
    // connection is over: the socket closes and reports OnSessionClosed(0)
    // from the event loop.
    void ShutDownSend();
    // Bytes queued here and not yet handed to the system.
    // ShutDownSend() has been called on this connection: SendStr raises from now on.
    bool SendingEnded() const
    {
        return m_phase == Phase::EndingOurs || m_phase == Phase::OursEnded || m_phase == Phase::Finishing;
    }
    qsizetype BufferedByteCount() const { return m_tx.size() + (m_stage ? m_stage->heldBytes() : 0); }
    // Abortive close now: the peer sees a reset. Also drops a pending proxy lookup.
    void Close();
    // The same close, run from the event loop after the current event.
    void CloseDelayed();
    // Orderly close after an escaped error: own queue dropped, the system's flushed.
    void Abort();
    // Orderly close that loses nothing: reading stops, the close is reported at
    // once, and what is queued still goes out, followed by the end of stream.
    // The descriptor lives on in the background until the peer has closed too
    // (or a time bound passes), so a late reply from the peer cannot reset it.
    void CloseGracefully();
    // The same, run from the event loop after the current event.
    void CloseGracefullyDelayed();
    // The owner that finishes this socket's orderly closes in the background.
    // Without one (or once it is gone), the process-wide owner; an accepted
    // connection starts with its listener's.
    void setClosers(TOrderlyClosers *closers) { m_closers = closers; }
    TOrderlyClosers *closers() const;

    // Flow control: while paused nothing more is read from the system, so the
    // peer's sending slows down to our pace; bytes already read are still
    // delivered. A reset still ends a paused connection at once: what the
    // system holds is delivered first, then OnSessionClosed reports the reset.
    void Pause();
    void Resume();
    bool Paused() const { return m_paused; }

    // Puts a stage between the wire and the program on a connection that
    // stands: from now on the bytes read go through it before the program
    // sees them, and what the program sends goes through it to the wire.
    // Bytes received and not yet taken by the program count as read after it
    // came, so a handler that takes the last plain line and puts a stage in
    // leaves the rest to the stage. A stage that is done leaves by itself,
    // handing up the bytes behind its end; one that fails closes the
    // connection, reported from the event loop with its session code. Raises
    // when the connection does not stand yet (or no longer), or has a stage.
    void insertStage(std::unique_ptr<TSocketStage> stage);
    // Takes the stage out again, with whatever it holds; bytes pass as they
    // are from the next one on. Null when there is none, and while a proxy's
    // stage decides whether the connection stands.
    std::unique_ptr<TSocketStage> takeStage();

    // Events. OnSessionClosed fires at most once per connection.
    TNotifyEvent OnDataAvailable;
    // The peer has ended its sending side, after its last bytes were
    // delivered. Set, it keeps the connection open for sending (a half-close):
    // nothing more is read, a reset is still reported by OnSessionClosed, and
    // after ShutDownSend() the connection closes. Unset, the peer's end of
    // stream closes the socket with OnSessionClosed(0).
    TNotifyEvent OnPeerEnded;
    TNotifyEvent OnSessionConnected;
    TNotifyEvent OnSessionClosed;
    TNotifyEvent OnDnsLookupDone;
    // The send queue has drained, after the system could not take it all at
    // once; or the stage has let go of bytes it held, on a read, and the
    // system took them (from the event loop).
    TNotifyEvent OnDataSent;
    TBgExceptionEvent OnBgException;
    // Through a proxy: the TCP connection to it is up (0; State is wsConnected
    // and the request has been queued) or failed (errno; OnSessionClosed(0)
    // follows). OnSessionConnected then reports the proxy's answer: 0 for the
    // grant, followed at once by one data event that may find nothing; non-zero
    // for a refusal (the SOCKS 4 reply code unless it is 0, else the
    // OnSocksError code), after which the socket closes with OnSessionClosed
    // carrying the same code. A proxy that closes during the negotiation gives
    // OnSocksError and then OnSessionClosed (0 for an orderly close), without
    // OnSessionConnected.
    TNotifyEvent OnSocksConnected;
    // Once per proxy failure, before the session events it causes: the code
    // (20000 and up, see socks.h) and a short text naming the cause. An
    // unreachable proxy is reported by OnSocksConnected instead. A proxy host
    // that cannot be looked up is reported here only: no other event follows
    // and the socket stays unopened. A destination the level cannot carry
    // (kErrDestinationNotCarried) is reported from the event loop after
    // Connect(), followed by OnSessionClosed(0); nothing reaches the proxy.
    TSocksErrorEvent OnSocksError;

protected:
    // An accepted connection: the descriptor is already connected.
    void adoptConnected(int fd, const QString &peerAddr, const QString &peerPort);
    // Hooks around the report of a close.
    virtual void beforeSessionClosed() {}
    virtual void afterSessionClosed() {}
    // Runs a handler; an escaping error goes to OnBgException.
    template <class F, class... A> void trigger(const F &handler, A... args)
    {
        if (!handler)
            return;
        try {
            handler(args...);
        } catch (const std::exception &e) {
            handleBgException(e);
        } catch (...) {
            handleBgException(ESocketException(QStringLiteral("Unknown exception")));
        }
    }
    void handleBgException(const std::exception &e);
    void reportClosed(quint16 error);
    // The close is reported from the event loop, never inside the caller's own call.
    virtual void reportClosedLater(quint16 error);
    void closeDescriptor(bool abortive);
    // A listener: the descriptor is bound and listening.
    void adoptListening(int fd);

    int m_fd = -1;
    std::unique_ptr<TFdWatch> m_readNotifier;

private:
    // Where the connection stands. State(), Connect(), the closes and the
    // data path switch on it; the descriptor is open from Connecting to
    // Listening and closed in every other phase.
    enum class Phase : quint8 {
        Closed,           // nothing under way, and nothing left to report
        LookingUpProxy,   // Connect() waits for the proxy's address
        FailingUnopened,  // Connect() found a failure before opening anything; the event loop reports it
        Connecting,       // the TCP connect is under way, to the destination or to the proxy
        Negotiating,      // connected to the proxy, whose stage decides whether the connection stands
        Open,             // bytes pass both ways
        EndingOurs,       // ShutDownSend(): our end of stream follows the queue; reading goes on
        OursEnded,        // our end of stream has gone to the system; reading goes on
        TheirsEnded,      // the peer's end of stream has been delivered; nothing more is read, sending goes on
        Finishing,        // the peer has ended and ours follows the queue (or has gone): then it is over
        Listening,        // a listener's descriptor
        ReportingClose,   // the descriptor is gone; the close is still to be reported
    };
    // What the current round of data events hands over. Not a phase: a
    // connection in any phase that reads may have its rest handed over.
    enum class Handover : quint8 {
        Framed,       // what the framing cuts: everything, or the next line
        Rest,         // everything held, a partial line too, before the peer's end or close is reported
        BeforeClose,  // the same before a close the program asked for, which any other close then waits for
    };

    void onReadable();
    void onError();
    void peerEnded();
    void updateReadWatches();
    void endSending();
    void dropNotifiers();
    ssize_t readInPlace(qsizetype limit);
    void onWritable();
    void finishConnect();
    void failConnect(int error);
    void deliver();
    void deliverHeld();
    void closeOnPeer(int error);
    bool handOverRest();
    bool handOver(Handover round);
    void writeQueued();
    void onDrained();
    void resetAfterClose();
    bool handOverHeldLine();
    void startNotifiers();
    void watchWrites();
    bool proxyLooksUp() const;
    void openConnection(const sockaddr_storage &address);
    void failUnopened(std::function<void()> report);
    void connectThroughProxy(bool numeric, const sockaddr_storage &target, quint16 port);
    TSocksNegotiation::Settings socksSettings(bool numeric, const sockaddr_storage &target, quint16 port) const;
    void lookUpProxy(quint16 proxyPort);
    // Replaces the lookup in slot (cancelled if still under way) by id, 0 for none.
    void setLookup(quint64 &slot, quint64 id);
    void sendRaw(const QByteArray &data);
    bool descriptorToClose();
    void dropUnopened();
    // One data event; true when the handler took bytes and left the socket open.
    bool dataEvent(const QPointer<TWSocket> &self);
    bool connected() const;
    bool throughStage(qsizetype from);
    bool afterStage(const TSocketStage::Output &out);
    bool stageSaysGoodbye();
    bool stageHoldsOurs() const;
    void socksGranted();
    void socksFailed(quint16 socksError, const QString &text, quint16 sessionCode);
    void socksProxyClosed(int error);
    void reportSocksError(quint16 code, const QString &text);

    QString m_addr;
    QString m_port;
    QString m_proto = QStringLiteral("tcp");
    bool m_lineMode = false;
    QString m_dnsResult;
    QStringList m_dnsResults;
    QStringList m_addrAlternatives;
    QStringList m_nextAddrs;       // alternatives not yet tried by the current Connect()
    quint16 m_nextPort = 0;
    QString m_peerAddr;
    QString m_peerPort;
    quint64 m_resolving = 0;       // the destination's lookup under way, if any

    std::unique_ptr<TFdWatch> m_writeNotifier;
    // On while reads are off, so a paused or half-closed connection still hears of a reset.
    std::unique_ptr<TFdWatch> m_errorNotifier;

    Phase m_phase = Phase::Closed;
    // Received bytes not yet handed to the program.
    TLineFramer m_rx;
    Handover m_handover = Handover::Framed;
    // The rest are no phases. A held re-framing and a handler's ReceiveStr()
    // belong to one round of data events; pausing is the program's choice in
    // any phase, a connect included; the read size follows the peer's pace.
    bool m_heldPending = false;    // a mode switch left bytes to re-frame, from the event loop
    bool m_receivedThisEvent = false;
    bool m_paused = false;
    bool m_bulkReads = false;      // the last read was large: size the next one first

    TSendQueue m_tx;
    QPointer<TOrderlyClosers> m_closers;

    QString m_socksServer;
    QString m_socksPort = QStringLiteral("1080");
    QString m_socksLevel = QStringLiteral("4");
    QString m_socksUsercode;
    QString m_socksPassword;
    bool m_socksAuthentication = false;

    // The stage between the wire and the program, if any. Through a proxy,
    // Connect() puts the negotiation in, which took the settings (later
    // changes wait for the next Connect()) and leaves at the grant; after it,
    // the program may put one in. It goes with the connection.
    std::unique_ptr<TSocketStage> m_stage;
    std::function<void()> m_unopenedFailure;   // FailingUnopened: what the event loop reports
    quint64 m_proxyResolving = 0;  // the proxy's lookup under way, if any
};

inline TSocketState TWSocket::State() const
{
    switch (m_phase) {
    case Phase::Closed:
    case Phase::ReportingClose:
        return wsClosed;
    case Phase::LookingUpProxy:
    case Phase::FailingUnopened:
    case Phase::Connecting:
        return wsConnecting;
    case Phase::Negotiating:
    case Phase::Open:
    case Phase::EndingOurs:
    case Phase::OursEnded:
    case Phase::TheirsEnded:
    case Phase::Finishing:
        return wsConnected;
    case Phase::Listening:
        return wsListening;
    }
    return wsClosed;
}
