#include "logview.h"

#include "TColorQt.h"
#include "floordiv.h"
#include "framepace.h"
#include "logaccessible.h"
#include "logcopy.h"
#include "logscrollbar.h"

#include <QGlyphRun>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Characters with no glyph of their own (C0 and C1 controls, DEL); the view
// draws a small box in their cell so every character keeps its column.
bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u < 0xA0);
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// The first of count lines or columns shown, moved as little as it takes to show place.
qint64 firstToShow(qint64 first, qint64 count, qint64 place)
{
    if (place < first)
        return place;
    if (place >= first + count)
        return place - count + 1;
    return first;
}

} // namespace

TLogView::TLogView(QWidget *parent)
    : QAbstractScrollArea(parent), m_store(std::make_shared<TLogStore>())
{
    QFont f;
    // Courier New where it exists; its metric-compatible stand-ins elsewhere.
    f.setFamilies({u"Courier New"_s, u"Liberation Mono"_s, u"DejaVu Sans Mono"_s});
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPixelSize(11);
    setFont(f);
    const QFontMetricsF fm(f);
    m_charWidth = std::max<qreal>(1, fm.horizontalAdvance(u'M'));
    m_lineHeight = std::max(1, qCeil(fm.lineSpacing()));
    m_ascent = qRound(fm.ascent());
    m_rawFont = QRawFont::fromFont(f);

    setFocusPolicy(Qt::StrongFocus);
    TLogAccessible::install();
    setVerticalScrollBar(new TLogScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new TLogScrollBar(Qt::Horizontal));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Button);
    viewport()->setCursor(Qt::IBeamCursor);
    updateScrollBars();

    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        // A frame in which nothing changed ends the pacing: the next change paints at once.
        if (!std::exchange(m_repaintWaiting, false))
            return;
        settleBars();
        for (QScrollBar *bar : {verticalScrollBar(), horizontalScrollBar()}) {
            if (!bar->updatesEnabled())
                bar->setUpdatesEnabled(true);  // repaints it as it stands now
        }
        updateViewport();
        tell();
    });
}

// A flood of appends would otherwise repaint once per event-loop pass, far
// more often than any display shows. The model (caret, scroll position, bar
// values) changes at once; only the painting waits for the end of the frame.
// The frames are the timer's alone, never a reading of the clock, so a busy
// loop that runs the timer late only makes the frames longer.
bool TLogView::paced()
{
    // Waiting means within a frame: only its end lets the wait go.
    if (m_repaintWaiting)
        return true;
    if (!m_frameTimer.isActive())
        return false;
    m_repaintWaiting = true;
    return true;
}

void TLogView::requestRepaint()
{
    if (!paced())
        updateViewport();
}

void TLogView::updateViewport()
{
    viewport()->update();
    m_paintAsked = true;
}

// A bar about to change waits for the frame with the text. A bar that keeps
// its range and value is left alone, so nothing repaints it.
void TLogView::setBar(QScrollBar *bar, int maximum, int pageStep, int value)
{
    if (bar->minimum() == 0 && bar->maximum() == maximum && bar->pageStep() == pageStep && bar->value() == value)
        return;
    if (bar->updatesEnabled() && paced())
        bar->setUpdatesEnabled(false);
    m_syncingBars = true;
    bar->setRange(0, maximum);
    bar->setPageStep(pageStep);
    bar->setValue(value);
    m_syncingBars = false;
}

void TLogView::appendEntry(TColor color, const QString &caption, qint64 usecs, TLogStore::Render render,
                           QByteArrayView data, const TLogPair &pair, TLogEvent event)
{
    m_store->append(color, caption, usecs, render, data, pair, event);
    appended();
}

