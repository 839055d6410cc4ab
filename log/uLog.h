#pragma once
// The log window: every connection event and relayed chunk becomes one entry,
// and its popup menu holds the program's run-time options.

#include "TColor.h"
#include "logview.h"
#include "memoryguard.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QAction;
class QMenu;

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

    // While the system runs low on memory the log records nothing, and says so
    // in an entry of its own when it stops and when it starts again.
    bool LoggingPaused() const { return m_memory.paused(); }
    // Called with the new state whenever logging pauses or resumes.
    std::function<void(bool)> OnLoggingPaused;
    // Where the memory figures come from: the system's unless a test gives others.
    void setMemoryReader(TMemoryGuard::Reader reader) { m_memory.setReader(std::move(reader)); }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void writeEntry(TColor color, const QString &caption, QByteArrayView data);
    void checkMemory();
    void loggingChanged(TMemoryGuard::Change change);

    bool m_placed = false;
    TMemoryGuard m_memory;
    QTimer m_memoryCheck;
};
