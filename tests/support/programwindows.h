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

// Starts the relay as a user does, on a port of the system's choice toward
// the destination: false when the program is not listening afterwards.
inline bool startListening(TMain &main, const QString &destAddr, const QString &destPort)
{
    main.LocalPoort->setText(QStringLiteral("0"));
    main.RemoteAddr->setText(destAddr);
    main.RemotePort->setText(destPort);
    QTest::mouseClick(main.ListenBtn, Qt::LeftButton);
    return main.ListenBtnTag() == 1;
}

inline bool startListening(TMain &main, quint16 destPort)
{
    return startListening(main, QStringLiteral("127.0.0.1"), QString::number(destPort));
}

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

    bool startListening(quint16 destPort, const QString &destAddr = QStringLiteral("127.0.0.1"))
    {
        return ::startListening(main, destAddr, QString::number(destPort));
    }
    quint16 port() const { return main.WSocketServer->boundPort(); }
    TClient *pair(int i) const { return static_cast<TClient *>(main.WSocketServer->Client(i)); }
    int pairs() const { return main.WSocketServer->ClientCount(); }
    QString panel(int i) const { return main.StatusPanels[i]->text(); }
};