// Within a frame the vertical bar waits for its end: an entry is usually
// followed by the next before anyone could see it, and each range or value
// change costs the slider's signals and accessibility events. So does the
// news of the text that grew: a frame's entries are told of together.
void TLogView::appended()
{
    // An entry that comes before the paint another change asked for (several
    // in one pass of the event loop) starts the frame that paint would have
    // started: the paint shows its text, and its bars wait for the frame's end.
    if (m_paintAsked && !m_frameTimer.isActive())
        m_frameTimer.start(FramePeriodMs(this));
    if (paced()) {
        updateExtent();
        // The horizontal bar changes only with the longest line, so it is kept
        // at once: a reader of its range right after an entry finds it so.
        setBar(horizontalScrollBar(), int(maxLeftColumn()), columnCount(), m_leftColumn);
        m_barsStale = true;
    } else {
        updateScrollBars();
        tellGrown();
    }
}

void TLogView::tellGrown()
{
    if (m_reported == m_store->charCount())
        return;
    const qint64 from = std::exchange(m_reported, m_store->charCount());
    emit grown(from);
}

// The text first, so that a caret at its end is within what a listener knows.
void TLogView::tell()
{
    tellGrown();
    if (std::exchange(m_caretUntold, false))
        emit caretMoved();
}

void TLogView::caretChanged()
{
    m_caretUntold = true;
    tell();
}

void TLogView::clear()
{
    setStore(std::make_shared<TLogStore>());
}

void TLogView::setStore(std::shared_ptr<TLogStore> store)
{
    // Listeners hear of all the old log before it goes.
    tell();
    emit aboutToChangeStore();
    m_store = std::move(store);
    m_reported = m_store->charCount();
    m_caretUntold = false;
    m_caret = m_anchor = {};
    m_preferredColumn = 0;
    m_topLine = 0;
    m_leftColumn = 0;
    updateScrollBars();
    requestRepaint();
    if (m_reported > 0)
        emit grown(0);
    emit caretMoved();
}

// Following the end, or keeping the caret, after each entry: within a frame
// listeners hear of the caret once, at its end, with the text it follows.
void TLogView::placeCaretAfterAppend(TTextPos pos)
{
    pos = clamped(pos);
    const bool moved = pos != m_caret || m_anchor != m_caret;
    m_caret = m_anchor = pos;
    m_preferredColumn = pos.column;
    requestRepaint();
    showPlace(pos);
    if (!moved)
        return;
    if (m_frameTimer.isActive())
        m_caretUntold = true;
    else
        caretChanged();
}

void TLogView::setWordWrap(bool on)
{
    m_wordWrap = on;
    if (on)
        m_leftColumn = 0;
    updateScrollBars();
    requestRepaint();
}

TTextPos TLogView::clamped(TTextPos pos) const
{
    pos.line = std::clamp<qint64>(pos.line, 0, lastLine());
    pos.column = std::clamp<qint64>(pos.column, 0, m_store->lineLength(pos.line));
    return pos;
}

void TLogView::setCaretPosition(TTextPos pos, bool keepAnchor)
{
    m_caret = clamped(pos);
    if (!keepAnchor)
        m_anchor = m_caret;
    m_preferredColumn = m_caret.column;
    requestRepaint();
    caretChanged();
}

void TLogView::setCaretCharPosition(qint64 pos, bool keepAnchor)
{
    setCaretPosition(textPosition(pos), keepAnchor);
}

qint64 TLogView::charPosition(TTextPos pos) const
{
    pos = clamped(pos);
    return m_store->lineStart(pos.line) + pos.column;
}

TTextPos TLogView::textPosition(qint64 charPos) const
{
    const qint64 line = m_store->lineAt(charPos);
    return clamped({line, charPos - m_store->lineStart(line)});
}

QString TLogView::selectedText() const
{
    return m_store->text(charPosition(selectionStart()), charPosition(selectionEnd()));
}

void TLogView::selectAll()
{
    m_anchor = {};
    m_caret = endPosition();
    requestRepaint();
    caretChanged();
}

TLogView::~TLogView() = default;

void TLogView::copy()
{
    if (!hasSelection())
        return;
    const qint64 from = charPosition(selectionStart());
    const qint64 to = charPosition(selectionEnd());
    // The latest Copy is the one the clipboard gets: one still rendering is dropped.
    m_copy.reset();
    if (to - from <= TLogCopy::kSliceChars) {
        TLogCopy::copyNow(*m_store, from, to);
        return;
    }
    m_copy = std::make_unique<TLogCopy>(m_store, from, to, this);
    scheduleCopySlice();
}

