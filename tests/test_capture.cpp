// What the log keeps of a real relayed session: each entry's connection pair and
// direction, the pairs' ends, one connection at a time, and the pcapng export
// read back by our own reader and by tshark, all through the program's windows.

#include "dialogs.h"
#include "mainfixture.h"
#include "pcapngexport.h"
#include "pcapngreader.h"
#include "pcaptools.h"

#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace mainfixture;
using namespace Qt::StringLiterals;

namespace {

quint16 localPort(const Peer &peer)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray everyByteTwice()
{
    QByteArray out;
    for (int i = 0; i < 512; ++i)
        out.append(char(i));
    return out;
}

// What each side of a pair sent, as the test made them send it.
struct Sent {
    QByteArray byClient;
    QByteArray byDestination;
};

class RelayedLog : public RelayListening
{
protected:
    // A client connected through, with the destination's end of it.
    struct Connection {
        std::unique_ptr<Peer> client = std::make_unique<Peer>();
        Peer *server = nullptr;
        quint16 port = 0;   // the client's own, read while it is open
        Sent sent;
    };
    void connectThrough(Connection &c, int opened)
    {
        ASSERT_TRUE(c.client->connectTo(p.port()));
        c.port = localPort(*c.client);
        c.server = &dest.accept();
        ASSERT_GE(c.server->fd(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().count(u"Connection Opened"_s) == opened; }, kWaitMs));
    }
    // One exchange: the client's bytes reach the destination, the reply the client.
    void exchange(Connection &c, const QByteArray &request, const QByteArray &reply)
    {
        const qsizetype had = c.server->data().size();
        ASSERT_TRUE(c.client->send(request));
        ASSERT_TRUE(c.server->waitFor(had + request.size()));
        c.sent.byClient += request;
        if (reply.isEmpty())
            return;
        const qsizetype got = c.client->data().size();
        ASSERT_TRUE(c.server->send(reply));
        ASSERT_TRUE(c.client->waitFor(got + reply.size()));
        c.sent.byDestination += reply;
    }
    // Exports through the menu item, answering its file dialog with path.
    void exportThroughTheMenu(const QString &path)
    {
        QSignalSpy written(&p.log, &TLog::FileWritten);
        dialogs::FileDialogAnswer answer(&p.log, path);
        p.log.ExportPcapng1->trigger();
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.mode, QFileDialog::AcceptSave);
        ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
        ASSERT_TRUE(written.at(0).at(1).toString().isEmpty()) << qPrintable(written.at(0).at(1).toString());
    }
    // The conversations of an exported file, by our own strict reader.
    QList<pcapread::Conversation> readBack(const QString &path)
    {
        QString error;
        const auto capture = pcapread::readCapture(readFile(path), &error);
        EXPECT_TRUE(capture) << qPrintable(error);
        if (!capture)
            return {};
        const auto conversations = pcapread::followConversations(*capture, &error);
        EXPECT_TRUE(conversations) << qPrintable(error);
        return conversations ? *conversations : QList<pcapread::Conversation>();
    }
    // The time of the first entry of a pair with this caption; -1 if none.
    qint64 timeOf(quint32 pair, TLogEvent event) const
    {
        const TLogStore &store = p.log.LogWnd->store();
        for (qint64 i = 0; i < store.entryCount(); ++i) {
            const TLogStore::Record r = store.record(i);
            if (r.pair == pair && r.event == event)
                return r.usecs;
        }
        return -1;
    }
};

} // namespace

