#pragma once
// OpenSSL's names and error queue in the words messages use; private to the
// TLS files of this library.

#include <QString>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace tlsnames {

// RFC 2253 order and separators, but UTF-8 left as it is rather than escaped,
// so a name reads the way its owner wrote it.
inline QString nameLine(const X509_NAME *name)
{
    if (!name)
        return QString();
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return QString();
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QString line = QString::fromUtf8(data, qsizetype(size));
    BIO_free(bio);
    return line;
}

// The reason of the most recent error on the queue, which is then emptied:
// what one connection left there must never be read by the next.
inline QString takeErrorText()
{
    const unsigned long e = ERR_peek_last_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unknown OpenSSL error");
}

} // namespace tlsnames
