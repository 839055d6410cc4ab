#include "tlsstage.h"

#include "tlsnames.h"

#include <QHostAddress>
#include <QUrl>
#include <QtEndian>

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

enum class Role : quint8 { Client, Server };

// OpenSSL's error queue belongs to the thread, not the connection: whatever a
// call leaves there would be read as the next connection's reason.
struct ClearErrorsOnExit
{
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

bool among(int value, std::initializer_list<int> values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

QString verifyWords(long result)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("the certificate has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral("the certificate is not yet valid");
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return QStringLiteral("the certificate is self-signed");
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return QStringLiteral("the certificate's chain ends at an authority that is not trusted here");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("the certificate is issued for another name");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QStringLiteral("the certificate's issuer is not trusted here");
    case X509_V_ERR_CERT_REVOKED:
        return QStringLiteral("the certificate has been revoked");
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return QStringLiteral("the certificate's signature is wrong");
    case X509_V_ERR_INVALID_CA:
        return QStringLiteral("a certificate in the chain is not an authority's");
    case X509_V_ERR_INVALID_PURPOSE:
        return QStringLiteral("the certificate is not meant for this use");
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return QStringLiteral("the certificate's key or signature is too weak");
    default:
        return QString::fromLatin1(X509_verify_cert_error_string(result));
    }
}

// The DNS names and addresses a certificate is for, as its subjectAltName lists them.
QString certificateNames(const X509 *certificate)
{
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return {};
    QStringList out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.size() < 8; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out << QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                                       ASN1_STRING_length(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            const int length = ASN1_STRING_length(name->d.iPAddress);
            const unsigned char *bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            if (length == 4)
                out << QHostAddress(qFromBigEndian<quint32>(bytes)).toString();
            else if (length == 16)
                out << QHostAddress(bytes).toString();
        }
    }
    GENERAL_NAMES_free(names);
    return out.join(QStringLiteral(", "));
}

// OpenSSL's words for an alert ("unknown CA", "protocol version"), and
// RFC 8446's for those OpenSSL 3.0 has none for.
QString alertWords(int alert)
{
    switch (alert) {
    case SSL_AD_INAPPROPRIATE_FALLBACK:
        return QStringLiteral("inappropriate fallback");
    case SSL_AD_MISSING_EXTENSION:
        return QStringLiteral("missing extension");
    case SSL_AD_CERTIFICATE_REQUIRED:
        return QStringLiteral("certificate required");
    default:
        break;
    }
    const QString words = QString::fromLatin1(SSL_alert_desc_string_long(alert));
    return words == QLatin1String("unknown") ? QStringLiteral("number %1").arg(alert) : words;
}

QByteArray alpnWire(const QList<QByteArray> &protocols, bool *ok)
{
    QByteArray wire;
    *ok = true;
    for (const QByteArray &p : protocols) {
        if (p.isEmpty() || p.size() > 255)
            *ok = false;
        wire += char(p.size());
        wire += p;
    }
    return wire;
}

int rememberLeafNames(int preverified, X509_STORE_CTX *store);
int alpnSelect(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *);
int clientCertificateWanted(SSL *ssl, X509 **, EVP_PKEY **);
void noteAlert(const SSL *ssl, int where, int ret);

SSL_CTX *makeContext(Role role)
{
    SSL_CTX *ctx = SSL_CTX_new(role == Role::Client ? TLS_client_method() : TLS_server_method());
    if (!ctx)
        return nullptr;
    // RFC 8996 retired everything older.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Every connection has its full handshake, so each logs the certificates it saw.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_info_callback(ctx, noteAlert);
    if (role == Role::Client) {
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_client_cert_cb(ctx, clientCertificateWanted);
    } else {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
        // Early data would reach the destination before the handshake that
        // decides whether it should go anywhere.
        SSL_CTX_set_max_early_data(ctx, 0);
        SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
    }
    ERR_clear_error();
    return ctx;
}

