#pragma once
// What assistive technology (a screen reader, any AT-SPI client) reads of the
// log view: its text by ranges, the caret, the selection and the place of
// each character on screen, and the changes to them as they happen.
//
// The interface counts characters in int, as Qt's does: of a log past
// 2^31 - 1 characters it shows that many from the start.

#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class TLogStore;
class TLogView;

class TLogAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TLogAccessible(TLogView *view);

    // Lets Qt make one for every log view; a view calls it when it is made.
    static void install();

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    // The name; the value is the whole text only while it is short.
    QString text(QAccessible::Text type) const override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    // The view has one selection: adding one replaces it.
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    // The caret goes to endOffset, the other end of the selection to startOffset.
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    // Lines are the view's lines, each with its line break; characters, words and
    // sentences follow Qt's rules within a stretch around the offset, so no
    // call renders more than that of a large log.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    // In screen coordinates; an invalid rect for a character scrolled out of view.
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    // The colour of the line holding offset, whose range is given.
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    TLogView *view() const;
    const TLogStore &store() const;
    QString lineAround(qint64 line, int *startOffset, int *endOffset) const;
    QString textNear(int offset, QAccessible::TextBoundaryType type, int which, int *startOffset,
                     int *endOffset) const;
    QString byQtsRules(int offset, QAccessible::TextBoundaryType type, int which, int *startOffset,
                       int *endOffset) const;
};

// Sends a view's caret, selection and text changes to assistive technology,
// only while some is listening. Appended text is gathered and sent at most
// once a frame, like the painting, so a busy log costs one event per frame.
class TLogAccessibleEvents : public QObject
{
    Q_OBJECT
public:
    explicit TLogAccessibleEvents(TLogView *view);

private:
    void changed();
    void flush();
    void aboutToChangeStore();

    TLogView *m_view;
    qint64 m_insertedFrom = -1;   // appended text not told yet starts here
    qint64 m_caret = 0;           // as last told
    qint64 m_selectionFrom = 0;
    qint64 m_selectionTo = 0;
    QTimer m_frameTimer;
    QElapsedTimer m_lastFlush;
};
