/*
 * Presents the log to assistive technology through Qt's accessibility interfaces. A factory
 * registered with Qt makes an interface object for a log view on request, and making it also gives
 * the view a child object that reports changes. Reads keep no copy of the text: each goes to the
 * view or its store, with 64-bit log positions narrowed to Qt's int offsets. The change reporter
 * keeps the caret and selection it last saw, compares them with the current ones at each flush,
 * and spaces flushes at least a frame apart.
 */
#include "logaccessible.h"

#include "TColorQt.h"
#include "framepace.h"
#include "logview.h"

#include <climits>

using namespace Qt::StringLiterals;

namespace {

// The whole text is the accessible value only up to this many characters.
constexpr qint64 kValueLimit = qint64(1) << 20;
// Words and sentences are looked for this far either side of an offset.
constexpr int kReach = 4096;
// A removal event carries at most this much of the removed text.
constexpr qint64 kEventTextLimit = qint64(4) << 20;

// Positions past INT_MAX become INT_MAX instead of wrapping to negative offsets, so all positions
// beyond it share one offset.
int toOffset(qint64 pos)
{
    return int(std::min<qint64>(pos, INT_MAX));
}

// A piece of the log as a text of its own, so Qt's rules for characters,
// words and sentences can run on it.
class Stretch : public QAccessibleTextInterface
{
public:
    explicit Stretch(QString text) : m_text(std::move(text)) {}
    // The base class finds characters, words and sentences through text() and characterCount()
    // alone, so those two are real here and the other overrides are stubs.
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override { return m_text.mid(startOffset, endOffset - startOffset); }
    int characterCount() const override { return int(m_text.size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        return {};
    }

private:
    QString m_text;
};

// Qt tries the class names of an object from its own class up through its bases, so a class
// derived from the view matches too. The name match is what makes the static_cast valid, and a
// null result lets Qt go on to other factories.
QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (className == QLatin1String("TLogView") && object && object->isWidgetType())
        return new TLogAccessible(static_cast<TLogView *>(object));
    return nullptr;
}

} // namespace

// The events object is a child of the view, not of this interface. If Qt makes another interface
// for the same view, the direct-child check finds the existing sender, so changes are not told
// twice.
TLogAccessible::TLogAccessible(TLogView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
    // Made when something first asks about the view: from then on it hears of changes.
    if (!view->findChild<TLogAccessibleEvents *>(QString(), Qt::FindDirectChildrenOnly))
        new TLogAccessibleEvents(view);
}

void TLogAccessible::install()
{
    // The initialiser of a function-local static runs once, so calls from later views do nothing.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

TLogView *TLogAccessible::view() const
{
    // The cast holds because the constructor accepts nothing but a TLogView.
    return static_cast<TLogView *>(widget());
}

const TLogStore &TLogAccessible::store() const
{
    return view()->store();
}

void *TLogAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The class has two bases at different addresses, so the cast must come before the conversion
    // to void *; a plain this would hand Qt the wrong subobject.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TLogAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    // The role set in the constructor is EditableText; this flag tells the reader that the text
    // cannot be changed.
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TLogAccessible::text(QAccessible::Text type) const
{
    switch (type) {
    case QAccessible::Name: {
        const QString name = QAccessibleWidget::text(type);
        return name.isEmpty() ? u"Log"_s : name;
    }
    case QAccessible::Value:
        // A log of exactly 1,048,576 characters is still given whole; one more character gives an
        // empty value, and the text is then read by ranges.
        return store().charCount() <= kValueLimit ? store().text() : QString();
    default:
        return QAccessibleWidget::text(type);
    }
}

void TLogAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    *startOffset = toOffset(view()->charPosition(view()->selectionStart()));
    *endOffset = toOffset(view()->charPosition(view()->selectionEnd()));
}

int TLogAccessible::selectionCount() const
{
    return view()->hasSelection() ? 1 : 0;
}

void TLogAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TLogAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        view()->setCaretPosition(view()->caretPosition());
}

void TLogAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    // The order matters: the first call sets the fixed end, and the second, with true, extends
    // from it. Offsets 9 and 5 therefore select the same text as 5 and 9, but leave the caret at
    // 5.
    view()->setCaretCharPosition(startOffset);
    view()->setCaretCharPosition(endOffset, true);
    view()->ensureCaretVisible();
}

int TLogAccessible::cursorPosition() const
{
    return toOffset(view()->caretCharPosition());
}

void TLogAccessible::setCursorPosition(int position)
{
    view()->setCaretCharPosition(position);
    view()->ensureCaretVisible();
}

