#include "uLog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// What assistive technology was told, as Qt hands it to the platform's bridge.
struct Told {
    QAccessible::Event type = QAccessible::InvalidEvent;
    int cursor = -1;
    int selectionFrom = -1;
    int selectionTo = -1;
    int position = -1;
    QString text;
};
QList<Told> told;

void record(QAccessibleEvent *event)
{
    Told t;
    t.type = event->type();
    switch (event->type()) {
    case QAccessible::TextCaretMoved:
        t.cursor = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
        break;
    case QAccessible::TextSelectionChanged: {
        auto *e = static_cast<QAccessibleTextSelectionEvent *>(event);
        t.cursor = e->cursorPosition();
        t.selectionFrom = e->selectionStart();
        t.selectionTo = e->selectionEnd();
        break;
    }
    case QAccessible::TextInserted: {
        auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
        t.position = e->changePosition();
        t.text = e->textInserted();
        break;
    }
    case QAccessible::TextRemoved: {
        auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
        t.position = e->changePosition();
        t.text = e->textRemoved();
        break;
    }
    default:
        return;
    }
    if (event->object() && event->object()->inherits("TLogView"))
        told.append(t);
}

class LogAccessible : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.EntryCaption = u"From Local"_s;
        log.Refresh1->trigger();   // the caret stays where the test puts it
        log.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&log, 10000));
        view = log.LogWnd;
        iface = QAccessible::queryAccessibleInterface(view);
        ASSERT_NE(iface, nullptr);
        text = iface->textInterface();
        ASSERT_NE(text, nullptr);
    }

    void add(const QByteArray &data) { log.AddEntry(data); }

    TLog log;
    TLogView *view = nullptr;
    QAccessibleInterface *iface = nullptr;
    QAccessibleTextInterface *text = nullptr;
};

} // namespace

