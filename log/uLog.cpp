#include "uLog.h"

#include "application.h"
#include "arenasupply.h"
#include "filejob.h"
#include "findbar.h"
#include "interceptbar.h"
#include "sendbar.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QVBoxLayout>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

using namespace Qt::StringLiterals;

namespace {
// Where the window opens and how big it is, frame included.
constexpr QRect kWindowRect(502, 104, 518, 606);
// How often the system's available memory is read. A flood of entries grows the
// log by a few MiB a second at most, little beside the floor.
constexpr int kMemoryCheckMs = 500;

constexpr int kProgressSteps = 1000;
constexpr int kProgressDelayMs = 300;   // a file done sooner shows no dialog
// What a file dialog opens at once: its watcher, its thread's wake-up, folders and icons.
constexpr int kDialogDescriptors = 16;

qint64 nowUsecs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Window-modal and gone once answered: the caller goes on at once.
void showError(QWidget *parent, const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Critical, Application::Title(), Application::MessageText(text),
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The path a save dialog for one kind of file gives, or none when the user cancels.
QString askSavePath(QWidget *parent, const QString &title, const QString &filter, const QString &suffix)
{
    // The dialog watches folders from a thread of its own; with no descriptor
    // left for them the process would be aborted, so it is not opened at all.
    if (!Application::HaveFreeDescriptors(kDialogDescriptors)) {
        showError(parent, u"Cannot choose a file:\n%1"_s.arg(QString::fromLocal8Bit(std::strerror(EMFILE))));
        return {};
    }
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({filter, u"All files (*)"_s});
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}
// A few bytes held in memory, all in one slice.
class BytesContent : public TFileJob::Content
{
public:
    explicit BytesContent(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    bool writeSlice(QIODevice *file) override
    {
        // A short write sets the file's error, which the job reads.
        file->write(m_bytes);
        m_written = true;
        return false;
    }
    double done() const override { return m_written ? 1.0 : 0.0; }

private:
    QByteArray m_bytes;
    bool m_written = false;
};
} // namespace

// Drives a file job from the event loop, a slice per queued call, so the loop
// is never held up for longer than a slice. A progress dialog shows when it
// takes a while; its Cancel drops the file. An error is told in a message box.
class TLog::FileJob : public QObject
{
public:
    FileJob(TLog *log, const QString &path) : QObject(log), m_log(log), m_job(path) { ++m_log->m_fileJobs; }

    QIODevice *file() { return m_job.file(); }

    void start(const QString &label, std::unique_ptr<TFileJob::Content> content)
    {
        m_job.setContent(std::move(content));
        if (!m_job.isOpen()) {
            m_job.cancel();
            finish(m_job.errorString());
            return;
        }
        m_progress = std::make_unique<QProgressDialog>(label, u"Cancel"_s, 0, kProgressSteps, m_log);
        m_progress->setMinimumDuration(kProgressDelayMs);
        m_progress->setAutoReset(false);
        m_progress->setAutoClose(false);
        QMetaObject::invokeMethod(this, &FileJob::slice, Qt::QueuedConnection);
    }

private:
    void slice()
    {
        if (m_progress->wasCanceled()) {
            m_job.cancel();
            finish(u"Cancelled"_s, false);
            return;
        }
        switch (m_job.writeSlice()) {
        case TFileJob::Step::More:
            // Not modal, so this only moves the bar; it runs no events.
            m_progress->setValue(int(m_job.progress() * kProgressSteps));
            QMetaObject::invokeMethod(this, &FileJob::slice, Qt::QueuedConnection);
            return;
        case TFileJob::Step::Done:
            finish(QString());
            return;
        case TFileJob::Step::Failed:
            finish(m_job.errorString());
            return;
        }
    }

    void finish(const QString &error, bool report = true)
    {
        m_progress.reset();
        const QString path = m_job.path();
        if (!error.isEmpty() && report)
            showError(m_log, u"Cannot write %1:\n%2"_s.arg(QDir::toNativeSeparators(path), error));
        --m_log->m_fileJobs;
        deleteLater();
        emit m_log->FileWritten(path, error);
    }

    TLog *m_log;
    TFileJob m_job;
    std::unique_ptr<QProgressDialog> m_progress;
};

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
    // The view takes the room the bars below it do not need.
    layout->addWidget(LogWnd, 1);
    FindBar = new TFindBar(LogWnd, this);
    layout->addWidget(FindBar);
    InterceptBar = new TInterceptBar(Conversation, this);
    layout->addWidget(InterceptBar);
    SendBar = new TSendBar(Conversation, [this] { return CaretPair(); }, this);
    SendBar->focusTo = LogWnd;
    layout->addWidget(SendBar);
    connect(LogWnd, &TLogView::caretMoved, SendBar, &TSendBar::caretMoved);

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
    PopupMenu->addSeparator();
    Find1 = addItem(u"&Find..."_s, false, &TLog::Find1Click);
    OnlyThisConnection1 = addItem(u"Only &this connection"_s, true, &TLog::OnlyThisConnection1Click);
    SaveAs1 = addItem(u"&Save As..."_s, false, &TLog::SaveAs1Click);
    ExportPcapng1 = addItem(u"E&xport pcapng..."_s, false, &TLog::ExportPcapng1Click);
    ExportCaCertificate1 = addItem(u"Export CA C&ertificate..."_s, false, &TLog::ExportCaCertificate1Click);
    ClientCertificate1 = addItem(u"Client Certific&ate..."_s, false, &TLog::ClientCertificate1Click);
    PopupMenu->addSeparator();
    Send1 = addItem(u"Se&nd..."_s, false, &TLog::Send1Click);
    InterceptFromLocal1 = addItem(u"&Intercept From Local"_s, true, &TLog::InterceptFromLocal1Click);
    InterceptFromRemote1 = addItem(u"Intercept From Rem&ote"_s, true, &TLog::InterceptFromRemote1Click);
    SendAgain1 = addItem(u"Send A&gain"_s, false, &TLog::SendAgain1Click);
    ReplayConnection1 = addItem(u"Re&play Connection"_s, false, &TLog::ReplayConnection1Click);
    // The owner may set its hooks at any time; the menu tells what they allow when it opens.
    connect(PopupMenu, &QMenu::aboutToShow, this, &TLog::enableHookedActions);
    enableHookedActions();
    Find1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    SaveAs1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    // Shortcuts act in the window their action belongs to; the menu is a window of its own.
    addActions({Find1, SaveAs1});
    LogWnd->setPopupMenu(PopupMenu);

    // Read at its own pace, never per entry: a flood of entries costs no system calls for it.
    m_memoryCheck.setInterval(kMemoryCheckMs);
    connect(&m_memoryCheck, &QTimer::timeout, this, &TLog::checkMemory);
    m_memoryCheck.start();

    FormCreate();
}

TLog::~TLog() = default;

void TLog::FormCreate()
{
    LogWnd->clear();
    EntryCaption.clear();
    EntryColor = clBlack;
}

void TLog::AddEntry(QByteArrayView data)
{
    // The chunk has been relayed already; only its record is left out.
    if (m_memory.paused()) {
        m_memory.skip(data.size());
        return;
    }
    writeEntry(EntryColor, EntryCaption, data, EntryPair, EntryEvent);
}

void TLog::writeEntry(TColor color, const QString &caption, QByteArrayView data, const TLogPair &pair,
                      TLogEvent event)
{
    if (!isVisible()) {
        show();
        raise();
        activateWindow();
    }
    const qint64 usecs = nowUsecs();
    const TLogStore::Render render = Debugstring1->isChecked() ? TLogStore::Render::Dump : TLogStore::Render::Text;
    if (m_whole) {
        // One connection shows: the whole log takes every entry, the view only that connection's.
        m_whole->append(color, caption, usecs, render, data, pair, event);
        if (pair.number != m_shownPair)
            return;
    }
    const TTextPos caret = LogWnd->caretPosition();
    if (m_whole) {
        LogWnd->sharedStore()->appendFrom(m_whole, m_whole->entryCount() - 1);
        LogWnd->appended();
    } else {
        LogWnd->appendEntry(color, caption, usecs, render, data, pair, event);
    }
    // A match found stays selected and in view until the bar is closed.
    if (FindBar->isOpen())
        return;
    // Following moves the caret to the end whatever it was, so the caret from
    // before the entry is put back and scrolled to only when not following.
    LogWnd->placeCaretAfterAppend(Refresh1->isChecked() ? LogWnd->endPosition() : caret);
}

void TLog::Copy1Click()
{
    LogWnd->selectAll();
    LogWnd->copy();
    LogWnd->setCaretPosition({});
    LogWnd->ensureCaretVisible();
}

// While one connection shows, both go: the view starts that connection afresh.
void TLog::Clear1Click()
{
    LogWnd->clear();
    if (m_whole)
        m_whole = std::make_shared<TLogStore>();
    // Clearing gives back the log's memory: the user's way to resume at once.
    loggingChanged(m_memory.resume());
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

void TLog::Find1Click()
{
    ShowFindBar();
    emit FindRequested();
}

// The connection of the entry at the caret, in a store of its own that shares
// the whole log's bytes; the caret stays on the same entry both ways.
void TLog::OnlyThisConnection1Click()
{
    if (!OnlyThisConnection1->isChecked()) {
        showWholeLog();
        return;
    }
    if (m_whole)
        return;
    std::shared_ptr<TLogStore> whole = LogWnd->sharedStore();
    const qint64 entry = whole->entryOfLine(LogWnd->caretPosition().line);
    const quint32 pair = entry < 0 ? 0 : whole->entryPair(entry);
    if (pair == 0) {
        // Nothing to narrow to: an empty log, or an entry of no connection.
        OnlyThisConnection1->setChecked(false);
        return;
    }
    const qint64 offset = std::max<qint64>(0, LogWnd->caretCharPosition() - whole->entryStart(entry));
    auto shown = std::make_shared<TLogStore>();
    qint64 caretEntry = 0;
    for (qint64 i = 0; i < whole->entryCount(); ++i) {
        if (whole->entryPair(i) != pair)
            continue;
        if (i == entry)
            caretEntry = shown->entryCount();
        shown->appendFrom(whole, i);
    }
    m_whole = std::move(whole);
    m_shownPair = pair;
    LogWnd->setStore(std::move(shown));
    placeCaret(caretEntry, offset);
}

void TLog::showWholeLog()
{
    if (!m_whole)
        return;
    const TLogStore &shown = LogWnd->store();
    const qint64 entry = shown.entryOfLine(LogWnd->caretPosition().line);
    const qint64 source = entry < 0 ? -1 : shown.sourceEntry(entry);
    const qint64 offset = entry < 0 ? 0 : std::max<qint64>(0, LogWnd->caretCharPosition() - shown.entryStart(entry));
    LogWnd->setStore(std::move(m_whole));
    m_whole.reset();
    m_shownPair = 0;
    if (source >= 0) {
        placeCaret(source, offset);
    } else {
        LogWnd->setCaretPosition(LogWnd->endPosition());
        LogWnd->ensureCaretVisible();
    }
}

// offset: characters after the entry's header starts.
void TLog::placeCaret(qint64 entry, qint64 offset)
{
    LogWnd->setCaretCharPosition(LogWnd->store().entryStart(entry) + offset);
    LogWnd->ensureCaretVisible();
}

void TLog::SaveAs1Click()
{
    const QString path = askSavePath(this, u"Save the log"_s, u"Text files (*.txt)"_s, u"txt"_s);
    if (!path.isEmpty())
        SaveLog(path);
}

void TLog::ExportPcapng1Click()
{
    const QString path = askSavePath(this, u"Export the relayed bytes"_s, u"pcapng captures (*.pcapng)"_s, u"pcapng"_s);
    if (!path.isEmpty())
        ExportPcapng(path);
}

void TLog::ExportCaCertificate1Click()
{
    if (!OnCaCertificatePem)
        return;
    // Asked before the dialog: an authority that cannot be made is told before a file is chosen for it.
    QString error;
    const QByteArray pem = OnCaCertificatePem(&error);
    if (pem.isEmpty()) {
        showError(this, u"Cannot export the CA certificate:\n%1"_s.arg(error));
        return;
    }
    const QString path = askSavePath(this, u"Export the CA certificate"_s, u"PEM certificates (*.pem *.crt)"_s,
                                     u"pem"_s);
    if (path.isEmpty())
        return;
    auto *job = new FileJob(this, path);
    job->start(u"Exporting the CA certificate\u2026"_s, std::make_unique<BytesContent>(pem));
}

void TLog::ClientCertificate1Click()
{
    if (OnClientCertificate)
        OnClientCertificate();
}

void TLog::enableHookedActions()
{
    ExportCaCertificate1->setEnabled(bool(OnCaCertificatePem));
    ClientCertificate1->setEnabled(bool(OnClientCertificate));
    Send1->setEnabled(Conversation.resolvePair && Conversation.send);
    InterceptFromLocal1->setEnabled(bool(Conversation.interceptChanged));
    InterceptFromRemote1->setEnabled(bool(Conversation.interceptChanged));
    SendAgain1->setEnabled(bool(Conversation.send));
    ReplayConnection1->setEnabled(Conversation.resolvePair && Conversation.replay);
}

void TLog::SaveLog(const QString &path)
{
    auto *job = new FileJob(this, path);
    job->start(u"Saving the log\u2026"_s, TFileJob::logText(LogWnd->sharedStore()));
}

void TLog::ExportPcapng(const QString &path)
{
    auto *job = new FileJob(this, path);
    job->start(u"Exporting the relayed bytes\u2026"_s, TFileJob::capture(LogWnd->sharedStore(), job->file()));
}

bool TLog::WritingFile() const
{
    return m_fileJobs > 0;
}

void TLog::checkMemory()
{
    loggingChanged(m_memory.check());
}

// The log's own entries are black, of no connection, and leave the caller's
// colour and caption alone.
void TLog::loggingChanged(TMemoryGuard::Change change)
{
    switch (change) {
    case TMemoryGuard::Change::None:
        return;
    case TMemoryGuard::Change::Paused:
        // Memory prepared ahead for the log would be taken from what the guard keeps free.
        TArenaSupply::instance().setHeldBack(true);
        writeEntry(clBlack, LogPausedCaption(), {}, TLogPair{}, TLogEvent::None);
        break;
    case TMemoryGuard::Change::Resumed:
        TArenaSupply::instance().setHeldBack(false);
        writeEntry(clBlack, LogResumedCaption(m_memory.notLogged()), {}, TLogPair{}, TLogEvent::None);
        break;
    }
    if (OnLoggingPaused)
        OnLoggingPaused(m_memory.paused());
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

void TLog::Send1Click()
{
    SendBar->open();
}

// The check mark is the state; the owner holds or stops holding that side's chunks.
void TLog::InterceptFromLocal1Click()
{
    if (Conversation.interceptChanged)
        Conversation.interceptChanged(false, InterceptFromLocal1->isChecked());
}

void TLog::InterceptFromRemote1Click()
{
    if (Conversation.interceptChanged)
        Conversation.interceptChanged(true, InterceptFromRemote1->isChecked());
}

// An entry's bytes go again the way they went the first time: what the client
// said (as it was or as the user changed it), or what the user sent to the
// remote, goes to the remote; the other side's to the local.
void TLog::SendAgain1Click()
{
    if (!Conversation.send)
        return;
    const TLogStore &store = LogWnd->store();
    const qint64 entry = store.entryOfLine(LogWnd->caretPosition().line);
    std::optional<bool> toRemote;
    TLogStore::Record record{};
    if (entry >= 0) {
        record = store.record(entry);
        switch (record.event) {
        case TLogEvent::FromClient:
        case TLogEvent::EditedFromClient:
        case TLogEvent::SentToDestination:
            toRemote = true;
            break;
        case TLogEvent::FromDestination:
        case TLogEvent::EditedFromDestination:
        case TLogEvent::SentToClient:
            toRemote = false;
            break;
        default:
            break;
        }
    }
    if (!toRemote || record.data.isEmpty()) {
        showError(this, u"This entry has no bytes to send again: put the caret in an entry of bytes that went to "
                        u"the local or the remote side"_s);
        return;
    }
    const QString refused = Conversation.send(record.pair, *toRemote, record.data.toByteArray());
    if (!refused.isEmpty())
        showError(this, u"Cannot send the entry again:\n%1"_s.arg(refused));
}

void TLog::ReplayConnection1Click()
{
    if (!Conversation.resolvePair || !Conversation.replay)
        return;
    QString text;
    const quint32 pair = Conversation.resolvePair(CaretPair(), &text);
    if (pair == 0) {
        showError(this, u"Cannot replay a connection:\n%1"_s.arg(text));
        return;
    }
    const QString refused = Conversation.replay(pair);
    if (!refused.isEmpty())
        showError(this, u"Cannot replay the connection:\n%1"_s.arg(refused));
}

void TLog::ShowHeld(const THeldChunk *chunk)
{
    InterceptBar->showChunk(chunk);
}

quint32 TLog::CaretPair() const
{
    const TLogStore &store = LogWnd->store();
    const qint64 entry = store.entryOfLine(LogWnd->caretPosition().line);
    return entry < 0 ? 0 : store.entryPair(entry);
}
