// "Decrypt TLS", "TLS to destination" and "Verify certificates" through the
// real main window, with real TLS peers on loopback: the openssl command's
// server and client, curl against Python's HTTPS server, redis, PostgreSQL,
// a mail-style STARTTLS server, and what the log, the memo and the peers see.

#include "certauthority.h"
#include "dialogs.h"
#include "fdwatch.h"
#include "pcaptools.h"
#include "mainfixture.h"
#include "socksserver.h"
#include "tlscerts.h"
#include "randombytes.h"
#include "tlspeers.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>

using namespace mainfixture;
using namespace tlscerts;
using namespace tlspeers;

namespace {

const QString kName = QStringLiteral("quill.test");

// The destinations' certificates, and what this process trusts: the test's
// own authority alone, named before the first TLS context is made.
struct Certificates
{
    QTemporaryDir dir;
    Cert authority = makeAuthority(QStringLiteral("Quill Relay Test CA"));
    Cert leaf = issue(authority, kName);
    Cert self = selfSigned(kName);
    // For destinations reached by address with no name to send: the name checked is the address.
    Cert byAddress = issue(authority, QStringLiteral("127.0.0.1"));
    // What the program presents to destinations that ask for a client certificate.
    Cert client = issue(authority, QStringLiteral("client.quill.test"));

    Certificates()
    {
        const bool written = writeFile(path("ca.pem"), pem(authority.cert.get()))
                             && writeFile(path("leaf.pem"), pem(leaf.cert.get()))
                             && writeFile(path("leaf.key"), pem(leaf.key.get()))
                             && writeFile(path("self.pem"), pem(self.cert.get()))
                             && writeFile(path("self.key"), pem(self.key.get()))
                             && writeFile(path("address.pem"), pem(byAddress.cert.get()))
                             && writeFile(path("address.key"), pem(byAddress.key.get()))
                             && writeFile(path("client.pem"), pem(client.cert.get()))
                             && writeFile(path("client.key"), pem(client.key.get()));
        if (!written)
            throw std::runtime_error("cannot write the test certificates");
        qputenv("SSL_CERT_FILE", path("ca.pem").toLocal8Bit());
        qputenv("SSL_CERT_DIR", dir.path().toLocal8Bit());
    }
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
};

Certificates &certificates()
{
    static Certificates c;
    return c;
}

// An openssl command (s_server or s_client) that lives as long as the test.
struct OpenSsl : PeerProcess
{
    explicit OpenSsl(const QStringList &arguments) : PeerProcess(QStringLiteral("openssl"), arguments) {}
};

// openssl s_server on a free loopback port, answering each line reversed.
std::unique_ptr<OpenSsl> reversingServer(quint16 &port, const QStringList &extra = {}, const char *cert = "leaf")
{
    port = loopback::freePort();
    QStringList args{QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port),
                     QStringLiteral("-cert"), certificates().path(cert) + QStringLiteral(".pem"),
                     QStringLiteral("-key"), certificates().path(cert) + QStringLiteral(".key"),
                     QStringLiteral("-rev")};
    auto server = std::make_unique<OpenSsl>(args + extra);
    if (!server->waitFor("ACCEPT"))
        return nullptr;
    return server;
}

class TlsRelay : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { certificates(); }
    void SetUp() override { p.main.setCertAuthorityDirectory(authorityDir.path()); }
    QString programCa()
    {
        QString error;
        TCertAuthority *authority = p.main.CertAuthority(&error);
        EXPECT_TRUE(authority) << error.toStdString();
        return authority ? authority->certificatePath() : QString();
    }

    QTemporaryDir authorityDir;
    Program p;
};

QStringList lines(const QString &text)
{
    return text.split(QStringLiteral("\r\n"));
}

// An entry of the log's store with the bytes it was given, for the bytes that
// do not survive the rendered text (binary protocol messages).
struct Logged
{
    QString caption;
    QByteArray data;
    quint32 pair;
};

QList<Logged> logged(const Program &p, quint32 pair = 0)
{
    QList<Logged> out;
    const TLogStore &store = p.log.LogWnd->store();
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        const TLogStore::Record r = store.record(i);
        if (pair == 0 || r.pair == pair)
            out << Logged{r.caption, r.data.toByteArray(), r.pair};
    }
    return out;
}

// Index of the first entry from `from` on with this caption whose bytes hold `part`; -1 when none.
qsizetype indexOf(const QList<Logged> &entries, const QString &caption, const QByteArray &part = {}, qsizetype from = 0)
{
    for (qsizetype i = from; i < entries.size(); ++i) {
        if (entries[i].caption == caption && entries[i].data.contains(part))
            return i;
    }
    return -1;
}

// Every byte one direction of a pair logged, in order.
QByteArray joined(const QList<Logged> &entries, const QString &caption)
{
    QByteArray out;
    for (const Logged &e : entries) {
        if (e.caption == caption)
            out += e.data;
    }
    return out;
}

QString dump(const QList<Logged> &entries)
{
    QString out;
    for (const Logged &e : entries)
        out += QStringLiteral("[%1] %2: %3\n").arg(e.pair).arg(e.caption, QString::fromLatin1(e.data.toPercentEncoding(" \r\n:,.")));
    return out;
}

const QString kFromLocal = QStringLiteral("From Local");
const QString kFromRemote = QStringLiteral("From Remote");
const QString kEstablished = QStringLiteral("TLS Established");
const QString kFailed = QStringLiteral("TLS Failed");

bool waitLogged(const Program &p, quint32 pair, const QString &caption, const QByteArray &part = {}, int ms = kWaitMs)
{
    return QTest::qWaitFor([&] { return indexOf(logged(p, pair), caption, part) >= 0; }, ms);
}

