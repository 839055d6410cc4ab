#pragma once
// Read-only view of a TLogStore that lays out and paints only the lines on
// screen, so its cost does not depend on the size of the log.

#include "logstore.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QRawFont>
#include <QScrollBar>
#include <QTimer>

#include <climits>
#include <memory>
#include <utility>

class QMenu;
class QPainter;
class TLogCopy;

// A place in the log text: a line and a column (characters before it in its line).
struct TTextPos {
    qint64 line = 0;
    qint64 column = 0;
    auto operator<=>(const TTextPos &) const = default;
};

class TLogView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit TLogView(QWidget *parent = nullptr);
    ~TLogView() override;

    const TLogStore &store() const { return *m_store; }
    std::shared_ptr<TLogStore> sharedStore() const { return m_store; }
    // Stamped with microseconds since the epoch.
    void appendEntry(TColor color, const QString &caption, qint64 usecs, TLogStore::Render render, QByteArrayView data,
                     const TLogPair &pair = {}, TLogEvent event = TLogEvent::None);
    // The shown store has grown by entries appended to it directly.
    void appended();
    // Starts an empty log; a Copy still being rendered goes on from the log it was made of.
    void clear();
    // Shows another store, from its start; a Copy goes on as clear() says.
    void setStore(std::shared_ptr<TLogStore> store);

    bool wordWrap() const { return m_wordWrap; }
    void setWordWrap(bool on);
    void setPopupMenu(QMenu *menu) { m_popupMenu = menu; }

    // The caret; setting it without keepAnchor collapses the selection onto it.
    TTextPos caretPosition() const { return m_caret; }
    void setCaretPosition(TTextPos pos, bool keepAnchor = false);
    qint64 caretCharPosition() const { return charPosition(m_caret); }
    void setCaretCharPosition(qint64 pos, bool keepAnchor = false);
    TTextPos endPosition() const { return {m_store->lineCount(), 0}; }
    qint64 charPosition(TTextPos pos) const;
    TTextPos textPosition(qint64 charPos) const;
    void ensureCaretVisible();
    // Scrolls as little as it takes to show pos.
    void ensureVisible(TTextPos pos);
    // After an entry: puts the caret at pos with no selection and scrolls it
    // into view, as setCaretPosition() and ensureCaretVisible() do, but
    // within a frame tells of the caret only at the frame's end.
    void placeCaretAfterAppend(TTextPos pos);

    bool hasSelection() const { return m_anchor != m_caret; }
    TTextPos selectionStart() const { return std::min(m_anchor, m_caret); }
    TTextPos selectionEnd() const { return std::max(m_anchor, m_caret); }
    QString selectedText() const;
    void selectAll();
    // Puts the selection on the clipboard, as plain text and as HTML in the
    // entries' colours: at once when it is small, otherwise
    // once it is rendered, slice by slice from the event loop. A later Copy
    // replaces one still being rendered.
    void copy();
    // True while a Copy is being rendered and the clipboard does not have it yet.
    bool copying() const { return m_copy != nullptr; }

    // True while a repaint waits for the end of the frame; the view paints nothing later than that.
    bool repaintPending() const { return m_repaintWaiting; }
    // What paces the repaints: a paint starts a frame, and what changes before
    // its timeout is painted once, then. Open to code that follows the frames,
    // as the tests do.
    QTimer &frameTimer() { return m_frameTimer; }

    qint64 firstVisibleLine() const { return m_topLine; }
    int firstVisibleColumn() const { return m_leftColumn; }
    // Visual rows the viewport shows, each a piece of one line.
    struct Row {
        qint64 line;
        qint64 column;
        QString text;
    };
    QList<Row> visibleRows() const;
    QRect caretRect() const;
    // The cell of the character at pos in the viewport, or an invalid rect when it is not shown.
    QRect cellRect(TTextPos pos) const;
    // The place nearest to a viewport point, as a click puts the caret; with
    // cell, the place of the character whose cell holds the point.
    TTextPos hitTest(const QPoint &point, bool cell = false) const;

