#include "certauthority.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

constexpr int kAuthorityValidYears = 10;
// Clocks of the machines that check a certificate may be somewhat behind this one's.
constexpr qint64 kBackdateSecs = 3600;
// A kept leaf is made anew this long before its end, so none goes out nearly expired.
constexpr int kRenewDaysBeforeEnd = 1;
// X.520's upper bound on a common name; the subjectAltName carries any name whole.
constexpr qsizetype kCommonNameMax = 64;
// RFC 1035's limit on a whole DNS name in text.
constexpr qsizetype kDnsNameMax = 253;
constexpr int kSerialBits = 128;

template<typename T, void (*Free)(T *)>
struct Freer
{
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// What OpenSSL said about the last failure, after our own words; its queue is left empty.
QString sslError(const QString &what)
{
    QString text = what;
    const unsigned long code = ERR_get_error();
    if (code) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += u": "_s + QString::fromLatin1(buffer);
    }
    ERR_clear_error();
    return text;
}

QString systemError(const QString &what, const QString &path, int error)
{
    return u"%1 %2: %3"_s.arg(what, QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(error)));
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

KeyPtr makeKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

bool setTime(ASN1_TIME *field, const QDateTime &when)
{
    return ASN1_TIME_set(field, time_t(when.toSecsSinceEpoch())) != nullptr;
}

bool setRandomSerial(X509 *certificate)
{
    BignumPtr serial(BN_new());
    // Top bit set: every serial has the same length, never a short or zero one.
    return serial && BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)
        && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
}

bool addName(X509_NAME *name, int nid, const QString &value)
{
    const QByteArray utf8 = value.left(kCommonNameMax).toUtf8();
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(utf8.constData()),
                                      int(utf8.size()), -1, 0);
}

// value comes from this file only, never from a client's name: text of the
// config form would let a name like "a,DNS:b" add names of its own.
bool addExtension(X509 *certificate, X509V3_CTX *context, int nid, const char *value)
{
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate with everything but its issuer's extensions and signature.
X509Ptr startCertificate(EVP_PKEY *key, const QDateTime &notBefore, const QDateTime &notAfter)
{
    X509Ptr certificate(X509_new());
    if (!certificate || !X509_set_version(certificate.get(), X509_VERSION_3) || !setRandomSerial(certificate.get())
        || !setTime(X509_getm_notBefore(certificate.get()), notBefore)
        || !setTime(X509_getm_notAfter(certificate.get()), notAfter) || !X509_set_pubkey(certificate.get(), key))
        return nullptr;
    return certificate;
}

// A file that appears under its name whole or not at all, and is never put
// over one that is there: written under a name of its own in the same
// directory, then renamed. Its mode is given at creation, so a key is never
// readable by others, not even for a moment.
bool writeNewFile(const QString &path, mode_t mode, const std::function<bool(BIO *)> &write, QString *error)
{
    const QFileInfo info(path);
    const QString temporary = info.path() + u"/."_s + info.fileName() + u".new-"_s
        + QString::number(QRandomGenerator::system()->generate64(), 16);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const QByteArray finalName = QFile::encodeName(path);
    const int fd = ::open(temporaryName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(error, systemError(u"Cannot create"_s, temporary, errno));
    const auto drop = [&](const QString &text) {
        ::close(fd);
        ::unlink(temporaryName.constData());
        return fail(error, text);
    };
    {
        BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
        if (!bio || !write(bio.get()) || BIO_flush(bio.get()) != 1)
            return drop(sslError(u"Cannot write "_s + QDir::toNativeSeparators(temporary)));
    }
    if (::fsync(fd) != 0)
        return drop(systemError(u"Cannot write"_s, temporary, errno));
    if (::close(fd) != 0) {
        const int closeError = errno;
        ::unlink(temporaryName.constData());
        return fail(error, systemError(u"Cannot write"_s, temporary, closeError));
    }
    int renamed = ::renameat2(AT_FDCWD, temporaryName.constData(), AT_FDCWD, finalName.constData(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        // A file system that cannot refuse to replace: link() refuses as well.
        renamed = ::link(temporaryName.constData(), finalName.constData());
        if (renamed == 0)
            ::unlink(temporaryName.constData());
    }
    if (renamed != 0) {
        const int renameError = errno;
        ::unlink(temporaryName.constData());
        return fail(error, systemError(u"Cannot create"_s, path, renameError));
    }
    // The new name lasts a crash only once the directory is on the disk too.
    const int dir = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Fails rather than asking for a passphrase on the terminal: the program has
// no one to ask, and its own key never has one.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

// The name a client asked for, as a certificate takes it: an address in
// network order, or a DNS name in lower case.
struct LeafName
{
    QByteArray address;   // 4 or 16 bytes; empty for a DNS name
    QString text;         // the address as inet_ntop writes it, or the DNS name
};

std::optional<LeafName> parseLeafName(const QString &name)
{
    QString text = name.trimmed();
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    const QByteArray latin = text.toLatin1();
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, latin.constData(), bytes) == 1) {
            const int size = family == AF_INET ? 4 : 16;
            ::inet_ntop(family, bytes, canonical, sizeof canonical);
            return LeafName{QByteArray(reinterpret_cast<const char *>(bytes), size), QString::fromLatin1(canonical)};
        }
    }
    if (text.endsWith(u'.'))
        text.chop(1);
    if (text.isEmpty() || text.size() > kDnsNameMax)
        return std::nullopt;
    for (const QChar c : std::as_const(text)) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || c == u'-' || c == u'.' || c == u'_' || c == u'*';
        if (!allowed)
            return std::nullopt;
    }
    return LeafName{{}, text.toLower()};
}

