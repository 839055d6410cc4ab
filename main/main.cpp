#include "application.h"
#include "descriptors.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char **argv)
{
    RaiseOpenFileLimit();
    QApplication app(argc, argv);
    const Application::Windows windows = Application::StartUp();
    const int rc = QApplication::exec();
    Application::SetTerminated(true);
    Application::DestroyWindows(windows);
    return rc;
}
