#include "TColorQt.h"
#include "dialogs.h"
#include "filesizelimit.h"
#include "logrender.h"
#include "uLog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// One piece of an expected log: literal text, or the header of an entry with this caption.
struct Piece {
    QString text;
    bool header = false;
};
Piece H(const QString &caption)
{
    return {caption, true};
}
Piece T(const QString &text)
{
    return {text, false};
}

// The time stamps are taken while the test runs, so a header may show any
// second between the two moments that bracket the entries.
QString expectedPattern(const QList<Piece> &pieces, const QDateTime &before, const QDateTime &after)
{
    QString pattern = u"^"_s;
    for (const Piece &p : pieces) {
        if (!p.header) {
            pattern += QRegularExpression::escape(p.text);
            continue;
        }
        QStringList headers;
        for (QDateTime t = before; t <= after.addSecs(1); t = t.addSecs(1))
            headers.append(QRegularExpression::escape(EntryHeader(t, p.text)));
        pattern += u"(?:"_s + headers.join(u'|') + u')';
    }
    return pattern + u'$';
}

void expectLog(const TLog &log, const QList<Piece> &pieces, const QDateTime &before, const QDateTime &after)
{
    const QRegularExpression re(expectedPattern(pieces, before, after));
    EXPECT_TRUE(re.match(log.LogText()).hasMatch()) << "log text: " << log.LogText().toStdString();
}

// Menu clicks go through the action, so the check mark flips before the handler runs.
void click(QAction *item)
{
    item->trigger();
}

QPoint cellCenter(const TLogView *view, int row, qint64 column)
{
    const QFontMetricsF fm(view->font());
    const int lineHeight = qCeil(fm.lineSpacing());
    return QPoint(qRound(column * fm.horizontalAdvance(u'M')), row * lineHeight + lineHeight / 2);
}

// Counts the paint events a widget receives.
struct PaintCount : QObject {
    explicit PaintCount(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        paints += e->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

// Lets the frame a repaint waits for come, then delivers the paints it asks
// for: afterwards the view has painted all it will for what happened so far.
[[nodiscard]] bool waitForFramePainted(TLogView *view)
{
    if (!QTest::qWaitFor([view] { return !view->repaintPending(); }, 10000))
        return false;
    QCoreApplication::sendPostedEvents();
    return true;
}

int countPixels(const QImage &image, const std::function<bool(QColor)> &match)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            n += match(image.pixelColor(x, y)) ? 1 : 0;
    }
    return n;
}

class LogWindow : public ::testing::Test
{
protected:
    void SetUp() override { log.EntryCaption = u"From Local"_s; }

    void add(const QByteArray &data) { log.AddEntry(data); }

    void showExposed()
    {
        log.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&log, 10000));
    }

    // More than a page of entries, so that each entry moves the bar, and then
    // the end of the frame they started: the next entry comes after a pause.
    template <typename Gate> [[nodiscard]] bool pageThenPause(Gate &frame)
    {
        for (int i = 0; i < 100; ++i)
            add("first " + QByteArray::number(i));
        QCoreApplication::sendPostedEvents();
        return frame.endPacing();
    }

    TLog log;
};

} // namespace

