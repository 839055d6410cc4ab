/*
 * Builds a fixed-size About box and decides which result code ends it. The constructor makes a
 * framed panel, fills it with text lines, colours some of them, stacks them in a column and places
 * one button underneath. The button ends the dialog through done(mrOk) and reject() through
 * done(mrCancel), while Esc is swallowed before QDialog can turn it into a reject. Whenever the
 * program shows the box, it is moved to the middle of its screen first.
 */
#include "about.h"

#include "TColorQt.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

constexpr QSize clientSize(298, 389);
// Covers x 8 to 288 and y 8 to 344, which leaves 389 - 345 = 44 rows below it for the button.
constexpr QRect panelRect(8, 8, 281, 337);
constexpr QSize buttonSize(75, 25);

// The windows' small sans face, condensed so the longest fixed line fits the panel;
// its Arabic glyphs are complete, so no line falls back to another face.
constexpr int fontPixels = 11;
constexpr int authorFontPixels = 16;
const QString fontFamily = u"DejaVu Sans Condensed"_s;

// The panel becomes the label's parent and deletes it. AlignLeading is mirrored in a right-to-left
// layout, so lines without an explicit alignment start at the right edge.
QLabel *makeLabel(QWidget *panel, const QString &name, const QString &text,
                  Qt::Alignment align = Qt::AlignLeading)
{
    auto *label = new QLabel(text, panel);
    label->setObjectName(name);
    label->setAlignment(align | Qt::AlignVCenter);
    return label;
}

// With bold false and pixels 0 the font is not touched, so the label goes on using the one
// inherited from the dialog.
void setLook(QLabel *label, TColor color, bool bold = false, int pixels = 0)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(color));
    label->setPalette(pal);
    if (bold || pixels) {
        QFont f = label->font();
        // Also runs when only a size is given, so such a label is set explicitly to normal weight.
        f.setBold(bold);
        if (pixels)
            f.setPixelSize(pixels);
        label->setFont(f);
    }
}

} // namespace

