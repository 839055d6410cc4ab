#pragma once
// Non-blocking TCP sockets whose events arrive through Qt's event loop.
// Handlers are plain callbacks taking the sender and a 16-bit error code;
// nothing here knows about windows.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <string>

class QSocketNotifier;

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

// The error the layer raises; its text is what the user sees.
class ESocketException : public std::exception
{
public:
    explicit ESocketException(const QString &message);
    const QString &Message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// Removes every character with a code from 0 to 32 at both ends.
QString TrimControl(const QString &text);

// Port text (already trimmed) to a port number; raises with the resolver's text.
quint16 WSocketResolvePort(const QString &port);

// "Error N in function STEP" CR LF description, N being the system's errno.
QString SocketErrorText(int error, const QString &step);
// Description of a system error number (fixed texts for the few the user may see).
QString SocketErrorDesc(int error);

// Lookup error codes reported in OnDnsLookupDone (the resolver has no errno).
inline constexpr quint16 kDnsHostNotFound = 11001;
inline constexpr quint16 kDnsLookupFailed = 11002;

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

    // Settings. Addr and Port raise while the socket is open.
    QString Addr() const { return m_addr; }
    void setAddr(const QString &addr);
    QString Port() const { return m_port; }
    void setPort(const QString &port);          // stored trimmed
    QString Proto() const { return m_proto; }
    void setProto(const QString &proto) { m_proto = proto; }
    TSocketState State() const { return m_state; }
    bool LineMode() const { return m_lineMode; }
    void setLineMode(bool on);                  // held bytes are re-framed from the event loop
    QByteArray LineEnd() const { return m_lineEnd; }
    void setLineEnd(const QByteArray &end) { m_lineEnd = end.isEmpty() ? QByteArray("\r\n") : end; }
    QString DnsResult() const { return m_dnsResult; }
    QString GetPeerAddr() const { return m_peerAddr; }  // dotted IPv4; kept after close
    QString GetPeerPort() const { return m_peerPort; }

    // Starts a host lookup; a numeric address completes before this returns.
    void DnsLookup(const QString &host);
    // Connects to Addr:Port, asynchronously.
    void Connect();
    // Everything received for the current data event (one line in line mode).
    QByteArray ReceiveStr();
    // Queues bytes for sending, in order and without limit; raises when not connected.
    void SendStr(const QByteArray &data);
    // Bytes queued here and not yet handed to the system.
    qsizetype BufferedByteCount() const { return m_txBytes; }
    // Abortive close now: the peer sees a reset.
    void Close();
    // The same close, run from the event loop after the current event.
    void CloseDelayed();
    // Orderly close after an escaped error: own queue dropped, the system's flushed.
    void Abort();

    // Events. OnSessionClosed fires at most once per connection.
    TNotifyEvent OnDataAvailable;
    TNotifyEvent OnSessionConnected;
    TNotifyEvent OnSessionClosed;
    TNotifyEvent OnDnsLookupDone;
    TBgExceptionEvent OnBgException;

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
    QSocketNotifier *m_readNotifier = nullptr;
    bool m_closeReported = true;

private:
    void onReadable();
    void onWritable();
    void finishConnect();
    void failConnect(int error);
    void deliver();
    void deliverHeld();
    void closeOnPeer(int error);
    void writeQueued();
    void failSend(int error);
    void startNotifiers();
    bool takeLine(QByteArray &line);

    QString m_addr;
    QString m_port;
    QString m_proto = QStringLiteral("tcp");
    bool m_lineMode = false;
    QByteArray m_lineEnd = QByteArray("\r\n");
    QString m_dnsResult;
    QString m_peerAddr;
    QString m_peerPort;
    int m_lookupId = -1;

    QSocketNotifier *m_writeNotifier = nullptr;

    // Received bytes not yet handed to the program; m_rxPos is where they start.
    QByteArray m_rx;
    qsizetype m_rxPos = 0;
    qsizetype m_scanPos = 0;       // line end search resumes here
    bool m_deliverAll = false;     // true while a held partial line is handed over at close
    bool m_heldPending = false;    // a mode switch left bytes to re-frame
    bool m_receivedThisEvent = false;
    bool m_closing = false;
    bool m_destroying = false;

    std::deque<QByteArray> m_txQueue;
    qsizetype m_txOffset = 0;      // bytes of m_txQueue.front() already sent
    qsizetype m_txBytes = 0;
};