TEST_F(LogWindow, WindowAndMenuAreSetUpAsTheProgramExpects)
{
    EXPECT_FALSE(log.isVisible());
    EXPECT_EQ(log.windowTitle(), u"Log"_s);
    EXPECT_EQ(log.pos(), QPoint(502, 104));
    log.show();
    EXPECT_EQ(log.frameGeometry(), QRect(502, 104, 518, 606));   // the outer size, frame included
    log.hide();
    const Qt::WindowFlags flags = log.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    const TLog fresh;
    EXPECT_EQ(fresh.EntryColor, clBlack);
    EXPECT_TRUE(fresh.EntryCaption.isEmpty());
    EXPECT_TRUE(fresh.LogText().isEmpty());

    // The given six items, then after a separator the tools for what was captured,
    // then after another what acts on a conversation.
    const struct {
        QAction *item;   // null: the separator
        QString caption;
        bool checkable;
        bool checked;
        QKeySequence shortcut;
    } items[] = {
        {log.Copy1, u"&Copy"_s, false, false, {}},
        {log.Clear1, u"&Clear"_s, false, false, {}},
        {log.Refresh1, u"&Refresh"_s, true, true, {}},
        {log.LineMode1, u"&LineMode"_s, true, false, {}},
        {log.Debugstring1, u"&Debugstring"_s, true, false, {}},
        {log.Wordwrap1, u"&Word wrap"_s, true, false, {}},
        {nullptr, QString(), false, false, {}},
        {log.Find1, u"&Find..."_s, false, false, QKeySequence(u"Ctrl+F"_s)},
        {log.OnlyThisConnection1, u"Only &this connection"_s, true, false, {}},
        {log.SaveAs1, u"&Save As..."_s, false, false, QKeySequence(u"Ctrl+S"_s)},
        {log.ExportPcapng1, u"E&xport pcapng..."_s, false, false, {}},
        {log.ExportCaCertificate1, u"Export CA C&ertificate..."_s, false, false, {}},
        {log.ClientCertificate1, u"Client Certific&ate..."_s, false, false, {}},
        {nullptr, QString(), false, false, {}},
        {log.Send1, u"Se&nd..."_s, false, false, {}},
        {log.InterceptFromLocal1, u"&Intercept From Local"_s, true, false, {}},
        {log.InterceptFromRemote1, u"Intercept From Rem&ote"_s, true, false, {}},
        {log.SendAgain1, u"Send A&gain"_s, false, false, {}},
        {log.ReplayConnection1, u"Re&play Connection"_s, false, false, {}},
    };
    const QList<QAction *> actions = log.PopupMenu->actions();
    ASSERT_EQ(actions.size(), std::size(items));
    for (size_t i = 0; i < std::size(items); ++i) {
        SCOPED_TRACE(i);
        if (!items[i].item) {
            EXPECT_TRUE(actions.at(i)->isSeparator());
            continue;
        }
        EXPECT_EQ(actions.at(i), items[i].item);
        EXPECT_EQ(actions.at(i)->text(), items[i].caption);
        EXPECT_EQ(actions.at(i)->isCheckable(), items[i].checkable) << items[i].caption.toStdString();
        EXPECT_EQ(actions.at(i)->isChecked(), items[i].checked) << items[i].caption.toStdString();
        EXPECT_EQ(actions.at(i)->shortcut(), items[i].shortcut) << items[i].caption.toStdString();
    }

    const QFontInfo font(log.LogWnd->font());
    EXPECT_TRUE(font.family() == u"Liberation Mono"_s || font.family() == u"DejaVu Sans Mono"_s)
        << font.family().toStdString();
    EXPECT_EQ(font.pixelSize(), 11);
    EXPECT_TRUE(font.fixedPitch());
    const QWidget *viewport = log.LogWnd->viewport();
    EXPECT_EQ(viewport->palette().color(viewport->backgroundRole()), log.palette().color(QPalette::Button));
    EXPECT_EQ(log.LogWnd->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(log.LogWnd->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(log.LogWnd->wordWrap());
}

TEST_F(LogWindow, EntriesAreSeparatedByOneEmptyLine)
{
    const struct {
        const char *name;
        QList<QByteArray> chunks;
        QList<Piece> expected;
    } cases[] = {
        {"first entry has no empty line before it", {"hi"}, {H(u"From Local"_s), T(u"\r\nhi\r\n"_s)}},
        {"two text entries", {"A", "B"}, {H(u"From Local"_s), T(u"\r\nA\r\n\r\n"_s), H(u"From Local"_s), T(u"\r\nB\r\n"_s)}},
        {"entry without data ends in an empty line", {"", "x"}, {H(u"From Local"_s), T(u"\r\n\r\n"_s), H(u"From Local"_s), T(u"\r\nx\r\n"_s)}},
        {"bytes 0 and 9 show as full stops", {QByteArray("AB\x00\x09", 4)}, {H(u"From Local"_s), T(u"\r\nAB..\r\n"_s)}},
        {"chunk ending in CR LF", {"A\r\n", "B"}, {H(u"From Local"_s), T(u"\r\nA\r\n\r\n"_s), H(u"From Local"_s), T(u"\r\nB\r\n"_s)}},
        {"chunk ending in a lone LF", {"A\n", "B"}, {H(u"From Local"_s), T(u"\r\nA\n\r\n"_s), H(u"From Local"_s), T(u"\r\nB\r\n"_s)}},
        {"chunk ending in a lone CR", {"A\r", "B"}, {H(u"From Local"_s), T(u"\r\nA\r\r\n"_s), H(u"From Local"_s), T(u"\r\nB\r\n"_s)}},
        {"Windows-1252 characters", {"\x80\x8a\x9f\xa0\xe9\xff"}, {H(u"From Local"_s), T(u"\r\n\u20ac\u0160\u0178\u00a0\u00e9\u00ff\r\n"_s)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        click(log.Clear1);
        const QDateTime before = QDateTime::currentDateTime();
        for (const QByteArray &chunk : c.chunks)
            add(chunk);
        expectLog(log, c.expected, before, QDateTime::currentDateTime());
    }
}

TEST_F(LogWindow, HeaderShowsDateTimeAndCaption)
{
    log.EntryCaption = u"Connection Opened"_s;
    const QDateTime before = QDateTime::currentDateTime();
    add({});
    const QDateTime after = QDateTime::currentDateTime();
    const QString header = log.LogWnd->store().lineText(0);
    EXPECT_TRUE(header == EntryHeader(before, u"Connection Opened"_s) || header == EntryHeader(after, u"Connection Opened"_s))
        << header.toStdString();
    // Date, then time of day with seconds (none in the first second after midnight), then the caption.
    EXPECT_TRUE(header.endsWith(u" Connection Opened"_s));
    EXPECT_TRUE(QRegularExpression(u"\\d:\\d\\d:\\d\\d"_s).match(header).hasMatch() || before.time().hour() == 0)
        << header.toStdString();
}

TEST_F(LogWindow, DebugstringTogglesTheRenderingOfLaterEntriesOnly)
{
    log.EntryCaption = u"From Remote"_s;
    const QDateTime before = QDateTime::currentDateTime();
    add("Hello, World!\r\n");
    click(log.Debugstring1);
    EXPECT_TRUE(log.Debugstring1->isChecked());
    add("Hello, World!\r\n");
    click(log.Debugstring1);
    add("x");
    expectLog(log,
              {H(u"From Remote"_s), T(u"\r\nHello, World!\r\n\r\n"_s), H(u"From Remote"_s),
               T(u"\r\n0000 48 65 6C 6C 6F 2C 20 57-6F 72 6C 64 21 0D 0A    Hello, World!..\r\n\r\n"_s),
               H(u"From Remote"_s), T(u"\r\nx\r\n"_s)},
              before, QDateTime::currentDateTime());
}

TEST_F(LogWindow, EntryShowsTheHiddenWindowAndClosingOnlyHidesIt)
{
    add("one");
    EXPECT_TRUE(log.isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log, 10000));
    log.close();
    EXPECT_FALSE(log.isVisible());
    EXPECT_TRUE(log.LogText().contains(u"one"_s));
    add("two");
    EXPECT_TRUE(log.isVisible());
    EXPECT_TRUE(log.LogText().contains(u"one"_s));
}

TEST_F(LogWindow, RefreshFollowsNewEntriesOrKeepsTheCaret)
{
    showExposed();
    TLogView *view = log.LogWnd;
    for (int i = 0; i < 100; ++i)
        add(QByteArray::number(i));
    // Following: the caret sits at the end and the last line is in view.
    EXPECT_EQ(view->caretPosition(), view->endPosition());
    EXPECT_GT(view->firstVisibleLine(), 0);
    EXPECT_TRUE(view->caretRect().isValid());

    click(log.Refresh1);
    EXPECT_FALSE(log.Refresh1->isChecked());
    view->setCaretPosition({150, 1});
    view->ensureCaretVisible();
    const qint64 top = view->firstVisibleLine();
    view->setCaretPosition({150, 3}, true);  // the next entry collapses the selection onto the caret
    const QString lastBefore = view->store().lineText(view->store().lineCount() - 1);
    for (int i = 0; i < 20; ++i)
        add("more");
    EXPECT_EQ(view->caretPosition(), (TTextPos{150, 3}));
    EXPECT_FALSE(view->hasSelection());
    EXPECT_EQ(view->firstVisibleLine(), top);
    EXPECT_EQ(view->store().lineText(view->store().lineCount() - 1), u"more"_s);
    EXPECT_NE(lastBefore, u"more"_s);

    click(log.Refresh1);
    add("last");
    EXPECT_EQ(view->caretPosition(), view->endPosition());
}

TEST_F(LogWindow, CopyPutsTheWholeLogOnTheClipboardAndCollapsesTheSelection)
{
    showExposed();
    for (int i = 0; i < 80; ++i)
        add("line " + QByteArray::number(i) + "\r\nsecond\n");
    TLogView *view = log.LogWnd;
    view->setCaretPosition({3, 1});
    view->setCaretPosition({5, 2}, true);
    ASSERT_TRUE(view->hasSelection());
    const QString whole = log.LogText();

    click(log.Copy1);
    EXPECT_FALSE(view->hasSelection());
    EXPECT_EQ(view->caretPosition(), TTextPos{});
    EXPECT_EQ(view->firstVisibleLine(), 0);
    // The clipboard keeps what was copied, through later entries and a Clear.
    add("after");
    click(log.Clear1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), whole);
    EXPECT_TRUE(whole.contains(u"line 79\r\nsecond\n\r\n"_s));
}

// Whatever the user does while a large Copy is rendered, the event loop goes
// on, nothing is rendered inside a clipboard call, and the clipboard ends with
// what the user expects: the latest Copy, of the log as it was at its click; a
// Clear or new entries do not touch a copy already made.
TEST_F(LogWindow, CopyOfALargeLogKeepsTheEventLoopRunningWhileItRenders)
{
    showExposed();
    QClipboard *clipboard = QGuiApplication::clipboard();
    TLogView *view = log.LogWnd;
    const QByteArray chunk(64 * 1024, 'q');
    const struct {
        const char *name;
        // Done while the copy renders; gives the text the clipboard must end with.
        std::function<QString(const QString &copied)> meanwhile;
    } cases[] = {
        {"entries that arrive are not in the copy",
         [&](const QString &copied) {
             add("arrived while copying");
             return copied;
         }},
        {"a second Copy of the grown log wins",
         [&](const QString &) {
             add("arrived while copying");
             click(log.Copy1);
             return log.LogText();
         }},
        {"a Clear leaves the copy whole",
         [&](const QString &copied) {
             click(log.Clear1);
             add("after the clear");
             return copied;
         }},
        {"a small Copy after a Clear wins",
         [&](const QString &) {
             click(log.Clear1);
             add("after the clear");
             click(log.Copy1);
             return log.LogText();
         }},
        {"of three Copies the last wins",
         [&](const QString &) {
             add("one");
             click(log.Copy1);
             add("two");
             click(log.Copy1);
             return log.LogText();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        click(log.Clear1);
        for (int i = 0; i < 200; ++i)   // about 13 million characters
            add(chunk);
        const QString whole = log.LogText();
        clipboard->setText(u"before"_s);
        QSignalSpy changed(clipboard, &QClipboard::dataChanged);
        click(log.Copy1);
        ASSERT_TRUE(view->copying());
        // Something queued after the click runs while the text is produced.
        bool ran = false;
        bool ranWhileCopying = false;
        QString expected;
        QMetaObject::invokeMethod(&log, [&] {
            ranWhileCopying = view->copying() && clipboard->text() == u"before"_s;
            expected = c.meanwhile(whole);
            ran = true;
        }, Qt::QueuedConnection);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ran && !view->copying(); }, 60000));
        EXPECT_TRUE(ranWhileCopying);
        // Exactly one text reached the clipboard, and no copy is left to overwrite it.
        EXPECT_EQ(changed.count(), 1);
        const QString copied = clipboard->text();
        EXPECT_EQ(copied.size(), expected.size());
        EXPECT_TRUE(copied == expected);
    }

    // Reading the clipboard runs no events: the text is all there already.
    bool ranInside = false;
    QMetaObject::invokeMethod(&log, [&] { ranInside = true; }, Qt::QueuedConnection);
    EXPECT_FALSE(clipboard->text().isEmpty());
    EXPECT_FALSE(ranInside);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ranInside; }));
}

