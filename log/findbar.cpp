/*
 * Turns key presses and button clicks into searches of the view's log and shows each match as the
 * view's selection. Next and previous requests meet in find(), which works out a start position
 * and hands it to a search job; the job's finished signal leads to searchDone(), which moves the
 * caret or reports failure. At most one job is current, held in m_job, and its presence is what
 * marks a search as running. Closing the bar, emptying the pattern or asking for a different
 * search drops that job, so its result no longer reaches the view.
 */
#include "findbar.h"

#include "logview.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>

using namespace Qt::StringLiterals;

TFindBar::TFindBar(TLogView *view, QWidget *parent)
    : QWidget(parent), m_view(view)
{
    auto *label = new QLabel(u"Find:"_s, this);
    PatternEdit = new QLineEdit(this);
    label->setBuddy(PatternEdit);
    PreviousBtn = new QToolButton(this);
    PreviousBtn->setArrowType(Qt::UpArrow);
    PreviousBtn->setToolTip(u"Previous match (Shift+F3)"_s);
    PreviousBtn->setAccessibleName(u"Previous match"_s);
    NextBtn = new QToolButton(this);
    NextBtn->setArrowType(Qt::DownArrow);
    NextBtn->setToolTip(u"Next match (F3)"_s);
    NextBtn->setAccessibleName(u"Next match"_s);
    MatchCase = new QCheckBox(u"Match case"_s, this);
    Status = new QLabel(this);
    CloseBtn = new QToolButton(this);
    CloseBtn->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    CloseBtn->setAutoRaise(true);
    CloseBtn->setToolTip(u"Close (Esc)"_s);
    CloseBtn->setAccessibleName(u"Close the find bar"_s);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(label);
    // Spare width is shared 2 to 1 between the pattern and the status text; the other widgets have
    // no stretch.
    layout->addWidget(PatternEdit, 2);
    layout->addWidget(PreviousBtn);
    layout->addWidget(NextBtn);
    layout->addWidget(MatchCase);
    layout->addWidget(Status, 1);
    layout->addWidget(CloseBtn);

    connect(NextBtn, &QToolButton::clicked, this, &TFindBar::findNext);
    connect(PreviousBtn, &QToolButton::clicked, this, &TFindBar::findPrevious);
    connect(CloseBtn, &QToolButton::clicked, this, &TFindBar::closeBar);
    // textEdited reports the user's typing but not setText(), so a message about the previous
    // pattern goes as soon as the text is changed by hand.
    connect(PatternEdit, &QLineEdit::textEdited, this, [this] { setStatus({}); });
    PatternEdit->installEventFilter(this);

    // F3 works from the view too; with the bar closed it opens it and goes on
    // with the last text, if any.
    const auto shortcut = [this, parent](QKeySequence key, void (TFindBar::*slot)()) {
        // Owned by the parent, because a shortcut belonging to the hidden bar would not fire; the
        // bar itself is the owner only when there is no parent.
        auto *s = new QShortcut(key, parent ? parent : this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, slot);
        return s;
    };
    shortcut(QKeySequence(Qt::Key_F3), &TFindBar::findNext);
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), &TFindBar::findPrevious);
    m_escape = shortcut(QKeySequence(Qt::Key_Escape), &TFindBar::closeBar);
    // Esc is taken only while the bar is open; open() and closeBar() switch it together with the
    // visibility, leaving the key to the rest of the window otherwise.
    m_escape->setEnabled(false);
    hide();
}

TFindBar::~TFindBar() = default;

void TFindBar::open()
{
    show();
    m_escape->setEnabled(true);
    PatternEdit->setFocus(Qt::ShortcutFocusReason);
    PatternEdit->selectAll();
}

void TFindBar::closeBar()
{
    // Dropping the job first keeps a late result from moving the selection after the bar has
    // closed.
    m_job.reset();
    hide();
    m_escape->setEnabled(false);
    setStatus({});
    m_view->setFocus(Qt::OtherFocusReason);
}

void TFindBar::findNext()
{
    find(TLogSearchJob::Direction::Forward);
}

void TFindBar::findPrevious()
{
    find(TLogSearchJob::Direction::Backward);
}

bool TFindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == PatternEdit && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                findPrevious();
            else
                findNext();
            // Consumed here, so Enter does not travel on to the line edit or the window.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Forward from just after the start of a selected match, so the next one is
// found even when it overlaps; from the start of any other selection, or from
// the caret. Backward from the start of the selection or the caret.
void TFindBar::find(TLogSearchJob::Direction direction)
{
    if (!isOpen())
        open();
    const QString pattern = PatternEdit->text();
    if (pattern.isEmpty()) {
        m_job.reset();
        setStatus({});
        return;
    }
    const TLogFinder finder(pattern, MatchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
    const std::shared_ptr<const TLogStore> store = m_view->sharedStore();
    // A search for the same thing is already on its way: pressing again changes nothing.
    if (m_job && m_job->store() == store && m_job->finder().pattern() == pattern
        && m_job->finder().caseSensitivity() == finder.caseSensitivity() && m_job->direction() == direction)
        return;

    const qint64 selFrom = m_view->charPosition(m_view->selectionStart());
    const qint64 selTo = m_view->charPosition(m_view->selectionEnd());
    qint64 origin = m_view->hasSelection() ? selFrom : m_view->caretCharPosition();
    // With "aa" in "aaaa" and the match at 0 selected, the origin becomes 1 and the overlapping
    // match at 1 can be found; left at 0, the search would find the same match again.
    if (direction == TLogSearchJob::Direction::Forward && selTo - selFrom == finder.length()
        && QString::compare(m_view->selectedText(), pattern, finder.caseSensitivity()) == 0)
        ++origin;
    // Replacing the pointer destroys a job still running for another pattern, case setting,
    // direction or store, and its connection goes with it.
    m_job = std::make_unique<TLogSearchJob>(store, finder, origin, direction);
    connect(m_job.get(), &TLogSearchJob::finished, this, &TFindBar::searchDone);
    setStatus(u"Searching\u2026"_s);
    m_job->start();
}

void TFindBar::searchDone(qint64 start, bool wrapped)
{
    // The job is inside its own signal: it goes once the signal returns.
    std::unique_ptr<TLogSearchJob> job = std::move(m_job);
    // Length and direction are read now because the job is given up below, before they are used.
    const qint64 length = job->finder().length();
    const TLogSearchJob::Direction direction = job->direction();
    // A different store means the positions belong to text the view no longer shows, so start must
    // not be applied to it.
    const bool stale = job->store() != m_view->sharedStore();
    job.release()->deleteLater();
    if (stale) {
        // The log was cleared meanwhile: the same search in what it holds now.
        find(direction);
        return;
    }
    if (start < 0) {
        setStatus(u"Not found"_s, true);
        emit searchFinished(false);
        return;
    }
    m_view->setCaretCharPosition(start);
    // The second call extends the selection from the first: start 10 and length 3 select 10 to 13
    // and leave the caret at 13.
    m_view->setCaretCharPosition(start + length, true);
    m_view->ensureCaretVisible();
    setStatus(!wrapped ? QString()
              : direction == TLogSearchJob::Direction::Forward ? u"Went on from the start"_s
                                                               : u"Went on from the end"_s);
    emit searchFinished(true);
}

void TFindBar::setStatus(const QString &text, bool error)
{
    Status->setText(text);
    // Starts from the bar's own palette, not the label's, so the red of an earlier error does not
    // carry over to the next message.
    QPalette p = palette();
    if (error)
        p.setColor(QPalette::WindowText, Qt::darkRed);
    Status->setPalette(p);
}
