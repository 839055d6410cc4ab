// The TLS layer without a socket: the ClientHello probe on real and broken
// hellos, identities read from PEM files, and TLS stages talking to each other
// and to plain OpenSSL peers through memory, with certificates made here.

#include "randombytes.h"
#include "tlscerts.h"
#include "tlshello.h"
#include "tlsidentity.h"
#include "tlsstage.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <utility>

using namespace tlscerts;

// Failures show the words, not their UTF-16 units.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
using Status = TSocketStage::Status;
using Verdict = THelloProbe::Verdict;

namespace {

const QString kName = QStringLiteral("quill.test");

// What every client stage of this binary trusts: a test authority alone,
// named by SSL_CERT_FILE and SSL_CERT_DIR before the process's client context
// is made, so the machine's own store plays no part.
struct Trust
{
    QTemporaryDir dir;
    Cert authority = makeAuthority(QStringLiteral("Quill Test CA"));
    Cert stranger = makeAuthority(QStringLiteral("Stranger CA"));   // trusted by nobody
    Cert leaf = issue(authority, kName);

    Trust()
    {
        const QString file = dir.filePath(QStringLiteral("ca.pem"));
        if (!writeFile(file, pem(authority.cert.get())))
            throw std::runtime_error("cannot write the test authority");
        qputenv("SSL_CERT_FILE", file.toLocal8Bit());
        qputenv("SSL_CERT_DIR", dir.path().toLocal8Bit());
    }
};

Trust &trust()
{
    static Trust t;
    return t;
}

class Tls : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { trust(); }
    // Whatever a test did, OpenSSL's error queue is left as empty as it was found.
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0ul); }
};
using TlsProbe = Tls;
using TlsIdentity = Tls;
using TlsStage = Tls;

// One end of a conversation in memory; what it says waits in `wire`.
class End
{
public:
    End() = default;
    End(const End &) = delete;
    End &operator=(const End &) = delete;
    virtual ~End() = default;
    virtual void start() = 0;
    virtual void receive(QByteArrayView bytes) = 0;
    virtual bool done() const = 0;
    QByteArray takeWire() { return std::exchange(wire, QByteArray()); }

    QByteArray wire;
    QByteArray up;
    qsizetype largestFlight = 0;

protected:
    void said(const QByteArray &bytes)
    {
        wire += bytes;
        largestFlight = qMax(largestFlight, wire.size());
    }
};

class StageEnd : public End
{
public:
    explicit StageEnd(std::unique_ptr<TTlsStage> s) : stage(std::move(s))
    {
        stage->OnEstablished = [this](const TTlsSummary &summary) {
            ++establishedCalls;
            seen = summary;
            // Neither an earlier call nor this one has given cleartext yet.
            cleartextFirst = cleartextFirst || !up.isEmpty() || (current && !current->up.isEmpty());
        };
    }

    void start() override { call([&](TSocketStage::Output &o) { stage->start(o); }); }
    void receive(QByteArrayView bytes) override { call([&](TSocketStage::Output &o) { stage->fromWire(bytes, o); }); }
    bool done() const override { return stage->established() || failed; }
    void send(const QByteArray &bytes) { call([&](TSocketStage::Output &o) { stage->fromAbove(bytes, o); }); }
    void endOfInput() { call([&](TSocketStage::Output &o) { stage->endOfInput(o); }); }
    void endOfAbove() { call([&](TSocketStage::Output &o) { stage->endOfAbove(o); }); }

    std::unique_ptr<TTlsStage> stage;
    int establishedCalls = 0;
    TTlsSummary seen;
    bool cleartextFirst = false;
    bool failed = false;
    bool workingAfterFailure = false;
    quint16 failure = 0;
    quint16 sessionCode = 0;
    QString text;

private:
    void call(const std::function<void(TSocketStage::Output &)> &fn)
    {
        TSocketStage::Output out;
        current = &out;
        fn(out);
        current = nullptr;
        said(out.toWire);
        up += out.up;
        if (out.status == Status::Failed) {
            if (!failed) {
                failure = out.failure;
                sessionCode = out.sessionCode;
                text = out.text;
            }
            failed = true;
        } else if (failed) {
            workingAfterFailure = true;
        }
        // Cleartext never comes before the handshake is done.
        if (!out.up.isEmpty()) {
            EXPECT_TRUE(stage->established());
        }
    }
    TSocketStage::Output *current = nullptr;
};