TAboutBox::TAboutBox(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(u"AboutBox"_s);
    setWindowTitle(u"حول"_s);
    // Child widgets inherit the direction, which is what puts the labels' leading edge on the
    // right.
    setLayoutDirection(Qt::RightToLeft);
    setFixedSize(clientSize);
    // The box is painted in the system's button-face colour, like the other windows.
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    QFont f(fontFamily);
    f.setPixelSize(fontPixels);
    setFont(f);

    // Outer edge lowered, inner edge raised: the etched look of a sunken box one pixel wide.
    Panel1 = new QFrame(this);
    Panel1->setObjectName(u"Panel1"_s);
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setMidLineWidth(0);
    Panel1->setGeometry(panelRect);

    Version = makeLabel(Panel1, u"Version"_s, u"محول المنافذ ومراقب حركة الشبكة"_s, Qt::AlignHCenter);
    Label1 = makeLabel(Panel1, u"Label1"_s, u"برنامج جميل جدا لمعرفة ما يتم ارسالة من قبل البرامج"_s);
    Label2 = makeLabel(Panel1, u"Label2"_s, u"عبر شبكة الإنترنت ، وهو مفيد لتعلم برتكولات الإنترنت"_s);
    Label3 = makeLabel(Panel1, u"Label3"_s, u"حيث يمكن على سبيل المثال مراقبة ما يرسلة برنامج الكلاينت"_s);
    Label4 = makeLabel(Panel1, u"Label4"_s, u"الخاص بميكروسوفت تشات الى السيرفر مباشرة"_s);
    Label5 = makeLabel(Panel1, u"Label5"_s, u"ويمكن استخدامه لاي برنامج اخر بنفس الطريقه"_s);
    Label6 = makeLabel(Panel1, u"Label6"_s, u"تم اضافة الاتصال على سوكس سيرفر مع التحويل"_s);
    Label7 = makeLabel(Panel1, u"Label7"_s, u"فكرة الاتصال عبر سوكس سيرفر من اقتراح أحد المساهمين"_s);
    Label8 = makeLabel(Panel1, u"Label8"_s, u"تطوير: المساهمون في المشروع"_s, Qt::AlignHCenter);
    Label9 = makeLabel(Panel1, u"Label9"_s, u"Contact: the Quillmere project"_s, Qt::AlignHCenter);
    Label10 = makeLabel(Panel1, u"Label10"_s, u"Reports: Quillmere issue tracker"_s, Qt::AlignHCenter);
    Label11 = makeLabel(Panel1, u"Label11"_s, u"شكر وتقدير خاص لكل من"_s);
    Label12 = makeLabel(Panel1, u"Label12"_s, u"(المساهمين في تطوير البرنامج)"_s, Qt::AlignHCenter);
    Label13 = makeLabel(Panel1, u"Label13"_s, u"(كل من جرب البرنامج وأبلغ عن الأخطاء)"_s, Qt::AlignHCenter);
    Label14 = makeLabel(Panel1, u"Label14"_s, u"(the open source community)"_s, Qt::AlignHCenter);

    setLook(Label8, clMaroon, false, authorFontPixels);
    // No size is passed, so these lines turn bold at the inherited 11 pixels; only Label8 above
    // gets 16.
    for (QLabel *l : {Label9, Label10, Label12, Label13, Label14})
        setLook(l, clNavy, true);
    setLook(Label11, clRed);

    // Stretches between the groups share out whatever height the lines leave.
    auto *column = new QVBoxLayout(Panel1);
    column->setContentsMargins(6, 8, 6, 8);
    column->setSpacing(1);
    column->addWidget(Version);
    column->addStretch();
    for (QLabel *l : {Label1, Label2, Label3, Label4, Label5, Label6})
        column->addWidget(l);
    column->addWidget(Label7);
    column->addStretch();
    for (QLabel *l : {Label8, Label9, Label10})
        column->addWidget(l);
    column->addStretch();
    for (QLabel *l : {Label11, Label12, Label13, Label14})
        column->addWidget(l);

    OKButton = new QPushButton(u"اغلاق"_s, this);
    OKButton->setObjectName(u"OKButton"_s);
    // Enter presses this button through QDialog's own key handling.
    OKButton->setDefault(true);
    // QRect::bottom() is the last row inside the panel, 344, hence the + 1. The free height is 389
    // - 344 - 1 = 44; less the button's 25 that is 19, and half of it, 9, puts the top at 354.
    const int buttonTop = panelRect.bottom() + 1 + (clientSize.height() - panelRect.bottom() - 1 - buttonSize.height()) / 2;
    OKButton->setGeometry(QRect(QPoint((clientSize.width() - buttonSize.width()) / 2, buttonTop), buttonSize));
    connect(OKButton, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);
}

void TAboutBox::OKButtonClick()
{
    done(mrOk);
}

// QDialog routes a close request here. The base version would end with Rejected, which is 0,
// instead of mrCancel.
void TAboutBox::reject()
{
    done(mrCancel);
}

void TAboutBox::keyPressEvent(QKeyEvent *event)
{
    // There is no cancel button, so Esc must not close the box.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    // The remaining keys must reach QDialog, or Enter would no longer press the default button.
    QDialog::keyPressEvent(event);
}

// Spontaneous show events come from the window system, for instance on restoring a minimised
// window; they skip the centring, so a box the user has dragged stays put.
void TAboutBox::showEvent(QShowEvent *event)
{
    // Centred on the screen each time it opens, not over the main window as a dialog would be.
    if (!event->spontaneous()) {
        if (QScreen *s = screen()) {
            // move() places the frame's corner, not the client area's, so the frame size is the
            // one to centre.
            QRect r(QPoint(), frameGeometry().size());
            r.moveCenter(s->geometry().center());
            move(r.topLeft());
        }
    }
    // Must come after move(): QDialog centres a dialog over its parent only if it has not been
    // positioned yet.
    QDialog::showEvent(event);
}
