#pragma once
// The offscreen platform warns about every window feature it lacks, and Qt
// about the runtime directory a container never sets: noise in test and
// benchmark output, and it would cut a benchmark's report lines apart.

#include <QString>
#include <QtGlobal>

inline void quietOffscreenNotes()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (message.startsWith(QLatin1String("This plugin does not support"))
            || message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
            return;
        previous(type, context, message);
    });
}
