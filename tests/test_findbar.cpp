#include "findbar.h"
#include "uLog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {

class FindBar : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log.EntryCaption = u"From Local"_s;
        log.show();
        log.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&log, 10000));
        bar = log.FindBar;
        view = log.LogWnd;
    }

    void add(const QByteArray &data) { log.AddEntry(data); }

    // Starts of every match in the log text, as QString finds them.
    QList<qint64> matches(const QString &pattern, Qt::CaseSensitivity cs = Qt::CaseInsensitive) const
    {
        const QString text = log.LogText();
        QList<qint64> starts;
        for (qsizetype i = text.indexOf(pattern, 0, cs); i >= 0; i = text.indexOf(pattern, i + 1, cs))
            starts.append(i);
        return starts;
    }

    // Sends a key to the widget with the focus, as typing does, and waits for the search it starts.
    [[nodiscard]] bool press(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        QSignalSpy done(bar, &TFindBar::searchFinished);
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        return done.wait(20000);
    }

    qint64 selectionFrom() const { return view->charPosition(view->selectionStart()); }
    qint64 selectionTo() const { return view->charPosition(view->selectionEnd()); }
    bool caretInView() const { return view->viewport()->rect().contains(view->caretRect()); }

    TLog log;
    TFindBar *bar = nullptr;
    TLogView *view = nullptr;
};

} // namespace

// Typed text and Enter or F3 select the next match, Shift+F3 and Shift+Enter
// the previous one, round the ends both ways, without regard to case unless
// asked; every match is scrolled into view; Esc closes the bar and leaves the
// match selected.
TEST_F(FindBar, KeysStepThroughTheMatchesRoundTheEnds)
{
    for (int i = 0; i < 300; ++i)
        add(i % 100 == 50 ? "a Needle in the hay " + QByteArray::number(i) : "hay " + QByteArray::number(i));
    add("the last NEEDLE\r\nand some more");
    const QList<qint64> all = matches(u"needle"_s);
    ASSERT_EQ(all.size(), 4);
    view->setCaretPosition({});
    view->ensureCaretVisible();
    EXPECT_FALSE(bar->isVisible());

    log.ShowFindBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), bar->PatternEdit);
    EXPECT_GT(bar->geometry().top(), view->geometry().bottom());   // at the bottom of the window
    QTest::keyClicks(bar->PatternEdit, u"needle"_s);

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        qint64 match;
        bool wrapped;
    } steps[] = {
        {"Enter", Qt::Key_Return, {}, all.at(0), false},
        {"Enter again", Qt::Key_Return, {}, all.at(1), false},
        {"F3", Qt::Key_F3, {}, all.at(2), false},
        {"F3 to the last", Qt::Key_F3, {}, all.at(3), false},
        {"F3 round the end", Qt::Key_F3, {}, all.at(0), true},
        {"Shift+F3 round the start", Qt::Key_F3, Qt::ShiftModifier, all.at(3), true},
        {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, all.at(2), false},
        {"keypad Enter", Qt::Key_Enter, {}, all.at(3), false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(press(s.key, s.modifiers));
        EXPECT_EQ(selectionFrom(), s.match);
        EXPECT_EQ(selectionTo(), s.match + 6);
        EXPECT_EQ(view->caretCharPosition(), s.match + 6);
        EXPECT_EQ(view->selectedText().toLower(), u"needle"_s);
        EXPECT_TRUE(caretInView());
        EXPECT_EQ(bar->Status->text().isEmpty(), !s.wrapped) << bar->Status->text().toStdString();
    }

    // F3 from the view goes on as well.
    view->setFocus();
    ASSERT_TRUE(press(Qt::Key_F3));
    EXPECT_EQ(selectionFrom(), all.at(0));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), view);
    EXPECT_EQ(selectionFrom(), all.at(0));
    EXPECT_EQ(selectionTo(), all.at(0) + 6);
    EXPECT_TRUE(caretInView());

    // With the bar closed, F3 opens it and goes on with the same text.
    ASSERT_TRUE(press(Qt::Key_F3));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(selectionFrom(), all.at(1));
}

