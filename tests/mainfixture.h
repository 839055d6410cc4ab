#pragma once
// The program's windows wired as at start-up, driven through their real
// widgets, with the loopback peers the relay tests talk to.

#include "about.h"
#include "application.h"
#include "loopback.h"
#include "uLog.h"
#include "uMain.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace mainfixture {

using loopback::Listener;
using loopback::Peer;
using loopback::kWaitMs;

inline const QStringList kCaptions = {QStringLiteral("Connection Opened"), QStringLiteral("From Local"),
                                      QStringLiteral("From Remote"), QStringLiteral("Connection Closed"),
                                      QStringLiteral("Error: Local has closed")};

struct Entry {
    QString caption;
    QString data;    // the rendered data line(s), without the final CR LF
    TColor color;
};

// The program's three windows, wired as at start-up; the log outlives the pairs.
struct Program
{
    TLog log;
    TAboutBox about;
    std::unique_ptr<TMain> owner = std::make_unique<TMain>();
    TMain &main = *owner;

    Program()
    {
        main.AttachWindows(&log, &about);
        main.show();
    }
    ~Program() { Application::SetTerminated(false); }

    void listen(quint16 destPort, const QString &destAddr = QStringLiteral("127.0.0.1"))
    {
        main.LocalPoort->setText(QStringLiteral("0"));
        main.RemoteAddr->setText(destAddr);
        main.RemotePort->setText(QString::number(destPort));
        QTest::mouseClick(main.ListenBtn, Qt::LeftButton);
        ASSERT_EQ(main.ListenBtnTag(), 1);
    }
    quint16 port() const { return main.WSocketServer->boundPort(); }
    TClient *pair(int i) const { return static_cast<TClient *>(main.WSocketServer->Client(i)); }
    int pairs() const { return main.WSocketServer->ClientCount(); }
    QString panel(int i) const { return main.StatusPanels[i]->text(); }

    // The whole log as "&Copy" puts it on the clipboard. An empty log copies
    // nothing, so what an earlier copy left there must go first; a large one
    // reaches the clipboard once it is rendered, with the loop running.
    QString logText()
    {
        QGuiApplication::clipboard()->clear();
        log.Copy1->trigger();
        if (!QTest::qWaitFor([&] { return !log.LogWnd->copying(); }, kWaitMs))
            return {};
        return QGuiApplication::clipboard()->text();
    }
    QStringList memoLines() const
    {
        const QString text = main.Memo1->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }

    // The log as "&Copy" puts it on the clipboard, cut back into entries.
    QList<Entry> entries()
    {
        const QString text = logText();
        QList<Entry> out;
        const QStringList lines = text.split(QStringLiteral("\r\n"));
        const TLogStore &store = log.LogWnd->store();
        for (int i = 0; i < lines.size(); ++i) {
            for (const QString &caption : kCaptions) {
                if (!lines[i].endsWith(u' ' + caption) || !lines[i].front().isDigit())
                    continue;
                Entry e{caption, {}, store.lineColor(i)};
                QStringList data;
                for (int j = i + 1; j < lines.size(); ++j) {
                    bool header = false;
                    for (const QString &c : kCaptions)
                        header = header || (lines[j].endsWith(u' ' + c) && !lines[j].isEmpty() && lines[j].front().isDigit());
                    if (header)
                        break;
                    data << lines[j];
                }
                while (!data.isEmpty() && data.last().isEmpty())
                    data.removeLast();
                e.data = data.join(QStringLiteral("\r\n"));
                out << e;
                break;
            }
        }
        return out;
    }
    QStringList captions()
    {
        QStringList out;
        for (const Entry &e : entries())
            out << e.caption;
        return out;
    }
    bool waitCaptions(const QStringList &expected, int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] { return captions() == expected; }, ms);
    }
};

// A destination that accepts each connection and keeps it for the test to script.
struct Destination
{
    Listener listener;
    std::vector<std::unique_ptr<Peer>> peers;
    Peer &accept()
    {
        peers.push_back(std::make_unique<Peer>(listener.accept()));
        return *peers.back();
    }
};

// The program listening, with one client connected through to the destination.
struct Session
{
    Destination dest;
    Program p;
    Peer client;
    Peer *server = nullptr;

    // With `opened`, also waits until the log shows "Connection Opened".
    bool open(bool opened = true)
    {
        p.listen(dest.listener.port());
        if (!client.connectTo(p.port()))
            return false;
        server = &dest.accept();
        return !opened || p.waitCaptions({QStringLiteral("Connection Opened")});
    }
    // The same with "&LineMode" checked first, as a user would before a line protocol.
    bool openInLineMode()
    {
        p.log.LineMode1->trigger();
        return p.log.LineMode1->isChecked() && open();
    }
};

// Reads the next modal message box and closes it with OK.
struct MessageBoxWatch
{
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    explicit MessageBoxWatch(QObject *context)
    {
        QMetaObject::invokeMethod(context, [this] {
            (void)QTest::qWaitFor([] { return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr; }, kWaitMs);
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        }, Qt::QueuedConnection);
    }
};

} // namespace mainfixture