signals:
    // The caret or the selection may have moved. After entries that come
    // within a frame, once at the frame's end (placeCaretAfterAppend).
    void caretMoved();
    // The text grew: what is new starts at character from. Entries that come
    // within a frame are told of once, at the frame's end, and always before
    // a caret move that follows them.
    void grown(qint64 from);
    // The shown log is about to be replaced (Clear, or another view of it):
    // store() still holds the old one.
    void aboutToChangeStore();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    qint64 lastLine() const { return m_store->lineCount(); }
    TTextPos clamped(TTextPos pos) const;
    // Rows and columns that fit entirely. Asked several times for every
    // entry, so worked out again only when the viewport's size has changed.
    int rowCount() const { return fitting().rows; }
    int columnCount() const { return fitting().columns; }
    struct Fit {
        QSize size{-1, -1};
        int rows = 1;
        int columns = 1;
    };
    const Fit &fitting() const
    {
        if (viewport()->size() != m_fit.size)
            refit();
        return m_fit;
    }
    void refit() const;
    qint64 maxTopLine() const;
    QList<Row> layoutRows(qint64 top, qint64 maxRows) const;
    // Appends the rows of a line, stopping after maxRows rows or at the row holding stopColumn.
    void wrapLine(QList<Row> &rows, qint64 line, qint64 maxRows, qint64 stopColumn = LLONG_MAX) const;
    // Index of the row that shows pos, or -1.
    static int rowOf(const QList<Row> &rows, TTextPos pos);
    // ensureVisible() for a place within the text.
    void showPlace(TTextPos pos);
    void setTopLine(qint64 line);
    void setLeftColumn(qint64 column);
    void showScrolled(QScrollBar *bar, qint64 value);
    void updateScrollBars();
    // The view's place kept within what the log's size allows; the bars are left as they are.
    void updateExtent();
    qint64 maxLeftColumn() const;
    // Brings a bar left behind within a frame up to the view's place.
    void settleBars();
    // Repaints at once, or at the end of the frame the last paint started.
    void requestRepaint();
    void updateViewport();
    bool paced();
    void setBar(QScrollBar *bar, int maximum, int pageStep, int value);
    // Emits what listeners have not heard yet: the text that grew, then the caret.
    void tellGrown();
    void tell();
    void caretChanged();
    void moveCaret(TTextPos pos, bool keepAnchor, bool keepPreferredColumn = false);
    void selectWordAt(TTextPos pos);
    void scheduleCopySlice();
    void copySlice();
    // What painting the rows of one paint event shares: the painter, and room
    // for glyphs and their cells that each row reuses.
    struct RowPaint {
        QPainter &painter;
        QList<quint32> glyphs;
        QList<QPointF> cells;   // glyph offsets from a part's first cell
    };
    void paintRow(RowPaint &paint, const Row &row, int y) const;
    std::pair<qint64, qint64> paintSelection(QPainter &p, const Row &row, int y) const;

    std::shared_ptr<TLogStore> m_store;
    qint64 m_reported = 0;          // characters of m_store that grown() has told of
    bool m_caretUntold = false;     // caretMoved() waits for the frame's end
    std::unique_ptr<TLogCopy> m_copy;
    bool m_copySliceQueued = false;
    QMenu *m_popupMenu = nullptr;
    TTextPos m_caret;
    TTextPos m_anchor;
    qint64 m_preferredColumn = 0;   // column Up/Down aim for across shorter lines
    qint64 m_topLine = 0;
    int m_leftColumn = 0;
    qint64 m_lineScale = 1;         // lines per vertical scroll bar step, for logs beyond int range
    bool m_wordWrap = false;
    bool m_syncingBars = false;
    bool m_barsStale = false;     // the vertical bar waits for the frame's end to show the log's size and place
    qreal m_charWidth = 1;        // fractional: glyphs advance by it, and columns must not drift
    int m_lineHeight = 1;
    int m_ascent = 0;
    QRawFont m_rawFont;           // the font's own glyphs, placed cell by cell without shaping
    mutable Fit m_fit;
    QTimer m_frameTimer;          // runs for one frame from a paint
    bool m_repaintWaiting = false; // something changed within the frame and waits for its end
    bool m_paintAsked = false;     // the viewport is to paint and has not yet
};