bool addSubjectAltName(X509 *certificate, const LeafName &name)
{
    NamesPtr names(GENERAL_NAMES_new());
    GENERAL_NAME *entry = GENERAL_NAME_new();
    if (!names || !entry)
        return false;
    if (!sk_GENERAL_NAME_push(names.get(), entry)) {
        GENERAL_NAME_free(entry);
        return false;
    }
    if (name.address.isEmpty()) {
        const QByteArray ascii = name.text.toLatin1();
        ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
        if (!dns || !ASN1_STRING_set(dns, ascii.constData(), int(ascii.size()))) {
            ASN1_IA5STRING_free(dns);
            return false;
        }
        GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    } else {
        ASN1_OCTET_STRING *ip = ASN1_OCTET_STRING_new();
        if (!ip || !ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char *>(name.address.constData()),
                                          int(name.address.size()))) {
            ASN1_OCTET_STRING_free(ip);
            return false;
        }
        GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    }
    return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

} // namespace

struct TCertAuthority::KeyHolder
{
    KeyPtr key;
};

TCertAuthority::TCertAuthority(QString directory) : m_directory(std::move(directory)) {}

TCertAuthority::~TCertAuthority() = default;

QString TCertAuthority::certificatePath() const
{
    return m_directory + u"/ca.pem"_s;
}

QString TCertAuthority::keyPath() const
{
    return m_directory + u"/ca-key.pem"_s;
}

bool TCertAuthority::ensure(QString *error)
{
    if (m_authority)
        return true;
    const QByteArray directory = QFile::encodeName(m_directory);
    if (!QFileInfo(m_directory).isDir()) {
        const QString parent = QFileInfo(m_directory).absolutePath();
        if (!QDir().mkpath(parent))
            return fail(error, systemError(u"Cannot create the folder"_s, parent, errno));
        if (::mkdir(directory.constData(), 0700) != 0 && errno != EEXIST)
            return fail(error, systemError(u"Cannot create the folder"_s, m_directory, errno));
    }

    const QString certPath = certificatePath();
    const QString privatePath = keyPath();
    const bool haveCert = QFileInfo::exists(certPath);
    const bool haveKey = QFileInfo::exists(privatePath);
    if (haveCert && !haveKey) {
        // Without its key the certificate can sign nothing, yet clients may trust it already.
        return fail(error, u"%1 is there without its key %2. Remove it to have a new authority made, "
                           "and remove it from the trust stores it was added to."_s
                               .arg(QDir::toNativeSeparators(certPath), QDir::toNativeSeparators(privatePath)));
    }

    KeyPtr key;
    if (haveKey) {
        const QByteArray keyName = QFile::encodeName(privatePath);
        struct stat status {};
        if (::stat(keyName.constData(), &status) != 0)
            return fail(error, systemError(u"Cannot read"_s, privatePath, errno));
        if (status.st_mode & (S_IRWXG | S_IRWXO)) {
            return fail(error, u"The authority's key %1 can be read by other users; it is not used so. "
                               "Run: chmod 600 %1"_s.arg(QDir::toNativeSeparators(privatePath)));
        }
        BioPtr bio(BIO_new_file(keyName.constData(), "r"));
        if (bio)
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
        if (!key)
            return fail(error, sslError(u"Cannot read the key "_s + QDir::toNativeSeparators(privatePath)));
    }

    if (haveCert) {
        BioPtr bio(BIO_new_file(QFile::encodeName(certPath).constData(), "r"));
        X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!certificate)
            return fail(error, sslError(u"Cannot read the certificate "_s + QDir::toNativeSeparators(certPath)));
        if (X509_check_private_key(certificate.get(), key.get()) != 1) {
            ERR_clear_error();
            return fail(error, u"The key %1 does not belong to the certificate %2"_s.arg(
                                   QDir::toNativeSeparators(privatePath), QDir::toNativeSeparators(certPath)));
        }
        if (X509_check_ca(certificate.get()) < 1)
            return fail(error, u"%1 is not a certificate authority"_s.arg(QDir::toNativeSeparators(certPath)));
        m_authority = std::make_shared<const TTlsIdentity>(certificate.release(), key.release(), nullptr);
        m_createdNow = false;
        return true;
    }

    // A key alone is what a crash between the two files leaves: its certificate
    // was never written, so no one can trust it yet and a new one may be made.
    const bool newKey = !key;
    if (newKey) {
        key = makeKey();
        if (!key)
            return fail(error, sslError(u"Cannot make a key for the authority"_s));
    }
    const QDateTime notBefore = QDateTime::currentDateTimeUtc().addSecs(-kBackdateSecs);
    X509Ptr certificate = startCertificate(key.get(), notBefore, notBefore.addYears(kAuthorityValidYears));
    if (!certificate)
        return fail(error, sslError(u"Cannot make the authority's certificate"_s));
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    const QString commonName = u"Quillmere local authority on "_s + QSysInfo::machineHostName();
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    if (!addName(subject, NID_organizationName, u"Quillmere"_s) || !addName(subject, NID_commonName, commonName)
        || !X509_set_issuer_name(certificate.get(), subject)
        || !addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !addExtension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash")
        || !X509_sign(certificate.get(), key.get(), EVP_sha256()))
        return fail(error, sslError(u"Cannot make the authority's certificate"_s));

    // The key first: a certificate must never be there without it.
    EVP_PKEY *keyToWrite = key.get();
    if (newKey
        && !writeNewFile(privatePath, 0600, [keyToWrite](BIO *bio) {
               return PEM_write_bio_PrivateKey(bio, keyToWrite, nullptr, nullptr, 0, nullptr, nullptr) == 1;
           }, error))
        return false;
    X509 *certToWrite = certificate.get();
    if (!writeNewFile(certPath, 0644, [certToWrite](BIO *bio) { return PEM_write_bio_X509(bio, certToWrite) == 1; },
                      error))
        return false;
    m_authority = std::make_shared<const TTlsIdentity>(certificate.release(), key.release(), nullptr);
    m_createdNow = true;
    return true;
}