QString TLogAccessible::text(int startOffset, int endOffset) const
{
    // An end past the text is cut to the count: of 100 characters, text(90, 500) asks the store
    // for 90 to 100.
    return store().text(startOffset, std::min<qint64>(endOffset, characterCount()));
}

int TLogAccessible::characterCount() const
{
    return toOffset(store().charCount());
}

QString TLogAccessible::lineAround(qint64 line, int *startOffset, int *endOffset) const
{
    const qint64 from = store().lineStart(line);
    // Line numbers run from 0 to lineCount() inclusive. The last one has no next line to end at,
    // so it ends with the text; callers must keep line within that range.
    const qint64 to = line < store().lineCount() ? store().lineStart(line + 1) : store().charCount();
    *startOffset = toOffset(from);
    *endOffset = toOffset(to);
    return text(*startOffset, *endOffset);
}

// which: -1 before the offset, 0 at it, 1 after it.
QString TLogAccessible::byQtsRules(int offset, QAccessible::TextBoundaryType type, int which, int *startOffset,
                                   int *endOffset) const
{
    // For offset 10000 the stretch is 5904 to 14096 and Qt is asked about 4096 within it; near the
    // start, base stays 0. A word or sentence reaching past the stretch is cut at its edge.
    const int base = std::max(0, offset - kReach);
    // The sum is made in 64 bits because an offset near INT_MAX plus the reach would overflow an
    // int.
    const int end = toOffset(std::min<qint64>(characterCount(), qint64(offset) + kReach));
    const Stretch stretch(text(base, end));
    QString result;
    if (which < 0)
        result = stretch.textBeforeOffset(offset - base, type, startOffset, endOffset);
    else if (which > 0)
        result = stretch.textAfterOffset(offset - base, type, startOffset, endOffset);
    else
        result = stretch.textAtOffset(offset - base, type, startOffset, endOffset);
    // Qt leaves -1 when it finds no piece, and that must stay -1. Otherwise the range is moved
    // back to log offsets: 4090 to 4100 with base 5904 becomes 9994 to 10004.
    if (*startOffset >= 0) {
        *startOffset += base;
        *endOffset += base;
    }
    return result;
}

// which: -1 the piece before the offset, 0 the one at it, 1 the one after it.
QString TLogAccessible::textNear(int offset, QAccessible::TextBoundaryType type, int which, int *startOffset,
                                 int *endOffset) const
{
    *startOffset = *endOffset = -1;
    // An offset equal to the count is accepted, since the caret can stand after the last
    // character. Refused offsets leave both outputs at -1.
    if (offset < 0 || offset > characterCount())
        return {};
    switch (type) {
    case QAccessible::LineBoundary:
    case QAccessible::ParagraphBoundary: {
        const qint64 line = store().lineAt(offset) + which;
        return line >= 0 && line <= store().lineCount() ? lineAround(line, startOffset, endOffset) : QString();
    }
    case QAccessible::NoBoundary:
        // The whole text is one piece: nothing comes before or after it.
        if (which != 0)
            return {};
        *startOffset = 0;
        *endOffset = characterCount();
        return text(0, *endOffset);
    default:
        return byQtsRules(offset, type, which, startOffset, endOffset);
    }
}

QString TLogAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                         int *endOffset) const
{
    return textNear(offset, boundaryType, -1, startOffset, endOffset);
}

QString TLogAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                        int *endOffset) const
{
    return textNear(offset, boundaryType, 1, startOffset, endOffset);
}

QString TLogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                     int *endOffset) const
{
    return textNear(offset, boundaryType, 0, startOffset, endOffset);
}

QRect TLogAccessible::characterRect(int offset) const
{
    const QRect cell = view()->cellRect(view()->textPosition(offset));
    if (!cell.isValid())
        return {};
    // The cell is in viewport coordinates, so its corner is mapped to the screen while its size is
    // kept.
    return QRect(view()->viewport()->mapToGlobal(cell.topLeft()), cell.size());
}

int TLogAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    // Points outside the viewport are refused before the hit test, so they are not matched to some
    // nearby character.
    if (!view()->viewport()->rect().contains(local))
        return -1;
    return toOffset(view()->charPosition(view()->hitTest(local, true)));
}

void TLogAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    // The start is made visible last, so it wins when the whole range does not fit in the view.
    view()->ensureVisible(view()->textPosition(endIndex));
    view()->ensureVisible(view()->textPosition(startIndex));
}

QString TLogAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = -1;
    if (offset < 0 || offset > characterCount())
        return {};
    const qint64 line = store().lineAt(offset);
    // Called for the range it writes to the outputs; the returned text is not used.
    lineAround(line, startOffset, endOffset);
    const QColor c = toQColor(store().lineColor(line));
    return u"fg-color:rgb(%1,%2,%3);"_s.arg(c.red()).arg(c.green()).arg(c.blue());
}

