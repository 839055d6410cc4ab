#include "uLog.h"

#include "application.h"
#include "findbar.h"

#include <QCloseEvent>
#include <QMenu>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {
// Where the window opens and how big it is, frame included.
constexpr QRect kWindowRect(502, 104, 518, 606);
}

TLog::TLog(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(u"Log"_s);
    // Until the platform knows the frame, the outer size stands for the client size.
    move(kWindowRect.topLeft());
    resize(kWindowRect.size());
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    LogWnd = new TLogView(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(LogWnd);
    FindBar = new TFindBar(LogWnd, this);
    layout->addWidget(FindBar);

    PopupMenu = new QMenu(this);
    const auto addItem = [this](const QString &caption, bool checkable, void (TLog::*handler)()) {
        QAction *action = PopupMenu->addAction(caption);
        action->setCheckable(checkable);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    Copy1 = addItem(u"&Copy"_s, false, &TLog::Copy1Click);
    Clear1 = addItem(u"&Clear"_s, false, &TLog::Clear1Click);
    Refresh1 = addItem(u"&Refresh"_s, true, &TLog::Refresh1Click);
    LineMode1 = addItem(u"&LineMode"_s, true, &TLog::LineMode1Click);
    Debugstring1 = addItem(u"&Debugstring"_s, true, &TLog::Debugstring1Click);
    Wordwrap1 = addItem(u"&Word wrap"_s, true, &TLog::Wordwrap1Click);
    Refresh1->setChecked(true);
    LogWnd->setPopupMenu(PopupMenu);

    FormCreate();
}

void TLog::FormCreate()
{
    LogWnd->clear();
    EntryCaption.clear();
    EntryColor = clBlack;
}

void TLog::AddEntry(QByteArrayView data)
{
    if (!isVisible()) {
        show();
        raise();
        activateWindow();
    }
    const TTextPos caret = LogWnd->caretPosition();
    LogWnd->appendEntry(EntryColor, EntryCaption, QDateTime::currentMSecsSinceEpoch(),
                        Debugstring1->isChecked() ? TLogStore::Render::Dump : TLogStore::Render::Text, data);
    // A match found stays selected and in view until the bar is closed.
    if (FindBar->isOpen())
        return;
    LogWnd->setCaretPosition(caret);
    LogWnd->ensureCaretVisible();
    if (Refresh1->isChecked()) {
        LogWnd->setCaretPosition(LogWnd->endPosition());
        LogWnd->ensureCaretVisible();
    }
}

void TLog::Copy1Click()
{
    LogWnd->selectAll();
    LogWnd->copy();
    LogWnd->setCaretPosition({});
    LogWnd->ensureCaretVisible();
}

void TLog::Clear1Click()
{
    LogWnd->clear();
}

// The check mark is the state; the menu toggles it before the handler runs.
void TLog::Refresh1Click()
{
}

void TLog::LineMode1Click()
{
    if (OnLineModeChanged)
        OnLineModeChanged(LineMode1->isChecked());
}

// Read by AddEntry for each entry.
void TLog::Debugstring1Click()
{
}

void TLog::Wordwrap1Click()
{
    LogWnd->setWordWrap(Wordwrap1->isChecked());
}

void TLog::ShowFindBar()
{
    FindBar->open();
}

QString TLog::LogText() const
{
    return LogWnd->store().text();
}

void TLog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_placed) {
        m_placed = true;
        Application::PlaceWindow(this, kWindowRect);
    }
}

void TLog::closeEvent(QCloseEvent *event)
{
    hide();
    event->ignore();
}