void TLogView::scheduleCopySlice()
{
    // One call waits at a time, whichever copy it ends up serving.
    if (m_copySliceQueued)
        return;
    m_copySliceQueued = true;
    QMetaObject::invokeMethod(this, &TLogView::copySlice, Qt::QueuedConnection);
}

void TLogView::copySlice()
{
    m_copySliceQueued = false;
    if (!m_copy)
        return;
    if (!m_copy->step()) {
        scheduleCopySlice();
        return;
    }
    // The clipboard hears of it with no Copy left running, as it is the end of this one.
    const std::unique_ptr<TLogCopy> done = std::move(m_copy);
    done->offer();
}

void TLogView::refit() const
{
    m_fit.size = viewport()->size();
    m_fit.rows = std::max(1, m_fit.size.height() / m_lineHeight);
    m_fit.columns = std::max(1, int(m_fit.size.width() / m_charWidth));
}

qint64 TLogView::maxTopLine() const
{
    // With wrap a line may take several rows, so any line may have to come first.
    const qint64 lines = lastLine() + 1;
    return m_wordWrap ? lines - 1 : std::max<qint64>(0, lines - rowCount());
}

QList<TLogView::Row> TLogView::visibleRows() const
{
    return layoutRows(m_topLine, (viewport()->height() + m_lineHeight - 1) / m_lineHeight);
}

QList<TLogView::Row> TLogView::layoutRows(qint64 top, qint64 maxRows) const
{
    QList<Row> rows;
    for (qint64 line = top; line <= lastLine() && rows.size() < maxRows; ++line) {
        if (m_wordWrap)
            wrapLine(rows, line, maxRows);
        else
            rows.append({line, m_leftColumn, m_store->lineText(line, m_leftColumn, columnCount() + 1)});
    }
    return rows;
}

// Breaks after the last space that fits, or at the edge when a word is longer than a row.
void TLogView::wrapLine(QList<Row> &rows, qint64 line, qint64 maxRows, qint64 stopColumn) const
{
    const qint64 width = columnCount();
    const qint64 length = m_store->lineLength(line);
    qint64 column = 0;
    while (rows.size() < maxRows && column <= stopColumn) {
        if (length - column <= width) {
            rows.append({line, column, m_store->lineText(line, column)});
            return;
        }
        QString piece = m_store->lineText(line, column, width + 1);
        qint64 take = width;
        if (piece.at(width) == u' ')
            take = width + 1;  // a space at the edge hangs off the row
        else if (const qint64 space = piece.lastIndexOf(u' ', width - 1); space >= 0)
            take = space + 1;
        piece.truncate(take);
        rows.append({line, column, piece});
        column += take;
        if (column >= length)
            return;
    }
}

int TLogView::rowOf(const QList<Row> &rows, TTextPos pos)
{
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        const Row &r = rows.at(i);
        if (r.line == pos.line && r.column <= pos.column)
            return pos.column <= r.column + r.text.size() ? i : -1;
    }
    return -1;
}

QRect TLogView::caretRect() const
{
    const QRect cell = cellRect(m_caret);
    return cell.isValid() ? QRect(cell.topLeft(), QSize(1, cell.height())) : QRect();
}

QRect TLogView::cellRect(TTextPos pos) const
{
    int row;
    qint64 column;
    if (m_wordWrap) {
        const QList<Row> rows = visibleRows();
        row = rowOf(rows, pos);
        if (row < 0)
            return {};
        column = pos.column - rows.at(row).column;
    } else {
        if (pos.line < m_topLine || pos.line - m_topLine > rowCount())
            return {};
        row = int(pos.line - m_topLine);
        column = pos.column - m_leftColumn;
    }
    const int left = qRound(column * m_charWidth);
    return QRect(left, row * m_lineHeight, std::max(1, qRound((column + 1) * m_charWidth) - left), m_lineHeight);
}