// One context per role for the whole process: loading the system's trust
// store takes longer than a handshake, so it is done once. What differs per
// connection (verification, names, identity) is set on its SSL.
SSL_CTX *context(Role role)
{
    if (role == Role::Client) {
        static SSL_CTX *const client = makeContext(Role::Client);
        return client;
    }
    static SSL_CTX *const server = makeContext(Role::Server);
    return server;
}

// Room a memory BIO may keep while empty; past it, it is given back.
constexpr size_t kIdleBioRoom = 4096;

struct Failure
{
    quint16 code = 0;
    QString text;
};

} // namespace

struct TTlsStage::Session
{
    enum class Phase : quint8 { Handshake, Established, Failed };

    explicit Session(Role r) : role(r) {}
    ~Session() { SSL_free(ssl); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Role role;
    Phase phase = Phase::Handshake;
    SSL *ssl = nullptr;
    BIO *rbio = nullptr;   // owned by ssl
    BIO *wbio = nullptr;
    const std::function<void(const TTlsSummary &)> *onEstablished = nullptr;
    QString settingsError;
    QString verifyName;           // client: the name the destination's certificate must carry
    QString leafNames;            // client: the names the destination's certificate carries
    QByteArray serverAlpn;
    QByteArray alreadyRead;
    bool started = false;
    bool handshakeDone = false;
    bool announcing = false;      // inside OnEstablished: what comes from above waits behind the held bytes
    bool endWanted = false;       // the layer above has ended; close_notify goes after its last bytes
    bool shutdownSent = false;
    bool peerClosed = false;      // close_notify came: nothing more from the peer is cleartext
    bool certificateAsked = false;   // a server asked for a certificate we did not have
    int sentAlert = -1;
    TTlsSummary summary;
    QList<QByteArray> held;
    qsizetype heldBytes = 0;
    Failure failure;

    bool setUp(SSL_CTX *ctx)
    {
        if (!ctx || !(ssl = SSL_new(ctx))) {
            settingsError = QStringLiteral("OpenSSL could not make a TLS session: %1").arg(tlsnames::takeErrorText());
            return false;
        }
        SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        if (!rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            rbio = wbio = nullptr;
            settingsError = QStringLiteral("OpenSSL could not make a TLS session: out of memory");
            return false;
        }
        SSL_set_bio(ssl, rbio, wbio);
        SSL_set_app_data(ssl, this);
        return true;
    }

    bool useIdentity(const TTlsIdentity &identity)
    {
        if (SSL_use_certificate(ssl, identity.certificate()) != 1 || SSL_use_PrivateKey(ssl, identity.key()) != 1
            || (identity.chain() && SSL_set1_chain(ssl, identity.chain()) != 1)) {
            settingsError = QStringLiteral("the certificate cannot be used: %1").arg(tlsnames::takeErrorText());
            return false;
        }
        return true;
    }

    void drain(Output &out)
    {
        const size_t pending = BIO_ctrl_pending(wbio);
        if (pending != 0) {
            const qsizetype was = out.toWire.size();
            out.toWire.resize(was + qsizetype(pending));
            const int n = BIO_read(wbio, out.toWire.data() + was, int(pending));
            out.toWire.resize(was + std::max(n, 0));
        }
    }

    // Between bursts the BIOs give back what the last one made them keep; a
    // call that carried much is in a burst, and the next would only regrow
    // them, page by page.
    void settle(qsizetype carried)
    {
        if (carried > qsizetype(kIdleBioRoom))
            return;
        shrink(wbio, false);
        shrink(rbio, true);
    }

    // A memory BIO keeps the room its largest burst needed even when it is
    // empty; an idle session gives it back by taking a fresh one.
    void shrink(BIO *&bio, bool readSide)
    {
        BUF_MEM *memory = nullptr;
        if (BIO_ctrl_pending(bio) != 0 || BIO_get_mem_ptr(bio, &memory) != 1 || !memory
            || memory->max <= kIdleBioRoom)
            return;
        BIO *fresh = BIO_new(BIO_s_mem());
        if (!fresh)
            return;
        bio = fresh;
        // Each set0 frees the BIO it replaces.
        if (readSide)
            SSL_set0_rbio(ssl, fresh);
        else
            SSL_set0_wbio(ssl, fresh);
    }

    void repeatFailure(Output &out) const
    {
        out.status = Status::Failed;
        out.failure = failure.code;
        out.text = failure.text;
        out.sessionCode = failure.code;
    }

    void fail(Output &out, Failure f)
    {
        phase = Phase::Failed;
        failure = std::move(f);
        held.clear();
        heldBytes = 0;
        repeatFailure(out);
    }

    // What OpenSSL gave up on, in the words and code the user sees. The
    // reason of the first error OpenSSL's TLS code queued is the cause; an
    // alert received is queued as a reason of its own, past 1000.
    Failure classify(int sslError)
    {
        int reason = 0;
        QString reasonText;
        while (const unsigned long e = ERR_get_error()) {
            if (reason == 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
                reason = ERR_GET_REASON(e);
                if (const char *s = ERR_reason_error_string(e))
                    reasonText = QString::fromLatin1(s);
            }
        }
        if (sslError == SSL_ERROR_ZERO_RETURN || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {kTlsErrClosedInHandshake, QStringLiteral("the peer closed during the handshake")};
        if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
            return fromAlert(reason - SSL_AD_REASON_OFFSET);
        if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            return {kTlsErrCertificateNotVerified,
                    QStringLiteral("the certificate did not verify: %1").arg(verifyFailure())};
        }
        if (among(reason, {SSL_R_NO_SHARED_CIPHER, SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_NO_PROTOCOLS_AVAILABLE,
                           SSL_R_NO_CIPHERS_AVAILABLE, SSL_R_NO_SHARED_GROUPS, SSL_R_NO_SUITABLE_KEY_SHARE,
                           SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM,
                           SSL_R_NO_SUITABLE_GROUPS, SSL_R_VERSION_TOO_LOW, SSL_R_VERSION_TOO_HIGH,
                           SSL_R_WRONG_SSL_VERSION, SSL_R_UNSUPPORTED_SSL_VERSION, SSL_R_INAPPROPRIATE_FALLBACK})) {
            return {kTlsErrNoSharedParameters, QStringLiteral("no protocol version or cipher in common (%1)").arg(reasonText)};
        }
        // Reasons that say the bytes were not TLS as it is written, and the
        // alerts OpenSSL answers such bytes with, for the reasons not named.
        const bool notTls = among(reason, {SSL_R_WRONG_VERSION_NUMBER, SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_HTTP_REQUEST,
                                           SSL_R_HTTPS_PROXY_REQUEST, SSL_R_RECORD_LENGTH_MISMATCH, SSL_R_LENGTH_MISMATCH,
                                           SSL_R_BAD_PACKET_LENGTH, SSL_R_BAD_PACKET, SSL_R_LENGTH_TOO_SHORT,
                                           SSL_R_LENGTH_TOO_LONG, SSL_R_BAD_LENGTH, SSL_R_UNEXPECTED_MESSAGE,
                                           SSL_R_UNEXPECTED_RECORD, SSL_R_BAD_RECORD_TYPE, SSL_R_ENCRYPTED_LENGTH_TOO_LONG,
                                           SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_R_EXCESSIVE_MESSAGE_SIZE,
                                           SSL_R_RECORD_TOO_SMALL, SSL_R_BAD_EXTENSION, SSL_R_UNKNOWN_PROTOCOL,
                                           SSL_R_BAD_LEGACY_VERSION, SSL_R_NOT_ON_RECORD_BOUNDARY,
                                           SSL_R_BAD_HANDSHAKE_LENGTH, SSL_R_UNEXPECTED_CCS_MESSAGE,
                                           SSL_R_CCS_RECEIVED_EARLY, SSL_R_BAD_CHANGE_CIPHER_SPEC, SSL_R_INVALID_ALERT,
                                           SSL_R_UNKNOWN_ALERT_TYPE, SSL_R_TOO_MANY_WARN_ALERTS, SSL_R_BAD_KEY_SHARE,
                                           SSL_R_UNSOLICITED_EXTENSION, SSL_R_BAD_DATA})
                            || among(sentAlert, {SSL_AD_DECODE_ERROR, SSL_AD_ILLEGAL_PARAMETER, SSL_AD_UNEXPECTED_MESSAGE,
                                                 SSL_AD_RECORD_OVERFLOW, SSL_AD_BAD_RECORD_MAC, SSL_AD_MISSING_EXTENSION,
                                                 SSL_AD_UNSUPPORTED_EXTENSION});
        if (notTls)
            return {kTlsErrMalformed, QStringLiteral("malformed TLS: %1").arg(reasonText.isEmpty() ? alertWords(sentAlert) : reasonText)};
        if (reasonText.isEmpty())
            reasonText = QStringLiteral("OpenSSL gave no reason");
        return {kTlsErrOther, QStringLiteral("the TLS session failed: %1").arg(reasonText)};
    }

    Failure fromAlert(int alert)
    {
        const QString tail = QStringLiteral(" (alert: %1)").arg(alertWords(alert));
        // Servers answer a missing client certificate with whatever alert they
        // like; the only sure sign is that one was asked for and none went.
        const bool aboutOurCertificate =
            among(alert, {SSL_AD_BAD_CERTIFICATE, SSL_AD_UNSUPPORTED_CERTIFICATE, SSL_AD_CERTIFICATE_REVOKED,
                          SSL_AD_CERTIFICATE_EXPIRED, SSL_AD_CERTIFICATE_UNKNOWN, SSL_AD_UNKNOWN_CA, SSL_AD_ACCESS_DENIED});
        if (alert == SSL_AD_CERTIFICATE_REQUIRED
            || (certificateAsked && (aboutOurCertificate || alert == SSL_AD_HANDSHAKE_FAILURE)))
            return {kTlsErrClientCertificateWanted, QStringLiteral("the destination asked for a client certificate") + tail};
        if (aboutOurCertificate)
            return {kTlsErrPeerRejectedCertificate, QStringLiteral("the peer rejected our certificate") + tail};
        if (among(alert, {SSL_AD_PROTOCOL_VERSION, SSL_AD_INSUFFICIENT_SECURITY}))
            return {kTlsErrNoSharedParameters, QStringLiteral("no protocol version or cipher in common") + tail};
        return {kTlsErrAlert, QStringLiteral("the peer ended the session") + tail};
    }

    void fillSummary()
    {
        summary.version = QString::fromLatin1(SSL_get_version(ssl));
        summary.cipher = QString::fromLatin1(SSL_get_cipher_name(ssl));
        if (role == Role::Server) {
            const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            summary.serverName = name ? QString::fromUtf8(name) : QString();
        }
        const unsigned char *alpn = nullptr;
        unsigned int alpnLength = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
        summary.alpn = QString::fromLatin1(reinterpret_cast<const char *>(alpn), qsizetype(alpnLength));
        const X509 *peer = SSL_get0_peer_certificate(ssl);
        summary.peerCertificate = peer != nullptr;
        if (peer) {
            summary.peerSubject = tlsnames::nameLine(X509_get_subject_name(peer));
            summary.peerIssuer = tlsnames::nameLine(X509_get_issuer_name(peer));
        }
        if (role == Role::Client) {
            const long result = SSL_get_verify_result(ssl);
            summary.verified = peer && result == X509_V_OK;
            if (!summary.verified)
                summary.verifyError = peer ? verifyFailure() : QStringLiteral("no certificate was presented");
        }
    }

    // Why the destination's certificate failed; a wrong name says which names
    // were wanted and offered, the commonest mistake being the destination's own.
    QString verifyFailure() const
    {
        const long result = SSL_get_verify_result(ssl);
        QString words = verifyWords(result);
        if (result != X509_V_ERR_HOSTNAME_MISMATCH && result != X509_V_ERR_IP_ADDRESS_MISMATCH)
            return words;
        words += QStringLiteral(" than ") + verifyName;
        if (!leafNames.isEmpty())
            words += QStringLiteral(" (it names ") + leafNames + u')';
        return words;
    }

    // Whether cleartext can be written now. A message the peer sends after
    // the handshake (a session ticket, say) takes OpenSSL back into its
    // handshake while it is read, and one that spans records leaves it
    // there until the last of them has come: OpenSSL refuses every write
    // meanwhile, so bytes from above wait for it, and so does close_notify.
    bool canWrite() const { return phase == Phase::Established && !announcing && !SSL_in_init(ssl); }

    void hold(const QByteArray &bytes)
    {
        held.append(bytes);
        heldBytes += bytes.size();
    }

    // False when the session refused the bytes for now: they wait, first in line.
    bool write(const QByteArray &bytes, Output &out)
    {
        if (bytes.isEmpty())
            return true;
        ERR_clear_error();
        size_t written = 0;
        const int r = SSL_write_ex(ssl, bytes.constData(), size_t(bytes.size()), &written);
        // Asked before drain() may give the BIOs back: the answer reads their retry flags.
        const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        drain(out);
        if (r == 1)
            return true;
        // Nothing of them went: OpenSSL wants to read first, as canWrite() says it might.
        if (e == SSL_ERROR_WANT_READ) {
            held.prepend(bytes);
            heldBytes += bytes.size();
            return false;
        }
        fail(out, classify(e));
        return true;
    }

    // What waited goes out in order, as far as the session takes it now; then
    // close_notify, when the layer above has ended and nothing waits before it.
    void release(Output &out)
    {
        while (canWrite() && !held.isEmpty()) {
            const QByteArray bytes = held.takeFirst();
            heldBytes -= bytes.size();
            if (!write(bytes, out))
                return;
        }
        if (canWrite() && held.isEmpty() && endWanted)
            shutdown(out);
    }

    void shutdown(Output &out)
    {
        if (shutdownSent)
            return;
        shutdownSent = true;
        ERR_clear_error();
        SSL_shutdown(ssl);
        drain(out);
    }

    void readAll(Output &out)
    {
        // Cleartext is never longer than the records it came in, so room for
        // all that waits in rbio is made once and records are decrypted
        // straight into it: no copy through a buffer of our own, and no
        // regrowing of `up` record after record.
        const size_t waiting = BIO_ctrl_pending(rbio);
        if (phase == Phase::Established && !peerClosed && waiting > 0)
            out.up.reserve(out.up.size() + qsizetype(waiting));
        constexpr qsizetype kRecord = 16384;
        // Each turn takes at least one record from rbio or stops, so the loop
        // ends with what was written into it.
        while (phase == Phase::Established && !peerClosed) {
            ERR_clear_error();
            const qsizetype was = out.up.size();
            // A whole record more only when the room made is used up and OpenSSL still holds cleartext.
            qsizetype room = out.up.capacity() - was;
            if (room <= 0)
                room = kRecord;
            out.up.resize(was + room);
            size_t n = 0;
            const int r = SSL_read_ex(ssl, out.up.data() + was, size_t(room), &n);
            out.up.resize(was + (r == 1 ? qsizetype(n) : 0));
            const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            drain(out);
            if (r == 1)
                continue;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return;
            if (e == SSL_ERROR_ZERO_RETURN) {
                peerClosed = true;
                return;
            }
            fail(out, classify(e));
        }
    }

    void establish(Output &out)
    {
        phase = Phase::Established;
        handshakeDone = true;
        fillSummary();
        announcing = true;
        if (onEstablished && *onEstablished)
            (*onEstablished)(summary);
        announcing = false;
        // Together with what the callback may have added behind the rest.
        release(out);
    }

    void advance(Output &out)
    {
        if (phase == Phase::Handshake) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl);
            const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            drain(out);
            if (r == 1) {
                establish(out);
            } else {
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    fail(out, classify(e));
            }
        }
        readAll(out);
        // What was read may have finished a message that kept the writes waiting.
        if (!held.isEmpty() || (endWanted && !shutdownSent))
            release(out);
    }

    void start(Output &out)
    {
        started = true;
        if (!settingsError.isEmpty()) {
            fail(out, {kTlsErrSettings, settingsError});
            return;
        }
        if (!alreadyRead.isEmpty()) {
            BIO_write(rbio, alreadyRead.constData(), int(alreadyRead.size()));
            alreadyRead = QByteArray();
        }
        advance(out);
    }
};

