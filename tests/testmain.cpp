#include <QApplication>
#include <gtest/gtest.h>

// One QApplication for the whole test binary, so sockets, timers and widgets
// all run on a real event loop.
namespace {
QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform warns about every window feature it lacks; that is noise here.
void quietOffscreen(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("This plugin does not support")))
        return;
    g_defaultHandler(type, context, message);
}
} // namespace

int main(int argc, char **argv)
{
    g_defaultHandler = qInstallMessageHandler(quietOffscreen);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
