#include "interceptbar.h"

#include "bytetext.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// The edit is a few lines high: the log above it stays the window's main part.
constexpr int kEditLines = 6;

QString shownBytes(const QByteArray &bytes, bool hex)
{
    return hex ? HexBytes(bytes) : EscapeBytes(bytes, TLineBreaks::ForReading);
}

} // namespace

TInterceptBar::TInterceptBar(const TConversationHooks &hooks, QWidget *parent)
    : QWidget(parent), m_hooks(hooks)
{
    Heading = new QLabel(this);
    Heading->setWordWrap(true);
    BytesEdit = new QPlainTextEdit(this);
    BytesEdit->setAccessibleName(u"Held bytes"_s);
    BytesEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    BytesEdit->setToolTip(u"\\r \\n \\t \\0 \\\\ and \\xHH stand for their bytes; the line breaks are only for "
                          u"reading: write \\n for a new line"_s);
    BytesEdit->setFixedHeight(BytesEdit->fontMetrics().lineSpacing() * kEditLines
                              + 2 * BytesEdit->frameWidth() + int(BytesEdit->document()->documentMargin() * 2));
    // Undo would keep a copy of every MiB shown; an edit is undone by Drop or by forwarding it unchanged.
    BytesEdit->setUndoRedoEnabled(false);
    Hex = new QCheckBox(u"He&x"_s, this);
    ForwardBtn = new QPushButton(u"&Forward"_s, this);
    DropBtn = new QPushButton(u"&Drop"_s, this);
    ForwardAllBtn = new QPushButton(u"Forward &All"_s, this);
    ForwardAllBtn->setToolTip(u"Forward every chunk held, as it was held"_s);
    Message = new QLabel(this);
    Message->setWordWrap(true);
    QPalette p = Message->palette();
    p.setColor(QPalette::WindowText, Qt::darkRed);
    Message->setPalette(p);
    Message->hide();

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Hex);
    buttons->addWidget(Message, 1);
    buttons->addWidget(ForwardBtn);
    buttons->addWidget(DropBtn);
    buttons->addWidget(ForwardAllBtn);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(2);
    layout->addWidget(Heading);
    layout->addWidget(BytesEdit);
    layout->addLayout(buttons);

    connect(ForwardBtn, &QPushButton::clicked, this, &TInterceptBar::forward);
    connect(DropBtn, &QPushButton::clicked, this, &TInterceptBar::drop);
    connect(ForwardAllBtn, &QPushButton::clicked, this, &TInterceptBar::forwardAll);
    connect(Hex, &QCheckBox::toggled, this, &TInterceptBar::hexToggled);
    hide();
}

void TInterceptBar::showChunk(const THeldChunk *chunk)
{
    setMessage({});
    if (!chunk) {
        m_chunk.reset();
        BytesEdit->clear();
        hide();
        return;
    }
    // The same chunk told again (the window reopened, another pair's chunk
    // ended) keeps the user's edit.
    const bool same = m_chunk && m_chunk->id == chunk->id;
    m_chunk = *chunk;
    const QString size = chunk->bytes.size() == 1 ? u"1 byte"_s
                                                  : u"%1 bytes"_s.arg(QLocale().toString(chunk->bytes.size()));
    Heading->setText(u"%1 \u2014 held %2, %3"_s.arg(chunk->connection,
                                                   chunk->fromRemote ? u"From Remote"_s : u"From Local"_s, size));
    if (!same) {
        m_shownHex = Hex->isChecked();
        BytesEdit->setPlainText(shownBytes(chunk->bytes, m_shownHex));
    }
    show();
}

TByteText TInterceptBar::readEdit(bool hex) const
{
    const QString text = BytesEdit->toPlainText();
    return hex ? ParseHex(text) : ParseEscapes(text, TLineBreaks::ForReading);
}

// The edit goes over to the other form as it stands, so nothing typed is lost;
// an edit that does not read keeps its form until it is put right.
void TInterceptBar::hexToggled(bool hex)
{
    if (hex == m_shownHex)
        return;
    const TByteText parsed = readEdit(m_shownHex);
    if (!parsed.ok) {
        setMessage(parsed.error);
        const QSignalBlocker block(Hex);
        Hex->setChecked(m_shownHex);
        return;
    }
    setMessage({});
    m_shownHex = hex;
    BytesEdit->setPlainText(shownBytes(parsed.bytes, hex));
}

void TInterceptBar::forward()
{
    if (!m_chunk)
        return;
    const TByteText parsed = readEdit(m_shownHex);
    if (!parsed.ok) {
        setMessage(parsed.error);
        QTextCursor cursor = BytesEdit->textCursor();
        cursor.setPosition(int(parsed.errorAt));
        BytesEdit->setTextCursor(cursor);
        BytesEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    setMessage({});
    if (m_hooks.forwardHeld)
        m_hooks.forwardHeld(m_chunk->id, parsed.bytes);
}

void TInterceptBar::drop()
{
    setMessage({});
    if (m_chunk && m_hooks.dropHeld)
        m_hooks.dropHeld(m_chunk->id);
}

void TInterceptBar::forwardAll()
{
    setMessage({});
    if (m_hooks.forwardAllHeld)
        m_hooks.forwardAllHeld();
}

void TInterceptBar::setMessage(const QString &text)
{
    Message->setText(text);
    Message->setVisible(!text.isEmpty());
}
