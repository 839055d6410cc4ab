#pragma once
// Non-blocking TCP sockets whose events arrive through Qt's event loop.
// Handlers are plain callbacks taking the sender and a 16-bit error code;
// nothing here knows about windows.

#include "address.h"
#include "lineframer.h"
#include "orderlyclosers.h"
#include "sendqueue.h"
#include "socks.h"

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
    TSocketState State() const { return m_state; }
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
    // then the name itself, for the proxy to look up.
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
    qsizetype BufferedByteCount() const { return m_tx.size() + (m_socks ? m_socks->heldBytes() : 0); }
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
    // The send queue has drained, after the system could not take it all at once.
    TNotifyEvent OnDataSent;
    TBgExceptionEvent OnBgException;
    // Through a proxy: the TCP connection to it is up (0; State is wsConnected
    // and the request has been queued) or failed (errno; OnSessionClosed(0)
    // follows). OnSessionConnected then reports the proxy's answer: 0 for the
    // grant, followed at once by one data event that may find nothing; non-zero
    // for a refusal (the SOCKS 4 reply code, else the OnSocksError code), after
    // which the socket closes with OnSessionClosed carrying the same code. A
    // proxy that closes during the negotiation gives OnSocksError and then
    // OnSessionClosed (0 for an orderly close), without OnSessionConnected.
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
    void closeDescriptor(bool abortive);

    int m_fd = -1;
    TSocketState m_state = wsClosed;
    TFdWatch *m_readNotifier = nullptr;
    bool m_closeReported = true;

private:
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
    void writeQueued();
    void onDrained();
    void resetAfterClose();
    bool handOverHeldLine();
    void startNotifiers();
    bool proxyLooksUp() const;
    void openConnection(const sockaddr_storage &address);
    void failUnopened(std::function<void()> report);
    // Replaces the lookup in slot (cancelled if still under way) by id, 0 for none.
    void setLookup(quint64 &slot, quint64 id);
    void sendRaw(const QByteArray &data);
    void dropProxyLookup();
    bool negotiating() const { return m_socks && !m_socks->decided(); }
    void negotiate();
    void socksGranted(const QByteArray &rest);
    void socksFailed(quint16 socksError, const QString &detail, quint16 sessionCode);
    void socksProxyClosed(int error);
    void reportSocksError(quint16 code, const QString &detail);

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

    TFdWatch *m_writeNotifier = nullptr;
    // On while reads are off, so a paused or half-closed connection still hears of a reset.
    TFdWatch *m_errorNotifier = nullptr;

    // Received bytes not yet handed to the program.
    TLineFramer m_rx;
    bool m_deliverAll = false;     // true while a held partial line is handed over at close
    bool m_heldPending = false;    // a mode switch left bytes to re-frame
    bool m_receivedThisEvent = false;
    bool m_closing = false;
    bool m_paused = false;
    bool m_peerEnded = false;     // the peer's end of stream has been delivered; reads are off
    bool m_endWanted = false;     // ShutDownSend(): end our side once the queue has gone
    bool m_sendEnded = false;     // our end of stream has been handed to the system
    bool m_bulkReads = false;     // the last read was large: size the next one first
    bool m_destroying = false;

    TSendQueue m_tx;
    QPointer<TOrderlyClosers> m_closers;

    QString m_socksServer;
    QString m_socksPort = QStringLiteral("1080");
    QString m_socksLevel = QStringLiteral("4");
    QString m_socksUsercode;
    QString m_socksPassword;
    bool m_socksAuthentication = false;

    // The current connection's negotiation with its proxy, from Connect() to
    // the grant or the end of the connection; none without a proxy. It took
    // the settings, so later changes wait for the next Connect().
    std::unique_ptr<TSocksNegotiation> m_socks;
    int m_socksLookupId = -1;      // not negative while the proxy's name, or a failure found by Connect(), is pending
    quint32 m_socksLookupGen = 0;  // a result for an older lookup is ignored
    quint64 m_proxyResolving = 0;  // the proxy's lookup under way, if any
};