// The program's answer to openssl's client, checked and trusted, for a line
// that openssl's reversing server sends back. The client ends with the test.
void expectReversedThrough(quint16 programPort, const QString &programCa)
{
    OpenSsl client({QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(programPort),
                    QStringLiteral("-servername"), kName, QStringLiteral("-CAfile"), programCa,
                    QStringLiteral("-verify_return_error")});
    ASSERT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.text();
    client.write("still relaying\n");
    ASSERT_TRUE(client.waitFor("gniyaler llits")) << client.text();
}

// Session tickets larger than a record: a server that keeps its state in
// its tickets.
int bigTicket(SSL *ssl, void *)
{
    const QByteArray state(3000, 's');
    return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), state.constData(), size_t(state.size()));
}

SSL_TICKET_RETURN ignoreTicket(SSL *, SSL_SESSION *, const unsigned char *, size_t, SSL_TICKET_STATUS, void *)
{
    return SSL_TICKET_RETURN_IGNORE;
}

// A TLS destination the test runs itself on memory BIOs, so that it can
// keep back part of what it says: its session tickets, larger than a record
// and sent in records of 512 bytes, go no further than their first record
// until it is told to send the rest. It reads all the while.
class TicketHoldingDestination
{
public:
    explicit TicketHoldingDestination(const Cert &identity = certificates().leaf)
        : m_ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)
    {
        SSL_CTX_use_certificate(m_ctx.get(), identity.cert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), identity.key.get());
        SSL_CTX_set_max_send_fragment(m_ctx.get(), 512);
        SSL_CTX_set_session_ticket_cb(m_ctx.get(), bigTicket, ignoreTicket, nullptr);
    }
    ~TicketHoldingDestination()
    {
        SSL_free(m_ssl);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_listener.port(); }
    bool accept()
    {
        m_fd = m_listener.accept();
        if (m_fd < 0)
            return false;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_ssl = SSL_new(m_ctx.get());
        SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(m_ssl);
        return true;
    }
    // One turn: what came is read, and what may go goes.
    void poll()
    {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0)
            BIO_write(SSL_get_rbio(m_ssl), buf, int(n));
        if (n == 0)
            m_ended = true;
        if (!SSL_is_init_finished(m_ssl) && SSL_do_handshake(m_ssl) == 1) {
            // All it writes from its last handshake call on is its tickets.
            m_tickets = pending();
            const qsizetype first = 5 + ((quint8(m_tickets.at(3)) << 8) | quint8(m_tickets.at(4)));
            m_out += m_tickets.first(first);
            m_withheld = m_tickets.sliced(first);
        }
        size_t got = 0;
        while (SSL_is_init_finished(m_ssl) && SSL_read_ex(m_ssl, buf, sizeof buf, &got) == 1)
            received.append(buf, qsizetype(got));
        ERR_clear_error();
        m_out += pending();
        while (!m_out.isEmpty()) {
            const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            m_out.remove(0, n);
        }
    }
    qsizetype ticketBytes() const { return m_tickets.size(); }
    // The first record of the tickets has gone, and nothing after it.
    bool ticketBegun() const { return !m_tickets.isEmpty() && m_out.isEmpty(); }
    void sendTheRest() { m_out += std::exchange(m_withheld, QByteArray()); }
    // The relay's end of stream has come, and whether its close_notify came before it.
    bool ended() const { return m_ended; }
    bool closeNotified() const { return m_ssl && (SSL_get_shutdown(m_ssl) & SSL_RECEIVED_SHUTDOWN); }

    QByteArray received;

private:
    QByteArray pending()
    {
        BIO *out = SSL_get_wbio(m_ssl);
        QByteArray bytes(qsizetype(BIO_ctrl_pending(out)), Qt::Uninitialized);
        if (!bytes.isEmpty())
            bytes.resize(qMax(0, BIO_read(out, bytes.data(), int(bytes.size()))));
        return bytes;
    }

    Listener m_listener;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx;
    SSL *m_ssl = nullptr;
    int m_fd = -1;
    bool m_ended = false;
    QByteArray m_tickets, m_withheld, m_out;
};

// A TLS client on a thread of its own with a blocking socket: it sends
// `stream` as soon as its handshake is done, then stays until told to go.
class StreamingClient
{
public:
    StreamingClient(quint16 port, const QString &ca, QByteArray stream)
        : m_stream(std::move(stream)), m_thread([this, port, ca] { run(port, ca); })
    {
    }
    ~StreamingClient()
    {
        m_leave = true;
        m_thread.join();
    }
    bool wrote() const { return m_wrote; }

private:
    void run(quint16 port, const QString &ca)
    {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_load_verify_locations(ctx.get(), QFile::encodeName(ca).constData(), nullptr);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        const int fd = loopback::connectTo(port, kWaitMs);
        SSL *ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, kName.toUtf8().constData());
        size_t n = 0;
        m_wrote = fd >= 0 && SSL_connect(ssl) == 1
                  && SSL_write_ex(ssl, m_stream.constData(), size_t(m_stream.size()), &n) == 1;
        for (int i = 0; i < 60 * 100 && !m_leave; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        ERR_clear_error();
    }

    const QByteArray m_stream;
    std::atomic<bool> m_leave = false;
    std::atomic<bool> m_wrote = false;
    std::thread m_thread;
};

} // namespace

