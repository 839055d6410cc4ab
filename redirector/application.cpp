#include "application.h"

#include "WSocket.h"
#include "resolver.h"
#include "about.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QSemaphore>
#include <QThreadPool>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
bool g_terminated = false;

// Threads of Qt's shared pool: parallel painting of a window gains little beyond a few.
constexpr int kPoolThreads = 4;
constexpr int kPoolStartMs = 5000;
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

Windows StartUp()
{
    SetDesktopIdentity();
    // Only the main window ends the program; closing the log merely hides it.
    QApplication::setQuitOnLastWindowClosed(false);
    StartThreads();
    return CreateWindows();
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

void StartThreads()
{
    TResolver::Start();
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), kPoolThreads));
    // Each task holds its thread until all have started, so the pool makes
    // every thread it may use now.
    const int n = pool->maxThreadCount();
    auto arrived = std::make_shared<QSemaphore>();
    auto go = std::make_shared<QSemaphore>();
    for (int i = 0; i < n; ++i) {
        pool->start([arrived, go] {
            arrived->release();
            go->acquire();
        });
    }
    arrived->tryAcquire(n, kPoolStartMs);
    go->release(n);
}

bool HaveFreeDescriptors(int n)
{
    std::vector<int> probes;
    probes.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        probes.push_back(fd);
    }
    const bool room = int(probes.size()) == n;
    for (int fd : probes)
        ::close(fd);
    return room;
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