TEST_F(LogWindow, ClearEmptiesTheLogAndTheNextEntryStartsAtTheTop)
{
    showExposed();
    for (int i = 0; i < 100; ++i)
        add("x");
    click(log.Clear1);
    EXPECT_TRUE(log.LogText().isEmpty());
    EXPECT_EQ(log.LogWnd->firstVisibleLine(), 0);
    const QDateTime before = QDateTime::currentDateTime();
    add("y");
    expectLog(log, {H(u"From Local"_s), T(u"\r\ny\r\n"_s)}, before, QDateTime::currentDateTime());
    EXPECT_EQ(log.LogWnd->firstVisibleLine(), 0);
}

TEST_F(LogWindow, LineModeTogglesAndReportsTheNewState)
{
    QList<bool> reported;
    log.OnLineModeChanged = [&reported](bool on) { reported.append(on); };
    click(log.LineMode1);
    EXPECT_TRUE(log.LineMode1->isChecked());
    click(log.LineMode1);
    EXPECT_FALSE(log.LineMode1->isChecked());
    EXPECT_EQ(reported, (QList<bool>{true, false}));
}

TEST_F(LogWindow, EachEntryIsPaintedInItsColour)
{
    showExposed();
    log.EntryColor = clRed;
    add("RRRRRRRRRRRR");
    log.EntryColor = clBlue;
    add("BBBBBBBBBBBB");
    EXPECT_EQ(log.LogWnd->store().lineColor(1), clRed);
    EXPECT_EQ(log.LogWnd->store().lineColor(4), clBlue);

    const QImage image = log.LogWnd->viewport()->grab().toImage();
    const int lineHeight = qCeil(QFontMetricsF(log.LogWnd->font()).lineSpacing());
    const auto rowImage = [&](int row) { return image.copy(0, row * lineHeight, image.width(), lineHeight); };
    const auto reddish = [](QColor c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; };
    const auto bluish = [](QColor c) { return c.blue() > 180 && c.red() < 80 && c.green() < 80; };
    EXPECT_GT(countPixels(rowImage(1), reddish), 0);
    EXPECT_EQ(countPixels(rowImage(1), bluish), 0);
    EXPECT_GT(countPixels(rowImage(4), bluish), 0);
    EXPECT_EQ(countPixels(rowImage(4), reddish), 0);
}

TEST_F(LogWindow, MouseDragSelectsAcrossEntriesAndCtrlCCopiesIt)
{
    showExposed();
    click(log.Refresh1);  // keep the first lines in view
    add("first");
    add("second");
    TLogView *view = log.LogWnd;
    // Lines: 0 header, 1 "first", 2 separator, 3 header, 4 "second".
    QWidget *viewport = view->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, cellCenter(view, 1, 2));
    QTest::mouseMove(viewport, cellCenter(view, 3, 5));
    QTest::mouseMove(viewport, cellCenter(view, 4, 3));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cellCenter(view, 4, 3));
    EXPECT_EQ(view->selectionStart(), (TTextPos{1, 2}));
    EXPECT_EQ(view->selectionEnd(), (TTextPos{4, 3}));

    QGuiApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    const QString header2 = view->store().lineText(3);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"rst\r\n\r\n"_s + header2 + u"\r\nsec"_s);

    QTest::mouseDClick(viewport, Qt::LeftButton, {}, cellCenter(view, 4, 2));
    EXPECT_EQ(view->selectedText(), u"second"_s);
}