TEST_F(TlsRelay, ADecryptedSessionShowsTheCleartextBothWaysAndTheAgreedProtocol)
{
    quint16 destPort = 0;
    auto server = reversingServer(destPort, {QStringLiteral("-alpn"), QStringLiteral("http/1.1")});
    ASSERT_TRUE(server);
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(destPort));
    OpenSsl client({QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(p.port()),
                    QStringLiteral("-servername"), kName, QStringLiteral("-CAfile"), programCa(),
                    QStringLiteral("-verify_return_error"), QStringLiteral("-alpn"), QStringLiteral("h2,http/1.1")});
    ASSERT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.out.toStdString();
    EXPECT_TRUE(client.out.contains("ALPN protocol: http/1.1")) << client.out.toStdString();
    client.write("hello through tls\n");
    ASSERT_TRUE(client.waitFor("slt hguorht olleh")) << client.out.toStdString();

    const QList<Entry> entries = p.entries();
    QStringList captions;
    for (const Entry &e : entries)
        captions << e.caption;
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Connection Opened"), QStringLiteral("TLS Established"),
                                     QStringLiteral("From Local"), QStringLiteral("From Remote")}));
    ASSERT_EQ(entries.size(), 4);
    const QStringList established = lines(entries[1].data);
    ASSERT_EQ(established.size(), 2) << entries[1].data.toStdString();
    EXPECT_TRUE(established[0].startsWith(QStringLiteral("Local: TLSv1.3"))) << established[0].toStdString();
    EXPECT_TRUE(established[0].contains(QStringLiteral("SNI quill.test"))) << established[0].toStdString();
    EXPECT_TRUE(established[0].contains(QStringLiteral("ALPN http/1.1"))) << established[0].toStdString();
    EXPECT_TRUE(established[1].startsWith(QStringLiteral("Remote: TLSv1.3"))) << established[1].toStdString();
    EXPECT_TRUE(established[1].contains(QStringLiteral("Quill Relay Test CA"))) << established[1].toStdString();
    EXPECT_TRUE(established[1].endsWith(QStringLiteral("verified"))) << established[1].toStdString();
    EXPECT_EQ(entries[2].data, QStringLiteral("hello through tls\n"));
    EXPECT_EQ(entries[3].data, QStringLiteral("slt hguorht olleh\n"));
    EXPECT_TRUE(p.memoLines().join(u'\n').contains(QStringLiteral("Created this program's certificate authority")));
}

// A destination whose session tickets span records, and a client that
// streams as soon as its handshake is done: while a ticket is half read the
// destination's session cannot write, so the client's bytes wait, past the
// point where the client is no longer read; once the ticket's last record
// has come they go on, the client is read again, and every byte arrives in
// order, with no failure.
TEST_F(TlsRelay, AClientStreamWaitsForADestinationsTicketThatSpansRecordsAndArrivesWhole)
{
    TicketHoldingDestination destination;
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(destination.port()));
    const QByteArray stream = randomBytes(3 << 20, 21);
    StreamingClient client(p.port(), programCa(), stream);
    ASSERT_TRUE(destination.accept());
    const auto heldBack = [&] {
        return p.pairs() == 1 && p.pair(0)->Paused()
               && p.pair(0)->RemoteSocket()->BufferedByteCount() > kRelayHighWater;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { destination.poll(); return heldBack(); }, kWaitMs))
        << destination.received.size() << " bytes came";
    EXPECT_GT(destination.ticketBytes(), 3000);
    destination.sendTheRest();
    ASSERT_TRUE(QTest::qWaitFor([&] { destination.poll(); return destination.received.size() >= stream.size(); }, 6 * kWaitMs))
        << destination.received.size() << " of " << stream.size() << " bytes came";
    EXPECT_TRUE(client.wrote());
    EXPECT_TRUE(destination.received == stream);
    EXPECT_EQ(indexOf(logged(p), kFailed), -1) << dump(logged(p)).toStdString();
    EXPECT_TRUE(joined(logged(p), kFromLocal) == stream);
}

// Every event the program's sockets already have is handled before a
// marker's, which becomes ready only now.
bool passTheLoop()
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    bool seen = false;
    bool passed = false;
    {
        TFdWatch marker(ends[0], TFdWatch::Read, [&seen] { seen = true; });
        passed = ::write(ends[1], "x", 1) == 1 && QTest::qWaitFor([&] { return seen; }, kWaitMs);
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return passed;
}

// A plain client that sends its request and ends its side, the way a
// one-shot client does, to a destination the program speaks TLS to, while
// the destination's session cannot take cleartext yet: its handshake has not
// begun, or one of its session tickets is half read. The request goes first,
// then close_notify, then the end of stream; an end passed on ahead of them
// would leave the request with nowhere to go.
TEST(TlsToDestination, AClientsRequestAndEndWaitUntilTheSessionCanWrite)
{
    certificates();
    const QByteArray request("request before the end\n");
    for (const bool ticketHalfRead : {false, true}) {
        SCOPED_TRACE(ticketHalfRead ? "while a ticket is half read" : "before the handshake");
        Program p;
        p.main.TlsDestinationCheckBox->setChecked(true);
        TicketHoldingDestination destination(certificates().byAddress);
        ASSERT_NO_FATAL_FAILURE(p.listen(destination.port()));
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 1; }, kWaitMs));
        TWSocket *remote = p.pair(0)->RemoteSocket();
        if (ticketHalfRead) {
            ASSERT_TRUE(destination.accept());
            ASSERT_TRUE(QTest::qWaitFor([&] { destination.poll(); return destination.ticketBegun(); }, kWaitMs));
            ASSERT_TRUE(passTheLoop());
            ASSERT_TRUE(client.send(request));
            ASSERT_TRUE(QTest::qWaitFor([&] { destination.poll(); return remote->BufferedByteCount() > 0; }, kWaitMs))
                << destination.received.size() << " bytes came";
        } else {
            ASSERT_TRUE(client.send(request));
        }
        client.shutdownWrite();
        ASSERT_TRUE(QTest::qWaitFor([&] { return remote->SendingEnded(); }, kWaitMs));
        if (!ticketHalfRead) {
            ASSERT_TRUE(destination.accept());
        }
        destination.sendTheRest();
        ASSERT_TRUE(QTest::qWaitFor([&] { destination.poll(); return destination.ended(); }, kWaitMs));
        EXPECT_EQ(destination.received, request);
        EXPECT_TRUE(destination.closeNotified());
        EXPECT_EQ(indexOf(logged(p), kFailed), -1) << dump(logged(p)).toStdString();
    }
}

