#pragma once
// The main window: the redirection's settings, the listener, and the relay of
// every accepted connection to its destination.

#include "TColor.h"
#include "WSocketS.h"
#include "logstore.h"
#include "orderlyclosers.h"
#include "tlshello.h"
#include "tlsstage.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class TAboutBox;
class TCertAuthority;
class TLog;
class TReplay;

// What the user's intercept shares among all pairs, live and future: which
// sides are held back, and the ids of the chunks held, increasing across pairs.
struct TInterceptState
{
    bool on[2] = {false, false};   // by TClient::Side
    quint64 lastId = 0;
    // The chunks held may have changed: the intercept bar shows the oldest.
    std::function<void()> heldChanged;
};

// What a pair does with TLS, read from the window at accept.
struct TRelayTls
{
    bool decrypt = false;         // answer the client's ClientHello, at the start or after plain text
    bool toDestination = false;   // the outgoing connection speaks TLS from its first byte
    bool verify = true;           // the destination's certificate must verify
    std::shared_ptr<const TTlsIdentity> clientIdentity;   // presented to destinations that ask
    // The certificate presented to a client for a name; null with the reason.
    std::function<std::shared_ptr<const TTlsIdentity>(const QString &name, QString *error)> issue;
    std::function<void(const QString &line)> note;        // one memo line
};

// One accepted local connection paired with its outgoing connection, and the
// relay between them both ways: the pending bytes, the flow control and the
// log entries of the pair. The main window's handlers pass each socket event on.
class TClient : public TWSocketClient
{
    Q_OBJECT
public:
    // The two ends of the pair. A direction of the relay is named by the side its bytes come from.
    enum class Side { Local, Remote };

    explicit TClient(TLog *log);
    ~TClient() override;

    // The outgoing connection: made with the pair, ended with it.
    TWSocket *RemoteSocket() const { return m_remote.get(); }
    // Local bytes waiting for the outgoing connection to be established.
    const QByteArray &PendingData() const { return m_pendingData; }
    // Colour of every log entry of this pair.
    TColor ClientColor() const { return m_clientColor; }
    void setClientColor(TColor color) { m_clientColor = color; }
    // The pair's number and its two ends, as its log entries carry them. The
    // number is given at accept, with the client's end; the destination's end
    // is known once the connect has started.
    const TLogPair &LogPair() const { return m_logPair; }
    void setPairNumber(quint32 number);
    // Line mode of both sides; lines end in CR LF.
    void setRelayLineMode(bool on);
    // Bytes the relay holds for one direction: those waiting to be sent, and
    // those queued on the side they go to.
    qsizetype backlog(Side from);

    // How the pair treats TLS; set before the destination is looked up.
    void setTls(TRelayTls tls);

    // The user's acts on this pair. The state is shared by all pairs and outlives them.
    void setIntercept(TInterceptState *intercept) { m_intercept = intercept; }
    // "Connection 3: 127.0.0.1:51234 ↔ host:port"
    QString connectionText() const;
    // Sends the user's bytes towards one side, logged "Sent To Local" or "Sent
    // To Remote". Empty when sent; else why nothing was.
    QString sendTo(Side to, const QByteArray &bytes);
    struct THeld
    {
        quint64 id;
        QByteArray bytes;
    };
    // The chunks held from one side, oldest first.
    const std::deque<THeld> &held(Side from) const { return m_held[int(from)]; }
    // The oldest chunk held from that side goes on as the user left it (logged
    // as edited when changed; an edit left empty is a drop) or is dropped.
    // False, and nothing done, when id is not the oldest held from that side.
    bool forwardHeld(Side from, quint64 id, const QByteArray &bytes);
    bool dropHeld(Side from, quint64 id);
    // The first entry of a pair made by replaying another.
    void noteReplayOf(quint32 number);

    // Starts the lookup of the destination host, as the user gave it.
    void lookUpDestination(const QString &host);
    // The destination as host:port, for messages: the host as given (an IPv6
    // address in brackets), the port as set on the outgoing socket.
    QString destination() const;