TEST_F(LogWindow, KeyboardMovesAndExtendsTheCaret)
{
    showExposed();
    click(log.Refresh1);
    add("abc");
    add("defgh");
    TLogView *view = log.LogWnd;
    // Lines: 0 header, 1 "abc", 2 "", 3 header, 4 "defgh", 5 the place after the last break.
    const struct {
        const char *name;
        TTextPos start;
        QList<QPair<Qt::Key, Qt::KeyboardModifiers>> keys;
        TTextPos anchor;
        TTextPos caret;
    } cases[] = {
        {"right past a line end", {1, 2}, {{Qt::Key_Right, {}}, {Qt::Key_Right, {}}}, {2, 0}, {2, 0}},
        {"left past a line start", {2, 0}, {{Qt::Key_Left, {}}}, {1, 3}, {1, 3}},
        {"up keeps aiming at its column across short lines", {4, 4}, {{Qt::Key_Up, {}}, {Qt::Key_Up, {}}, {Qt::Key_Up, {}}}, {1, 3}, {1, 3}},
        {"up then down returns to the column", {4, 4}, {{Qt::Key_Up, {}}, {Qt::Key_Down, {}}}, {4, 4}, {4, 4}},
        {"home and shift end", {4, 2}, {{Qt::Key_Home, {}}, {Qt::Key_End, Qt::ShiftModifier}}, {4, 0}, {4, 5}},
        {"ctrl end", {1, 1}, {{Qt::Key_End, Qt::ControlModifier}}, {5, 0}, {5, 0}},
        {"shift ctrl home", {4, 1}, {{Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier}}, {4, 1}, {0, 0}},
        {"shift down", {1, 1}, {{Qt::Key_Down, Qt::ShiftModifier}}, {1, 1}, {2, 0}},
        {"left collapses a selection to its start", {1, 1}, {{Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_Left, {}}}, {1, 1}, {1, 1}},
        {"select all", {1, 1}, {{Qt::Key_A, Qt::ControlModifier}}, {0, 0}, {5, 0}},
        {"page down stops at the end", {1, 1}, {{Qt::Key_PageDown, {}}}, {5, 0}, {5, 0}},
        {"shift page up stops at the start", {4, 2}, {{Qt::Key_PageUp, Qt::ShiftModifier}}, {4, 2}, {0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        view->setCaretPosition(c.start);
        for (const auto &[key, modifiers] : c.keys)
            QTest::keyClick(view, key, modifiers);
        EXPECT_EQ(view->selectionStart(), std::min(c.anchor, c.caret));
        EXPECT_EQ(view->selectionEnd(), std::max(c.anchor, c.caret));
        EXPECT_EQ(view->caretPosition(), c.caret);
    }
}

TEST_F(LogWindow, WordWrapSplitsOnlyWithWrapOn)
{
    showExposed();
    QByteArray longLine;
    for (int i = 0; i < 60; ++i)
        longLine += "word" + QByteArray::number(i) + ' ';
    add(longLine);
    TLogView *view = log.LogWnd;
    const auto rowsOfLine = [view](qint64 line) {
        QList<TLogView::Row> rows;
        for (const TLogView::Row &r : view->visibleRows()) {
            if (r.line == line)
                rows.append(r);
        }
        return rows;
    };
    EXPECT_EQ(rowsOfLine(1).size(), 1);
    EXPECT_GT(view->horizontalScrollBar()->maximum(), 0);
    view->setCaretPosition({1, 300});
    view->ensureCaretVisible();
    EXPECT_GT(view->firstVisibleColumn(), 0);
    EXPECT_TRUE(view->viewport()->rect().contains(view->caretRect()));

    click(log.Wordwrap1);
    EXPECT_TRUE(view->wordWrap());
    const QList<TLogView::Row> rows = rowsOfLine(1);
    ASSERT_GT(rows.size(), 1);
    QString joined;
    const int columns = int(view->viewport()->width() / QFontMetricsF(view->font()).horizontalAdvance(u'M'));
    for (const TLogView::Row &r : rows) {
        EXPECT_EQ(r.column, joined.size());
        EXPECT_LE(r.text.trimmed().size(), columns);
        joined += r.text;
    }
    EXPECT_EQ(joined, view->store().lineText(1));
    // Rows break after a space, so no word is cut.
    for (qsizetype i = 0; i + 1 < rows.size(); ++i)
        EXPECT_TRUE(rows.at(i).text.endsWith(u' ')) << rows.at(i).text.toStdString();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);

    click(log.Wordwrap1);
    EXPECT_EQ(rowsOfLine(1).size(), 1);
}

TEST_F(LogWindow, WithWrapTheCaretIsScrolledIntoView)
{
    showExposed();
    click(log.Refresh1);
    click(log.Wordwrap1);
    for (int i = 0; i < 60; ++i)
        add(QByteArray(20, 'a') + ' ' + QByteArray(400, char('a' + i % 26)));
    TLogView *view = log.LogWnd;
    const QRect visible = view->viewport()->rect();
    const TTextPos cases[] = {{3 * 40 + 1, 390}, {3 * 59 + 1, 10}, {1, 100}, {3 * 30 + 1, 0}, {0, 0}};
    for (const TTextPos &pos : cases) {
        SCOPED_TRACE(pos.line);
        view->setCaretPosition(pos);
        view->ensureCaretVisible();
        const QRect caret = view->caretRect();
        ASSERT_TRUE(caret.isValid());
        EXPECT_TRUE(visible.contains(caret)) << caret.y() << " " << caret.x();
    }
    EXPECT_EQ(view->firstVisibleLine(), 0);
}

TEST_F(LogWindow, ContextMenuOfTheViewIsThePopupMenu)
{
    showExposed();
    QWidget *viewport = log.LogWnd->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), viewport->mapToGlobal(QPoint(10, 10)));
    QCoreApplication::sendEvent(viewport, &event);
    EXPECT_TRUE(log.PopupMenu->isVisible());
    log.PopupMenu->hide();
}

TEST_F(LogWindow, ScrollsToAndPaintsALineDeepInALargeLog)
{
    showExposed();
    click(log.Refresh1);
    for (int i = 0; i < 200000; ++i) {
        log.EntryColor = i % 2 ? clRed : clNavy;
        add("entry " + QByteArray::number(i));
    }
    TLogView *view = log.LogWnd;
    // Every entry has a header, its data and a separator; entry 150,000's data is on line 450,001.
    const qint64 line = 3 * 150000 + 1;
    ASSERT_EQ(view->store().lineText(line), u"entry 150000"_s);
    view->setCaretPosition({line, 4});
    view->ensureCaretVisible();
    const qint64 top = view->firstVisibleLine();
    EXPECT_LE(top, line);
    EXPECT_LT(line, top + view->visibleRows().size());
    EXPECT_EQ(view->visibleRows().first().line, top);
    EXPECT_EQ(view->verticalScrollBar()->value(), top);

    const QImage image = view->viewport()->grab().toImage();
    const QColor background = view->palette().color(QPalette::Button);
    EXPECT_GT(countPixels(image, [&](QColor c) { return c != background; }), 100);

    // Char positions and lines agree deep in the log too.
    const qint64 pos = view->caretCharPosition();
    EXPECT_EQ(view->textPosition(pos), (TTextPos{line, 4}));
    view->setCaretPosition({});
    view->setCaretCharPosition(pos);
    EXPECT_EQ(view->caretPosition(), (TTextPos{line, 4}));
    EXPECT_EQ(view->store().text(pos, pos + 8), u"y 150000"_s);
}

// A flood of entries moves the vertical bar, not the horizontal one: the
// painting that follows must leave the unchanged bar alone.
TEST_F(LogWindow, AFloodOfEntriesRepaintsOnlyWhatChanged)
{
    showExposed();
    TLogView *view = log.LogWnd;
    add("first");
    ASSERT_TRUE(waitForFramePainted(view));
    const int horizontalMax = view->horizontalScrollBar()->maximum();
    PaintCount text(view->viewport()), vertical(view->verticalScrollBar()), horizontal(view->horizontalScrollBar());
    for (int i = 0; i < 300; ++i) {
        add("entry");
        QTest::qWait(1);   // entries spread over many frames, as a busy connection sends them
    }
    ASSERT_TRUE(waitForFramePainted(view));
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), horizontalMax);
    EXPECT_EQ(horizontal.paints, 0);
    EXPECT_GT(vertical.paints, 0);
    EXPECT_GT(text.paints, 0);
    EXPECT_EQ(view->verticalScrollBar()->value(), view->firstVisibleLine());
    EXPECT_EQ(view->visibleRows().last().line, view->store().lineCount());   // the caret's empty last line
}

