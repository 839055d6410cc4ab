#include "sendbar.h"

#include "bytetext.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

using namespace Qt::StringLiterals;

TSendBar::TSendBar(const TConversationHooks &hooks, std::function<quint32()> caretPair, QWidget *parent)
    : QWidget(parent), m_hooks(hooks), m_caretPair(std::move(caretPair))
{
    Connection = new QLabel(this);
    auto *label = new QLabel(u"Se&nd:"_s, this);
    BytesEdit = new QLineEdit(this);
    BytesEdit->setAccessibleName(u"Bytes to send"_s);
    // A pasted request of a MiB is as welcome as a typed line.
    BytesEdit->setMaxLength(std::numeric_limits<int>::max());
    BytesEdit->setPlaceholderText(u"GET / HTTP/1.0\\r\\n\\r\\n"_s);
    BytesEdit->setToolTip(u"\\r \\n \\t \\0 \\\\ and \\xHH stand for their bytes"_s);
    label->setBuddy(BytesEdit);
    Hex = new QCheckBox(u"&Hex"_s, this);
    ToLocalBtn = new QPushButton(u"To &Local"_s, this);
    ToRemoteBtn = new QPushButton(u"To &Remote"_s, this);
    ToLocalBtn->setAutoDefault(false);
    ToRemoteBtn->setAutoDefault(false);
    CloseBtn = new QToolButton(this);
    CloseBtn->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    CloseBtn->setAutoRaise(true);
    CloseBtn->setToolTip(u"Close (Esc)"_s);
    CloseBtn->setAccessibleName(u"Close the send bar"_s);
    Message = new QLabel(this);
    Message->setWordWrap(true);
    QPalette p = Message->palette();
    p.setColor(QPalette::WindowText, Qt::darkRed);
    Message->setPalette(p);
    Message->hide();

    auto *top = new QHBoxLayout;
    top->addWidget(Connection, 1);
    top->addWidget(CloseBtn);
    auto *line = new QHBoxLayout;
    line->addWidget(label);
    line->addWidget(BytesEdit, 1);
    line->addWidget(Hex);
    line->addWidget(ToLocalBtn);
    line->addWidget(ToRemoteBtn);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addLayout(line);
    layout->addWidget(Message);

    connect(ToLocalBtn, &QPushButton::clicked, this, [this] { sendTo(false); });
    connect(ToRemoteBtn, &QPushButton::clicked, this, [this] { sendTo(true); });
    connect(CloseBtn, &QToolButton::clicked, this, &TSendBar::closeBar);
    connect(BytesEdit, &QLineEdit::textEdited, this, [this] { setMessage({}); });
    connect(Hex, &QCheckBox::toggled, this, [this] { setMessage({}); });
    // Esc is taken by the bar's own widgets before any shortcut: the find
    // bar's, open at the same time, would make it ambiguous.
    for (QWidget *w : {static_cast<QWidget *>(BytesEdit), static_cast<QWidget *>(Hex),
                       static_cast<QWidget *>(ToLocalBtn), static_cast<QWidget *>(ToRemoteBtn)})
        w->installEventFilter(this);
    hide();
}

void TSendBar::open()
{
    show();
    resolve();
    BytesEdit->setFocus(Qt::ShortcutFocusReason);
}

void TSendBar::closeBar()
{
    hide();
    setMessage({});
    if (focusTo)
        focusTo->setFocus(Qt::OtherFocusReason);
}

void TSendBar::caretMoved()
{
    if (isOpen() && m_caretPair() != m_resolvedFrom)
        resolve();
}

// With no hook there is nothing to send on; the menu item is disabled then,
// so this is only seen when the owner takes its hooks away.
void TSendBar::resolve()
{
    m_resolvedFrom = m_caretPair();
    QString text;
    m_pair = m_hooks.resolvePair ? m_hooks.resolvePair(m_resolvedFrom, &text) : 0;
    if (!m_hooks.resolvePair)
        text = u"No connection to send on"_s;
    Connection->setText(text);
}

void TSendBar::sendTo(bool toRemote)
{
    m_toRemote = toRemote;
    const QString text = BytesEdit->text();
    const TByteText parsed = Hex->isChecked() ? ParseHex(text) : ParseEscapes(text);
    if (!parsed.ok) {
        setMessage(parsed.error);
        BytesEdit->setFocus(Qt::OtherFocusReason);
        BytesEdit->setCursorPosition(int(parsed.errorAt));
        return;
    }
    if (parsed.bytes.isEmpty()) {
        setMessage(u"Nothing to send: type the bytes first"_s);
        return;
    }
    // The bar sends where it said it would; only with none named yet is it
    // asked again, since a connection may have opened meanwhile.
    if (m_pair == 0)
        resolve();
    if (m_pair == 0) {
        setMessage(Connection->text());
        return;
    }
    const QString refused = m_hooks.send ? m_hooks.send(m_pair, toRemote, parsed.bytes) : u"Sending is not available"_s;
    if (!refused.isEmpty()) {
        setMessage(refused);
        return;
    }
    setMessage({});
    BytesEdit->clear();
}

bool TSendBar::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            closeBar();
            return true;
        }
        if (watched == BytesEdit && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            sendTo(m_toRemote);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TSendBar::setMessage(const QString &text)
{
    Message->setText(text);
    Message->setVisible(!text.isEmpty());
}
