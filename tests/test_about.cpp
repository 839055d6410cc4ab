/*
 * Checks the about box by itself and as the main window opens it: texts, colours, geometry, glyph
 * coverage and the ways it closes. The appearance tests read the widgets straight after
 * construction, or after the window is exposed where final positions count. The closing tests face
 * a modal loop that blocks the caller, so their steps are queued first and run from inside that
 * loop. What the steps see is kept in a plain struct and checked once the loop has ended.
 */
#include "about.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QFrame>
#include <QGlyphRun>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTextLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// The per-label loops cover just the labels listed here, so a label added to the box must be added
// to this list to be checked.
QList<QLabel *> allLabels(const TAboutBox &box)
{
    return {box.Version, box.Label1, box.Label2, box.Label3, box.Label4,
            box.Label5, box.Label6, box.Label7, box.Label8, box.Label9,
            box.Label10, box.Label11, box.Label12, box.Label13, box.Label14};
}

// Runs the box modally and, once it is on screen, does `action` from inside its loop.
// Reports whether the box was still open right after the action, and what exec() returned.
struct ModalRun
{
    bool modal = false;
    bool openAfterAction = false;
    // Also the code passed to done() when the box has to be forced shut, so a forced close does
    // not look like an accepted one.
    int result = -1;
};

// The step must be queued before exec(), which does not return until the box is done. Its captures
// by reference stay valid because this frame is still waiting in exec() when it runs.
ModalRun runModal(TAboutBox &box, const std::function<void()> &action)
{
    ModalRun run;
    QMetaObject::invokeMethod(
        &box,
        [&] {
            // Waiting here keeps processing events, so the box can finish appearing. After 10
            // seconds the box is ended with both flags still false, and the caller's check of
            // modal fails instead of the run hanging.
            if (!QTest::qWaitFor([&] { return box.isVisible(); }, 10000)) {
                box.done(-1);
                return;
            }
            run.modal = QApplication::activeModalWidget() == &box;
            action();
            // Delivers what the action left in the queue, so a close that was only posted counts
            // before visibility is read.
            QCoreApplication::sendPostedEvents();
            run.openAfterAction = box.isVisible();
            // Never leave the test hanging in exec() if the action did not close the box.
            if (run.openAfterAction)
                box.done(-1);
        },
        Qt::QueuedConnection);
    run.result = box.exec();
    return run;
}

// Sends the key to the focused child when there is one, as real typing would. A key that child
// ignores travels up to the box.
void pressKey(TAboutBox &box, Qt::Key key)
{
    QWidget *target = box.focusWidget() ? box.focusWidget() : &box;
    QTest::keyClick(target, key);
}

} // namespace