// The bars keep their last picture while their look stays the same; what they
// show must match a plain scroll bar in the same state.
TEST_F(LogWindow, ScrollBarsLookLikePlainOnesInEveryState)
{
    showExposed();
    TLogView *view = log.LogWnd;
    const auto expectPlainLook = [&](QScrollBar *bar, const char *what) {
        ASSERT_TRUE(waitForFramePainted(view));   // no frame pending: the bars paint as they stand
        QScrollBar plain(bar->orientation(), bar->parentWidget());
        plain.setGeometry(bar->geometry());
        plain.setRange(bar->minimum(), bar->maximum());
        plain.setPageStep(bar->pageStep());
        plain.setValue(bar->value());
        plain.setEnabled(bar->isEnabled());
        plain.show();
        EXPECT_EQ(bar->grab().toImage(), plain.grab().toImage())
            << what << ": range " << bar->maximum() << ", value " << bar->value();
    };
    QScrollBar *v = view->verticalScrollBar();
    QScrollBar *h = view->horizontalScrollBar();
    expectPlainLook(v, "empty");
    expectPlainLook(h, "empty");
    for (int i = 0; i < 400; ++i)
        add("entry " + QByteArray::number(i) + QByteArray(i % 97, 'w'));
    expectPlainLook(v, "at the end");
    expectPlainLook(h, "at the start");
    // More lines: the range grows while the thumb may stay put at the end.
    for (int i = 0; i < 50; ++i)
        add("more");
    expectPlainLook(v, "at the end, longer");
    view->setCaretPosition({view->store().lineCount() / 2, 60});
    view->ensureCaretVisible();
    expectPlainLook(v, "in the middle");
    expectPlainLook(h, "scrolled right");
    view->setCaretPosition({});
    view->ensureCaretVisible();
    expectPlainLook(v, "at the start");
    expectPlainLook(h, "back at the start");
    v->setEnabled(false);
    expectPlainLook(v, "disabled");
}

namespace {

// Holds back the ticks of the view's frame timer until the test lets one
// through, so a frame lasts as long as the test needs, however slow the
// machine. A tick held back leaves the timer running: it comes again a
// period later, and is held again.
class FrameGate : public QObject
{
public:
    explicit FrameGate(TLogView *view) : m_timer(view->frameTimer()) { m_timer.installEventFilter(this); }
    ~FrameGate() override { m_timer.removeEventFilter(this); }

    bool frameRunning() const { return m_timer.isActive(); }
    // Ticks that came and were held back.
    int held() const { return m_held; }
    // Lets the running frame end, and delivers the paints its end asks for.
    [[nodiscard]] bool endFrame()
    {
        if (!m_timer.isActive())
            return false;
        m_open = true;
        const bool ended = QTest::qWaitFor([this] { return !m_open; }, 10000);
        QCoreApplication::sendPostedEvents();
        return ended;
    }
    // Ends frames until one ends with nothing waiting: the next change paints at once.
    [[nodiscard]] bool endPacing()
    {
        for (int i = 0; i < 10 && m_timer.isActive(); ++i) {
            if (!endFrame())
                return false;
        }
        return !m_timer.isActive();
    }

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() != QEvent::Timer)
            return false;
        if (!std::exchange(m_open, false)) {
            ++m_held;
            return true;
        }
        return false;
    }

private:
    QTimer &m_timer;
    bool m_open = false;
    int m_held = 0;
};

} // namespace

// The first entry after a frame without changes is painted at once; entries
// that follow within the frame its paint starts wait for the frame's end and
// are painted together, however long the frame takes.
TEST_F(LogWindow, EntriesWithinOneFrameArePaintedOnce)
{
    showExposed();
    TLogView *view = log.LogWnd;
    FrameGate frame(view);
    ASSERT_TRUE(pageThenPause(frame));
    PaintCount text(view->viewport()), bar(view->verticalScrollBar());
    add("second");
    QCoreApplication::processEvents();
    EXPECT_EQ(text.paints, 1);
    EXPECT_EQ(bar.paints, 1);
    ASSERT_TRUE(frame.frameRunning());
    for (int i = 0; i < 10; ++i) {
        add("more " + QByteArray::number(i));
        QCoreApplication::processEvents();
    }
    // Frame periods pass on the clock; the frame itself goes on while its ticks are held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.held() >= 2; }, 10000));
    EXPECT_EQ(text.paints, 1);
    EXPECT_EQ(bar.paints, 1);
    EXPECT_TRUE(view->repaintPending());
    ASSERT_TRUE(frame.endFrame());
    EXPECT_EQ(text.paints, 2);   // the waiting entries, together
    EXPECT_EQ(bar.paints, 2);
    EXPECT_FALSE(view->repaintPending());
    EXPECT_EQ(view->visibleRows().last().line, view->store().lineCount());
    // The paint at the frame's end starts another frame; one without entries ends the pacing.
    ASSERT_TRUE(frame.frameRunning());
    ASSERT_TRUE(frame.endFrame());
    EXPECT_EQ(text.paints, 2);
    EXPECT_FALSE(frame.frameRunning());
    add("after the pause");
    QCoreApplication::processEvents();
    EXPECT_EQ(text.paints, 3);
    EXPECT_EQ(view->visibleRows().last().line, view->store().lineCount());
}

// Entries that come together after a pause, before the paint the first one
// asks for (one pass of the event loop serving several connections): that
// paint shows them all, and they start the frame at whose end the bar
// catches up with them, in one more paint.
TEST_F(LogWindow, EntriesBeforeTheFirstOnesPaintWaitForTheFrameWithIt)
{
    showExposed();
    TLogView *view = log.LogWnd;
    FrameGate frame(view);
    ASSERT_TRUE(pageThenPause(frame));
    PaintCount text(view->viewport()), bar(view->verticalScrollBar());
    add("after the pause");
    EXPECT_EQ(view->verticalScrollBar()->value(), view->firstVisibleLine());   // painted at once, bar and all
    EXPECT_FALSE(frame.frameRunning());
    for (int i = 0; i < 5; ++i)
        add("with it " + QByteArray::number(i));
    EXPECT_TRUE(frame.frameRunning());
    EXPECT_TRUE(view->repaintPending());
    QCoreApplication::processEvents();
    EXPECT_EQ(text.paints, 1);
    EXPECT_EQ(view->visibleRows().last().line, view->store().lineCount());
    ASSERT_TRUE(frame.endFrame());
    EXPECT_EQ(text.paints, 2);
    EXPECT_GE(bar.paints, 1);
    EXPECT_EQ(view->verticalScrollBar()->value(), view->firstVisibleLine());
    EXPECT_FALSE(view->repaintPending());
}

