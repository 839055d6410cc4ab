#include "descriptors.h"
#include "application.h"

#include <QApplication>

int main(int argc, char **argv)
{
    RaiseOpenFileLimit();
    QApplication app(argc, argv);
    Application::SetDesktopIdentity();
    Application::StartThreads();
    // Only the main window ends the program; closing the log merely hides it.
    QApplication::setQuitOnLastWindowClosed(false);

    const Application::Windows windows = Application::CreateWindows();
    const int rc = QApplication::exec();
    Application::SetTerminated(true);
    Application::DestroyWindows(windows);
    return rc;
}