// A destination that greets and leaves at once, as a busy server does, while
// the client's own handshake with the program may still be under way: the
// client gets the greeting before the end, and the pair ends without a failure.
TEST_F(TlsRelay, ADestinationsGreetingSentAsItLeavesReachesTheClient)
{
    const QString greeting = QStringLiteral("421 quill.test busy, try later");
    PythonServer server("banner_server.py", {certificates().path("leaf.pem"), certificates().path("leaf.key"), greeting});
    ASSERT_TRUE(server) << server.text();
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    OpenSsl client({QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(p.port()),
                    QStringLiteral("-servername"), kName, QStringLiteral("-CAfile"), programCa(),
                    QStringLiteral("-verify_return_error"), QStringLiteral("-ign_eof")});
    ASSERT_TRUE(waitLogged(p, 1, kFromRemote, greeting.toLatin1())) << dump(logged(p)).toStdString();
    EXPECT_TRUE(client.waitFor(greeting.toLatin1())) << client.text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs)) << dump(logged(p)).toStdString();
    EXPECT_EQ(indexOf(logged(p), kFailed), -1) << dump(logged(p)).toStdString();
}

TEST_F(TlsRelay, CurlFetchesAPageFromPythonsHttpsServerAndTheLogShowsTheExchange)
{
    const QByteArray body("quill body through tls\n");
    PythonServer server("https_server.py", {certificates().path("leaf.pem"), certificates().path("leaf.key"),
                                            QString::fromLatin1(body)});
    ASSERT_TRUE(server) << server.text();
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    const QString port = QString::number(p.port());
    PeerProcess curl(QStringLiteral("curl"),
                     {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--max-time"), QStringLiteral("30"),
                      QStringLiteral("--cacert"), programCa(), QStringLiteral("--resolve"),
                      QStringLiteral("quill.test:%1:127.0.0.1").arg(port), QStringLiteral("https://quill.test:%1/").arg(port)});
    ASSERT_TRUE(curl.waitFinished(40000)) << curl.text();
    EXPECT_TRUE(curl.exitedWith(0)) << curl.text();
    EXPECT_EQ(curl.out, body);

    ASSERT_TRUE(waitLogged(p, 1, kFromRemote, body)) << dump(logged(p)).toStdString();
    const QList<Logged> entries = logged(p, 1);
    const qsizetype established = indexOf(entries, kEstablished);
    ASSERT_GE(established, 0) << dump(entries).toStdString();
    const QString tls = QString::fromUtf8(entries[established].data);
    EXPECT_TRUE(tls.contains(QStringLiteral("Local: TLSv1.3"))) << tls.toStdString();
    EXPECT_TRUE(tls.contains(QStringLiteral("SNI quill.test, ALPN http/1.1"))) << tls.toStdString();
    EXPECT_TRUE(tls.contains(QStringLiteral(", verified"))) << tls.toStdString();
    const QByteArray request = joined(entries, kFromLocal);
    const QByteArray response = joined(entries, kFromRemote);
    EXPECT_TRUE(request.startsWith("GET / HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("\r\nHost: quill.test:%1\r\n").arg(port).toLatin1())) << request.toStdString();
    EXPECT_TRUE(response.startsWith("HTTP/1.1 200 OK\r\n")) << response.toStdString();
    EXPECT_TRUE(response.endsWith("\r\n\r\n" + body)) << response.toStdString();
    EXPECT_GT(indexOf(entries, kFromLocal), established);

    // The capture carries the cleartext as the pair's stream, so Wireshark
    // reads the HTTP inside, and its first packet says it was decrypted.
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("tls.pcapng"));
    QSignalSpy written(&p.log, &TLog::FileWritten);
    dialogs::FileDialogAnswer answer(&p.log, capture);
    p.log.ExportPcapng1->trigger();
    ASSERT_TRUE(answer.answered);
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.count() == 1; }, 60000));
    ASSERT_TRUE(written.at(0).at(1).toString().isEmpty()) << qPrintable(written.at(0).at(1).toString());
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        GTEST_SKIP() << "no tshark to read the capture";
    const QList<QByteArrayList> requests = pcaptools::fieldRows(
        pcaptools::runTool(tshark, {QStringLiteral("-r"), capture, QStringLiteral("-d"),
                                    QStringLiteral("tcp.port==%1,http").arg(server.port), QStringLiteral("-Y"),
                                    QStringLiteral("http.request || http.response"), QStringLiteral("-T"),
                                    QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("http.request.uri"),
                                    QStringLiteral("-e"), QStringLiteral("http.response.code")})
            .out);
    EXPECT_EQ(requests, (QList<QByteArrayList>{{"/", ""}, {"", "200"}}));
    const QByteArray comments =
        pcaptools::runTool(tshark, {QStringLiteral("-r"), capture, QStringLiteral("-Y"), QStringLiteral("frame.comment"),
                                    QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-e"),
                                    QStringLiteral("frame.comment")})
            .out;
    EXPECT_TRUE(comments.contains("Decrypted by Quillmere")) << comments.toStdString();
    EXPECT_TRUE(comments.contains("SNI quill.test")) << comments.toStdString();
}