namespace {

TTlsStage::Session *sessionOf(const SSL *ssl)
{
    return static_cast<TTlsStage::Session *>(SSL_get_app_data(ssl));
}

// A failed handshake keeps no peer certificate: the names a wrong-name
// message gives are taken while the chain is checked.
int rememberLeafNames(int preverified, X509_STORE_CTX *store)
{
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (TTlsStage::Session *s = ssl ? sessionOf(ssl) : nullptr) {
            if (const X509 *leaf = X509_STORE_CTX_get_current_cert(store))
                s->leafNames = certificateNames(leaf);
        }
    }
    return preverified;
}

int alpnSelect(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *)
{
    const QByteArray &wanted = sessionOf(ssl)->serverAlpn;
    if (wanted.isEmpty())
        return SSL_TLSEXT_ERR_NOACK;
    for (unsigned int i = 0; i < inlen;) {
        const unsigned int length = in[i];
        if (i + 1 + length > inlen)
            break;
        if (length == unsigned(wanted.size()) && std::memcmp(in + i + 1, wanted.constData(), length) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    // Going on without a protocol lets the client decide; a fatal alert here
    // would end connections the destination might have served.
    return SSL_TLSEXT_ERR_NOACK;
}

// Called only when a server asked for a certificate and the SSL holds none.
int clientCertificateWanted(SSL *ssl, X509 **, EVP_PKEY **)
{
    sessionOf(ssl)->certificateAsked = true;
    return 0;
}

void noteAlert(const SSL *ssl, int where, int ret)
{
    if ((where & SSL_CB_WRITE_ALERT) && (ret >> 8) == SSL3_AL_FATAL)
        sessionOf(ssl)->sentAlert = ret & 0xFF;
}

} // namespace

TTlsStage::TTlsStage(std::unique_ptr<Session> session) : m_session(std::move(session))
{
    m_session->onEstablished = &OnEstablished;
}

TTlsStage::~TTlsStage()
{
    m_session.reset();
    ERR_clear_error();
}

std::unique_ptr<TTlsStage> TTlsStage::client(const ClientSettings &settings)
{
    ClearErrorsOnExit clear;
    auto s = std::make_unique<Session>(Role::Client);
    if (s->setUp(context(Role::Client))) {
        SSL *ssl = s->ssl;
        SSL_set_connect_state(ssl);
        SSL_set_verify(ssl, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, rememberLeafNames);
        const QString &name = settings.serverName;
        // RFC 6066 has no room for an address in SNI.
        if (!name.isEmpty() && QHostAddress(name).isNull()) {
            if (SSL_set_tlsext_host_name(ssl, QUrl::toAce(name).constData()) == 1)
                s->summary.serverName = name;
            else
                s->settingsError = QStringLiteral("the server name %1 cannot be sent").arg(name);
        }
        // The name is checked even when verification is off, so the summary
        // says whether the certificate would have passed.
        const QString &check = settings.verifyName;
        s->verifyName = check;
        if (!check.isEmpty()) {
            const bool set = QHostAddress(check).isNull()
                                 ? (SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                                    SSL_set1_host(ssl, QUrl::toAce(check).constData()) == 1)
                                 : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.toLatin1().constData()) == 1;
            if (!set)
                s->settingsError = QStringLiteral("the name %1 cannot be checked").arg(check);
        }
        if (!settings.alpn.isEmpty()) {
            bool ok = false;
            const QByteArray wire = alpnWire(settings.alpn, &ok);
            // SSL_set_alpn_protos answers 0 for success.
            if (!ok || SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(wire.constData()),
                                           unsigned(wire.size())) != 0)
                s->settingsError = QStringLiteral("an application protocol name must have 1 to 255 bytes");
        }
        if (settings.identity)
            s->useIdentity(*settings.identity);
    }
    return std::unique_ptr<TTlsStage>(new TTlsStage(std::move(s)));
}