// Pairs are numbered in accept order; every entry carries its pair and what it
// says of it, and the store knows each pair's two ends.
TEST_F(RelayedLog, EveryEntryCarriesItsPairAndDirection)
{
    Connection a, b;
    ASSERT_NO_FATAL_FAILURE(connectThrough(a, 1));
    ASSERT_NO_FATAL_FAILURE(connectThrough(b, 2));
    ASSERT_NO_FATAL_FAILURE(exchange(b, "from b", "to b"));
    ASSERT_NO_FATAL_FAILURE(exchange(a, "from a", "to a"));
    a.client->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().endsWith(u"Connection Closed"_s); }, kWaitMs));

    const TLogStore &store = p.log.LogWnd->store();
    const struct {
        QString caption;
        quint32 pair;
        TLogEvent event;
        QByteArray data;
    } expected[] = {
        {u"Connection Opened"_s, 1, TLogEvent::Opened, {}},
        {u"Connection Opened"_s, 2, TLogEvent::Opened, {}},
        {u"From Local"_s, 2, TLogEvent::FromClient, "from b"},
        {u"From Remote"_s, 2, TLogEvent::FromDestination, "to b"},
        {u"From Local"_s, 1, TLogEvent::FromClient, "from a"},
        {u"From Remote"_s, 1, TLogEvent::FromDestination, "to a"},
        {u"Connection Closed"_s, 1, TLogEvent::Closed, {}},
    };
    ASSERT_EQ(store.entryCount(), qint64(std::size(expected)));
    qint64 before = 0;
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        SCOPED_TRACE(i);
        const TLogStore::Record r = store.record(i);
        EXPECT_EQ(r.caption, expected[i].caption);
        EXPECT_EQ(r.pair, expected[i].pair);
        EXPECT_EQ(r.event, expected[i].event);
        EXPECT_TRUE(r.data == expected[i].data);
        EXPECT_GE(r.usecs, before);   // microseconds, in the order written
        before = r.usecs;
    }
    EXPECT_LT(std::abs(before / 1000 - QDateTime::currentMSecsSinceEpoch()), 60000);

    const struct {
        quint32 number;
        quint16 port;
    } pairs[] = {{1, a.port}, {2, b.port}};
    for (const auto &x : pairs) {
        SCOPED_TRACE(x.number);
        const TLogPair *pair = store.pair(x.number);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->client, (TLogEndpoint{u"127.0.0.1"_s, x.port}));
        EXPECT_EQ(pair->destination, (TLogEndpoint{u"127.0.0.1"_s, dest.listener.port()}));
    }
    EXPECT_EQ(p.pair(0)->LogPair().number, 2u);
}

