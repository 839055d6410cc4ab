#pragma once
// The log window: every connection event and relayed chunk becomes one entry,
// and its popup menu holds the program's run-time options.

#include "TColor.h"
#include "logview.h"

#include <QWidget>

#include <functional>

class QAction;
class QMenu;
class TFindBar;

class TLog : public QWidget
{
    Q_OBJECT
public:
    explicit TLog(QWidget *parent = nullptr);

    // Colour and caption of the next entry; both keep their values between entries.
    TColor EntryColor = clBlack;
    QString EntryCaption;
    // Appends one entry for data (may be empty) and shows the window if it is hidden.
    void AddEntry(QByteArrayView data);

    TLogView *LogWnd;
    QMenu *PopupMenu;   // also shown by the main window
    QAction *Copy1, *Clear1, *Refresh1, *LineMode1, *Debugstring1, *Wordwrap1;
    // Called by LineMode1Click with the new state, to apply it to the live connections.
    std::function<void(bool)> OnLineModeChanged;

    void FormCreate();
    void Copy1Click();
    void Clear1Click();
    void Refresh1Click();
    void LineMode1Click();
    void Debugstring1Click();
    void Wordwrap1Click();

    // The whole log text exactly as Copy puts it on the clipboard.
    QString LogText() const;

    // Opens the find bar at the bottom of the window, the focus in it. While
    // it is open the view stays where the search put it instead of following
    // new entries.
    void ShowFindBar();
    TFindBar *FindBar;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool m_placed = false;
};