TEST_F(LogAccessible, ReadsTheTextByRangesLinesAndWords)
{
    add("first line\r\nsecond words here\nthird");
    add("");
    log.Debugstring1->trigger();
    add("Hello");
    const QString whole = log.LogText();
    EXPECT_EQ(iface->role(), QAccessible::EditableText);
    EXPECT_TRUE(iface->state().readOnly);
    EXPECT_TRUE(iface->state().multiLine);
    EXPECT_TRUE(iface->state().focusable);
    EXPECT_EQ(iface->text(QAccessible::Name), u"Log"_s);
    EXPECT_EQ(iface->text(QAccessible::Value), whole);
    ASSERT_EQ(text->characterCount(), whole.size());

    const QList<QPair<int, int>> ranges = {{0, int(whole.size())}, {0, 5}, {10, 40}, {30, 90},
                                           {int(whole.size()) - 9, int(whole.size())}, {7, 7}};
    for (const auto &[a, b] : ranges)
        EXPECT_EQ(text->text(a, b), whole.mid(a, b - a)) << a << ".." << b;

    // Lines as the view has them, each with its own break: CR LF, a lone LF, or none at the end.
    const TLogStore &store = view->store();
    for (qint64 line = 0; line <= store.lineCount(); ++line) {
        SCOPED_TRACE(line);
        const int from = int(store.lineStart(line));
        const int to = line < store.lineCount() ? int(store.lineStart(line + 1)) : int(whole.size());
        for (int offset : {from, (from + to) / 2}) {
            int s = -2, e = -2;
            EXPECT_EQ(text->textAtOffset(offset, QAccessible::LineBoundary, &s, &e), whole.mid(from, to - from));
            EXPECT_EQ(s, from);
            EXPECT_EQ(e, to);
            if (line > 0) {
                const int prev = int(store.lineStart(line - 1));
                EXPECT_EQ(text->textBeforeOffset(offset, QAccessible::LineBoundary, &s, &e), whole.mid(prev, from - prev));
                EXPECT_EQ(s, prev);
            }
            if (line < store.lineCount()) {
                text->textAfterOffset(offset, QAccessible::LineBoundary, &s, &e);
                EXPECT_EQ(s, to);
            }
        }
    }
    // Nothing lies before the first line, after the last one, or beside the whole
    // text; an offset outside the text has nothing at all.
    using Read = QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int *, int *) const;
    const Read before = &QAccessibleTextInterface::textBeforeOffset;
    const Read at = &QAccessibleTextInterface::textAtOffset;
    const Read after = &QAccessibleTextInterface::textAfterOffset;
    const int size = int(whole.size());
    const struct {
        Read read;
        int offset;
        QAccessible::TextBoundaryType type;
        QString expected;
        int from, to;
    } edges[] = {
        {before, 0, QAccessible::LineBoundary, {}, -1, -1},
        {after, size, QAccessible::LineBoundary, {}, -1, -1},
        {at, 3, QAccessible::NoBoundary, whole, 0, size},
        {before, 3, QAccessible::NoBoundary, {}, -1, -1},
        {after, 3, QAccessible::NoBoundary, {}, -1, -1},
        {at, -1, QAccessible::LineBoundary, {}, -1, -1},
        {at, size + 1, QAccessible::WordBoundary, {}, -1, -1},
    };
    for (const auto &c : edges) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", boundary " << int(c.type));
        int s = -2, e = -2;
        EXPECT_EQ((text->*c.read)(c.offset, c.type, &s, &e), c.expected);
        EXPECT_EQ(s, c.from);
        EXPECT_EQ(e, c.to);
    }

    // Words and characters by Qt's own rules.
    const int words = int(whole.indexOf(u"words"_s));
    int s = -2, e = -2;
    EXPECT_EQ(text->textAtOffset(words + 2, QAccessible::WordBoundary, &s, &e), u"words"_s);
    EXPECT_EQ(s, words);
    EXPECT_EQ(text->textAtOffset(words, QAccessible::CharBoundary, &s, &e), u"w"_s);
    EXPECT_EQ(e, words + 1);
    EXPECT_TRUE(text->attributes(words, &s, &e).startsWith(u"fg-color:rgb(0,0,0)"_s));
}

TEST_F(LogAccessible, CaretSelectionAndCharacterPlacesGoBothWays)
{
    for (int i = 0; i < 300; ++i)
        add("entry number " + QByteArray::number(i));
    const QString whole = log.LogText();
    const int deep = int(whole.indexOf(u"number 250"_s));
    ASSERT_GT(deep, 0);

    text->setCursorPosition(deep);
    EXPECT_EQ(view->caretCharPosition(), deep);
    EXPECT_EQ(text->cursorPosition(), deep);
    EXPECT_TRUE(view->viewport()->rect().contains(view->caretRect()));   // scrolled into view
    EXPECT_EQ(text->selectionCount(), 0);

    text->setSelection(0, deep + 10, deep);
    EXPECT_EQ(text->selectionCount(), 1);
    int s = -1, e = -1;
    text->selection(0, &s, &e);
    EXPECT_EQ(s, deep);
    EXPECT_EQ(e, deep + 10);
    EXPECT_EQ(view->selectedText(), u"number 250"_s);
    EXPECT_EQ(text->cursorPosition(), deep);   // the caret at the end the caller named last
    text->removeSelection(0);
    EXPECT_EQ(text->selectionCount(), 0);
    text->addSelection(deep, deep + 6);
    EXPECT_EQ(view->selectedText(), u"number"_s);

    // Every shown character of a row: its rect on screen, and back from a point inside it.
    for (int k = 0; k < 10; ++k) {
        const int offset = deep + k;
        const QRect r = text->characterRect(offset);
        ASSERT_TRUE(r.isValid()) << offset;
        EXPECT_EQ(r.topLeft(), view->viewport()->mapToGlobal(view->cellRect(view->textPosition(offset)).topLeft()));
        EXPECT_EQ(text->offsetAtPoint(r.center()), offset);
    }
    EXPECT_EQ(text->offsetAtPoint(view->viewport()->mapToGlobal(QPoint(-5, -5))), -1);

    // A place far out of view: no rect until something scrolls to it.
    const int top = int(whole.indexOf(u"number 3\r\n"_s));
    EXPECT_FALSE(text->characterRect(top).isValid());
    text->scrollToSubstring(top, top + 8);
    EXPECT_TRUE(text->characterRect(top).isValid());
    EXPECT_TRUE(text->characterRect(top + 7).isValid());
    EXPECT_EQ(view->selectedText(), u"number"_s);   // scrolling leaves the selection alone
}