TEST(AboutBox, FixedTexts)
{
    TAboutBox box;
    const struct
    {
        QLabel *label;
        QString text;
    } cases[] = {
        {box.Label1, u"برنامج جميل جدا لمعرفة ما يتم ارسالة من قبل البرامج"_s},
        {box.Label2, u"عبر شبكة الإنترنت ، وهو مفيد لتعلم برتكولات الإنترنت"_s},
        {box.Label3, u"حيث يمكن على سبيل المثال مراقبة ما يرسلة برنامج الكلاينت"_s},
        {box.Label4, u"الخاص بميكروسوفت تشات الى السيرفر مباشرة"_s},
        {box.Label5, u"ويمكن استخدامه لاي برنامج اخر بنفس الطريقه"_s},
        {box.Label6, u"تم اضافة الاتصال على سوكس سيرفر مع التحويل"_s},
        {box.Label11, u"شكر وتقدير خاص لكل من"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.label->text(), c.text) << c.label->objectName().toStdString();

    EXPECT_EQ(box.windowTitle(), u"حول"_s);
    EXPECT_EQ(box.OKButton->text(), u"اغلاق"_s);
    // Labels missing from the table above are still required to have some text and to sit directly
    // on the panel.
    for (QLabel *l : allLabels(box)) {
        EXPECT_FALSE(l->text().isEmpty()) << l->objectName().toStdString();
        EXPECT_EQ(l->parentWidget(), box.Panel1) << l->objectName().toStdString();
    }
}

TEST(AboutBox, ColoursAndFonts)
{
    TAboutBox box;
    const QColor maroon(128, 0, 0), navy(0, 0, 128), red(255, 0, 0);
    const struct
    {
        QLabel *label;
        QColor color;
        bool bold;
        int pixels;
    } cases[] = {
        {box.Label8, maroon, false, 16},
        {box.Label9, navy, true, 11},
        {box.Label10, navy, true, 11},
        {box.Label11, red, false, 11},
        {box.Label12, navy, true, 11},
        {box.Label13, navy, true, 11},
        {box.Label14, navy, true, 11},
        {box.Label1, box.palette().color(QPalette::WindowText), false, 11},
    };
    for (const auto &c : cases) {
        const std::string name = c.label->objectName().toStdString();
        // Asks for the colour through the label's own foreground role, so the check holds
        // whichever palette role the label paints with.
        EXPECT_EQ(c.label->palette().color(c.label->foregroundRole()), c.color) << name;
        EXPECT_EQ(c.label->font().bold(), c.bold) << name;
        // pixelSize() gives -1 for a font sized in points, so this also requires the size to be
        // set in pixels.
        EXPECT_EQ(c.label->font().pixelSize(), c.pixels) << name;
    }
}

TEST(AboutBox, LayoutReadsRightToLeft)
{
    TAboutBox box;
    EXPECT_EQ(box.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(box.size(), QSize(298, 389));
    // Equal minimum and maximum sizes are what stop the user from resizing the box.
    EXPECT_EQ(box.minimumSize(), box.maximumSize());

    EXPECT_EQ(box.Panel1->size(), QSize(281, 337));
    EXPECT_LE(box.Panel1->y(), 8);
    EXPECT_EQ(box.Panel1->frameShape(), QFrame::Box);
    EXPECT_EQ(box.Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_TRUE(box.OKButton->isDefault());
    // QRect's bottom() is top + height - 1: a panel at y 8 and 337 high ends at 344, so the button
    // must start at 344 or lower.
    EXPECT_GE(box.OKButton->y(), box.Panel1->geometry().bottom());

    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    for (QLabel *l : allLabels(box)) {
        const std::string name = l->objectName().toStdString();
        EXPECT_TRUE(l->isRightToLeft()) << name;
        // Lines that are not centred start at the right-hand edge.
        const Qt::Alignment visual = QStyle::visualAlignment(l->layoutDirection(), l->alignment());
        EXPECT_TRUE(visual & (Qt::AlignRight | Qt::AlignHCenter)) << name;
        // Every line fits the panel without being cut.
        EXPECT_LE(l->sizeHint().width(), l->width()) << name;
        EXPECT_TRUE(box.Panel1->contentsRect().contains(l->geometry())) << name;
    }
    // The loop also accepts centred labels; this one must really be at the right. Under
    // right-to-left layout a plain AlignLeft turns into AlignRight.
    EXPECT_TRUE(QStyle::visualAlignment(Qt::RightToLeft, box.Label1->alignment()) & Qt::AlignRight);
}

TEST(AboutBox, EveryGlyphIsInTheFont)
{
    TAboutBox box;
    for (QLabel *l : allLabels(box)) {
        const std::string name = l->objectName().toStdString();
        QTextLayout layout(l->text(), l->font());
        QTextOption opt;
        opt.setTextDirection(Qt::RightToLeft);
        layout.setTextOption(opt);
        layout.beginLayout();
        // No width is set on the line, so the text is not wrapped and the glyph runs cover all of
        // it.
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        // With no runs the loop below would pass without having checked a single glyph.
        ASSERT_FALSE(runs.isEmpty()) << name;
        for (const QGlyphRun &run : runs) {
            // Glyph 0 is the font's "missing" box.
            for (quint32 g : run.glyphIndexes())
                EXPECT_NE(g, 0u) << name << " in " << run.rawFont().familyName().toStdString();
        }
    }
}

TEST(AboutBox, CentredOnTheScreen)
{
    TAboutBox box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QPoint screenCentre = box.screen()->geometry().center();
    const QPoint boxCentre = box.frameGeometry().center();
    // Integer centres round down: a span of 298 pixels starting at 0 has its centre at 148. The
    // limit of 2 leaves one pixel of rounding for each axis.
    EXPECT_LE((screenCentre - boxCentre).manhattanLength(), 2);
}

TEST(AboutBox, ClosesWithEnterOkButtonAndCloseBox)
{
    const struct
    {
        const char *how;
        std::function<void(TAboutBox &)> action;
        int result;
    } cases[] = {
        {"Enter", [](TAboutBox &b) { pressKey(b, Qt::Key_Return); }, TAboutBox::mrOk},
        {"keypad Enter", [](TAboutBox &b) { pressKey(b, Qt::Key_Enter); }, TAboutBox::mrOk},
        {"OKButton", [](TAboutBox &b) { QTest::mouseClick(b.OKButton, Qt::LeftButton); }, TAboutBox::mrOk},
        {"close box", [](TAboutBox &b) { b.windowHandle()->close(); }, TAboutBox::mrCancel},
    };
    for (const auto &c : cases) {
        // A new box for each case keeps the result and focus of one way of closing out of the
        // next.
        TAboutBox box;
        const ModalRun run = runModal(box, [&] { c.action(box); });
        EXPECT_TRUE(run.modal) << c.how;
        EXPECT_FALSE(run.openAfterAction) << c.how;
        EXPECT_EQ(run.result, c.result) << c.how;
        EXPECT_FALSE(box.isVisible()) << c.how;
    }
}

TEST(AboutBox, EscapeDoesNotClose)
{
    TAboutBox box;
    bool openAfterEsc = false;
    const ModalRun run = runModal(box, [&] {
        pressKey(box, Qt::Key_Escape);
        // The first Escape went to the focused child, which might have consumed it; this one goes
        // to the box itself.
        QTest::keyClick(&box, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents();
        openAfterEsc = box.isVisible();
        // Ends the loop by an accepted route, so the result below shows that the box was still
        // working normally after Escape.
        QTest::mouseClick(box.OKButton, Qt::LeftButton);
    });
    EXPECT_TRUE(openAfterEsc);
    EXPECT_EQ(run.result, TAboutBox::mrOk);
}

TEST(AboutBox, MainWindowButtonShowsItModallyUntilEnter)
{
    // Declared before the main window so that they are destroyed after it, since it is handed
    // their addresses.
    TLog log;
    TAboutBox about;
    TMain main;
    main.AttachWindows(&log, &about);
    main.show();

    // The checked defaults are the failing values, for example openAfterEnter starts true, so a
    // step that never runs cannot pass the test.
    struct Seen
    {
        bool ran = false;
        bool shown = false;
        bool modal = false;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        bool openAfterEsc = false;
        bool openAfterEnter = true;
    } seen;
    QMetaObject::invokeMethod(
        &main,
        [&] {
            seen.ran = true;
            seen.shown = QTest::qWaitFor([&] { return QApplication::activeModalWidget() == &about; }, 10000);
            if (!seen.shown)
                return;
            seen.modal = about.isModal();
            seen.direction = about.layoutDirection();
            pressKey(about, Qt::Key_Escape);
            QCoreApplication::sendPostedEvents();
            seen.openAfterEsc = about.isVisible();
            pressKey(about, Qt::Key_Return);
            QCoreApplication::sendPostedEvents();
            seen.openAfterEnter = about.isVisible();
            if (seen.openAfterEnter)
                about.done(-1);
        },
        Qt::QueuedConnection);
    // When the click opens the box, this call returns only after the modal loop ends, with the
    // queued step already run inside it.
    QTest::mouseClick(main.Button1, Qt::LeftButton);
    // Had the click not opened the box, the check above would still be queued.
    if (!seen.ran)
        QCoreApplication::sendPostedEvents(&main, QEvent::MetaCall);

    EXPECT_TRUE(seen.shown);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.direction, Qt::RightToLeft);
    EXPECT_TRUE(seen.openAfterEsc);
    EXPECT_FALSE(seen.openAfterEnter);
    EXPECT_FALSE(about.isVisible());
    // The test does not get exec()'s return value here, so the code is read back from the box.
    EXPECT_EQ(about.result(), TAboutBox::mrOk);
}
