#include "startup.h"

#include "about.h"
#include "resolver.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {
// Threads of Qt's shared pool: parallel painting of a window gains little beyond a few.
constexpr int kPoolThreads = 4;
constexpr int kPoolStartMs = 5000;
} // namespace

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
