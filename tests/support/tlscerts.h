#pragma once
// Certificates made on the spot with OpenSSL for tests that speak TLS: an
// authority, leaves it issues for a DNS name or an IP address with a chosen
// validity, self-signed leaves, and their PEM files. Keys are P-256, quick
// to make; and a ClientHello as OpenSSL's client writes it. The binary that
// includes this links OpenSSL and quill_wsocket.

#include "tlsidentity.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tlscerts {

struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

inline constexpr long kDay = 24 * 60 * 60;

struct Cert
{
    CertPtr cert;
    KeyPtr key;
    explicit operator bool() const { return cert && key; }
};

inline void require(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

inline KeyPtr makeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

inline void addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const QByteArray &value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.constData());
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// `name` is the subject's CN and, for a leaf, its subjectAltName: an IP entry
// when it reads as an address, a DNS entry otherwise. Validity is counted in
// seconds from now. A null `issuer` signs with the new key itself.
inline Cert makeCert(const QString &name, bool authority, const Cert *issuer, long notBefore, long notAfter)
{
    Cert out;
    out.key = makeKey();
    out.cert.reset(X509_new());
    X509 *cert = out.cert.get();
    require(cert != nullptr, "certificate");
    X509_set_version(cert, X509_VERSION_3);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME *subject = X509_get_subject_name(cert);
    const QByteArray cn = name.toUtf8();
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Quillmere tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509 *signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
        const QByteArray san = (QHostAddress(name).isNull() ? "DNS:" : "IP:") + cn;
        addExtension(cert, &ctx, NID_subject_alt_name, san);
    }
    require(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signature");
    return out;
}

inline Cert makeAuthority(const QString &name)
{
    return makeCert(name, true, nullptr, -kDay, 30 * kDay);
}

inline Cert issue(const Cert &authority, const QString &name, long notBefore = -kDay, long notAfter = 7 * kDay)
{
    return makeCert(name, false, &authority, notBefore, notAfter);
}

inline Cert selfSigned(const QString &name)
{
    return makeCert(name, false, nullptr, -kDay, 7 * kDay);
}

inline QByteArray pem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, qsizetype(n));
    BIO_free(bio);
    return out;
}

inline QByteArray pem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, qsizetype(n));
    BIO_free(bio);
    return out;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The leaf with its key, and the authority behind it (if given) as its chain.
inline std::shared_ptr<const TTlsIdentity> identity(const Cert &leaf, const Cert *chainAuthority = nullptr)
{
    X509_up_ref(leaf.cert.get());
    EVP_PKEY_up_ref(leaf.key.get());
    STACK_OF(X509) *chain = nullptr;
    if (chainAuthority) {
        chain = sk_X509_new_null();
        X509_up_ref(chainAuthority->cert.get());
        sk_X509_push(chain, chainAuthority->cert.get());
    }
    return std::make_shared<const TTlsIdentity>(leaf.cert.get(), leaf.key.get(), chain);
}

// A ClientHello as OpenSSL's own client writes it, asking for `name`.
inline QByteArray realClientHello(const QByteArray &name)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, name.constData());
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);   // wants the server's answer, which never comes
    char *data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    QByteArray hello(data, qsizetype(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

} // namespace tlscerts
