// The program, started as main/main.cpp starts it, in a process of its own
// whose descriptor limit is then lowered to what it has open plus a few, so a
// test can push it past its limit and see it survive (a crash takes only this
// process). It listens toward the destination it is given and answers
// commands on standard input, one per line:
//   pairs          "pairs <listed pairs> <status bar count> <memo lines>"
//   exhaust [n]    opens descriptors until only n (none by default) are left: "exhausted <opened> 1"
//   release        closes them again: "released"
//   save <path>    Save As to path: "saved" or "save-error <text>"
//   export <path>  Export pcapng to path: "exported" or "export-error <text>"
//   saveas         the Save As command, dialog and all: "saveas-box <text>" or "saveas-dialog"
//   copy           the Copy command: "copied <characters on the clipboard>"
//   paint          repaints every window now: "painted"
//   quit           ends the program, exit code 0
//
//   test_limits_child <destination> <destination port> <descriptors above those open>

#include "application.h"
#include "startup.h"
#include "descriptors.h"
#include "processprobe.h"
#include "programwindows.h"
#include "quietoffscreen.h"
#include "uLog.h"
#include "uMain.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

void say(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The first visible window of type T, if any.
template <class T> T *shown()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
            return t;
    }
    return nullptr;
}

int openDescriptors()
{
    int n = 0;
    for (int fd = 0; fd <= processprobe::highestDescriptor(); ++fd)
        n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    quietOffscreenNotes();
    RaiseOpenFileLimit();
    QApplication app(argc, argv);
    const Application::Windows windows = Application::StartUp();
    TMain *Main = windows.Main;
    TLog *Log = windows.Log;
    const QStringList args = QApplication::arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: %s <destination> <destination port> <descriptors above those open>\n", argv[0]);
        return 2;
    }
    if (!startListening(*Main, args.at(1), args.at(2)))
        return 3;

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = rlim_t(openDescriptors() + args.at(3).toInt());
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return 4;
    say(QStringLiteral("listening %1 %2")
            .arg(Main->WSocketServer->boundPort())
            .arg(QString::fromLatin1(QAbstractEventDispatcher::instance()->metaObject()->className())));

    processprobe::Exhausted exhausted;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            Application::PostQuit();
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(eol)).trimmed();
            pending.remove(0, eol + 1);
            const QString command = line.section(u' ', 0, 0);
            const QString rest = line.section(u' ', 1);
            if (command == u"pairs") {
                say(QStringLiteral("pairs %1 %2 %3")
                        .arg(Main->WSocketServer->ClientCount())
                        .arg(Main->StatusPanels[1]->text())
                        .arg(Main->Memo1->document()->blockCount() - (Main->Memo1->toPlainText().isEmpty() ? 1 : 0)));
            } else if (command == u"exhaust") {
                bool full = exhausted.exhaust();
                for (int i = rest.toInt(); full && i > 0 && !exhausted.fillers.empty(); --i) {
                    ::close(exhausted.fillers.back());
                    exhausted.fillers.pop_back();
                }
                say(QStringLiteral("exhausted %1 %2").arg(exhausted.fillers.size()).arg(full ? 1 : 0));
            } else if (command == u"release") {
                exhausted.restore();
                say(QStringLiteral("released"));
            } else if (command == u"save" || command == u"export") {
                const bool save = command == u"save";
                QObject::connect(Log, &TLog::FileWritten, &app, [save](const QString &, const QString &error) {
                    const QString done = save ? QStringLiteral("saved") : QStringLiteral("exported");
                    const QString failed = save ? QStringLiteral("save-error ") : QStringLiteral("export-error ");
                    say(error.isEmpty() ? done : failed + error);
                }, Qt::SingleShotConnection);
                if (save)
                    Log->SaveLog(rest);
                else
                    Log->ExportPcapng(rest);
                // A failure's box waits for the user; this one only reports.
                QMetaObject::invokeMethod(&app, [] {
                    if (auto *box = shown<QMessageBox>())
                        box->close();
                }, Qt::QueuedConnection);
            } else if (command == u"saveas") {
                // The dialog, or the box that stands in for it, is modal or
                // open once the command returns; report it and dismiss it.
                QMetaObject::invokeMethod(&app, [] {
                    if (auto *box = shown<QMessageBox>()) {
                        say(QStringLiteral("saveas-box ") + box->text().replace(u'\n', u' '));
                        box->close();
                    } else if (auto *dialog = shown<QFileDialog>()) {
                        say(QStringLiteral("saveas-dialog"));
                        dialog->reject();
                    } else {
                        say(QStringLiteral("saveas-nothing"));
                    }
                }, Qt::QueuedConnection);
                Log->SaveAs1->trigger();
            } else if (command == u"copy") {
                Log->Copy1->trigger();
                const bool done = QTest::qWaitFor([&] { return !Log->LogWnd->copying(); }, 60000);
                say(QStringLiteral("copied %1").arg(done ? QGuiApplication::clipboard()->text().size() : -1));
            } else if (command == u"paint") {
                // Painting a large area runs on Qt's pool of threads.
                for (QWidget *w : QApplication::topLevelWidgets()) {
                    if (w->isVisible())
                        w->repaint();
                }
                say(QStringLiteral("painted"));
            } else if (command == u"quit") {
                Main->close();
            }
        }
    });

    const int rc = QApplication::exec();
    exhausted.restore();
    Application::SetTerminated(true);
    Application::DestroyWindows(windows);
    return rc;
}
