#pragma once
// The program's windows wired as at start-up, driven through their real
// widgets, with the loopback peers the relay tests talk to.

#include "loopback.h"
#include "programwindows.h"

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
using loopback::runPostedEvents;

inline const QStringList kCaptions = {QStringLiteral("Connection Opened"), QStringLiteral("From Local"),
                                      QStringLiteral("From Remote"), QStringLiteral("Connection Closed"),
                                      QStringLiteral("Error: Local has closed"), QStringLiteral("TLS Established"),
                                      QStringLiteral("TLS Failed")};

struct Entry {
    QString caption;
    QString data;    // the rendered data line(s), without the final CR LF
    TColor color;
};

// The program's three windows, wired as at start-up; the log outlives the pairs.
struct Program : ProgramWindows
{
    void listen(quint16 destPort, const QString &destAddr = QStringLiteral("127.0.0.1"))
    {
        ASSERT_TRUE(startListening(destPort, destAddr));
    }

    // The whole log as "&Copy" puts it on the clipboard. An empty log copies
    // nothing, so what an earlier copy left there must go first.
    QString logText()
    {
        QGuiApplication::clipboard()->clear();
        log.Copy1->trigger();
        // A large log reaches the clipboard once it is rendered, slice by slice.
        if (!QTest::qWaitFor([&] { return !log.LogWnd->copying(); }, 60000))
            return QString();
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
    // The bytes of each entry one pair logged for one direction, as the log's store keeps them.
    QList<QByteArray> relayed(quint32 pairNumber, TLogEvent event) const
    {
        QList<QByteArray> out;
        const TLogStore &store = log.LogWnd->store();
        for (qint64 i = 0; i < store.entryCount(); ++i) {
            const TLogStore::Record r = store.record(i);
            if (r.pair == pairNumber && r.event == event)
                out << r.data.toByteArray();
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

// Fixture: the program listening toward a destination that accepts each
// connection and keeps it for the test to script.
class RelayListening : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(p.listen(dest.listener.port())); }

    Destination dest;
    Program p;
};

// Fixture: one client connected through to the destination, and "Connection
// Opened" in the log.
class RelayOpen : public RelayListening
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RelayListening::SetUp());
        ASSERT_TRUE(client.connectTo(p.port()));
        server = &dest.accept();
        ASSERT_GE(server->fd(), 0);
        ASSERT_TRUE(p.waitCaptions({QStringLiteral("Connection Opened")}));
    }

    Peer client;
    Peer *server = nullptr;   // the destination's end of the client's connection
};

// The same with "&LineMode" checked first, as a user would before a line protocol.
class RelayOpenInLineMode : public RelayOpen
{
protected:
    void SetUp() override
    {
        p.log.LineMode1->trigger();
        ASSERT_TRUE(p.log.LineMode1->isChecked());
        RelayOpen::SetUp();
    }
};

// A destination whose accept queue is full: a connection to it hangs in the
// handshake until makeRoom(), so the destination stays out of reach as long
// as the test wants.
struct SlowDestination
{
    quint16 port = 0;
    int fd = loopback::listenOn(port, SOCK_NONBLOCK, 0);
    Peer filler;

    SlowDestination() { EXPECT_TRUE(filler.connectTo(port)); }
    ~SlowDestination() { ::close(fd); }

    void makeRoom()
    {
        int queued = -1;
        EXPECT_TRUE(QTest::qWaitFor([&] { queued = ::accept(fd, nullptr, nullptr); return queued >= 0; }, kWaitMs));
        ::close(queued);
    }
    // The handshake retry after makeRoom() comes from the system's own timer.
    int acceptRetried()
    {
        int relayed = -1;
        (void)QTest::qWaitFor([&] { relayed = ::accept(fd, nullptr, nullptr); return relayed >= 0; }, 30000);
        return relayed;
    }
};

// Bytes of every value, the same for the same salt.
inline QByteArray noise(qsizetype n, quint32 salt)
{
    QByteArray out(n, Qt::Uninitialized);
    quint32 x = salt;
    for (char &c : out) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return out;
}

// The program keeps this client: nothing it has done or queued so far ends it.
inline bool keptOpen(Peer &client)
{
    if (!runPostedEvents())
        return false;
    client.poll();
    return !client.ended();
}

// "ping" from the client reaches the destination's end of its connection and
// "pong" comes back. Both ends stay open for the test.
inline void expectPingPong(Peer &client, Peer &server)
{
    ASSERT_TRUE(client.send("ping"));
    ASSERT_TRUE(server.waitFor(4));
    EXPECT_EQ(server.data(), QByteArray("ping"));
    ASSERT_TRUE(server.send("pong"));
    ASSERT_TRUE(client.waitFor(4));
    EXPECT_EQ(client.data(), QByteArray("pong"));
}

// A pair with no way to its destination never holds its client back: more
// than the relay would ever hold is read (and dropped), so the client's end is
// seen and ends the pair, which logs nothing but the close.
inline void expectIdlePairEndsWithItsClient(Program &p, Peer &client)
{
    ASSERT_EQ(p.pairs(), 1);
    ASSERT_TRUE(client.send(QByteArray(2 * kRelayHighWater + 1, 'x')));
    client.shutdownWrite();
    ASSERT_TRUE(client.waitEnd());
    EXPECT_TRUE(client.eof());
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
    EXPECT_EQ(p.captions(), QStringList{QStringLiteral("Connection Closed")});
}

// Writes block after block from `writer` until the relay has stopped reading
// `source` and the system takes no more: held back, which the relay shows
// itself instead of a quiet spell being taken for it. A relay that never holds
// back ends at `limit` bytes.
inline QByteArray sendUntilPaused(Peer &writer, const TWSocket &source, const QByteArray &block, qsizetype limit)
{
    QByteArray sent;
    (void)QTest::qWaitFor([&] {
        while (sent.size() < limit) {
            const ssize_t n = ::send(writer.fd(), block.constData(), size_t(block.size()), MSG_NOSIGNAL);
            if (n <= 0)
                return source.Paused();
            sent += block.left(n);
        }
        return true;
    }, 60000);
    return sent;
}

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