TEST_F(TlsRelay, RedisCommandsThroughTheRelayShowInTheLogAsResp)
{
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("redis-cli"));
    if (QStandardPaths::findExecutable(QStringLiteral("redis-server")).isEmpty() || cli.isEmpty())
        GTEST_SKIP() << "redis-server or redis-cli is not installed (scripts/deps installs them)";
    RedisServer redis(certificates().path("leaf.pem"), certificates().path("leaf.key"), certificates().path("ca.pem"));
    ASSERT_TRUE(redis) << redis.text();
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(redis.port));

    struct Case
    {
        QStringList command;
        QByteArray answer;   // as redis-cli prints it
        QByteArray sent;     // as the log shows it from each side
        QByteArray received;
    };
    const Case cases[] = {
        {{QStringLiteral("PING")}, "PONG", "*1\r\n$4\r\nPING\r\n", "+PONG\r\n"},
        {{QStringLiteral("SET"), QStringLiteral("k"), QStringLiteral("v")}, "OK", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n", "+OK\r\n"},
        {{QStringLiteral("GET"), QStringLiteral("k")}, "v", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", "$1\r\nv\r\n"},
    };
    quint32 pair = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.join(u' ').toStdString());
        ++pair;
        PeerProcess client(cli, QStringList{QStringLiteral("--tls"), QStringLiteral("--cacert"), programCa(),
                                            QStringLiteral("--sni"), kName, QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                            QStringLiteral("-p"), QString::number(p.port())} + c.command);
        ASSERT_TRUE(client.waitFinished(30000)) << client.text();
        EXPECT_TRUE(client.exitedWith(0)) << client.text();
        EXPECT_EQ(client.out.trimmed(), c.answer);
        ASSERT_TRUE(waitLogged(p, pair, kFromRemote, c.received)) << dump(logged(p)).toStdString();
        const QList<Logged> entries = logged(p, pair);
        EXPECT_EQ(joined(entries, kFromLocal), c.sent);
        EXPECT_EQ(joined(entries, kFromRemote), c.received);
        const qsizetype established = indexOf(entries, kEstablished);
        ASSERT_GE(established, 0) << dump(entries).toStdString();
        EXPECT_LT(established, indexOf(entries, kFromLocal));
        EXPECT_TRUE(entries[established].data.contains("Local: TLSv1.3")) << entries[established].data.toStdString();
        EXPECT_TRUE(entries[established].data.contains("SNI quill.test")) << entries[established].data.toStdString();
    }
}

// libpq asks for TLS with an SSLRequest, and begins its handshake after the server's "S".
TEST_F(TlsRelay, PsqlsStartTlsThroughTheRelayShowsTheRequestInThePlainThenTheQuery)
{
    if (postgresBin().isEmpty())
        GTEST_SKIP() << "no PostgreSQL server programs in /usr/lib/postgresql/*/bin or on PATH";
    PostgresServer server(pem(certificates().byAddress.cert.get()), pem(certificates().byAddress.key.get()));
    if (!server && server.unavailable)
        GTEST_SKIP() << server.failure.toStdString();
    ASSERT_TRUE(server) << server.failure.toStdString();
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));

    const QString query = QStringLiteral("select 'quill-through-tls'");
    PeerProcess psql(server.psql(),
                     {QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-c"), query,
                      QStringLiteral("host=127.0.0.1 port=%1 sslmode=require gssencmode=disable dbname=postgres user=quill "
                                     "connect_timeout=20").arg(p.port())});
    ASSERT_TRUE(psql.waitFinished(40000)) << psql.text();
    EXPECT_TRUE(psql.exitedWith(0)) << psql.text();
    EXPECT_EQ(psql.out.trimmed(), QByteArray("quill-through-tls"));

    ASSERT_TRUE(waitLogged(p, 1, kFromRemote, "quill-through-tls")) << dump(logged(p)).toStdString();
    const QList<Logged> entries = logged(p, 1);
    // Length 8, then the request code 1234 5679.
    const QByteArray sslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
    ASSERT_GE(entries.size(), 4) << dump(entries).toStdString();
    EXPECT_EQ(entries[1].caption, kFromLocal);
    EXPECT_EQ(entries[1].data, sslRequest);
    EXPECT_EQ(entries[2].caption, kFromRemote);
    EXPECT_EQ(entries[2].data, QByteArray("S"));
    EXPECT_EQ(entries[3].caption, kEstablished);
    EXPECT_TRUE(entries[3].data.contains("Local: TLSv1.3")) << entries[3].data.toStdString();
    EXPECT_TRUE(entries[3].data.contains("CN=127.0.0.1")) << entries[3].data.toStdString();
    EXPECT_TRUE(entries[3].data.contains(", verified")) << entries[3].data.toStdString();
    // The simple query message: 'Q', its length, the text and a NUL.
    const QByteArray text = query.toLatin1() + '\0';
    EXPECT_GT(indexOf(entries, kFromLocal, QByteArray("Q\0\0\0", 4) + char(4 + text.size()) + text), 3)
        << dump(entries).toStdString();
}

