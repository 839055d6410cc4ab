/*
 * Builds and tears down the three windows, holds the shutdown flag, and supplies the title, error
 * boxes and window placement. Guarded hands a caught error to ShowException, which words it with
 * MessageText under Title. The flag must be set before DestroyWindows, because a pair's destructor
 * reads it to choose between dropping its connections and logging an orderly close.
 */
#include "application.h"

#include "WSocket.h"
#include "about.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

namespace {
bool g_terminated = false;
}

namespace Application {

Windows CreateWindows()
{
    Windows w{};
    w.Main = new TMain;
    w.Main->show();
    w.Log = new TLog;
    w.AboutBox = new TAboutBox;
    w.Main->AttachWindows(w.Log, w.AboutBox);
    return w;
}

void DestroyWindows(const Windows &windows)
{
    delete windows.Main;
    delete windows.AboutBox;
    delete windows.Log;
}

bool Terminated() { return g_terminated; }
void SetTerminated(bool on) { g_terminated = on; }

void PostQuit()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            SetTerminated(true);
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

QString Title()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // "myApp.x.exe" gives the stem "myApp" and the title "myapp"; a name starting with a full stop
    // gives an empty title.
    const QString stem = name.section(u'.', 0, 0);
    if (stem.isEmpty())
        return stem;
    return stem.left(1) + stem.mid(1).toLower();
}

QString MessageText(const QString &text)
{
    // Letters and digits sort above the full stop, so "Failed" becomes "Failed."; "Failed!" stays
    // as it is.
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

void PlaceWindow(QWidget *window, const QRect &outer)
{
    const QWindow *handle = window->windowHandle();
    const QMargins frame = handle ? handle->frameMargins() : QMargins();
    // resize() excludes the frame but move() includes it, so only the size shrinks: 409x351 with
    // margins 4, 24, 4, 4 becomes 401x323.
    window->resize(outer.size().shrunkBy(frame));
    window->move(outer.topLeft());
}

void ShowException(const std::exception &e, QWidget *parent)
{
    const auto *socketError = dynamic_cast<const ESocketException *>(&e);
    const QString text = socketError ? socketError->Message() : QString::fromUtf8(e.what());
    QMessageBox box(QMessageBox::Critical, Title(), MessageText(text), QMessageBox::Ok, parent);
    box.exec();
}

void Guarded(const std::function<void()> &command, QWidget *parent)
{
    // Anything not derived from std::exception still escapes to the caller.
    try {
        command();
    } catch (const std::exception &e) {
        ShowException(e, parent);
    }
}

void SetDesktopIdentity()
{
    const QString id = QStringLiteral(QUILL_APP_ID);
    QGuiApplication::setDesktopFileName(id);
    // PNG only: a plain Qt has no plugin to draw the theme's SVG.
    QIcon compiled;
    for (const QString &size : QDir(QStringLiteral(":/icons")).entryList(QDir::Dirs))
        compiled.addFile(QStringLiteral(":/icons/%1/%2.png").arg(size, id));
    QApplication::setWindowIcon(QIcon::fromTheme(id, compiled));
}

} // namespace Application
