#pragma once
// The log window: every connection event and relayed chunk becomes one entry,
// and its popup menu holds the program's run-time options.

#include "TColor.h"
#include "conversation.h"
#include "logview.h"
#include "memoryguard.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class TFindBar;
class TInterceptBar;
class TSendBar;

class TLog : public QWidget
{
    Q_OBJECT
public:
    explicit TLog(QWidget *parent = nullptr);
    ~TLog() override;

    // Colour and caption of the next entry; both keep their values between entries.
    TColor EntryColor = clBlack;
    QString EntryCaption;
    // The connection pair of the next entry and what the entry says of it; set
    // with the colour and caption, and kept like them.
    TLogPair EntryPair;
    TLogEvent EntryEvent = TLogEvent::None;
    // Appends one entry for data (may be empty) and shows the window if it is hidden.
    void AddEntry(QByteArrayView data);

    TLogView *LogWnd;
    QMenu *PopupMenu;   // also shown by the main window
    QAction *Copy1, *Clear1, *Refresh1, *LineMode1, *Debugstring1, *Wordwrap1;
    QAction *Find1, *OnlyThisConnection1, *SaveAs1, *ExportPcapng1;
    QAction *ExportCaCertificate1, *ClientCertificate1;
    // Called by LineMode1Click with the new state, to apply it to the live connections.
    std::function<void(bool)> OnLineModeChanged;
    // The program's certificate authority as PEM, for the user to install where
    // clients look; the owner makes the authority the first time. Empty with
    // `error` when it cannot. While unset, ExportCaCertificate1 is disabled.
    std::function<QByteArray(QString *error)> OnCaCertificatePem;
    // "Client Certificate..." was chosen. While unset, ClientCertificate1 is disabled.
    std::function<void()> OnClientCertificate;

    // Acting on the caret's connection: "Se&nd...", "&Intercept From Local",
    // "Intercept From Rem&ote", "Send A&gain", "Re&play Connection". While the
    // owner has set no hooks they are disabled.
    QAction *Send1, *InterceptFromLocal1, *InterceptFromRemote1, *SendAgain1, *ReplayConnection1;
    TConversationHooks Conversation;
    // The oldest chunk held of any pair, for the intercept bar; null when none
    // is held, and the bar hides. The bar keeps showing it while the window is
    // closed and shows it again when the window opens.
    void ShowHeld(const THeldChunk *chunk);
    // The pair of the entry at the caret; 0 for none.
    quint32 CaretPair() const;

    void FormCreate();
    void Copy1Click();
    void Clear1Click();
    void Refresh1Click();
    void LineMode1Click();
    void Debugstring1Click();
    void Wordwrap1Click();
    void Find1Click();
    void OnlyThisConnection1Click();
    void SaveAs1Click();
    void ExportPcapng1Click();
    void ExportCaCertificate1Click();
    void ClientCertificate1Click();
    void Send1Click();
    void InterceptFromLocal1Click();
    void InterceptFromRemote1Click();
    void SendAgain1Click();
    void ReplayConnection1Click();

    // The whole log text exactly as Copy puts it on the clipboard: what the view shows.
    QString LogText() const;
    // The connection "Only this connection" shows; 0 while the whole log shows.
    quint32 ShownPair() const { return m_shownPair; }

    // What the view shows, written to path a slice at a time from the event
    // loop: the text as Copy gives it in UTF-8, or the relayed bytes as a pcapng
    // capture. The file appears under its name only once it is whole; the end
    // is told by FileWritten, and an error also in a message box.
    void SaveLog(const QString &path);
    void ExportPcapng(const QString &path);
    // True while a file is being written.
    bool WritingFile() const;

    // While the system runs low on memory the log records nothing, and says so
    // in an entry of its own when it stops and when it starts again.
    bool LoggingPaused() const { return m_memory.paused(); }
    // Called with the new state whenever logging pauses or resumes.
    std::function<void(bool)> OnLoggingPaused;
    // Where the memory figures come from: the system's unless a test gives others.
    void setMemoryReader(TMemoryGuard::Reader reader) { m_memory.setReader(std::move(reader)); }

    // Opens the find bar at the bottom of the window, the focus in it. While
    // it is open the view stays where the search put it instead of following
    // new entries.
    void ShowFindBar();
    TFindBar *FindBar;
    // Below the find bar: the bytes to send into the caret's connection
    // (Send1Click opens it), and the chunk held for the user (ShowHeld).
    TSendBar *SendBar;
    TInterceptBar *InterceptBar;

signals:
    // "&Find..." was chosen: the find bar is to open.
    void FindRequested();
    // A file from SaveLog or ExportPcapng has been written (error empty), or
    // has failed or been cancelled, leaving no file under its name.
    void FileWritten(const QString &path, const QString &error);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    class FileJob;
    void showWholeLog();
    void enableHookedActions();
    void placeCaret(qint64 entry, qint64 offset);

    void writeEntry(TColor color, const QString &caption, QByteArrayView data, const TLogPair &pair,
                    TLogEvent event);
    void checkMemory();
    void loggingChanged(TMemoryGuard::Change change);

    bool m_placed = false;
    TMemoryGuard m_memory;
    QTimer m_memoryCheck;
    // While one connection shows, the view has a store of its own, which shares
    // the bytes of this one, the whole log; otherwise this is null and the view
    // shows the whole log.
    std::shared_ptr<TLogStore> m_whole;
    quint32 m_shownPair = 0;
    int m_fileJobs = 0;
};