TEST_F(TlsRelay, MailStartTlsShowsThePlainCommandsThenTheEncryptedOnesInClear)
{
    PythonServer server("starttls_server.py", {certificates().path("leaf.pem"), certificates().path("leaf.key")});
    ASSERT_TRUE(server) << server.text();
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(server.port));
    OpenSsl client({QStringLiteral("s_client"), QStringLiteral("-starttls"), QStringLiteral("smtp"), QStringLiteral("-connect"),
                    QStringLiteral("127.0.0.1:%1").arg(p.port()), QStringLiteral("-servername"), kName,
                    QStringLiteral("-CAfile"), programCa(), QStringLiteral("-verify_return_error")});
    ASSERT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.text();
    client.write("EHLO again\n");
    ASSERT_TRUE(client.waitFor("250 EHLO again")) << client.text();

    ASSERT_TRUE(waitLogged(p, 1, kFromRemote, "250 EHLO again")) << dump(logged(p)).toStdString();
    const QList<Logged> entries = logged(p, 1);
    const qsizetype greeting = indexOf(entries, kFromRemote, "220 ready\r\n");
    const qsizetype ehlo = indexOf(entries, kFromLocal, "EHLO ");
    const qsizetype ok = indexOf(entries, kFromRemote, "250 ok\r\n");
    const qsizetype startTls = indexOf(entries, kFromLocal, "STARTTLS\r\n");
    const qsizetype goAhead = indexOf(entries, kFromRemote, "220 go ahead\r\n");
    const qsizetype established = indexOf(entries, kEstablished);
    const qsizetype again = indexOf(entries, kFromLocal, "EHLO again");
    const qsizetype answer = indexOf(entries, kFromRemote, "250 EHLO again\r\n");
    const std::vector<qsizetype> order{greeting, ehlo, ok, startTls, goAhead, established, again, answer};
    EXPECT_TRUE(greeting >= 0 && std::is_sorted(order.begin(), order.end())) << dump(entries).toStdString();
    // Nothing of the handshake is logged as if it were the client's or the server's words.
    EXPECT_EQ(joined(entries, kFromLocal).count('\x16'), 0) << dump(entries).toStdString();
    EXPECT_EQ(joined(entries, kFromRemote).count('\x16'), 0) << dump(entries).toStdString();
    ASSERT_GE(established, 0);
    const QList<QByteArray> tls = entries[established].data.split('\n');
    ASSERT_EQ(tls.size(), 2) << entries[established].data.toStdString();
    EXPECT_TRUE(tls[0].startsWith("Local: TLSv1.3") && tls[0].contains("SNI quill.test")) << tls[0].toStdString();
    EXPECT_TRUE(tls[1].startsWith("Remote: TLSv1.3") && tls[1].contains(", verified")) << tls[1].toStdString();
}

// A plain client, and the program speaking TLS to the destination for it:
// directly, or through a SOCKS proxy once the proxy has granted the connection.
TEST(TlsToDestination, APlainClientsLineComesBackFromATlsServerAndOnlyTheRemoteSideIsLogged)
{
    certificates();
    quint16 destPort = 0;
    auto server = reversingServer(destPort, {}, "address");
    ASSERT_TRUE(server);
    struct Case
    {
        const char *name;
        int socksLevel;   // 0: no proxy
    };
    for (const Case &c : {Case{"direct", 0}, Case{"SOCKS 5", 5}, Case{"SOCKS 4", 4}}) {
        SCOPED_TRACE(c.name);
        Program p;
        sockstest::Proxy proxy;
        if (c.socksLevel != 0) {
            p.main.CheckBox1->setChecked(true);
            p.main.SocksServerEdit->setText(QStringLiteral("127.0.0.1"));
            p.main.SocksPortEdit->setText(QString::number(proxy.port()));
            (c.socksLevel == 5 ? p.main.Socks5RadioButton : p.main.Socks4RadioButton)->setChecked(true);
        }
        p.main.TlsDestinationCheckBox->setChecked(true);
        ASSERT_FALSE(p.main.TlsCheckBox->isChecked());
        ASSERT_NO_FATAL_FAILURE(p.listen(destPort));
        Peer client;
        ASSERT_TRUE(client.connectTo(p.port()));
        // Sent once the session is up, so that the log's order is the relay's, not the race's.
        ASSERT_TRUE(waitLogged(p, 1, kEstablished)) << dump(logged(p)).toStdString() << server->text();
        ASSERT_TRUE(client.send("plain line\n"));
        ASSERT_TRUE(client.waitFor(11)) << client.data().toStdString();
        EXPECT_EQ(client.data(), QByteArray("enil nialp\n"));

        ASSERT_TRUE(waitLogged(p, 1, kFromRemote));
        const QList<Logged> entries = logged(p, 1);
        QStringList captions;
        for (const Logged &e : entries)
            captions << e.caption;
        EXPECT_EQ(captions, (QStringList{QStringLiteral("Connection Opened"), kEstablished, kFromLocal, kFromRemote}));
        ASSERT_EQ(entries.size(), 4);
        const QByteArray tls = entries[1].data;
        EXPECT_TRUE(tls.startsWith("Remote: TLSv1.3")) << tls.toStdString();
        EXPECT_FALSE(tls.contains("Local:")) << tls.toStdString();
        EXPECT_TRUE(tls.contains(", verified")) << tls.toStdString();
        EXPECT_EQ(entries[2].data, QByteArray("plain line\n"));
        EXPECT_EQ(entries[3].data, QByteArray("enil nialp\n"));
        if (c.socksLevel != 0) {
            EXPECT_TRUE(proxy.granted);
            // Every byte before the grant is the negotiation's: the handshake waited for it.
            EXPECT_EQ(proxy.beforeGrant, proxy.messages.join()) << proxy.beforeGrant.toHex().toStdString();
        }
    }
}

