#pragma once
// The log window's intercept bar: the oldest chunk held back from a side, for
// the user to edit and forward, or drop. The edit is read only when the user
// acts (Forward, or a switch between escapes and hex), so a chunk of a MiB
// stays as quick to edit as a short one.

#include "conversation.h"

#include <QTimer>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
struct TByteText;

class TInterceptBar : public QWidget
{
    Q_OBJECT
public:
    // hooks is the window's, read at each use.
    TInterceptBar(const TConversationHooks &hooks, QWidget *parent);

    // The chunk to show, which replaces any shown before with the edit made
    // to it; null hides the bar and forgets it.
    void showChunk(const THeldChunk *chunk);
    // The chunk shown; none while nothing is held.
    const std::optional<THeldChunk> &chunk() const { return m_chunk; }
    // A large chunk goes into the edit a slice per turn of the event loop, so
    // the window never freezes on it; until it is all there the edit is read
    // only and the buttons that read it are off.
    bool filling() const { return m_fillTimer.isActive(); }

    // The buttons' acts.
    void forward();
    void drop();
    void forwardAll();

    QLabel *Heading;         // the connection, the side and the size
    QPlainTextEdit *BytesEdit;
    QCheckBox *Hex;
    QPushButton *ForwardBtn, *DropBtn, *ForwardAllBtn;
    QLabel *Message;         // why nothing was forwarded

private:
    TByteText readEdit(bool hex) const;
    void hexToggled(bool hex);
    void setMessage(const QString &text);
    void fill(const QByteArray &bytes, bool hex);
    void fillSlice();
    void setFilling(bool on);

    const TConversationHooks &m_hooks;
    std::optional<THeldChunk> m_chunk;
    bool m_shownHex = false;   // the form the edit holds; the check box may be on its way to the other
    QTimer m_fillTimer;
    QByteArray m_filling;      // what goes into the edit, and how far it has gone
    qsizetype m_filled = 0;
};