// The export from the log menu holds, per pair and in pair order, exactly the
// bytes each side sent at the times of their entries; with one connection
// shown, that connection alone. tshark reads the same bytes back and knows the
// HTTP request for what it is.
TEST_F(RelayedLog, ExportGivesBackWhatEachSideSent)
{
    Connection a, b;
    ASSERT_NO_FATAL_FAILURE(connectThrough(a, 1));
    ASSERT_NO_FATAL_FAILURE(connectThrough(b, 2));
    ASSERT_NO_FATAL_FAILURE(exchange(a, "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    ASSERT_NO_FATAL_FAILURE(exchange(b, everyByteTwice(), QByteArray(300000, 'r')));
    ASSERT_NO_FATAL_FAILURE(exchange(b, "\r\n", {}));
    a.client->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().endsWith(u"Connection Closed"_s); }, kWaitMs));

    // The main window shows the same menu, the new items in it.
    EXPECT_TRUE(p.log.PopupMenu->actions().contains(p.log.ExportPcapng1));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString all = dir.filePath(u"all.pcapng"_s);
    ASSERT_NO_FATAL_FAILURE(exportThroughTheMenu(all));
    const QList<pcapread::Conversation> conversations = readBack(all);
    ASSERT_EQ(conversations.size(), 2);
    const Connection *connections[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const pcapread::Conversation &c = conversations.at(i);
        const quint32 number = quint32(i + 1);
        EXPECT_FALSE(c.ipv6);
        EXPECT_EQ(c.client, TPcapAddress::ipv4(0x7F000001).bytes);
        EXPECT_EQ(c.clientPort, connections[i]->port);
        EXPECT_EQ(c.server, TPcapAddress::ipv4(0x7F000001).bytes);
        EXPECT_EQ(c.serverPort, dest.listener.port());
        EXPECT_TRUE(c.bytes[0] == connections[i]->sent.byClient);
        EXPECT_TRUE(c.bytes[1] == connections[i]->sent.byDestination);
        EXPECT_EQ(c.openedUs, timeOf(number, TLogEvent::Opened));
        EXPECT_EQ(c.closedUs, timeOf(number, TLogEvent::Closed));   // -1: b is still open
    }

    const QString tshark = QStandardPaths::findExecutable(u"tshark"_s);
    if (!tshark.isEmpty()) {
        using pcaptools::runTool;
        const QHash<int, pcaptools::Followed> streams = pcaptools::parseFollow(
            runTool(tshark, {u"-r"_s, all, u"-qz"_s, u"follow,tcp,raw,0"_s, u"-qz"_s, u"follow,tcp,raw,1"_s}).out);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(streams.contains(i));
            const pcaptools::Followed &f = streams.value(i);
            EXPECT_EQ(f.nodes[0], "127.0.0.1:" + QByteArray::number(connections[i]->port));
            EXPECT_EQ(f.nodes[1], "127.0.0.1:" + QByteArray::number(dest.listener.port()));
            EXPECT_TRUE(f.bytes[0] == connections[i]->sent.byClient) << f.bytes[0].size();
            EXPECT_TRUE(f.bytes[1] == connections[i]->sent.byDestination) << f.bytes[1].size();
        }
        const QList<QByteArrayList> requests = pcaptools::fieldRows(
            runTool(tshark, {u"-r"_s, all, u"-d"_s, u"tcp.port==%1,http"_s.arg(dest.listener.port()), u"-Y"_s,
                             u"http.request"_s, u"-T"_s, u"fields"_s, u"-e"_s, u"tcp.stream"_s, u"-e"_s,
                             u"http.request.method"_s, u"-e"_s, u"http.request.uri"_s})
                .out);
        EXPECT_EQ(requests, (QList<QByteArrayList>{{"0", "GET", "/index.html"}}));
    }

    // One connection shown: the export, the Save As and the Copy take it alone.
    TLogView *view = p.log.LogWnd;
    view->setCaretCharPosition(p.logText().lastIndexOf(u"From Remote"_s));
    p.log.OnlyThisConnection1->trigger();
    ASSERT_EQ(p.log.ShownPair(), 2u);
    ASSERT_NO_FATAL_FAILURE(exchange(b, "more from b", "more to b"));
    Connection c;
    ASSERT_NO_FATAL_FAILURE(connectThrough(c, 1));   // the view counts only pair 2's opening
    ASSERT_NO_FATAL_FAILURE(exchange(c, "from c", "to c"));
    const QString shown = p.logText();
    EXPECT_TRUE(shown.contains(u"more to b"_s));
    EXPECT_FALSE(shown.contains(u"from c"_s));
    EXPECT_FALSE(shown.contains(u"HTTP"_s));

    const QString one = dir.filePath(u"one.pcapng"_s);
    ASSERT_NO_FATAL_FAILURE(exportThroughTheMenu(one));
    const QList<pcapread::Conversation> only = readBack(one);
    ASSERT_EQ(only.size(), 1);
    EXPECT_EQ(only.at(0).clientPort, b.port);
    EXPECT_TRUE(only.at(0).bytes[0] == b.sent.byClient);
    EXPECT_TRUE(only.at(0).bytes[1] == b.sent.byDestination);

    const QString text = dir.filePath(u"one.txt"_s);
    QSignalSpy written(&p.log, &TLog::FileWritten);
    p.log.SaveLog(text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
    EXPECT_TRUE(readFile(text) == shown.toUtf8());

    p.log.OnlyThisConnection1->trigger();
    EXPECT_EQ(p.log.ShownPair(), 0u);
    EXPECT_TRUE(p.logText().contains(u"from c"_s));
}
