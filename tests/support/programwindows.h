#pragma once
// The program's three windows wired as at start-up, shown offscreen, with no
// test framework inside: the tests and the benchmarks that drive the whole
// program share them.

#include "about.h"
#include "application.h"
#include "uLog.h"
#include "uMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

// The log outlives the pairs, as in the program.
struct ProgramWindows
{
    TLog log;
    TAboutBox about;
    std::unique_ptr<TMain> owner = std::make_unique<TMain>();
    TMain &main = *owner;

    ProgramWindows()
    {
        main.AttachWindows(&log, &about);
        main.show();
    }
    ~ProgramWindows() { Application::SetTerminated(false); }

    // Listens on a port of the system's choice toward the destination, as a
    // user starts it: false when the program is not listening afterwards.
    bool startListening(quint16 destPort, const QString &destAddr = QStringLiteral("127.0.0.1"))
    {
        main.LocalPoort->setText(QStringLiteral("0"));
        main.RemoteAddr->setText(destAddr);
        main.RemotePort->setText(QString::number(destPort));
        QTest::mouseClick(main.ListenBtn, Qt::LeftButton);
        return main.ListenBtnTag() == 1;
    }
    quint16 port() const { return main.WSocketServer->boundPort(); }
    TClient *pair(int i) const { return static_cast<TClient *>(main.WSocketServer->Client(i)); }
    int pairs() const { return main.WSocketServer->ClientCount(); }
    QString panel(int i) const { return main.StatusPanels[i]->text(); }
};