    // The relay's part in the socket events, called by the main window's handlers.
    void connectRemote();              // the destination's address has been looked up
    void remoteConnected();            // "Connection Opened"; what waited goes out
    // The destination cannot be reached (lookup, connect or proxy failed), once
    // the failure has been reported: the client's bytes are dropped from now on,
    // it is never held back, and once it ends, the pair ends.
    void remoteFailed();
    // A proxy failure; the outgoing socket left unopened will report nothing more.
    void remoteSocksFailed();
    void dataAvailable(Side from);
    void dataSent(Side to);            // that side's queue has drained
    // That side has ended its sending: once its bytes are through, the other side's sending ends.
    void peerEnded(Side from);
    // The outgoing connection has closed: orderly, the client follows after its
    // last bytes; reset (or a failed send), the client is closed at once.
    void remoteClosed(quint16 error);
    // The local connection has closed; after a reset or a failed send the
    // destination's connection is reset when the pair goes.
    void localClosed(quint16 error);

private:
    // How far the outgoing connection has come.
    enum class Outgoing { LookingUp, Connecting, Open, Failed, Ended };
    struct Direction;
    Direction direction(Side from);
    void hold(const Direction &d, const QByteArray &data);
    // held: a chunk the user held, which its own entry answers.
    void pass(const Direction &d, const QByteArray &data, const QString &caption, TLogEvent event, bool held = false);
    void released(Side from);
    void passLocalEnd();
    void passRemoteEnd();
    void addPending(const QByteArray &data, const QString &caption, TLogEvent event, bool held);
    void flushPending(const Direction &d);
    void dropAllHeld();
    void dropped(const Direction &d, const QByteArray &data);
    void noteLocalGone();
    void holdBackIfFull(const Direction &d);
    std::optional<THeld> takeOldest(Side from, quint64 id);
    void resumeIfRoom(const Direction &d);
    void endLocal();
    void writeEntry(TColor color, const QString &caption, QByteArrayView data = {},
                    TLogEvent event = TLogEvent::None) const;
    // TLS: the client's ClientHello, the destination's session and the client's.
    void helloFound(const TClientHello &hello);
    void startRemoteTls();
    void remoteTlsEstablished(const TTlsSummary &summary);
    void answerClientHello();
    void localTlsEstablished(const TTlsSummary &summary);
    void tlsFailed(Side side, quint16 code, const QString &text);
    void writeTlsEstablished();
    void resumeOnceFlushed(Side from);
    QString tlsSideName(Side side) const;
    std::unique_ptr<TSocketStage> reporting(std::unique_ptr<TSocketStage> stage, Side side);

    TLog *m_log;
    QString m_destinationHost;
    QByteArray m_pendingData;
    TColor m_clientColor = clBlack;
    TLogPair m_logPair;
    Outgoing m_outgoing = Outgoing::LookingUp;
    bool m_localEnded = false;        // the client's end of stream has come
    bool m_localFailed = false;       // the local connection was reset, or a send to it failed
    // The log has said that the local side had gone while bytes for it came.
    bool m_localGone = false;
    std::unique_ptr<TWSocket> m_remote;

    TInterceptState *m_intercept = nullptr;
    std::deque<THeld> m_held[2];       // by Side
    qsizetype m_heldBytes[2] = {0, 0};
    bool m_remoteEnded = false;        // the destination's end of stream has come
    // The destination has closed in order while its chunks were held: the
    // client's close follows them.
    bool m_remoteClosedBehindHeld = false;
    // How the pending bytes are logged once they go: runs of them, in order.
    struct PendingRun
    {
        qsizetype size;
        QString caption;
        TLogEvent event;
        bool held;   // one chunk the user held: never run together with others
    };
    std::vector<PendingRun> m_pendingRuns;

