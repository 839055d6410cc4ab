#include "about.h"
#include "application.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Only the main window ends the program; closing the log merely hides it.
    QApplication::setQuitOnLastWindowClosed(false);

    auto *Main = new TMain;
    Main->show();
    auto *Log = new TLog;
    auto *AboutBox = new TAboutBox;
    Main->AttachWindows(Log, AboutBox);

    const int rc = QApplication::exec();
    Application::SetTerminated(true);
    // The pairs go with the listener, before the log they would write to.
    delete Main;
    delete AboutBox;
    delete Log;
    return rc;
}