TTextPos TLogView::hitTest(const QPoint &point, bool cell) const
{
    const qint64 row = floorDiv(point.y(), m_lineHeight);
    const qreal x = point.x() / m_charWidth;
    const qint64 column = std::max<qint64>(0, cell ? qint64(std::floor(x)) : std::lround(x));
    if (!m_wordWrap)
        return clamped({m_topLine + row, m_leftColumn + column});
    if (row < 0)
        return clamped({m_topLine + row, column});
    const QList<Row> rows = visibleRows();
    if (row >= rows.size())
        return rows.isEmpty() ? endPosition() : clamped({rows.last().line + 1, column});
    const Row &r = rows.at(row);
    // A click past a row's end lands before its hanging space, on the same row.
    const qint64 end = r.column + std::max<qint64>(0, r.text.size() - (r.text.endsWith(u' ') ? 1 : 0));
    return clamped({r.line, std::min(r.column + column, std::max(end, r.column))});
}

void TLogView::setTopLine(qint64 line)
{
    m_topLine = std::clamp<qint64>(line, 0, maxTopLine());
    showScrolled(verticalScrollBar(), m_topLine / m_lineScale);
}

void TLogView::setLeftColumn(qint64 column)
{
    m_leftColumn = int(std::clamp<qint64>(column, 0, maxLeftColumn()));
    showScrolled(horizontalScrollBar(), m_leftColumn);
}

// Scrolling moves only the bar's value: its range and page stay as the log's size gave them.
void TLogView::showScrolled(QScrollBar *bar, qint64 value)
{
    if (!m_barsStale || bar != verticalScrollBar())
        setBar(bar, bar->maximum(), bar->pageStep(), int(value));
    requestRepaint();
}

qint64 TLogView::maxLeftColumn() const
{
    const qint64 maxLeft = m_wordWrap ? 0 : std::max<qint64>(0, m_store->maxLineLength() + 1 - columnCount());
    return std::min<qint64>(maxLeft, INT_MAX);
}

void TLogView::updateExtent()
{
    const qint64 maxTop = maxTopLine();
    m_lineScale = 1 + maxTop / INT_MAX;
    m_topLine = std::min(m_topLine, maxTop);
    m_leftColumn = int(std::min<qint64>(m_leftColumn, maxLeftColumn()));
}

void TLogView::settleBars()
{
    if (std::exchange(m_barsStale, false))
        updateScrollBars();
}

void TLogView::updateScrollBars()
{
    m_barsStale = false;
    updateExtent();
    const qint64 maxTop = maxTopLine();
    const int rows = rowCount();
    const int columns = columnCount();

    // A range change would post the scroll area's show-or-hide check, and with
    // it a relayout and a repaint of the bars' corner, at every append; the
    // bars are always shown, so the check has nothing to decide.
    const QSignalBlocker quietV(verticalScrollBar());
    const QSignalBlocker quietH(horizontalScrollBar());
    setBar(verticalScrollBar(), int(maxTop / m_lineScale), std::max(1, int(rows / m_lineScale)),
           int(m_topLine / m_lineScale));
    setBar(horizontalScrollBar(), int(maxLeftColumn()), columns, m_leftColumn);
}

// Only the bar that moved is read: the other may still wait for the frame's end.
void TLogView::scrollContentsBy(int dx, int dy)
{
    if (m_syncingBars)
        return;
    if (dy != 0)
        m_topLine = std::min(qint64(verticalScrollBar()->value()) * m_lineScale, maxTopLine());
    if (dx != 0)
        m_leftColumn = horizontalScrollBar()->value();
    requestRepaint();
}

void TLogView::ensureCaretVisible()
{
    ensureVisible(m_caret);
}

void TLogView::ensureVisible(TTextPos pos)
{
    showPlace(clamped(pos));
}

