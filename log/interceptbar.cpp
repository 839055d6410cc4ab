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
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// The edit is a few lines high: the log above it stays the window's main part.
constexpr int kEditLines = 6;
// Up to this much goes into the edit at once; more goes a slice per turn of
// the loop, each a few milliseconds of escaping and layout. A multiple of a
// hex line's 16 bytes, so slices join into whole lines.
constexpr qsizetype kFillSlice = 16 * 1024;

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
    m_fillTimer.setInterval(0);
    connect(&m_fillTimer, &QTimer::timeout, this, &TInterceptBar::fillSlice);
    hide();
}

void TInterceptBar::fill(const QByteArray &bytes, bool hex)
{
    m_shownHex = hex;
    if (bytes.size() <= kFillSlice) {
        setFilling(false);
        BytesEdit->setPlainText(shownBytes(bytes, hex));
        return;
    }
    BytesEdit->clear();
    m_filling = bytes;
    m_filled = 0;
    setFilling(true);
}

void TInterceptBar::fillSlice()
{
    qsizetype end = std::min(m_filled + kFillSlice, m_filling.size());
    // Text is cut where a character starts, so none shows as escaped halves.
    if (!m_shownHex) {
        for (int back = 0; back < 3 && end < m_filling.size() && (quint8(m_filling[end]) & 0xC0) == 0x80; ++back)
            --end;
    }
    const QByteArrayView slice = QByteArrayView(m_filling).sliced(m_filled, end - m_filled);
    // The break between slices is for reading only, as every break in the edit is.
    const QString text = (m_filled == 0 ? QString() : u"\n"_s)
                         + (m_shownHex ? HexBytes(slice) : EscapeBytes(slice, TLineBreaks::ForReading));
    QTextCursor cursor(BytesEdit->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    m_filled = end;
    if (m_filled >= m_filling.size()) {
        m_filling = QByteArray();
        setFilling(false);
        BytesEdit->moveCursor(QTextCursor::Start);
    }
}

void TInterceptBar::setFilling(bool on)
{
    if (on)
        m_fillTimer.start();
    else
        m_fillTimer.stop();
    BytesEdit->setReadOnly(on);
    ForwardBtn->setEnabled(!on);
    Hex->setEnabled(!on);
}

void TInterceptBar::showChunk(const THeldChunk *chunk)
{
    setMessage({});
    if (!chunk) {
        m_chunk.reset();
        setFilling(false);
        m_filling = QByteArray();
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
    if (!same)
        fill(chunk->bytes, Hex->isChecked());
    show();
}

TByteText TInterceptBar::readEdit(bool hex) const
{
    // Escapes are read raw: the plain text gives a no-break space back as a space.
    const QString text = hex ? BytesEdit->toPlainText() : BytesEdit->document()->toRawText();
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
    fill(parsed.bytes, hex);
}

void TInterceptBar::forward()
{
    if (!m_chunk || filling())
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