// Plain OpenSSL on memory BIOs, for peers the stage cannot be made into.
class RawEnd : public End
{
public:
    RawEnd(SSL_CTX *ctx, bool server) : m_ssl(SSL_new(ctx))
    {
        m_rbio = BIO_new(BIO_s_mem());
        m_wbio = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_rbio, m_wbio);
        if (server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
    }
    ~RawEnd() override { SSL_free(m_ssl); }
    void start() override { step(); }
    void receive(QByteArrayView bytes) override
    {
        BIO_write(m_rbio, bytes.data(), int(bytes.size()));
        step();
    }
    bool done() const override { return SSL_is_init_finished(m_ssl) || !failure.isEmpty(); }
    void send(const QByteArray &bytes)
    {
        size_t n = 0;
        SSL_write_ex(m_ssl, bytes.constData(), size_t(bytes.size()), &n);
        drain();
        ERR_clear_error();
    }
    SSL *ssl() const { return m_ssl; }

    QString failure;   // OpenSSL's reason when the handshake broke here

private:
    void step()
    {
        if (failure.isEmpty() && !SSL_is_init_finished(m_ssl)) {
            const int r = SSL_do_handshake(m_ssl);
            const int e = SSL_get_error(m_ssl, r);
            if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                failure = QString::fromLatin1(ERR_reason_error_string(ERR_peek_error()));
        }
        char buffer[4096];
        size_t n = 0;
        for (int turn = 0; turn < 1000 && SSL_is_init_finished(m_ssl) && SSL_read_ex(m_ssl, buffer, sizeof buffer, &n); ++turn)
            up.append(buffer, qsizetype(n));
        drain();
        ERR_clear_error();
    }
    void drain()
    {
        char buffer[4096];
        for (int n; (n = BIO_read(m_wbio, buffer, sizeof buffer)) > 0;)
            said(QByteArray(buffer, n));
    }
    SSL *m_ssl;
    BIO *m_rbio;
    BIO *m_wbio;
};

void deliver(End &to, const QByteArray &bytes, qsizetype piece)
{
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        to.receive(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
}

// Carries each side's bytes to the other in pieces of `piece` until neither says more.
void pump(End &a, End &b, qsizetype piece = 1 << 20)
{
    for (int round = 0; round < 64; ++round) {
        const QByteArray ab = a.takeWire();
        deliver(b, ab, piece);
        const QByteArray ba = b.takeWire();
        deliver(a, ba, piece);
        if (ab.isEmpty() && ba.isEmpty())
            return;
    }
    ADD_FAILURE() << "the two ends kept talking";
}

TTlsStage::ClientSettings clientSettings(const QString &name = kName)
{
    TTlsStage::ClientSettings s;
    s.serverName = name;
    s.verifyName = name;
    s.alpn = {"h2", "http/1.1"};
    return s;
}

TTlsStage::ServerSettings serverSettings(std::shared_ptr<const TTlsIdentity> identity = nullptr)
{
    TTlsStage::ServerSettings s;
    s.identity = identity ? identity : tlscerts::identity(trust().leaf, &trust().authority);
    s.alpn = "http/1.1";
    return s;
}

StageEnd clientEnd(const TTlsStage::ClientSettings &s = clientSettings())
{
    return StageEnd(TTlsStage::client(s));
}

StageEnd serverEnd(const TTlsStage::ServerSettings &s = serverSettings())
{
    return StageEnd(TTlsStage::server(s));
}

// The first flight of a client stage: its ClientHello record.
QByteArray helloOf(const TTlsStage::ClientSettings &s)
{
    StageEnd client = clientEnd(s);
    client.start();
    return client.takeWire();
}

QByteArray record(quint8 type, QByteArrayView body, quint8 minor = 3)
{
    QByteArray r;
    r += char(type);
    r += char(3);
    r += char(minor);
    r += char(body.size() >> 8);
    r += char(body.size() & 0xFF);
    r += body.toByteArray();
    return r;
}

// A plain OpenSSL context for one side, shaped by `shape`; the tests' own
// authority is what it trusts.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> rawContext(bool server, const std::function<void(SSL_CTX *)> &shape)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()),
                                                         SSL_CTX_free);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trust().authority.cert.get());
    if (server) {
        SSL_CTX_use_certificate(ctx.get(), trust().leaf.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), trust().leaf.key.get());
    }
    if (shape)
        shape(ctx.get());
    return ctx;
}

// Old versions only exist at security level 0 in OpenSSL 3.
void upToTls11(SSL_CTX *ctx)
{
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
}

} // namespace

// ---------------------------------------------------------------- the probe