TLogAccessibleEvents::TLogAccessibleEvents(TLogView *view)
    : QObject(view), m_view(view)
{
    // The state at creation is the baseline, so the first flush does not report an old caret or
    // selection as a change.
    m_caret = m_view->caretCharPosition();
    m_selectionFrom = m_view->charPosition(m_view->selectionStart());
    m_selectionTo = m_view->charPosition(m_view->selectionEnd());
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &TLogAccessibleEvents::flush);
    connect(view, &TLogView::caretMoved, this, &TLogAccessibleEvents::changed);
    connect(view, &TLogView::grown, this, [this](qint64 from) {
        // The earliest start is kept: growth from 100 and then from 150 before a flush is sent as
        // one insertion from 100.
        if (m_insertedFrom < 0)
            m_insertedFrom = from;
        changed();
    });
    connect(view, &TLogView::aboutToChangeStore, this, &TLogAccessibleEvents::aboutToChangeStore);
}

// At once after a quiet spell, else with the next frame.
void TLogAccessibleEvents::changed()
{
    if (!QAccessible::isActive()) {
        // With nobody listening the pending start is dropped, so a listener that comes later is
        // not sent old text as new.
        m_insertedFrom = -1;
        return;
    }
    // The pending flush reads the state when it runs, so it covers this change too. Not restarting
    // the timer keeps steady changes from putting it off.
    if (m_frameTimer.isActive())
        return;
    const qint64 frameMs = FramePeriodMs(m_view);
    if (m_lastFlush.isValid() && m_lastFlush.elapsed() < frameMs) {
        // Waits for the rest of the frame: with a 16 ms frame and 5 ms gone, 11 ms.
        m_frameTimer.start(int(frameMs - m_lastFlush.elapsed()));
        return;
    }
    flush();
}

// Text first, so the caret and the selection told next are inside what the listener knows.
void TLogAccessibleEvents::flush()
{
    m_lastFlush.start();
    if (!QAccessible::isActive())
        return;
    const TLogStore &store = m_view->store();
    if (m_insertedFrom >= 0 && m_insertedFrom < store.charCount() && m_insertedFrom < INT_MAX) {
        // The text is read now, up to the current end, so it includes everything appended since
        // the start was noted.
        QAccessibleTextInsertEvent event(m_view, int(m_insertedFrom),
                                         store.text(m_insertedFrom, std::min<qint64>(store.charCount(), INT_MAX)));
        QAccessible::updateAccessibility(&event);
    }
    m_insertedFrom = -1;

    const qint64 caret = m_view->caretCharPosition();
    const qint64 from = m_view->charPosition(m_view->selectionStart());
    const qint64 to = m_view->charPosition(m_view->selectionEnd());
    // Collapsed, a selection is no selection, wherever the caret is.
    const bool selectionChanged = (from != to || m_selectionFrom != m_selectionTo)
                                  && (from != m_selectionFrom || to != m_selectionTo);
    // Going from 5-9 to a bare caret at 9 is told as the empty selection 9-9. A bare caret moving
    // from 9 to 12 has no selection before or after, so it goes out as a cursor event.
    if (selectionChanged) {
        QAccessibleTextSelectionEvent event(m_view, toOffset(from), toOffset(to));
        // The caret may be at either end of the selection, so it is given separately; no cursor
        // event is then needed.
        event.setCursorPosition(toOffset(caret));
        QAccessible::updateAccessibility(&event);
    } else if (caret != m_caret) {
        QAccessibleTextCursorEvent event(m_view, toOffset(caret));
        QAccessible::updateAccessibility(&event);
    }
    m_caret = caret;
    m_selectionFrom = from;
    m_selectionTo = to;
}

// What the listener was told of the log goes; a new one's text comes as grown.
void TLogAccessibleEvents::aboutToChangeStore()
{
    // This must run while the view still holds the old store, as the removed text is read from it.
    const TLogStore &old = m_view->store();
    // Pending text was not announced, so it is not removed either: with 500 characters and 450 as
    // the pending start, the removal covers 450. If nothing was told, no event is sent.
    const qint64 told = m_insertedFrom >= 0 ? m_insertedFrom : old.charCount();
    m_insertedFrom = -1;
    if (QAccessible::isActive() && told > 0) {
        QAccessibleTextRemoveEvent event(m_view, 0, old.text(0, std::min(told, kEventTextLimit)));
        QAccessible::updateAccessibility(&event);
    }
}
