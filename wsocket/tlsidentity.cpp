#include "tlsidentity.h"

#include "tlsnames.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// An encrypted key is refused rather than asked for on a terminal nobody watches.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

bool readFile(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// The key file's bytes are wiped once OpenSSL has parsed them.
struct Wiped
{
    QByteArray bytes;
    ~Wiped()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
};

BIO *memoryOf(const QByteArray &bytes)
{
    return BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
}

} // namespace

TTlsIdentity::TTlsIdentity(X509 *certificate, EVP_PKEY *key, STACK_OF_X509 *chain)
    : m_certificate(certificate), m_key(key), m_chain(chain)
{
}

TTlsIdentity::~TTlsIdentity()
{
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
    sk_X509_pop_free(m_chain, X509_free);
}

std::shared_ptr<const TTlsIdentity> TTlsIdentity::fromPemFiles(const QString &certificateFile,
                                                                const QString &keyFile, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    QByteArray certificates;
    Wiped keyBytes;
    if (!readFile(certificateFile, &certificates, &why) || !readFile(keyFile, &keyBytes.bytes, &why))
        return nullptr;

    BIO *bio = memoryOf(certificates);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr) : nullptr, X509_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)>
        chain(nullptr, [](STACK_OF(X509) *c) { sk_X509_pop_free(c, X509_free); });
    while (X509 *next = certificate ? PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr) : nullptr) {
        if (!chain)
            chain.reset(sk_X509_new_null());
        if (!chain || !sk_X509_push(chain.get(), next)) {
            X509_free(next);
            break;
        }
    }
    BIO_free(bio);
    // The end of the chain is met as a PEM error, which nobody must read later.
    ERR_clear_error();
    if (!certificate) {
        why = QStringLiteral("no certificate in %1").arg(certificateFile);
        return nullptr;
    }

    bio = memoryOf(keyBytes.bytes);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    if (!key) {
        why = QStringLiteral("no private key in %1 (or it is encrypted)").arg(keyFile);
        return nullptr;
    }
    if (X509_check_private_key(certificate.get(), key) != 1) {
        ERR_clear_error();
        EVP_PKEY_free(key);
        why = QStringLiteral("the key in %1 does not belong to the certificate in %2").arg(keyFile, certificateFile);
        return nullptr;
    }
    return std::make_shared<const TTlsIdentity>(certificate.release(), key, chain.release());
}

QString TTlsIdentity::subject() const
{
    return m_certificate ? tlsnames::nameLine(X509_get_subject_name(m_certificate)) : QString();
}