void TLogView::showPlace(TTextPos pos)
{
    // Following the end within a frame moves only the view's own place; the
    // vertical bar takes it up at the frame's end. Anywhere else they are brought up to
    // date first, so a caller sees them as the place it asked for.
    if (!(m_barsStale && pos == endPosition() && !m_wordWrap))
        settleBars();
    const int rows = rowCount();
    if (!m_wordWrap) {
        setTopLine(firstToShow(m_topLine, rows, pos.line));
        // The bar already shows a column that stays, and the log's extent keeps it within range.
        if (const qint64 left = firstToShow(m_leftColumn, columnCount(), pos.column); left != m_leftColumn)
            setLeftColumn(left);
        return;
    }
    if (pos.line <= m_topLine) {
        setTopLine(pos.line);
        return;
    }
    if (pos.line - m_topLine < rows && rowOf(layoutRows(m_topLine, rows), pos) >= 0)
        return;
    // Bring its row to the bottom: count the rows up to it, then take
    // whole lines above it while they fit.
    QList<Row> laid;
    wrapLine(laid, pos.line, LLONG_MAX, pos.column);
    qint64 used = rowOf(laid, pos) + 1;
    qint64 top = pos.line;
    while (top > 0) {
        laid.clear();
        wrapLine(laid, top - 1, rows - used + 1);
        if (used + laid.size() > rows)
            break;
        used += laid.size();
        --top;
    }
    setTopLine(top);
}

void TLogView::moveCaret(TTextPos pos, bool keepAnchor, bool keepPreferredColumn)
{
    const qint64 preferred = m_preferredColumn;
    setCaretPosition(pos, keepAnchor);
    if (keepPreferredColumn)
        m_preferredColumn = preferred;
    ensureCaretVisible();
}

void TLogView::selectWordAt(TTextPos pos)
{
    constexpr qint64 kReach = 1024;  // how far a word is followed either way
    const qint64 from = std::max<qint64>(0, pos.column - kReach);
    const QString text = m_store->lineText(pos.line, from, 2 * kReach);
    qint64 start = pos.column - from;
    qint64 end = start;
    if (start < text.size() && isWordChar(text.at(start))) {
        while (start > 0 && isWordChar(text.at(start - 1)))
            --start;
        while (end < text.size() && isWordChar(text.at(end)))
            ++end;
    } else if (start < text.size()) {
        ++end;
    }
    m_anchor = clamped({pos.line, from + start});
    m_caret = clamped({pos.line, from + end});
    m_preferredColumn = m_caret.column;
    ensureCaretVisible();
    requestRepaint();
    caretChanged();
}

void TLogView::paintEvent(QPaintEvent *)
{
    // Any paint starts a frame, whatever asked for it: a changed log, a scroll, an expose.
    if (!m_frameTimer.isActive())
        m_frameTimer.start(FramePeriodMs(this));
    m_paintAsked = false;
    QPainter p(viewport());
    p.setFont(font());
    const QList<Row> rows = visibleRows();
    RowPaint paint{p, {}, {}};
    for (int i = 0; i < rows.size(); ++i)
        paintRow(paint, rows.at(i), i * m_lineHeight);

    if (hasFocus()) {
        const QRect caret = caretRect();
        if (caret.isValid())
            p.fillRect(caret, palette().color(QPalette::Text));
    }
}

// Paints the highlight of a row's selected columns and gives them, relative to
// its first column: [a, b), none when a >= b. A selected line break shows as one
// highlighted cell after the text.
std::pair<qint64, qint64> TLogView::paintSelection(QPainter &p, const Row &r, int y) const
{
    const qint64 n = r.text.size();
    const TTextPos selFrom = selectionStart();
    const TTextPos selTo = selectionEnd();
    if (!hasSelection() || selFrom.line > r.line || r.line > selTo.line)
        return {n, 0};
    const QColor highlight = palette().color(QPalette::Highlight);
    const qint64 a = selFrom.line < r.line ? 0 : std::clamp<qint64>(selFrom.column - r.column, 0, n);
    const qint64 b = selTo.line > r.line ? n : std::clamp<qint64>(selTo.column - r.column, 0, n);
    const qint64 lineLength = m_store->lineLength(r.line);
    if (selTo.line > r.line && r.column + n >= lineLength)
        p.fillRect(QRectF((lineLength - r.column) * m_charWidth, y, m_charWidth, m_lineHeight), highlight);
    if (a < b)
        p.fillRect(QRectF(a * m_charWidth, y, (b - a) * m_charWidth, m_lineHeight), highlight);
    return {a, b};
}