std::unique_ptr<TTlsStage> TTlsStage::server(const ServerSettings &settings)
{
    ClearErrorsOnExit clear;
    auto s = std::make_unique<Session>(Role::Server);
    if (!settings.identity) {
        s->settingsError = QStringLiteral("no certificate to answer with");
    } else if (s->setUp(context(Role::Server))) {
        SSL_set_accept_state(s->ssl);
        s->useIdentity(*settings.identity);
        s->serverAlpn = settings.alpn;
        s->alreadyRead = settings.alreadyRead;
    }
    return std::unique_ptr<TTlsStage>(new TTlsStage(std::move(s)));
}

void TTlsStage::start(Output &out)
{
    ClearErrorsOnExit clear;
    Session &s = *m_session;
    if (s.phase == Session::Phase::Failed)
        s.repeatFailure(out);
    else if (!s.started)
        s.start(out);
}

void TTlsStage::fromWire(QByteArrayView bytes, Output &out)
{
    ClearErrorsOnExit clear;
    Session &s = *m_session;
    if (!s.started)
        s.start(out);
    if (s.phase == Session::Phase::Failed) {
        s.repeatFailure(out);
        return;
    }
    // After close_notify the peer has nothing more to say in this session.
    if (s.peerClosed || bytes.isEmpty())
        return;
    const qsizetype before = out.toWire.size() + out.up.size();
    BIO_write(s.rbio, bytes.data(), int(bytes.size()));
    s.advance(out);
    s.settle(qMax(bytes.size(), out.toWire.size() + out.up.size() - before));
}