// Matches are found in the text as Copy gives it: across entries, in headers,
// in hex dumps; the case toggle narrows the search; a text that is not there
// says so and leaves the selection alone.
TEST_F(FindBar, FindsAnythingCopyWouldGiveAndHonoursTheCase)
{
    add("first ends here");
    add("second");
    log.Debugstring1->trigger();
    add("Hello, World!");
    log.Debugstring1->trigger();
    add("Mixed Case mixed case");
    const QString text = log.LogText();
    const QString header2 = view->store().lineText(3);
    ASSERT_TRUE(header2.endsWith(u"From Local"_s));

    const struct {
        const char *name;
        QString pattern;
        bool matchCase;
        QString selected;   // empty: not found
    } cases[] = {
        {"across two entries", u"HERE\r\n\r\n"_s + header2.left(4), false, u"here\r\n\r\n"_s + header2.left(4)},
        {"a header's caption", u"from local\r\nsecond"_s, false, u"From Local\r\nsecond"_s},
        {"inside a dump", u"6c 6f 2c"_s, false, u"6C 6F 2C"_s},
        {"a dump's character column", u"Hello, World!\r\n"_s, false, u"Hello, World!\r\n"_s},
        {"case matched", u"mixed case"_s, true, u"mixed case"_s},
        {"case not ignored", u"MIXED CASE"_s, true, QString()},
        {"not there", u"absent"_s, false, QString()},
    };
    log.ShowFindBar();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        view->setCaretPosition({});
        view->setCaretPosition({1, 3}, true);
        bar->MatchCase->setChecked(c.matchCase);
        bar->PatternEdit->setText(c.pattern);
        bar->PatternEdit->setFocus();
        ASSERT_TRUE(press(Qt::Key_Return));
        if (c.selected.isEmpty()) {
            EXPECT_EQ(bar->Status->text(), u"Not found"_s);
            EXPECT_EQ(view->selectionStart(), TTextPos{});
            EXPECT_EQ(view->selectionEnd(), (TTextPos{1, 3}));
            continue;
        }
        const Qt::CaseSensitivity cs = c.matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
        EXPECT_EQ(view->selectedText(), c.selected);
        EXPECT_EQ(selectionFrom(), matches(c.pattern, cs).value(0, -2));
    }
    EXPECT_EQ(log.LogText(), text);
}

// While the bar is open the view stays on the match as entries arrive; once
// it is closed the next entry is followed again, as "&Refresh" says.
TEST_F(FindBar, TheViewFollowsNewEntriesOnlyWithTheBarClosed)
{
    ASSERT_TRUE(log.Refresh1->isChecked());
    for (int i = 0; i < 200; ++i)
        add(i == 20 ? "target" : "filler");
    log.ShowFindBar();
    QTest::keyClicks(bar->PatternEdit, u"target"_s);
    ASSERT_TRUE(press(Qt::Key_Return));
    const qint64 match = matches(u"target"_s).at(0);
    const qint64 top = view->firstVisibleLine();
    for (int i = 0; i < 50; ++i)
        add("more");
    EXPECT_EQ(selectionFrom(), match);
    EXPECT_EQ(selectionTo(), match + 6);
    EXPECT_EQ(view->firstVisibleLine(), top);

    QTest::keyClick(bar->PatternEdit, Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(selectionFrom(), match);   // until the next entry
    add("after");
    EXPECT_EQ(view->caretPosition(), view->endPosition());
    EXPECT_FALSE(view->hasSelection());
}

// A Clear while a search is on its way: the answer is about the log as it is
// now, not the one that was cleared.
TEST_F(FindBar, ASearchOverAClearedLogAnswersForTheNewOne)
{
    for (int i = 0; i < 100; ++i)
        add("old entry");
    add("only in the old log");
    log.ShowFindBar();
    QTest::keyClicks(bar->PatternEdit, u"old log"_s);
    QSignalSpy done(bar, &TFindBar::searchFinished);
    QTest::keyClick(bar->PatternEdit, Qt::Key_Return);
    ASSERT_TRUE(bar->searching());
    log.Clear1->trigger();   // before the first slice runs
    add("a new log");
    ASSERT_TRUE(done.wait(10000));
    EXPECT_FALSE(done.at(0).at(0).toBool());
    EXPECT_EQ(bar->Status->text(), u"Not found"_s);
    EXPECT_FALSE(view->hasSelection());
}
