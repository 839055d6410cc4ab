#pragma once
// The main window: the redirection's settings, the listener, and the relay of
// every accepted connection to its destination.

#include "TColor.h"
#include "WSocketS.h"

#include <QMainWindow>
#include <QTimer>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class TAboutBox;
class TLog;

// One accepted local connection paired with its outgoing connection.
class TClient : public TWSocketClient
{
    Q_OBJECT
public:
    explicit TClient(TLog *log);
    ~TClient() override;

    QByteArray PendingData;          // local bytes not yet forwarded
    TColor ClientColor = clBlack;    // colour of every log entry of this pair
    TWSocket *RemoteSocket = nullptr;  // owned; ends with the pair

private:
    TLog *m_log;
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
    QStatusBar *StatusBar;
    QLabel *StatusPanels[4];
    TWSocketServer *WSocketServer;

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
    void RemoteDnsLookupDone(TWSocket *Sender, quint16 Error);
    void RemoteSessionConnected(TWSocket *Sender, quint16 Error);
    void ClientDataAvailable(TWSocket *Sender, quint16 Error);
    void RemoteDataAvailable(TWSocket *Sender, quint16 Error);
    void RemoteSessionClosed(TWSocket *Sender, quint16 Error);
    void RemoteSocksConnected(TWSocket *Sender, quint16 Error);
    // Flow control: a side paused because its partner's queue was full reads again.
    void ClientDataSent(TWSocket *Sender, quint16 Error);
    void RemoteDataSent(TWSocket *Sender, quint16 Error);
    // Proxy failures, one memo line each; the listener's own proxy errors too.
    void WSocketServerSocksError(TWSocket *Sender, quint16 Error, const QString &Msg);
    // Applies the log menu's line mode to every live pair.
    void ApplyLineMode(bool on);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void setListenBtnTag(int tag);
    void setPanelText(int panel, const QString &text);
    void writeLog(TColor color, const QString &caption, QByteArrayView data = {});
    void forwardPending(TClient *pair);
    bool lineModeChecked() const;
    void applyProxySettings(TWSocket *remote);
    bool m_placed = false;
    QTimer m_panelRepaint;
};

// Bytes a pair lets pile up for one direction (pending, or queued for sending)
// before it stops reading from the side they come from.
inline constexpr qsizetype kRelayHighWater = 256 * 1024;

// Colour of the n-th simultaneous connection, counting from 1.
TColor ClientColors(int n);
