// "Decrypt TLS", "TLS to destination" and "Verify certificates" through the
// real main window, with real TLS peers on loopback: the openssl command's
// server and client, and what the log, the memo and the peers see.

#include "certauthority.h"
#include "mainfixture.h"
#include "tlscerts.h"

#include <QCheckBox>
#include <QProcess>
#include <QTemporaryDir>

using namespace mainfixture;
using namespace tlscerts;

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

    Certificates()
    {
        const bool written = writeFile(path("ca.pem"), pem(authority.cert.get()))
                             && writeFile(path("leaf.pem"), pem(leaf.cert.get()))
                             && writeFile(path("leaf.key"), pem(leaf.key.get()))
                             && writeFile(path("self.pem"), pem(self.cert.get()))
                             && writeFile(path("self.key"), pem(self.key.get()));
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
struct OpenSsl
{
    QProcess process;
    QByteArray out;

    explicit OpenSsl(const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
    }
    ~OpenSsl()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool waitFor(const QByteArray &text, int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] {
            out += process.readAll();
            return out.contains(text);
        }, ms);
    }
    void write(const QByteArray &bytes) { process.write(bytes); }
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