namespace {

// What the view told its listeners, in order: the text grown from a place,
// a caret move, or the store about to change.
struct ViewNews : QObject {
    explicit ViewNews(TLogView *view)
    {
        connect(view, &TLogView::grown, this, [this](qint64 from) { told.append(u"grown %1"_s.arg(from)); });
        connect(view, &TLogView::caretMoved, this, [this] { told.append(u"caret"_s); });
        connect(view, &TLogView::aboutToChangeStore, this, [this] { told.append(u"store"_s); });
    }
    QStringList take() { return std::exchange(told, {}); }
    QStringList told;
};

} // namespace

// Listeners hear of the first entry after a pause at once; of the entries
// that follow within the frame, once at its end, the text before the caret,
// though the caret and the view follow each entry at once. What they have
// not heard yet comes before anything else they hear: a caret set by hand,
// or a Clear.
TEST_F(LogWindow, EntriesWithinOneFrameAreToldOfOnceAtItsEnd)
{
    showExposed();
    TLogView *view = log.LogWnd;
    FrameGate frame(view);
    ASSERT_TRUE(pageThenPause(frame));
    ViewNews news(view);

    qint64 from = view->store().charCount();
    add("after the pause");
    EXPECT_EQ(news.take(), (QStringList{u"grown %1"_s.arg(from), u"caret"_s}));
    QCoreApplication::processEvents();
    ASSERT_TRUE(frame.frameRunning());

    from = view->store().charCount();
    for (int i = 0; i < 10; ++i) {
        add("more " + QByteArray::number(i));
        EXPECT_EQ(view->caretPosition(), view->endPosition());
        EXPECT_EQ(view->visibleRows().last().line, view->store().lineCount());
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(news.take().isEmpty());
    ASSERT_TRUE(frame.endFrame());
    EXPECT_EQ(news.take(), (QStringList{u"grown %1"_s.arg(from), u"caret"_s}));

    // Within the next frame: a caret put by hand is told at once, after the text.
    ASSERT_TRUE(frame.frameRunning());
    from = view->store().charCount();
    add("one more");
    view->setCaretPosition({1, 3});
    EXPECT_EQ(news.take(), (QStringList{u"grown %1"_s.arg(from), u"caret"_s}));
    // Not following, the caret stays where it was put: an entry does not move it.
    click(log.Refresh1);
    from = view->store().charCount();
    add("kept");
    EXPECT_EQ(view->caretPosition(), (TTextPos{1, 3}));
    click(log.Refresh1);
    add("followed");
    log.Clear1->trigger();
    EXPECT_EQ(news.take(),
              (QStringList{u"grown %1"_s.arg(from), u"caret"_s, u"store"_s, u"caret"_s}));
}

namespace {

// The HTML on the clipboard, read by Qt's own HTML reader: the same text as the
// plain text, and every character in the colour of its line's entry.
void expectColouredCopy(const TLogStore &store, qint64 from, qint64 to)
{
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(mime);
    ASSERT_TRUE(mime->hasText());
    ASSERT_TRUE(mime->hasHtml());
    const QString text = store.text(from, to);
    EXPECT_TRUE(mime->text() == text);
    QTextDocument document;
    document.setHtml(mime->html());
    QString lines = text;
    lines.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
    QString read = document.toRawText();
    read.replace(QChar::ParagraphSeparator, u'\n');
    ASSERT_EQ(read.size(), lines.size());
    EXPECT_TRUE(read == lines);
    qint64 line = store.lineAt(from);
    qint64 checked = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next(), ++line) {
        const QColor color = toQColor(store.lineColor(line));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            ASSERT_EQ(fragment.charFormat().foreground().color(), color) << "line " << line;
            checked += fragment.length();
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace

// "&Copy" and Ctrl+C also offer the text as HTML, each entry in its colour,
// black given as explicitly as any other; a large copy renders both a slice
// at a time.
TEST_F(LogWindow, CopyAlsoOffersTheTextAsHtmlInTheEntriesColours)
{
    showExposed();
    TLogView *view = log.LogWnd;
    const TColor colors[] = {clBlack, clMaroon, clBlue, clBlack, clFuchsia};
    const auto fill = [&](int entries, qsizetype size) {
        click(log.Clear1);
        for (int i = 0; i < entries; ++i) {
            log.EntryColor = colors[i % std::size(colors)];
            QByteArray data = "line <" + QByteArray::number(i) + "> & \"more\"\r\n\x1b[1mbold\x7f\xe9\xa0\tend";
            while (data.size() < size)
                data += "\r\n" + data.left(60);
            add(data);
        }
    };

    fill(12, 0);
    click(log.Copy1);
    ASSERT_FALSE(view->copying());
    expectColouredCopy(view->store(), 0, view->store().charCount());
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->html().contains(u"color:#000000"_s));

    // A selection from inside one entry to inside another.
    view->setCaretPosition({1, 3});
    view->setCaretPosition({8, 2}, true);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    expectColouredCopy(view->store(), view->charPosition(view->selectionStart()), view->charPosition(view->selectionEnd()));

    fill(45, 64 * 1024);   // about 3 million characters: more than one slice
    click(log.Copy1);
    ASSERT_TRUE(view->copying());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->copying(); }, 60000));
    expectColouredCopy(view->store(), 0, view->store().charCount());
}

namespace {

// Entries of two pairs in turn, and notes of no pair: the pair's number, the
// data. A note is of pair 0.
void addOfPair(TLog &log, quint32 number, const QByteArray &data, TLogEvent event = TLogEvent::FromClient)
{
    log.EntryColor = number == 1 ? clNavy : number == 2 ? clMaroon : clBlack;
    log.EntryCaption = number == 0 ? u"a note"_s : u"From Local"_s;
    log.EntryPair = number == 0 ? TLogPair() : TLogPair{number, {u"127.0.0.1"_s, quint16(40000 + number)}, {u"127.0.0.2"_s, 80}};
    log.EntryEvent = number == 0 ? TLogEvent::None : event;
    log.AddEntry(data);
}

// The log of a pair's entries as a store given just those entries would show it.
QString textOfPair(const TLogStore &whole, quint32 number)
{
    TLogStore only;
    for (qint64 i = 0; i < whole.entryCount(); ++i) {
        const TLogStore::Record r = whole.record(i);
        if (r.pair == number)
            only.append(r.color, r.caption, r.usecs, r.render, r.data, {}, r.event);
    }
    return only.text();
}

} // namespace

