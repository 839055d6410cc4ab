#pragma once
// The log window's send bar, at the bottom of the window like the find bar:
// bytes typed with escapes (or as hex) go into the connection it names, to
// the local or the remote side. Enter sends to the side last used, Esc
// closes it. It knows the connection by number only; the hooks send.

#include "conversation.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class TSendBar : public QWidget
{
    Q_OBJECT
public:
    // hooks is the window's, read at each use: the owner may set it at any
    // time. caretPair gives the pair of the caret's entry, 0 for none.
    TSendBar(const TConversationHooks &hooks, std::function<quint32()> caretPair, QWidget *parent);

    // Shows the bar with the focus in its line, naming the connection it sends on.
    void open();
    // Hides the bar; focusTo, if any, gets the focus.
    void closeBar();
    bool isOpen() const { return !isHidden(); }
    // Names the connection afresh when the caret has gone to another pair.
    void caretMoved();
    // The pair the bar sends on; 0 when there is none.
    quint32 pair() const { return m_pair; }

    // Sends the line to one side: parsed, then given to the send hook; the
    // line is cleared once it went.
    void sendTo(bool toRemote);

    QLabel *Connection;
    QLineEdit *BytesEdit;
    QCheckBox *Hex;
    QPushButton *ToLocalBtn, *ToRemoteBtn;
    QToolButton *CloseBtn;
    QLabel *Message;   // why nothing was sent

    QWidget *focusTo = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void resolve();
    void setMessage(const QString &text);

    const TConversationHooks &m_hooks;
    std::function<quint32()> m_caretPair;
    quint32 m_pair = 0;
    quint32 m_resolvedFrom = 0;   // the caret's pair the connection was named for
    bool m_toRemote = true;       // the side Enter sends to
};