// Caret, selection and appended text reach assistive technology through Qt;
// appended text in the order it came, each character once.
TEST_F(LogAccessible, ChangesAreToldAsTheyHappen)
{
    // Qt tells assistive technology only while a bridge to it is on, as on a
    // desktop session with its accessibility bus; the offscreen platform has none.
    // Run with a bus (tests/display/accessible_on_xvfb.sh), the bridge must come on.
    const bool bus = qEnvironmentVariableIsSet("QUILL_ACCESSIBILITY_BUS");
    if (!bus && QGuiApplication::platformName() == u"offscreen"_s)
        GTEST_SKIP() << "the offscreen platform has no accessibility bridge";
    ASSERT_TRUE(QTest::qWaitFor([] { return QAccessible::isActive(); }, 10000))
        << "no accessibility bridge came on (" << QGuiApplication::platformName().toStdString() << ")";
    told.clear();
    QAccessible::installUpdateHandler(record);
    const auto waitFor = [](auto condition) { return QTest::qWaitFor(condition, 10000); };

    add("hello");
    const QString first = log.LogText();
    ASSERT_TRUE(waitFor([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told.first().type, QAccessible::TextInserted);
    EXPECT_EQ(told.first().position, 0);
    EXPECT_EQ(told.first().text, first);

    // A burst of entries: told in few events that together are exactly the new text.
    told.clear();
    for (int i = 0; i < 200; ++i)
        add("burst " + QByteArray::number(i));
    const QString whole = log.LogText();
    ASSERT_TRUE(waitFor([&] {
        qint64 n = 0;
        for (const Told &t : told)
            n += t.type == QAccessible::TextInserted ? t.text.size() : 0;
        return n == whole.size() - first.size();
    }));
    QString inserted;
    for (const Told &t : told) {
        ASSERT_EQ(t.type, QAccessible::TextInserted);
        EXPECT_EQ(t.position, first.size() + inserted.size());
        inserted += t.text;
    }
    EXPECT_EQ(inserted, whole.mid(first.size()));
    EXPECT_LT(told.size(), 200);

    told.clear();
    view->setCaretCharPosition(12);
    ASSERT_TRUE(waitFor([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told.last().type, QAccessible::TextCaretMoved);
    EXPECT_EQ(told.last().cursor, 12);

    told.clear();
    view->setCaretCharPosition(20, true);
    ASSERT_TRUE(waitFor([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told.last().type, QAccessible::TextSelectionChanged);
    EXPECT_EQ(told.last().selectionFrom, 12);
    EXPECT_EQ(told.last().selectionTo, 20);
    EXPECT_EQ(told.last().cursor, 20);

    // The same through the keyboard, as a user moves.
    told.clear();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Right);
    ASSERT_TRUE(waitFor([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told.last().type, QAccessible::TextSelectionChanged);
    EXPECT_EQ(told.last().selectionFrom, told.last().selectionTo);

    told.clear();
    log.Clear1->trigger();
    ASSERT_TRUE(waitFor([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told.first().type, QAccessible::TextRemoved);
    EXPECT_EQ(told.first().position, 0);
    EXPECT_EQ(told.first().text, whole);

    QAccessible::installUpdateHandler(nullptr);
}