// "Only this connection" narrows the view to the pair of the entry at the
// caret and keeps it live; unchecked, the whole log shows again with the caret
// on the same entry. Copy takes what is shown; a Clear clears both.
TEST_F(LogWindow, OnlyThisConnectionNarrowsTheViewToThePairAtTheCaret)
{
    showExposed();
    TLogView *view = log.LogWnd;
    QAction *only = log.OnlyThisConnection1;

    // Nothing to narrow to: an empty log, a note of no pair.
    click(only);
    EXPECT_FALSE(only->isChecked());
    addOfPair(log, 0, "a note");
    click(only);
    EXPECT_FALSE(only->isChecked());
    EXPECT_EQ(log.ShownPair(), 0u);

    for (int i = 0; i < 30; ++i) {
        addOfPair(log, 1 + i % 2, "chunk " + QByteArray::number(i) + (i % 3 ? "\r\n" : ""));
        if (i % 7 == 0)
            addOfPair(log, 0, "note " + QByteArray::number(i));
    }
    const std::shared_ptr<TLogStore> whole = view->sharedStore();
    const QString wholeText = log.LogText();
    // The caret on the data of pair 2's entry "chunk 13", at its fourth character.
    const qint64 at = wholeText.indexOf(u"chunk 13"_s) + 3;
    view->setCaretCharPosition(at);
    const qint64 entry = whole->entryOfLine(view->caretPosition().line);
    ASSERT_EQ(whole->entryPair(entry), 2u);
    const qint64 offset = at - whole->entryStart(entry);

    click(only);
    ASSERT_TRUE(only->isChecked());
    EXPECT_EQ(log.ShownPair(), 2u);
    EXPECT_EQ(log.LogText(), textOfPair(*whole, 2));
    // The caret is on the same entry, at the same place in it.
    const TLogStore &shown = view->store();
    const qint64 shownEntry = shown.entryOfLine(view->caretPosition().line);
    EXPECT_EQ(shown.sourceEntry(shownEntry), entry);
    EXPECT_EQ(view->caretCharPosition() - shown.entryStart(shownEntry), offset);
    EXPECT_TRUE(view->store().text(view->caretCharPosition(), view->caretCharPosition() + 5) == u"nk 13"_s);

    // Live: the pair's new entries show, the others only in the whole log.
    click(log.Refresh1);   // the caret stays where it is
    addOfPair(log, 1, "pair one while narrowed");
    addOfPair(log, 2, "pair two while narrowed");
    addOfPair(log, 0, "a note while narrowed");
    EXPECT_FALSE(log.LogText().contains(u"pair one while narrowed"_s));
    EXPECT_TRUE(log.LogText().endsWith(u"pair two while narrowed\r\n"_s));
    EXPECT_EQ(log.LogText(), textOfPair(*whole, 2));
    EXPECT_EQ(view->store().text(view->caretCharPosition(), view->caretCharPosition() + 5), u"nk 13"_s);

    // Copy takes what is shown.
    click(log.Copy1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), log.LogText());

    view->setCaretCharPosition(log.LogText().indexOf(u"chunk 27"_s) + 2);
    const qint64 shownAt = view->store().entryOfLine(view->caretPosition().line);
    const qint64 back = view->store().sourceEntry(shownAt);
    click(only);
    EXPECT_FALSE(only->isChecked());
    EXPECT_EQ(log.ShownPair(), 0u);
    EXPECT_EQ(view->sharedStore(), whole);
    EXPECT_TRUE(log.LogText().contains(u"pair one while narrowed"_s));
    EXPECT_TRUE(log.LogText().endsWith(u"a note while narrowed\r\n"_s));
    EXPECT_EQ(whole->entryOfLine(view->caretPosition().line), back);
    EXPECT_EQ(log.LogText().mid(view->caretCharPosition(), 6), u"unk 27"_s);
    const QRect caret = view->caretRect();
    EXPECT_TRUE(caret.isValid() && view->viewport()->rect().contains(caret));

    // A Clear while narrowed clears the whole log too; the pair goes on showing.
    view->setCaretCharPosition(log.LogText().indexOf(u"chunk 28"_s));
    click(only);
    ASSERT_EQ(log.ShownPair(), 1u);
    click(log.Clear1);
    EXPECT_TRUE(log.LogText().isEmpty());
    addOfPair(log, 1, "one after the clear");
    addOfPair(log, 2, "two after the clear");
    EXPECT_TRUE(log.LogText().endsWith(u"one after the clear\r\n"_s));
    EXPECT_FALSE(log.LogText().contains(u"two"_s));
    click(only);
    EXPECT_TRUE(log.LogText().endsWith(u"two after the clear\r\n"_s));
    EXPECT_FALSE(log.LogText().contains(u"chunk"_s));
    EXPECT_EQ(view->store().entryCount(), 2);
}

TEST_F(LogWindow, FindIsAskedForByCtrlFAndTheMenu)
{
    showExposed();
    log.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&log));
    QSignalSpy asked(&log, &TLog::FindRequested);
    QTest::keyClick(log.LogWnd, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(asked.count(), 1);
    click(log.Find1);
    EXPECT_EQ(asked.count(), 2);
}

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Ctrl+S asks for a file and writes exactly the text Copy gives, in UTF-8; a
// large log a slice at a time while the event loop goes on, appearing under
// its name only once whole.
TEST_F(LogWindow, SaveAsWritesTheTextCopyGives)
{
    showExposed();
    log.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&log));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSignalSpy written(&log, &TLog::FileWritten);

    log.EntryColor = clMaroon;
    add("na\xefve caf\xe9 \x80 \x00\x01\x09\x0a lone\nLF\r\nCR LF"_ba);
    click(log.Debugstring1);
    add("dumped \xff");
    click(log.Debugstring1);
    const QString small = dir.filePath(u"small.txt"_s);
    dialogs::FileDialogAnswer answer(&log, small);
    QTest::keyClick(log.LogWnd, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.mode, QFileDialog::AcceptSave);
    ASSERT_TRUE(written.wait(10000) || written.count() == 1);
    EXPECT_EQ(written.at(0).at(0).toString(), small);
    EXPECT_TRUE(written.at(0).at(1).toString().isEmpty());
    const QByteArray bytes = readFile(small);
    EXPECT_TRUE(bytes == log.LogText().toUtf8());
    EXPECT_TRUE(bytes.contains("\r\nna\xc3\xafve caf\xc3\xa9 \xe2\x82\xac ...\n lone\nLF\r\nCR LF\r\n\r\n"));
    EXPECT_TRUE(bytes.contains("\r\n0000 64 75 6D 70 65 64 20 FF"));

    // About twelve million characters: several slices.
    for (int i = 0; i < 180; ++i)
        add(QByteArray(64 * 1024, char('a' + i % 26)) + "\xe9");
    const QString large = dir.filePath(u"large.txt"_s);
    bool ranWhileWriting = false;
    log.SaveLog(large);
    ASSERT_TRUE(log.WritingFile());
    QMetaObject::invokeMethod(&log, [&] { ranWhileWriting = log.WritingFile() && !QFile::exists(large); },
                              Qt::QueuedConnection);
    add("arrived while saving");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.WritingFile(); }, 60000));
    EXPECT_TRUE(ranWhileWriting);
    ASSERT_EQ(written.count(), 2);
    EXPECT_TRUE(written.at(1).at(1).toString().isEmpty());
    const QString saved = QString::fromUtf8(readFile(large));
    EXPECT_EQ(saved.size() + log.LogText().size() - log.LogText().lastIndexOf(u"\r\n\r\n"_s) - 2, log.LogText().size());
    EXPECT_TRUE(log.LogText().startsWith(saved));
    EXPECT_FALSE(saved.contains(u"arrived while saving"_s));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{u"large.txt"_s, u"small.txt"_s}));
}