QByteArray TCertAuthority::certificatePem() const
{
    if (!m_authority)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), m_authority->certificate()) != 1) {
        ERR_clear_error();
        return {};
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(size));
}

std::shared_ptr<const TTlsIdentity> TCertAuthority::leafFor(const QString &name, QString *error)
{
    if (!m_authority) {
        fail(error, u"The program's certificate authority has not been loaded or made yet"_s);
        return nullptr;
    }
    const std::optional<LeafName> parsed = parseLeafName(name);
    if (!parsed) {
        fail(error, u"\"%1\" is neither a DNS name nor an IP address"_s.arg(name));
        return nullptr;
    }
    const QString cacheKey = (parsed->address.isEmpty() ? u"dns:"_s : u"ip:"_s) + parsed->text;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (const auto kept = m_leaves.constFind(cacheKey); kept != m_leaves.cend() && now < kept->renewAfter)
        return kept->identity;

    if (!m_leafKey) {
        KeyPtr key = makeKey();
        if (!key) {
            fail(error, sslError(u"Cannot make a key for the program's certificates"_s));
            return nullptr;
        }
        m_leafKey = std::make_unique<KeyHolder>(KeyHolder{std::move(key)});
    }

    X509 *issuer = m_authority->certificate();
    const QDateTime notBefore = now.addSecs(-kBackdateSecs);
    const QDateTime notAfter = now.addDays(kLeafValidDays);
    X509Ptr certificate = startCertificate(m_leafKey->key.get(), notBefore, notAfter);
    X509V3_CTX context;
    if (certificate)
        X509V3_set_ctx(&context, issuer, certificate.get(), nullptr, nullptr, 0);
    if (!certificate || !addName(X509_get_subject_name(certificate.get()), NID_commonName, parsed->text)
        || !X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer))
        || !addSubjectAltName(certificate.get(), *parsed)
        || !addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature")
        || !addExtension(certificate.get(), &context, NID_ext_key_usage, "serverAuth")
        || !addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash")
        || !addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always")
        || !X509_sign(certificate.get(), m_authority->key(), EVP_sha256())) {
        fail(error, sslError(u"Cannot make a certificate for "_s + parsed->text));
        return nullptr;
    }

    STACK_OF(X509) *chain = sk_X509_new_null();
    if (!chain || !sk_X509_push(chain, issuer) || !X509_up_ref(issuer)) {
        // Nothing in it holds a reference yet.
        sk_X509_free(chain);
        fail(error, sslError(u"Cannot make a certificate for "_s + parsed->text));
        return nullptr;
    }
    EVP_PKEY_up_ref(m_leafKey->key.get());
    auto identity = std::make_shared<const TTlsIdentity>(certificate.release(), m_leafKey->key.get(), chain);
    m_leaves.insert(cacheKey, Leaf{identity, notAfter.addDays(-kRenewDaysBeforeEnd)});
    return identity;
}