// Plain protocols are told apart at their first bytes; a handshake record's
// start waits for more; a start that fits and then breaks is malformed.
TEST_F(TlsProbe, DecidesOnTheFewestBytes)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        Verdict verdict;
        const char *error = "";
    };
    const QByteArray start = QByteArray::fromHex("160301");
    const Case cases[] = {
        {"SMTP", "EHLO x\r\n", Verdict::NotHello},
        {"HTTP", "GET / HTTP/1.1\r\n", Verdict::NotHello},
        {"PostgreSQL SSLRequest", QByteArray::fromHex("0000000804d2162f"), Verdict::NotHello},
        {"nothing yet", QByteArray(), Verdict::NeedMore},
        {"a handshake byte", QByteArray::fromHex("16"), Verdict::NeedMore},
        {"SSL 3.0 record", QByteArray::fromHex("1603000005"), Verdict::NeedMore},
        {"record version 3.5", QByteArray::fromHex("160305"), Verdict::NotHello},
        {"record version 2", QByteArray::fromHex("1602"), Verdict::NotHello},
        {"empty record", start + QByteArray::fromHex("0000"), Verdict::NotHello},
        {"record too long", start + QByteArray::fromHex("4101"), Verdict::NotHello},
        {"record too long at its first length byte", start + QByteArray::fromHex("42"), Verdict::NotHello},
        {"longest record", start + QByteArray::fromHex("4100"), Verdict::NeedMore},
        {"ServerHello", start + QByteArray::fromHex("003002"), Verdict::NotHello},
        {"alert", QByteArray::fromHex("15030300020228"), Verdict::NotHello},
        {"six bytes of a hello", start + QByteArray::fromHex("000501"), Verdict::NeedMore},
        {"hello cut short inside", start + QByteArray::fromHex("0008" "01000004" "03030000"), Verdict::Malformed,
         "cut short"},
        {"hello longer than the cap", start + QByteArray::fromHex("0004" "01010000"), Verdict::Malformed, "longer than"},
        {"bytes behind the hello in its record", start + QByteArray::fromHex("0006" "01000000" "0000"), Verdict::Malformed,
         "bytes after the ClientHello"},
        {"application data among the hello's records", start + QByteArray::fromHex("0005" "0100002000" "1703030001ff"),
         Verdict::Malformed, "type 23"},
        {"empty record among the hello's", start + QByteArray::fromHex("0005" "0100002000" "1603030000"),
         Verdict::Malformed, "empty handshake record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const THelloProbe p = ProbeClientHello(c.bytes);
        EXPECT_EQ(p.verdict, c.verdict);
        EXPECT_TRUE(p.error.contains(QLatin1String(c.error))) << p.error.toStdString();
        EXPECT_EQ(p.error.isEmpty(), c.verdict != Verdict::Malformed);
    }
    // Whatever follows a start that fits, it is never taken for plain traffic.
    for (quint32 draw = 1; draw <= 16; ++draw) {
        SCOPED_TRACE(draw);
        const THelloProbe p = ProbeClientHello(start + QByteArray::fromHex("004001") + randomBytes(63, draw));
        EXPECT_EQ(p.verdict, Verdict::Malformed);
        EXPECT_FALSE(p.error.isEmpty());
    }
}

// A real ClientHello, in one record or split over two at any point, is read
// to its end with the name and protocols it carries; every shorter prefix
// waits for more, and the bytes behind it are not counted.
TEST_F(TlsProbe, ReadsARealHelloInAnyRecords)
{
    const QByteArray hello = helloOf(clientSettings());
    ASSERT_GT(hello.size(), 100);
    const QByteArray body = hello.mid(5);
    QList<QByteArray> forms = {hello};
    for (const qsizetype cut : {qsizetype(1), qsizetype(3), qsizetype(4), qsizetype(5), body.size() / 2, body.size() - 1})
        forms << record(0x16, QByteArrayView(body).first(cut), 1) + record(0x16, QByteArrayView(body).sliced(cut));
    for (const QByteArray &form : forms) {
        SCOPED_TRACE(form.size() - hello.size());
        const THelloProbe whole = ProbeClientHello(form + "and what follows");
        ASSERT_EQ(whole.verdict, Verdict::Hello) << whole.error.toStdString();
        EXPECT_EQ(whole.length, form.size());
        EXPECT_EQ(whole.hello.serverName, kName);
        EXPECT_EQ(whole.hello.alpn, (QList<QByteArray>{"h2", "http/1.1"}));
        for (qsizetype n = 0; n < form.size(); ++n) {
            const THelloProbe p = ProbeClientHello(QByteArrayView(form).first(n));
            ASSERT_EQ(p.verdict, Verdict::NeedMore) << n;
        }
    }
    // An address is never sent as a name, and a client that offers no protocols shows none.
    TTlsStage::ClientSettings bare = clientSettings(QStringLiteral("127.0.0.1"));
    bare.alpn.clear();
    const THelloProbe p = ProbeClientHello(helloOf(bare));
    ASSERT_EQ(p.verdict, Verdict::Hello);
    EXPECT_TRUE(p.hello.serverName.isEmpty());
    EXPECT_TRUE(p.hello.alpn.isEmpty());
}

// ---------------------------------------------------------------- identities