// A file that cannot be written leaves nothing under its name, an old file
// there untouched, and says why in a message box.
TEST_F(LogWindow, SaveAsFailuresLeaveNoFileAndSayWhy)
{
    showExposed();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int i = 0; i < 40; ++i)
        add(QByteArray(64 * 1024, 'x'));   // about 2.6 MB
    const QString old = dir.filePath(u"old.txt"_s);
    {
        QFile file(old);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("what was there");
    }
    const struct {
        const char *name;
        QString path;
        rlim_t limit;   // 0: none
    } cases[] = {
        {"no such folder", dir.filePath(u"missing/log.txt"_s), 0},
        {"the disk fills up halfway", old, 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy written(&log, &TLog::FileWritten);
        {
            std::optional<FileSizeLimit> limit;
            if (c.limit)
                limit.emplace(c.limit);
            log.SaveLog(c.path);
            ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
        }
        const QString error = written.at(0).at(1).toString();
        EXPECT_FALSE(error.isEmpty());
        QMessageBox *box = dialogs::shownMessageBox();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(c.path))) << box->text().toStdString();
        EXPECT_TRUE(box->text().contains(error)) << box->text().toStdString();
        box->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(QTest::qWaitFor([] { return dialogs::shownMessageBox() == nullptr; }));
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(u"missing"_s)));
    EXPECT_EQ(readFile(old), "what was there");

    // Cancelled from its progress dialog: nothing written, nothing to say.
    QSignalSpy written(&log, &TLog::FileWritten);
    log.SaveLog(old);
    auto *progress = log.findChild<QProgressDialog *>();
    ASSERT_TRUE(progress);
    progress->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
    EXPECT_FALSE(written.at(0).at(1).toString().isEmpty());
    EXPECT_FALSE(dialogs::shownMessageBox());
    EXPECT_FALSE(log.findChild<QProgressDialog *>());
    EXPECT_EQ(readFile(old), "what was there");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"old.txt"_s});
}

namespace {

// Opens the popup menu as the user would and closes it again: what it shows
// enabled is what the user may choose.
void openMenu(TLog &log)
{
    log.PopupMenu->popup(log.mapToGlobal(QPoint(10, 10)));
    log.PopupMenu->hide();
}

constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nTUlJQm5EQ0NBUUdnQXdJQkFnSVFj\n-----END CERTIFICATE-----\n";

} // namespace

// The two certificate items do nothing of their own: without the owner's
// hooks the user cannot choose them.
TEST_F(LogWindow, CertificateItemsAreEnabledByTheirHooks)
{
    int clientCalls = 0;
    int pemCalls = 0;
    const struct {
        const char *name;
        bool pemHook;
        bool clientHook;
    } cases[] = {
        {"no hooks", false, false},
        {"the client's only", false, true},
        {"the authority's only", true, false},
        {"both", true, true},
        {"both unset again", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.OnCaCertificatePem = nullptr;
        if (c.pemHook)
            log.OnCaCertificatePem = [&](QString *error) {
                ++pemCalls;
                *error = u"not now"_s;
                return QByteArray();
            };
        log.OnClientCertificate = nullptr;
        if (c.clientHook)
            log.OnClientCertificate = [&] { ++clientCalls; };
        openMenu(log);
        EXPECT_EQ(log.ExportCaCertificate1->isEnabled(), c.pemHook);
        EXPECT_EQ(log.ClientCertificate1->isEnabled(), c.clientHook);
        const int calls = clientCalls;
        click(log.ClientCertificate1);
        EXPECT_EQ(clientCalls, calls + (c.clientHook ? 1 : 0));
    }
    EXPECT_EQ(pemCalls, 0);   // opening the menu asks the owner nothing
}

// The PEM is asked for first, then a file; the file holds exactly the PEM,
// with the suffix the dialog adds to a bare name.
TEST_F(LogWindow, ExportCaCertificateWritesThePemItIsGiven)
{
    showExposed();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSignalSpy written(&log, &TLog::FileWritten);
    int calls = 0;
    log.OnCaCertificatePem = [&](QString *) {
        ++calls;
        EXPECT_FALSE(QApplication::activeModalWidget());
        return QByteArray(kPem);
    };
    openMenu(log);
    ASSERT_TRUE(log.ExportCaCertificate1->isEnabled());
    dialogs::FileDialogAnswer answer(&log, dir.filePath(u"quillmere-ca"_s));
    click(log.ExportCaCertificate1);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.mode, QFileDialog::AcceptSave);
    EXPECT_EQ(calls, 1);
    const QString path = dir.filePath(u"quillmere-ca.pem"_s);
    ASSERT_TRUE(written.count() == 1 || written.wait(10000));
    EXPECT_EQ(written.at(0).at(0).toString(), path);
    EXPECT_TRUE(written.at(0).at(1).toString().isEmpty());
    EXPECT_EQ(readFile(path), QByteArray(kPem));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"quillmere-ca.pem"_s});
    EXPECT_FALSE(dialogs::shownMessageBox());
}

// An authority that cannot be made is told before any file is chosen; a
// file that cannot be written is told as every other save tells it.
TEST_F(LogWindow, ExportCaCertificateFailuresSayWhyAndWriteNothing)
{
    showExposed();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSignalSpy written(&log, &TLog::FileWritten);
    log.OnCaCertificatePem = [](QString *error) {
        *error = u"the folder of the authority is read-only"_s;
        return QByteArray();
    };
    openMenu(log);
    click(log.ExportCaCertificate1);
    QMessageBox *box = dialogs::shownMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_TRUE(box->text().contains(u"the folder of the authority is read-only"_s)) << box->text().toStdString();
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([] { return dialogs::shownMessageBox() == nullptr; }));
    EXPECT_EQ(written.count(), 0);

    log.OnCaCertificatePem = [](QString *) { return QByteArray(kPem); };
    const QString missing = dir.filePath(u"missing/ca.pem"_s);
    dialogs::FileDialogAnswer answer(&log, missing);
    click(log.ExportCaCertificate1);
    ASSERT_TRUE(answer.answered);
    ASSERT_TRUE(written.count() == 1 || written.wait(10000));
    const QString error = written.at(0).at(1).toString();
    EXPECT_FALSE(error.isEmpty());
    box = dialogs::shownMessageBox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(missing))) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains(error)) << box->text().toStdString();
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([] { return dialogs::shownMessageBox() == nullptr; }));
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // A disk that fills up: the few bytes of a PEM wait in the file's buffer
    // until the end, and a cut certificate must not be left as if written.
    const QString full = dir.filePath(u"ca.pem"_s);
    dialogs::FileDialogAnswer fullAnswer(&log, full);
    {
        FileSizeLimit limit(10);
        click(log.ExportCaCertificate1);
        ASSERT_TRUE(fullAnswer.answered);
        ASSERT_TRUE(written.count() == 2 || written.wait(10000));
    }
    EXPECT_EQ(written.at(1).at(0).toString(), full);
    EXPECT_FALSE(written.at(1).at(1).toString().isEmpty());
    box = dialogs::shownMessageBox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(full))) << box->text().toStdString();
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([] { return dialogs::shownMessageBox() == nullptr; }));
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}
