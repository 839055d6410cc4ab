/*
 * Keeps the shutdown flag, the only state here, and gives windows their texts, placement and error
 * handling. A command that throws inside Guarded ends in ShowException, whose box is built from
 * Title and MessageText.
 */
#include "application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {
bool g_terminated = false;
}

namespace Application {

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
    // "MyTool.bin.old" gives the stem "MyTool", and so the title "Mytool".
    const QString stem = name.section(u'.', 0, 0);
    if (stem.isEmpty())
        return stem;
    return stem.left(1) + stem.mid(1).toLower();
}

QString MessageText(const QString &text)
{
    // "Failed" gains a stop; "Failed." and "Failed!" stay, as "!" sorts below the full stop.
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

void PlaceWindow(QWidget *window, const QRect &outer)
{
    const QWindow *handle = window->windowHandle();
    // Without a native window the margins are zero and the full outer size is used. Only the size
    // is shrunk, because move() already counts the frame.
    const QMargins frame = handle ? handle->frameMargins() : QMargins();
    window->resize(outer.size().shrunkBy(frame));
    window->move(outer.topLeft());
}

void ShowException(const std::exception &e, QWidget *parent)
{
    // Errors carry their text in UTF-8, the socket layer's as every other.
    const QString text = QString::fromUtf8(e.what());
    QMessageBox box(QMessageBox::Critical, Title(), MessageText(text), QMessageBox::Ok, parent);
    box.exec();
}

void Guarded(const std::function<void()> &command, QWidget *parent)
{
    try {
        command();
    } catch (const std::exception &e) {
        ShowException(e, parent);
    }
}

bool HaveFreeDescriptors(int n)
{
    // All probes stay open until counted: closing each at once would free the same descriptor for
    // the next.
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

} // namespace Application