void TTlsStage::fromAbove(const QByteArray &bytes, Output &out)
{
    ClearErrorsOnExit clear;
    Session &s = *m_session;
    // Nothing follows the end of sending, and a failed session sends nothing.
    if (s.phase == Session::Phase::Failed || s.endWanted || bytes.isEmpty())
        return;
    // Behind what waits already, in order.
    if (!s.canWrite() || !s.held.isEmpty()) {
        s.hold(bytes);
        return;
    }
    s.write(bytes, out);
    s.settle(bytes.size());
}

void TTlsStage::endOfInput(Output &out)
{
    ClearErrorsOnExit clear;
    Session &s = *m_session;
    if (s.phase == Session::Phase::Failed)
        s.repeatFailure(out);
    else if (s.phase == Session::Phase::Handshake)
        s.fail(out, {kTlsErrClosedInHandshake, QStringLiteral("the peer closed during the handshake")});
}

void TTlsStage::endOfAbove(Output &out)
{
    ClearErrorsOnExit clear;
    Session &s = *m_session;
    if (s.phase == Session::Phase::Failed || s.endWanted)
        return;
    s.endWanted = true;
    s.release(out);
}

qsizetype TTlsStage::heldBytes() const
{
    return m_session->heldBytes;
}

// close_notify waits like the bytes do, and a failed session has nothing left to say.
bool TTlsStage::holdsBack() const
{
    const Session &s = *m_session;
    return s.phase != Session::Phase::Failed && (s.heldBytes > 0 || (s.endWanted && !s.shutdownSent));
}

bool TTlsStage::established() const
{
    return m_session->handshakeDone;
}

const TTlsSummary &TTlsStage::summary() const
{
    return m_session->summary;
}
