// Just enough of TTlsIdentity for the authority to link on its own.
#include "tlsidentity.h"

#include <openssl/x509.h>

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

QString TTlsIdentity::subject() const
{
    char *line = X509_NAME_oneline(X509_get_subject_name(m_certificate), nullptr, 0);
    const QString text = QString::fromUtf8(line);
    OPENSSL_free(line);
    return text;
}
