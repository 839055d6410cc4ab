#pragma once
// The log window's find bar, at the bottom of the window: Enter or F3 selects
// the next match, Shift+Enter or Shift+F3 the previous one, going round the
// ends of the log; Esc closes it and leaves the match selected. The search
// runs in slices, so a large log does not stop the window or the relay.

#include "logsearch.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QShortcut;
class QToolButton;
class TLogView;

class TFindBar : public QWidget
{
    Q_OBJECT
public:
    // The bar searches view; its keys work anywhere in the bar's window.
    explicit TFindBar(TLogView *view, QWidget *parent);
    ~TFindBar() override;

    // Shows the bar with the focus in its line, the text there selected.
    void open();
    // Hides the bar and gives the focus back to the view, which keeps its selection.
    void closeBar();
    bool isOpen() const { return !isHidden(); }

    // Selects the next (previous) match after (before) the selection or the caret.
    void findNext();
    void findPrevious();
    // True while a search runs.
    bool searching() const { return m_job != nullptr; }

    QLineEdit *PatternEdit;
    QCheckBox *MatchCase;
    QToolButton *PreviousBtn, *NextBtn, *CloseBtn;
    QLabel *Status;   // "Not found", or that the search went round the end

signals:
    // After each search: whether it selected a match.
    void searchFinished(bool found);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void find(TLogSearchJob::Direction direction);
    void searchDone(qint64 start, bool wrapped);
    void setStatus(const QString &text, bool error = false);

    TLogView *m_view;
    std::unique_ptr<TLogSearchJob> m_job;
    QShortcut *m_escape;
};
