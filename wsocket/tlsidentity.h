#pragma once
// A certificate with its private key, as a TLS peer presents it: the program's
// own leaf certificates for the names clients ask for, or the user's client
// certificate for destinations that want one. The key stays in memory only.

#include <QString>

#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct stack_st_X509 STACK_OF_X509;

class TTlsIdentity
{
public:
    // Takes one reference to each (the chain may be null: none beyond the certificate).
    TTlsIdentity(X509 *certificate, EVP_PKEY *key, STACK_OF_X509 *chain);
    ~TTlsIdentity();
    TTlsIdentity(const TTlsIdentity &) = delete;
    TTlsIdentity &operator=(const TTlsIdentity &) = delete;

    // Reads a certificate (followed by any chain certificates) and its key from
    // PEM files. The key is read, never copied anywhere. Null with `error`
    // saying what is wrong: a file that cannot be read, no certificate, no
    // key, a key that does not belong to the certificate.
    static std::shared_ptr<const TTlsIdentity> fromPemFiles(const QString &certificateFile,
                                                             const QString &keyFile, QString *error);

    X509 *certificate() const { return m_certificate; }
    EVP_PKEY *key() const { return m_key; }
    STACK_OF_X509 *chain() const { return m_chain; }
    // The certificate's subject, one line, for messages.
    QString subject() const;

private:
    X509 *m_certificate;
    EVP_PKEY *m_key;
    STACK_OF_X509 *m_chain;
};