TEST_F(TlsIdentity, ReadsCertificateChainAndKeyFromPemFiles)
{
    QTemporaryDir dir;
    const Cert other = issue(trust().authority, QStringLiteral("other.test"));
    const auto path = [&](const char *name) { return dir.filePath(QLatin1String(name)); };
    const QByteArray leafPem = pem(trust().leaf.cert.get());
    const QByteArray keyPem = pem(trust().leaf.key.get());
    ASSERT_TRUE(writeFile(path("chain.pem"), leafPem + pem(trust().authority.cert.get())));
    ASSERT_TRUE(writeFile(path("key.pem"), keyPem));
    ASSERT_TRUE(writeFile(path("both.pem"), keyPem + leafPem));
    ASSERT_TRUE(writeFile(path("otherkey.pem"), pem(other.key.get())));
    ASSERT_TRUE(writeFile(path("empty.pem"), QByteArray()));

    struct Case
    {
        const char *certificate;
        const char *key;
        int chain;            // -1: no identity
        const char *error;
    };
    const Case cases[] = {
        {"chain.pem", "key.pem", 1, ""},
        {"both.pem", "both.pem", 0, ""},
        {"missing.pem", "key.pem", -1, "cannot read"},
        {"chain.pem", "missing.pem", -1, "cannot read"},
        {"empty.pem", "key.pem", -1, "no certificate in"},
        {"chain.pem", "chain.pem", -1, "no private key in"},
        {"chain.pem", "otherkey.pem", -1, "does not belong to the certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " + " + c.key);
        QString error;
        const auto identity = TTlsIdentity::fromPemFiles(path(c.certificate), path(c.key), &error);
        EXPECT_EQ(ERR_peek_error(), 0ul);
        if (c.chain < 0) {
            EXPECT_EQ(identity, nullptr);
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
            continue;
        }
        ASSERT_NE(identity, nullptr) << error.toStdString();
        EXPECT_EQ(identity->subject(), QStringLiteral("CN=quill.test,O=Quillmere tests"));
        EXPECT_EQ(identity->chain() ? sk_X509_num(identity->chain()) : 0, c.chain);
        EXPECT_EQ(X509_check_private_key(identity->certificate(), identity->key()), 1);
    }
}

// ---------------------------------------------------------------- handshakes

// A whole session fed in pieces of every size up to its largest flight: the
// same summary on both sides, cleartext intact both ways, the early bytes
// from above held until the handshake is done, and the news of it given once,
// ahead of the first cleartext.
TEST_F(TlsStage, HandshakesAndCarriesCleartextWhateverThePieces)
{
    const QByteArray big = randomBytes(20000, 7);
    qsizetype flight = 0;
    for (qsizetype piece = 1 << 20; piece > 0; piece = piece == (1 << 20) ? flight : piece - 1) {
        SCOPED_TRACE(piece);
        StageEnd client = clientEnd();
        StageEnd server = serverEnd();
        client.send("early words");
        EXPECT_TRUE(client.wire.isEmpty());
        EXPECT_EQ(client.stage->heldBytes(), 11);
        client.start();
        pump(client, server, piece);
        ASSERT_TRUE(client.stage->established() && server.stage->established());
        flight = qMax(flight, qMax(client.largestFlight, server.largestFlight));
        EXPECT_EQ(client.stage->heldBytes(), 0);
        EXPECT_EQ(server.up, "early words");
        server.send("reply");
        client.send(big);
        pump(client, server, piece);
        EXPECT_EQ(client.up, "reply");
        EXPECT_EQ(server.up, "early words" + big);

        for (StageEnd *end : {&client, &server}) {
            EXPECT_EQ(end->establishedCalls, 1);
            EXPECT_FALSE(end->cleartextFirst);
            EXPECT_FALSE(end->failed);
            const TTlsSummary &s = end->stage->summary();
            EXPECT_EQ(s.version, QStringLiteral("TLSv1.3"));
            EXPECT_FALSE(s.cipher.isEmpty());
            EXPECT_EQ(s.cipher, end->seen.cipher);
            EXPECT_EQ(s.alpn, QStringLiteral("http/1.1"));
            EXPECT_EQ(s.serverName, kName);
        }
        const TTlsSummary &c = client.stage->summary();
        EXPECT_TRUE(c.verified) << c.verifyError.toStdString();
        EXPECT_TRUE(c.verifyError.isEmpty());
        EXPECT_EQ(c.peerSubject, QStringLiteral("CN=quill.test,O=Quillmere tests"));
        EXPECT_EQ(c.peerIssuer, QStringLiteral("CN=Quill Test CA,O=Quillmere tests"));
        EXPECT_FALSE(server.stage->summary().peerCertificate);
        if (piece == 1 << 20) {
            ASSERT_GT(flight, 200);
        }
    }
}

// Megabytes both ways in pieces that cut records anywhere: buffers grow past
// what an idle session keeps and are given back between records, and the
// stream comes through whole, with no failure where a record is still short.
TEST_F(TlsStage, CarriesMegabytesInPiecesThatCutRecordsAnywhere)
{
    const QByteArray upload = randomBytes(3 << 20, 11);
    const QByteArray download = randomBytes(1 << 20, 12);
    for (const qsizetype piece : {qsizetype(5000), qsizetype(16384 + 22 + 1), qsizetype(100000)}) {
        SCOPED_TRACE(piece);
        StageEnd client = clientEnd();
        StageEnd server = serverEnd();
        client.start();
        pump(client, server, piece);
        ASSERT_TRUE(client.stage->established() && server.stage->established());
        client.send(upload);
        server.send(download);
        pump(client, server, piece);
        EXPECT_FALSE(client.failed) << client.text.toStdString();
        EXPECT_FALSE(server.failed) << server.text.toStdString();
        EXPECT_TRUE(server.up == upload) << server.up.size();
        EXPECT_TRUE(client.up == download) << client.up.size();
    }
}


// What the two sides agree on follows from what the client offered and what
// the server was told, and a name that is an address goes unsent yet checked.
TEST_F(TlsStage, AgreesOnWhatBothSidesHave)
{
    struct Case
    {
        const char *name;
        QString serverName;
        QList<QByteArray> offered;
        QByteArray told;
        QString agreed;
        QString sniReceived;
    };
    const Cert address = issue(trust().authority, QStringLiteral("127.0.0.1"));
    const Case cases[] = {
        {"offered second", kName, {"h2", "http/1.1"}, "http/1.1", QStringLiteral("http/1.1"), kName},
        {"not offered", kName, {"h2"}, "http/1.1", QString(), kName},
        {"none told", kName, {"h2", "http/1.1"}, QByteArray(), QString(), kName},
        {"none offered", kName, {}, "h2", QString(), kName},
        {"an address", QStringLiteral("127.0.0.1"), {"h2"}, "h2", QStringLiteral("h2"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TTlsStage::ClientSettings cs = clientSettings(c.serverName);
        cs.alpn = c.offered;
        TTlsStage::ServerSettings ss = serverSettings(c.serverName == kName ? nullptr : identity(address, &trust().authority));
        ss.alpn = c.told;
        StageEnd client = clientEnd(cs);
        StageEnd server = serverEnd(ss);
        client.start();
        pump(client, server);
        ASSERT_TRUE(client.stage->established() && server.stage->established());
        EXPECT_EQ(client.stage->summary().alpn, c.agreed);
        EXPECT_EQ(server.stage->summary().alpn, c.agreed);
        EXPECT_EQ(server.stage->summary().serverName, c.sniReceived);
        EXPECT_EQ(client.stage->summary().serverName, c.sniReceived);
        EXPECT_TRUE(client.stage->summary().verified) << client.stage->summary().verifyError.toStdString();
    }
}

// A server stage put in after the relay has read the hello answers what it
// was handed, whether that was the whole hello and more, or part of it.
TEST_F(TlsStage, ServerAnswersWhatTheRelayAlreadyRead)
{
    const QByteArray changeCipherSpec = record(0x14, QByteArray::fromHex("01"));
    struct Case
    {
        const char *name;
        qsizetype handed;    // bytes of the hello handed over; the rest comes from the wire
        QByteArray behind;   // handed over behind the hello
    };
    const Case cases[] = {
        {"the hello", -1, QByteArray()},
        {"the hello and a compatibility ChangeCipherSpec", -1, changeCipherSpec},
        {"its first bytes", 6, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StageEnd client = clientEnd();
        client.start();
        const QByteArray hello = client.takeWire();
        const qsizetype handed = c.handed < 0 ? hello.size() : c.handed;
        TTlsStage::ServerSettings ss = serverSettings();
        ss.alreadyRead = hello.first(handed) + c.behind;
        StageEnd server = serverEnd(ss);
        server.start();
        EXPECT_EQ(server.wire.isEmpty(), handed < hello.size());
        server.receive(QByteArrayView(hello).sliced(handed));
        pump(server, client);
        ASSERT_TRUE(client.stage->established() && server.stage->established()) << server.text.toStdString();
        client.send("through");
        pump(client, server);
        EXPECT_EQ(server.up, "through");
    }
}

// close_notify goes out through endOfAbove once, ends the peer's cleartext
// without failing it, and the peer may still answer before closing its side.
TEST_F(TlsStage, ClosesWithCloseNotify)
{
    StageEnd client = clientEnd();
    StageEnd server = serverEnd();
    client.start();
    pump(client, server);
    ASSERT_TRUE(client.stage->established() && server.stage->established());
    client.send("last");
    client.endOfAbove();
    const QByteArray closing = client.takeWire();
    client.endOfAbove();
    client.send("too late");
    EXPECT_TRUE(client.wire.isEmpty());
    deliver(server, closing, 1 << 20);
    EXPECT_EQ(server.up, "last");
    server.receive(randomBytes(64, 3));   // past the end: not read at all
    EXPECT_EQ(server.up, "last");
    server.send("answer");
    server.endOfAbove();
    pump(server, client);
    EXPECT_EQ(client.up, "answer");
    client.endOfInput();
    server.endOfInput();
    EXPECT_FALSE(client.failed || server.failed) << client.text.toStdString() << server.text.toStdString();
    EXPECT_FALSE(client.workingAfterFailure || server.workingAfterFailure);

    // Ended from above before the handshake was done: the held bytes go
    // first, the close right behind them.
    StageEnd brief = clientEnd();
    StageEnd listener = serverEnd();
    brief.send("brief");
    brief.endOfAbove();
    brief.send("not sent");
    EXPECT_EQ(brief.stage->heldBytes(), 5);
    brief.start();
    pump(brief, listener);
    ASSERT_TRUE(listener.stage->established());
    EXPECT_EQ(listener.up, "brief");
    listener.receive(randomBytes(64, 4));   // after its close_notify, nothing is read
    EXPECT_EQ(listener.up, "brief");
    EXPECT_FALSE(brief.failed || listener.failed);
}

namespace {

// Session tickets larger than a record: a server that keeps its state in
// its tickets, told to send records of 512 bytes at most.
int bigTicket(SSL *ssl, void *)
{
    const QByteArray state(3000, 's');
    return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), state.constData(), size_t(state.size()));
}

SSL_TICKET_RETURN ignoreTicket(SSL *, SSL_SESSION *, const unsigned char *, size_t, SSL_TICKET_STATUS, void *)
{
    return SSL_TICKET_RETURN_IGNORE;
}

} // namespace

// A message the server sends after the handshake and spreads over several
// records, a session ticket here, keeps OpenSSL from writing until its last
// record has come. Whatever part of it came, the client stage's cleartext and
// its close_notify wait for the rest, and then go in order; the session stands.
TEST_F(TlsStage, WritesWaitForTheRestOfAMessageAfterTheHandshake)
{
    auto ctx = rawContext(true, [](SSL_CTX *c) {
        SSL_CTX_set_max_send_fragment(c, 512);
        SSL_CTX_set_session_ticket_cb(c, bigTicket, ignoreTicket, nullptr);
    });
    // What the client has of the server's tickets when its layer above sends.
    struct Case
    {
        const char *name;
        int records;      // whole records of the first ticket
        qsizetype more;   // and bytes of the next one
    };
    const Case cases[] = {
        {"one record", 1, 0},
        {"one record and part of the next", 1, 100},
        {"most of the ticket", 3, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawEnd server(ctx.get(), true);
        StageEnd client = clientEnd();
        client.start();
        server.receive(client.takeWire());
        client.receive(server.takeWire());
        ASSERT_TRUE(client.stage->established());
        server.receive(client.takeWire());
        const QByteArray tickets = server.takeWire();
        const qsizetype record = 5 + ((quint8(tickets.at(3)) << 8) | quint8(tickets.at(4)));
        ASSERT_GT(tickets.size(), 3000 + 4 * record);   // a ticket spans records
        const qsizetype cut = c.records * record + c.more;

        client.receive(QByteArrayView(tickets).first(cut));
        client.send("while the ticket ");
        client.send("is half read");
        client.endOfAbove();
        EXPECT_FALSE(client.failed) << client.text.toStdString();
        EXPECT_TRUE(client.wire.isEmpty());
        EXPECT_EQ(client.stage->heldBytes(), 29);

        client.receive(QByteArrayView(tickets).sliced(cut));
        EXPECT_FALSE(client.failed) << client.text.toStdString();
        EXPECT_EQ(client.stage->heldBytes(), 0);
        server.receive(client.takeWire());
        EXPECT_EQ(server.up, "while the ticket is half read");
        EXPECT_TRUE(SSL_get_shutdown(server.ssl()) & SSL_RECEIVED_SHUTDOWN);
        server.send("answer");
        client.receive(server.takeWire());
        EXPECT_EQ(client.up, "answer");
        EXPECT_FALSE(client.failed || client.workingAfterFailure);
    }
}

// ---------------------------------------------------------------- failures

// A certificate that does not verify: with verification on the client stage
// fails saying why, and the server stage hears the alert the client sent;
// with it off the session stands, and its summary says the same why.
TEST_F(TlsStage, ReportsCertificatesThatDoNotVerify)
{
    struct Case
    {
        const char *name;
        std::function<Cert()> make;
        QString verifyName;
        QString why;
        quint16 serverFailure;
        QString serverText;
    };
    const QString unknownCa = QStringLiteral("the peer rejected our certificate (alert: unknown CA)");
    const Case cases[] = {
        {"self-signed", [] { return selfSigned(kName); }, kName, QStringLiteral("the certificate is self-signed"),
         kTlsErrPeerRejectedCertificate, unknownCa},
        {"expired", [] { return issue(trust().authority, kName, -10 * kDay, -kDay); }, kName,
         QStringLiteral("the certificate has expired"), kTlsErrPeerRejectedCertificate,
         QStringLiteral("the peer rejected our certificate (alert: certificate expired)")},
        {"not yet valid", [] { return issue(trust().authority, kName, kDay, 10 * kDay); }, kName,
         QStringLiteral("the certificate is not yet valid"), kTlsErrPeerRejectedCertificate,
         QStringLiteral("the peer rejected our certificate (alert: bad certificate)")},
        {"another name", [] { return issue(trust().authority, QStringLiteral("other.test")); }, kName,
         QStringLiteral("the certificate is issued for another name than quill.test (it names other.test)"),
         kTlsErrPeerRejectedCertificate,
         QStringLiteral("the peer rejected our certificate (alert: bad certificate)")},
        {"another address", [] { return issue(trust().authority, QStringLiteral("127.0.0.2")); },
         QStringLiteral("127.0.0.1"),
         QStringLiteral("the certificate is issued for another name than 127.0.0.1 (it names 127.0.0.2)"),
         kTlsErrPeerRejectedCertificate,
         QStringLiteral("the peer rejected our certificate (alert: bad certificate)")},
        {"unknown issuer", [] { return issue(trust().stranger, kName); }, kName,
         QStringLiteral("the certificate's issuer is not trusted here"), kTlsErrPeerRejectedCertificate, unknownCa},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Cert cert = c.make();
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(verify ? "verified" : "not verified");
            TTlsStage::ClientSettings cs = clientSettings();
            cs.verifyName = c.verifyName;
            cs.verify = verify;
            StageEnd client = clientEnd(cs);
            StageEnd server = serverEnd(serverSettings(identity(cert)));
            client.send("never shown");
            client.start();
            pump(client, server);
            if (verify) {
                EXPECT_TRUE(client.failed);
                EXPECT_EQ(client.failure, kTlsErrCertificateNotVerified);
                EXPECT_EQ(client.sessionCode, kTlsErrCertificateNotVerified);
                EXPECT_EQ(client.text, QStringLiteral("the certificate did not verify: ") + c.why);
                EXPECT_EQ(client.establishedCalls, 0);
                EXPECT_EQ(server.failure, c.serverFailure);
                EXPECT_EQ(server.text, c.serverText);
                EXPECT_TRUE(server.up.isEmpty());
                EXPECT_EQ(client.stage->heldBytes(), 0);
            } else {
                ASSERT_TRUE(client.stage->established() && server.stage->established());
                EXPECT_FALSE(client.stage->summary().verified);
                EXPECT_EQ(client.stage->summary().verifyError, c.why);
                EXPECT_EQ(server.up, "never shown");
            }
            // A failed stage stays failed, and gives nothing more.
            client.receive(randomBytes(32, 5));
            client.endOfInput();
            EXPECT_FALSE(client.workingAfterFailure);
            EXPECT_TRUE(client.wire.isEmpty() || !verify);
        }
    }
}

// Peers that share no version or cipher, and a destination that wants a
// client certificate, with the code and words each comes to.
TEST_F(TlsStage, ReportsWhatThePeersCouldNotAgreeOn)
{
    struct Case
    {
        const char *name;
        bool stageIsServer;
        std::function<void(SSL_CTX *)> shape;   // the plain OpenSSL peer's
        quint16 failure;
        QString text;
    };
    const auto wantsCertificate = [](long maxVersion) {
        return [maxVersion](SSL_CTX *ctx) {
            SSL_CTX_set_max_proto_version(ctx, maxVersion);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        };
    };
    const Case cases[] = {
        {"a client up to TLS 1.1", true, upToTls11, kTlsErrNoSharedParameters,
         QStringLiteral("no protocol version or cipher in common (unsupported protocol)")},
        {"a server up to TLS 1.1", false, upToTls11, kTlsErrNoSharedParameters,
         QStringLiteral("no protocol version or cipher in common (alert: protocol version)")},
        {"a client with a cipher the server does not enable", true,
         [](SSL_CTX *ctx) {
             SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
             SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_CCM_8_SHA256");
         },
         kTlsErrNoSharedParameters, QStringLiteral("no protocol version or cipher in common (no shared cipher)")},
        {"a TLS 1.3 server wanting a client certificate", false, wantsCertificate(TLS1_3_VERSION),
         kTlsErrClientCertificateWanted,
         QStringLiteral("the destination asked for a client certificate (alert: certificate required)")},
        {"a TLS 1.2 server wanting a client certificate", false, wantsCertificate(TLS1_2_VERSION),
         kTlsErrClientCertificateWanted,
         QStringLiteral("the destination asked for a client certificate (alert: handshake failure)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto ctx = rawContext(!c.stageIsServer, c.shape);
        RawEnd peer(ctx.get(), !c.stageIsServer);
        StageEnd stage = c.stageIsServer ? serverEnd() : clientEnd();
        if (c.stageIsServer) {
            peer.start();
            pump(peer, stage);
        } else {
            stage.start();
            pump(stage, peer);
        }
        EXPECT_TRUE(stage.failed);
        EXPECT_EQ(stage.failure, c.failure);
        EXPECT_EQ(stage.sessionCode, c.failure);
        EXPECT_EQ(stage.text, c.text);
        EXPECT_TRUE(stage.up.isEmpty());
        EXPECT_FALSE(stage.workingAfterFailure);
    }
}

// With an identity to present, the same destinations let the session through,
// and see who came.
TEST_F(TlsStage, PresentsAClientCertificateWhenAsked)
{
    QTemporaryDir dir;
    const Cert mine = issue(trust().authority, QStringLiteral("client.test"));
    const QString file = dir.filePath(QStringLiteral("client.pem"));
    ASSERT_TRUE(writeFile(file, pem(mine.key.get()) + pem(mine.cert.get())));
    QString error;
    const auto identity = TTlsIdentity::fromPemFiles(file, file, &error);
    ASSERT_NE(identity, nullptr) << error.toStdString();
    for (const long version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        const auto ctx = rawContext(true, [version](SSL_CTX *c) {
            SSL_CTX_set_max_proto_version(c, version);
            SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        });
        RawEnd destination(ctx.get(), true);
        TTlsStage::ClientSettings cs = clientSettings();
        cs.identity = identity;
        StageEnd client = clientEnd(cs);
        client.start();
        pump(client, destination);
        client.send("it is me");
        pump(client, destination);
        ASSERT_TRUE(client.stage->established()) << client.text.toStdString();
        EXPECT_TRUE(destination.failure.isEmpty()) << destination.failure.toStdString();
        EXPECT_EQ(destination.up, "it is me");
        const X509 *seen = SSL_get0_peer_certificate(destination.ssl());
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(X509_cmp(seen, mine.cert.get()), 0);
        EXPECT_EQ(SSL_get_verify_result(destination.ssl()), X509_V_OK);
    }
}

// A peer that goes away before the handshake is done, at any point of it.
TEST_F(TlsStage, FailsWhenThePeerClosesDuringTheHandshake)
{
    const QByteArray hello = helloOf(clientSettings());
    struct Case
    {
        const char *name;
        bool server;
        int serverBytesToClient;   // client: bytes of the server's flight it got first
        qsizetype helloBytes;      // server: bytes of the hello it got first
    };
    const Case cases[] = {
        {"client, before any answer", false, 0, 0},
        {"client, inside the server's flight", false, 100, 0},
        {"server, before any byte", true, 0, 0},
        {"server, inside the hello", true, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StageEnd client = clientEnd();
        StageEnd server = serverEnd();
        client.start();
        StageEnd &closing = c.server ? server : client;
        if (c.server) {
            server.start();
            server.receive(QByteArrayView(hello).first(c.helloBytes));
        } else if (c.serverBytesToClient > 0) {
            server.receive(client.takeWire());
            client.receive(server.takeWire().first(c.serverBytesToClient));
        }
        closing.send("held");
        closing.endOfInput();
        EXPECT_TRUE(closing.failed);
        EXPECT_EQ(closing.failure, kTlsErrClosedInHandshake);
        EXPECT_EQ(closing.text, QStringLiteral("the peer closed during the handshake"));
        EXPECT_EQ(closing.stage->heldBytes(), 0);
        closing.endOfInput();
        EXPECT_FALSE(closing.workingAfterFailure);
    }
}

// Bytes that are not TLS, given to a server stage, are malformed TLS, never
// a wait for more that never ends nor cleartext.
TEST_F(TlsStage, ServerCallsGarbageMalformed)
{
    QList<QByteArray> inputs = {"GET / HTTP/1.1\r\nHost: quill.test\r\n\r\n", "EHLO quill.test\r\n",
                                QByteArray::fromHex("0000000804d2162f") + QByteArray(600, 'x')};
    for (quint32 draw = 1; draw <= 12; ++draw)
        inputs << randomBytes(700, draw);
    for (const QByteArray &input : inputs) {
        SCOPED_TRACE(input.left(16).toHex().toStdString());
        StageEnd server = serverEnd();
        server.start();
        deliver(server, input, 97);
        EXPECT_TRUE(server.failed);
        EXPECT_EQ(server.failure, kTlsErrMalformed);
        EXPECT_TRUE(server.text.startsWith(QStringLiteral("malformed TLS: "))) << server.text.toStdString();
        EXPECT_TRUE(server.up.isEmpty());
        EXPECT_FALSE(server.workingAfterFailure);
    }
    // A stage that cannot be made says so when it starts.
    StageEnd bare = serverEnd([] {
        TTlsStage::ServerSettings s;
        return s;
    }());
    bare.start();
    EXPECT_EQ(bare.failure, kTlsErrSettings);
    EXPECT_EQ(bare.text, QStringLiteral("no certificate to answer with"));
}