// Each failure: its one memo line, a "TLS Failed" entry of the same words, no
// byte of the client's relayed, the client's connection closed, and the
// program as it was: a good session afterwards works, with no memo line.
// Where a setting cures the failure, the same destination then works.
TEST_F(TlsRelay, EachFailureEndsItsPairWithOneMemoLineAndDisturbsNothingElse)
{
    quint16 goodPort = 0;
    auto good = reversingServer(goodPort);
    ASSERT_TRUE(good);
    p.main.TlsCheckBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(p.listen(goodPort));
    const QString ca = programCa();
    const QByteArray hello = tlscerts::realClientHello(kName.toUtf8());
    ASSERT_GT(hello.size(), 100);

    enum class Client { Trusting, TrustingTheTestCa, Raw };
    struct Case
    {
        const char *name;
        const char *cert;            // the destination's
        QStringList serverExtra;
        Client client;
        QByteArray raw;              // Raw: sent, then the client closes
        bool destinationSide;        // whose failure the memo names
        QStringList words;
        std::function<void(TMain &)> cure;   // null: none
        QByteArray curedWords;       // in the "TLS Established" entry once cured
    };
    const Case cases[] = {
        {"self-signed destination", "self", {}, Client::Trusting, {}, true,
         {QStringLiteral("the certificate did not verify"), QStringLiteral("self-signed")},
         [](TMain &m) { m.TlsVerifyCheckBox->setChecked(false); }, "not verified: the certificate is self-signed"},
        {"client that does not trust the program's authority", "leaf", {}, Client::TrustingTheTestCa, {}, false,
         {QStringLiteral("rejected our certificate"), QStringLiteral("does not trust the exported CA certificate")}, {}, {}},
        {"bytes that start as a ClientHello", "leaf", {}, Client::Raw,
         QByteArray("\x16\x03\x01\x00\x2a\x01", 6) + QByteArray(41, 'J'), false, {QStringLiteral("malformed")}, {}, {}},
        {"handshake cut in the middle", "leaf", {}, Client::Raw, hello.left(hello.size() / 2), false,
         {QStringLiteral("closed during the handshake")}, {}, {}},
        {"destination that wants a client certificate", "leaf",
         {QStringLiteral("-Verify"), QStringLiteral("1"), QStringLiteral("-CAfile"), certificates().path("ca.pem")},
         Client::Trusting, {}, true,
         {QStringLiteral("asked for a client certificate"), QStringLiteral("Client Certificate...")},
         [](TMain &m) {
             QString error;
             m.setClientIdentity(TTlsIdentity::fromPemFiles(certificates().path("client.pem"), certificates().path("client.key"), &error));
             ASSERT_TRUE(m.clientIdentity()) << error.toStdString();
         },
         "Remote: TLSv1.3"},
    };

    quint32 pair = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        p.main.TlsVerifyCheckBox->setChecked(true);
        p.main.setClientIdentity(nullptr);
        quint16 destPort = 0;
        auto destination = reversingServer(destPort, c.serverExtra, c.cert);
        ASSERT_TRUE(destination);
        p.main.RemotePort->setText(QString::number(destPort));
        const QStringList memoBefore = p.memoLines();

        ++pair;
        std::unique_ptr<OpenSsl> tlsClient;
        Peer rawClient;
        if (c.client == Client::Raw) {
            ASSERT_TRUE(rawClient.connectTo(p.port()));
            ASSERT_TRUE(rawClient.send(c.raw));
            rawClient.shutdownWrite();
        } else {
            tlsClient = std::make_unique<OpenSsl>(QStringList{
                QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(p.port()),
                QStringLiteral("-servername"), kName, QStringLiteral("-CAfile"),
                c.client == Client::Trusting ? ca : certificates().path("ca.pem"), QStringLiteral("-verify_return_error")});
        }
        ASSERT_TRUE(waitLogged(p, pair, kFailed)) << dump(logged(p)).toStdString();
        // The client sees its connection end.
        if (c.client == Client::Raw) {
            EXPECT_TRUE(rawClient.waitEnd());
            EXPECT_TRUE(rawClient.data().isEmpty()) << rawClient.data().toHex().toStdString();
        } else {
            EXPECT_TRUE(tlsClient->waitFinished()) << tlsClient->text();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));

        const QStringList memo = p.memoLines();
        ASSERT_EQ(memo.size(), memoBefore.size() + 1) << memo.join(u'\n').toStdString();
        const QString line = memo.last();
        const QString who = c.destinationSide ? QStringLiteral("TLS failed with the destination 127.0.0.1:%1: ").arg(destPort)
                                              : QStringLiteral("TLS failed with the client 127.0.0.1: ");
        EXPECT_TRUE(line.startsWith(who)) << line.toStdString();
        for (const QString &w : c.words)
            EXPECT_TRUE(line.contains(w)) << line.toStdString() << " lacks " << w.toStdString();
        const QList<Logged> entries = logged(p, pair);
        const qsizetype failed = indexOf(entries, kFailed);
        EXPECT_EQ(QString::fromUtf8(entries[failed].data), line);
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Logged &e) { return e.caption == kFailed; }), 1);
        EXPECT_LT(indexOf(entries, kFromLocal), 0) << dump(entries).toStdString();
        EXPECT_LT(indexOf(entries, kEstablished, {}, failed), 0) << dump(entries).toStdString();
        if (c.destinationSide && !c.serverExtra.contains(QStringLiteral("-Verify"))) {
            EXPECT_FALSE(destination->out.contains("CONNECTION ESTABLISHED")) << destination->text();
        }

        if (c.cure) {
            ASSERT_NO_FATAL_FAILURE(c.cure(p.main));
            ++pair;
            ASSERT_NO_FATAL_FAILURE(expectReversedThrough(p.port(), ca));
            ASSERT_TRUE(waitLogged(p, pair, kEstablished));
            const QList<Logged> cured = logged(p, pair);
            const QByteArray tls = cured[indexOf(cured, kEstablished)].data;
            EXPECT_TRUE(tls.contains(c.curedWords)) << tls.toStdString();
            ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
        }
        p.main.TlsVerifyCheckBox->setChecked(true);
        p.main.setClientIdentity(nullptr);
        p.main.RemotePort->setText(QString::number(goodPort));
        ++pair;
        ASSERT_NO_FATAL_FAILURE(expectReversedThrough(p.port(), ca));
        ASSERT_TRUE(waitLogged(p, pair, kFromRemote, "gniyaler llits"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return p.pairs() == 0; }, kWaitMs));
        EXPECT_EQ(p.memoLines().size(), memoBefore.size() + 1) << p.memoLines().join(u'\n').toStdString();
    }
}