void TLogView::paintRow(RowPaint &paint, const Row &r, int y) const
{
    QPainter &p = paint.painter;
    QList<quint32> &glyphs = paint.glyphs;
    QList<QPointF> &cells = paint.cells;
    const qint64 n = r.text.size();
    const auto [a, b] = paintSelection(p, r, y);

    QString shown = r.text;
    const QColor color = toQColor(m_store->lineColor(r.line));
    QList<qint64> controls;
    for (qint64 k = 0; k < n; ++k) {
        if (isControl(shown.at(k))) {
            shown[k] = u' ';
            controls.append(k);
        }
    }
    // Every character has its cell, so glyphs go straight to their cells; the
    // full text layout is needed only for a character the font lacks.
    int glyphCount = int(n);
    glyphs.resize(n);
    const bool direct = m_rawFont.isValid()
                        && m_rawFont.glyphIndexesForChars(shown.constData(), int(n), glyphs.data(), &glyphCount)
                        && glyphCount == n && !glyphs.contains(0u);
    if (direct && cells.size() < n) {
        for (qint64 k = cells.size(); k < n; ++k)
            cells.append(QPointF(k * m_charWidth, 0));
    }
    const auto drawPart = [&](qint64 from, qint64 to, const QColor &c) {
        if (from >= to)
            return;
        p.setPen(c);
        if (direct) {
            QGlyphRun run;
            run.setRawFont(m_rawFont);
            run.setRawData(glyphs.constData() + from, cells.constData(), int(to - from));
            p.drawGlyphRun(QPointF(from * m_charWidth, y + m_ascent), run);
        } else {
            p.drawText(QPointF(from * m_charWidth, y + m_ascent), shown.mid(from, to - from));
        }
        for (qint64 k : controls) {
            if (k >= from && k < to)
                p.drawRect(QRectF(k * m_charWidth + 1, y + 2, m_charWidth - 3, m_lineHeight - 5));
        }
    };
    if (a < b) {
        drawPart(0, a, color);
        drawPart(a, b, palette().color(QPalette::HighlightedText));
        drawPart(b, n, color);
    } else {
        drawPart(0, n, color);
    }
}

void TLogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

void TLogView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    TTextPos pos = m_caret;
    bool vertical = false;
    switch (event->key()) {
    case Qt::Key_Left:
        if (!shift && hasSelection())
            pos = selectionStart();
        else if (pos.column > 0)
            --pos.column;
        else if (pos.line > 0)
            pos = {pos.line - 1, m_store->lineLength(pos.line - 1)};
        break;
    case Qt::Key_Right:
        if (!shift && hasSelection())
            pos = selectionEnd();
        else if (pos.column < m_store->lineLength(pos.line))
            ++pos.column;
        else if (pos.line < lastLine())
            pos = {pos.line + 1, 0};
        break;
    case Qt::Key_Up:
        pos = {pos.line - 1, m_preferredColumn};
        vertical = true;
        break;
    case Qt::Key_Down:
        pos = {pos.line + 1, m_preferredColumn};
        vertical = true;
        break;
    case Qt::Key_PageUp:
        pos = {pos.line - rowCount(), m_preferredColumn};
        setTopLine(m_topLine - rowCount());
        vertical = true;
        break;
    case Qt::Key_PageDown:
        pos = {pos.line + rowCount(), m_preferredColumn};
        setTopLine(m_topLine + rowCount());
        vertical = true;
        break;
    case Qt::Key_Home:
        pos = ctrl ? TTextPos{} : TTextPos{pos.line, 0};
        break;
    case Qt::Key_End:
        pos = ctrl ? endPosition() : TTextPos{pos.line, m_store->lineLength(pos.line)};
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    moveCaret(pos, shift, vertical);
}

void TLogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        moveCaret(hitTest(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void TLogView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        moveCaret(hitTest(event->position().toPoint()), true);
}

void TLogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        selectWordAt(hitTest(event->position().toPoint()));
}

void TLogView::contextMenuEvent(QContextMenuEvent *event)
{
    if (m_popupMenu)
        m_popupMenu->popup(event->globalPos());
}

void TLogView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    requestRepaint();
}

void TLogView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    requestRepaint();
}