    struct Tls
    {
        TRelayTls settings;
        bool helloFound = false;      // the client's ClientHello waits for the destination's session
        TClientHello hello;
        bool remoteStarted = false;
        bool remoteEstablished = false;
        bool answered = false;        // the client's server has taken the watch's place
        bool localEstablished = false;
        bool failed = false;          // said once: the pair ends with it
        TTlsSummary remote;
        TTlsSummary local;
    } m_tls;
};

class TMain : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMain(QWidget *parent = nullptr);
    ~TMain() override;

    // Connects the log window (popup menu, line mode switch) and the About dialog.
    void AttachWindows(TLog *log, TAboutBox *aboutBox);

    QLabel *Label1;
    QLineEdit *LocalPoort;
    QPushButton *ListenBtn;
    QPlainTextEdit *Memo1;
    QPushButton *Button1;
    QFrame *Bevel1;
    QLabel *Destination;
    QLabel *Label2;
    QLineEdit *RemoteAddr;
    QLabel *Label3;
    QLineEdit *RemotePort;
    QCheckBox *CheckBox1;
    QRadioButton *Socks4RadioButton;
    QRadioButton *Socks5RadioButton;
    QCheckBox *SocksAuthCheckBox;
    QLabel *Label4;
    QLineEdit *SocksServerEdit;
    QLabel *Label5;
    QLineEdit *SocksPortEdit;
    QLabel *Label6;
    QLineEdit *SocksUsercodeEdit;
    QLabel *Label7;
    QLineEdit *SocksPasswordEdit;
    // TLS, read at each accept like the proxy's settings.
    QCheckBox *TlsCheckBox;             // "Decrypt TLS"
    QCheckBox *TlsDestinationCheckBox;  // "TLS to destination"
    QCheckBox *TlsVerifyCheckBox;       // "Verify certificates"
    QStatusBar *StatusBar;
    QLabel *StatusPanels[4];
    // Shown at the right end of the status bar while the log is paused for low memory.
    QLabel *LogPausedPanel;
    // Finishes the orderly ends of this window's connections in the background;
    // declared first, so it outlives every socket that hands one over.
    TOrderlyClosers Closers;
    std::unique_ptr<TWSocketServer> WSocketServer;   // its pairs go before the window does

    TLog *Log = nullptr;
    TAboutBox *AboutBox = nullptr;

    // ListenBtn's Tag: 0 idle, 1 listening.
    int ListenBtnTag() const;

    void ListenBtnClick();
    void Button1Click();
    void WSocketServerSessionClosed(TWSocket *Sender, quint16 Error);
    void BgException(TWSocket *Sender, const std::exception &E, bool &CanClose);
    void WSocketServerClientConnect(TWSocketServer *Sender, TWSocketClient *Client, quint16 Error);
    void WSocketServerClientDisconnect(TWSocketServer *Sender, TWSocketClient *Client, quint16 Error);
    // Connections are being refused for lack of descriptors: one memo line.
    void WSocketServerAcceptError(TWSocketServer *Sender, quint16 Error);
    // The events of a pair's two sockets, each handed to the pair whose event it is.
    void RemoteDnsLookupDone(TClient *Pair, quint16 Error);
    void RemoteSessionConnected(TClient *Pair, quint16 Error);
    void ClientDataAvailable(TClient *Pair, quint16 Error);
    void RemoteDataAvailable(TClient *Pair, quint16 Error);
    void RemoteSessionClosed(TClient *Pair, quint16 Error);
    void ClientSessionClosed(TClient *Pair, quint16 Error);
    // A side has ended its sending (half-close); the pair passes the end on.
    void ClientPeerEnded(TClient *Pair, quint16 Error);
    void RemotePeerEnded(TClient *Pair, quint16 Error);
    // Flow control: a side paused because its partner's queue was full reads again.
    void ClientDataSent(TClient *Pair, quint16 Error);
    void RemoteDataSent(TClient *Pair, quint16 Error);
    // A memo line once the TCP connection to the proxy is up, or naming why it failed.
    void RemoteSocksConnected(TClient *Pair, quint16 Error);
    // A pair's proxy failures, one memo line each.
    void RemoteSocksError(TClient *Pair, quint16 Error, const QString &Msg);
    // The listener's own proxy errors, one memo line each.
    void WSocketServerSocksError(TWSocket *Sender, quint16 Error, const QString &Msg);
    // Appends a line to the memo. The same line again within the repeat window
    // of its last showing counts up instead, at the end of the line already
    // there: "(×2)", "(×3)"..., so a burst of one failure stays one line.
    void noteInMemo(const QString &line);
    void setMemoRepeatWindow(std::chrono::milliseconds window) { m_memoRepeatWindow = window; }
    // Applies the log menu's line mode to every live pair.
    void ApplyLineMode(bool on);

    // Acting on a conversation: the log window's hooks (see conversation.h).
    quint32 ResolvePair(quint32 caretPair, QString *text);
    QString SendToPair(quint32 pair, bool toRemote, const QByteArray &bytes);
    void InterceptChanged(bool fromRemote, bool on);
    void ForwardHeld(quint64 id, const QByteArray &bytes);
    void DropHeld(quint64 id);
    void ForwardAllHeld();
    QString ReplayPair(quint32 pair);
    // The live pair with this number; null when it has ended.
    TClient *LivePair(quint32 number) const;
    // Replays under way.
    int Replays() const { return int(m_replays.size()); }

    // The program's certificate authority, made on first use in `directory`
    // (the user's data directory unless set before). Its creation is said
    // once in the memo. Null with `error` when it can be neither loaded nor made.
    TCertAuthority *CertAuthority(QString *error);
    void setCertAuthorityDirectory(const QString &directory) { m_authorityDirectory = directory; }
    // The certificate and key presented to destinations that ask for one; null for none.
    void setClientIdentity(std::shared_ptr<const TTlsIdentity> identity) { m_clientIdentity = std::move(identity); }
    std::shared_ptr<const TTlsIdentity> clientIdentity() const { return m_clientIdentity; }
    // The log menu's "Client Certificate...": choose the PEM files, or stop presenting one.
    void ChooseClientCertificate();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The constructor's steps, in the order it takes them.
    void buildForm();
    void buildLocalControls(QWidget *client);
    void buildDestinationControls(QWidget *client);
    void buildProxyControls(QWidget *client);
    void buildTlsControls(QWidget *client);
    void buildStatusBar();
    void wireListener();
    void wireForm();

    void setListenBtnTag(int tag);
    void setPanelText(int panel, const QString &text);
    bool lineModeChecked() const;
    void applyProxySettings(TWSocket *remote);
    TRelayTls tlsSettings();
    void noteFailure(TClient *pair, QString line);
    bool m_placed = false;
    quint32 m_pairsAccepted = 0;   // since the program started: the last pair's number
    QTimer m_panelRepaint;

    // The memo lines that may still count up, by their text.
    struct MemoRepeat
    {
        int block = 0;          // the memo line that shows it
        int count = 1;
        QElapsedTimer last;     // since its last showing
    };
    QHash<QString, MemoRepeat> m_memoRepeats;
    std::chrono::milliseconds m_memoRepeatWindow{2000};

    void showOldestHeld();
    // Forwards, unchanged and in the order they came, the held chunks of all
    // pairs; of one side only when `from` is given.
    void forwardHeldInOrder(const TClient::Side *from);
    TInterceptState m_intercept;
    quint64 m_shownHeld = 0;   // the id the intercept bar shows; 0 for none
    std::vector<std::unique_ptr<TReplay>> m_replays;
    void replayEnded(TReplay *replay);

    QString m_authorityDirectory;
    std::unique_ptr<TCertAuthority> m_authority;
    std::shared_ptr<const TTlsIdentity> m_clientIdentity;
};

// Bytes a pair lets pile up for one direction (pending, or queued for sending)
// before it stops reading from the side they come from.
inline constexpr qsizetype kRelayHighWater = 256 * 1024;

// Colour of the n-th simultaneous connection, counting from 1.
TColor ClientColors(int n);