namespace {

// Answers the modal dialogs a command opens, in order, from a timer: a file
// dialog with a path, a message box with the button of a given text. A timer
// never waits inside one dialog's loop for the next, so a chain of dialogs
// is answered however the command nests them.
struct ModalScript
{
    struct Step
    {
        QString path;     // a file dialog: the file to choose
        QString button;   // a message box: the button to press
    };
    QList<Step> steps;
    QStringList boxTexts;   // what each message box said
    QTimer timer;

    QElapsedTimer age;

    explicit ModalScript(QList<Step> script) : steps(std::move(script))
    {
        age.start();
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] { answer(); });
        timer.start();
    }
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // A dialog the script did not foresee fails the test instead of hanging it.
        if (modal && age.elapsed() > kWaitMs) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            return;
        }
        if (!modal || steps.isEmpty())
            return;
        if (auto *dialog = qobject_cast<QFileDialog *>(modal); dialog && !steps.first().path.isEmpty()) {
            // Typed, as a user would: the dialog's selection waits for its folder to be read.
            if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                edit->setText(steps.takeFirst().path);
            else
                dialog->selectFile(steps.takeFirst().path);
            QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal); box && !steps.first().button.isEmpty()) {
            boxTexts << box->text();
            const QString wanted = steps.takeFirst().button;
            for (QAbstractButton *b : box->buttons()) {
                if (b->text().remove(u'&') == wanted)
                    QMetaObject::invokeMethod(b, &QAbstractButton::click, Qt::QueuedConnection);
            }
        }
    }
};

} // namespace

// "Client Certificate..." takes one PEM file holding both, or the two files in
// either order; a key that is not the certificate's is refused and changes
// nothing; once one is set the same item offers to stop presenting it.
TEST_F(TlsRelay, TheClientCertificateIsChosenFromTheLogMenuAndCanBeDropped)
{
    QTemporaryDir dir;
    const Certificates &c = certificates();
    const QString both = dir.filePath(QStringLiteral("both.pem"));
    const QString wrong = dir.filePath(QStringLiteral("wrong.pem"));
    ASSERT_TRUE(writeFile(both, pem(c.client.cert.get()) + pem(c.client.key.get())));
    ASSERT_TRUE(writeFile(wrong, pem(c.client.cert.get()) + pem(c.leaf.key.get())));
    emit p.log.PopupMenu->aboutToShow();
    ASSERT_TRUE(p.log.ClientCertificate1->isEnabled());

    {
        ModalScript script({{wrong, {}}, {{}, QStringLiteral("OK")}});
        p.log.ClientCertificate1->trigger();
        EXPECT_TRUE(script.steps.isEmpty());
        ASSERT_EQ(script.boxTexts.size(), 1);
        EXPECT_FALSE(p.main.clientIdentity());
    }
    {
        ModalScript script({{both, {}}});
        p.log.ClientCertificate1->trigger();
        EXPECT_TRUE(script.steps.isEmpty());
        ASSERT_TRUE(p.main.clientIdentity());
        EXPECT_TRUE(p.main.clientIdentity()->subject().contains(QStringLiteral("client.quill.test")));
        EXPECT_TRUE(p.memoLines().last().startsWith(QStringLiteral("Client certificate for destinations: ")));
    }
    {
        // Cancel leaves it; "Stop Presenting It" drops it.
        ModalScript cancel({{{}, QStringLiteral("Cancel")}});
        p.log.ClientCertificate1->trigger();
        EXPECT_TRUE(cancel.steps.isEmpty());
        ASSERT_EQ(cancel.boxTexts.size(), 1);
        EXPECT_TRUE(cancel.boxTexts[0].contains(QStringLiteral("client.quill.test")));
        EXPECT_TRUE(p.main.clientIdentity());
        ModalScript stop({{{}, QStringLiteral("Stop Presenting It")}});
        p.log.ClientCertificate1->trigger();
        EXPECT_TRUE(stop.steps.isEmpty());
        EXPECT_FALSE(p.main.clientIdentity());
    }
    {
        // The two files chosen together, the key's first.
        ModalScript script({{QStringLiteral("\"%1\" \"%2\"").arg(c.path("client.key"), c.path("client.pem")), {}}});
        p.log.ClientCertificate1->trigger();
        EXPECT_TRUE(script.steps.isEmpty());
        ASSERT_TRUE(p.main.clientIdentity());
        EXPECT_TRUE(p.main.clientIdentity()->subject().contains(QStringLiteral("client.quill.test")));
    }
}
