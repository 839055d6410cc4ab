#include "certauthority.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <ctime>

using namespace Qt::StringLiterals;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << qPrintable(path);
    return status.st_mode & 07777;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    return file.readAll();
}

std::unique_ptr<X509, decltype(&X509_free)> parsePem(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return {certificate, X509_free};
}

// What a client holding only the authority's certificate concludes of a leaf: 0 when it trusts it.
int verifyAgainst(X509 *authority, X509 *leaf)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, authority);
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
    const int ok = X509_verify_cert(context);
    const int result = ok == 1 ? 0 : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return result;
}

// Seconds from now to a certificate time: negative in the past.
int secondsFromNow(const ASN1_TIME *time)
{
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, time), 1);
    return days * 86400 + seconds;
}

bool isCritical(X509 *certificate, int nid)
{
    const int at = X509_get_ext_by_NID(certificate, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, at)) == 1;
}

QString commonName(X509 *certificate)
{
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// Generous against a slow run, far tighter than the hour it checks.
constexpr int kSlackSecs = 600;

class CertAuthority : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString dir() const { return temp.path() + u"/authority"_s; }

    void makeIn(const QString &directory)
    {
        TCertAuthority authority(directory);
        QString error;
        ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
    }
};

TEST_F(CertAuthority, IsMadeOnFirstUseAsTwoFilesInAPrivateFolder)
{
    TCertAuthority authority(dir());
    EXPECT_FALSE(authority.ready());
    EXPECT_TRUE(authority.certificatePem().isEmpty());
    QString error;
    ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
    EXPECT_TRUE(authority.ready());
    EXPECT_TRUE(authority.createdNow());
    EXPECT_EQ(authority.certificatePath(), dir() + u"/ca.pem"_s);
    EXPECT_EQ(authority.keyPath(), dir() + u"/ca-key.pem"_s);

    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(authority.keyPath()), 0600u);
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList({u"ca-key.pem"_s, u"ca.pem"_s}));

    const QByteArray pem = authority.certificatePem();
    EXPECT_EQ(readAll(authority.certificatePath()), pem);
    EXPECT_FALSE(pem.contains("PRIVATE KEY"));
    EXPECT_TRUE(readAll(authority.keyPath()).startsWith("-----BEGIN PRIVATE KEY-----"));

    const auto certificate = parsePem(pem);
    ASSERT_TRUE(certificate);
    X509 *ca = certificate.get();
    EXPECT_TRUE(commonName(ca).startsWith(u"Quillmere local authority on "_s)) << qPrintable(commonName(ca));
    EXPECT_EQ(X509_check_ca(ca), 1);
    EXPECT_TRUE(isCritical(ca, NID_basic_constraints));
    EXPECT_EQ(X509_get_pathlen(ca), 0);
    EXPECT_TRUE(isCritical(ca, NID_key_usage));
    EXPECT_EQ(X509_get_key_usage(ca), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(ca), nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca)), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca)), 256);
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca), nullptr);
    EXPECT_EQ(BN_num_bits(serial), 128);
    BN_free(serial);
    EXPECT_NEAR(secondsFromNow(X509_get0_notBefore(ca)), -3600, kSlackSecs);
    EXPECT_NEAR(secondsFromNow(X509_get0_notAfter(ca)), 10 * 365.25 * 86400 - 3600, 2 * 86400);
    // Self-signed: it verifies with itself as the only trusted one.
    EXPECT_EQ(X509_verify(ca, X509_get0_pubkey(ca)), 1);
}

TEST_F(CertAuthority, ASecondRunLoadsTheSameAuthority)
{
    TCertAuthority first(dir());
    QString error;
    ASSERT_TRUE(first.ensure(&error)) << qPrintable(error);
    const QByteArray key = readAll(first.keyPath());

    TCertAuthority second(dir());
    ASSERT_TRUE(second.ensure(&error)) << qPrintable(error);
    EXPECT_FALSE(second.createdNow());
    EXPECT_EQ(second.certificatePem(), first.certificatePem());
    EXPECT_EQ(readAll(second.keyPath()), key);
    // What the second one issues, a client trusting the first one's certificate trusts.
    const auto leaf = second.leafFor(u"example.org"_s, &error);
    ASSERT_TRUE(leaf) << qPrintable(error);
    EXPECT_EQ(verifyAgainst(parsePem(first.certificatePem()).get(), leaf->certificate()), X509_V_OK);
}

TEST_F(CertAuthority, AKeyOthersCanReadIsRefusedWithTheFix)
{
    makeIn(dir());
    const QString key = dir() + u"/ca-key.pem"_s;
    const QByteArray before = readAll(key);
    for (const mode_t mode : {mode_t(0640), mode_t(0604), mode_t(0660)}) {
        ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), mode), 0);
        TCertAuthority authority(dir());
        QString error;
        EXPECT_FALSE(authority.ensure(&error)) << std::oct << mode;
        EXPECT_FALSE(authority.ready());
        EXPECT_TRUE(error.contains(u"chmod 600 "_s + key)) << qPrintable(error);
        EXPECT_EQ(readAll(key), before);
        EXPECT_EQ(modeOf(key), mode);
    }
}

TEST_F(CertAuthority, AKeyOfAnotherCertificateIsRefused)
{
    const QString other = temp.path() + u"/other"_s;
    makeIn(dir());
    makeIn(other);
    const QString key = dir() + u"/ca-key.pem"_s;
    ASSERT_TRUE(QFile::remove(key));
    ASSERT_TRUE(QFile::copy(other + u"/ca-key.pem"_s, key));
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);

    TCertAuthority authority(dir());
    QString error;
    EXPECT_FALSE(authority.ensure(&error));
    EXPECT_FALSE(authority.ready());
    EXPECT_TRUE(error.contains(u"does not belong"_s)) << qPrintable(error);
}

// A crash between the two files leaves the key alone: a certificate is made
// for it. A certificate alone can sign nothing and may be trusted already:
// refused, never replaced.
TEST_F(CertAuthority, OneFileWithoutTheOther)
{
    makeIn(dir());
    const QString certificate = dir() + u"/ca.pem"_s;
    const QString key = dir() + u"/ca-key.pem"_s;
    const QByteArray keyBytes = readAll(key);
    ASSERT_TRUE(QFile::remove(certificate));
    {
        TCertAuthority authority(dir());
        QString error;
        ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
        EXPECT_TRUE(authority.createdNow());
        EXPECT_EQ(readAll(key), keyBytes);
        EXPECT_EQ(readAll(certificate), authority.certificatePem());
    }
    const QByteArray certificateBytes = readAll(certificate);
    ASSERT_TRUE(QFile::remove(key));
    TCertAuthority authority(dir());
    QString error;
    EXPECT_FALSE(authority.ensure(&error));
    EXPECT_TRUE(error.contains(certificate) && error.contains(u"without its key"_s)) << qPrintable(error);
    EXPECT_EQ(readAll(certificate), certificateBytes);
    EXPECT_FALSE(QFile::exists(key));
}

TEST_F(CertAuthority, AnUnwritableFolderIsAnError)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    ASSERT_TRUE(QDir().mkpath(dir()));
    ASSERT_EQ(::chmod(QFile::encodeName(dir()).constData(), 0500), 0);
    TCertAuthority authority(dir());
    QString error;
    EXPECT_FALSE(authority.ensure(&error));
    EXPECT_TRUE(error.contains(dir())) << qPrintable(error);
    ::chmod(QFile::encodeName(dir()).constData(), 0700);
    EXPECT_TRUE(QDir(dir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

TEST_F(CertAuthority, LeavesAreTrustedThroughTheAuthorityForTheirNameOnly)
{
    TCertAuthority authority(dir());
    QString error;
    ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
    const auto ca = parsePem(authority.certificatePem());

    const QString longName = QString(60, u'a') + u"."_s + QString(34, u'b') + u".test"_s;
    ASSERT_EQ(longName.size(), 100);
    struct Case {
        QString asked;
        QByteArray host;   // for X509_check_host; empty for an address
        QByteArray ip;     // for X509_check_ip_asc
        QString commonName;
    };
    const QList<Case> cases = {
        {u"www.example.com"_s, "www.example.com", {}, u"www.example.com"_s},
        {u"Mixed.Example.COM"_s, "mixed.example.com", {}, u"mixed.example.com"_s},
        {u"192.0.2.7"_s, {}, "192.0.2.7", u"192.0.2.7"_s},
        {u"2001:db8::5"_s, {}, "2001:db8::5", u"2001:db8::5"_s},
        {u"[::1]"_s, {}, "::1", u"::1"_s},
        {longName, longName.toLatin1(), {}, longName.left(64)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.asked));
        const auto leaf = authority.leafFor(c.asked, &error);
        ASSERT_TRUE(leaf) << qPrintable(error);
        X509 *certificate = leaf->certificate();
        EXPECT_EQ(verifyAgainst(ca.get(), certificate), X509_V_OK);
        if (!c.host.isEmpty()) {
            EXPECT_EQ(X509_check_host(certificate, c.host.constData(), size_t(c.host.size()), 0, nullptr), 1);
            EXPECT_EQ(X509_check_ip_asc(certificate, "192.0.2.7", 0), 0);
        } else {
            EXPECT_EQ(X509_check_ip_asc(certificate, c.ip.constData(), 0), 1);
            EXPECT_NE(X509_check_host(certificate, "www.example.com", 0, 0, nullptr), 1);
        }
        EXPECT_EQ(X509_check_host(certificate, "other.example.net", 0, 0, nullptr), 0);
        EXPECT_EQ(X509_check_ip_asc(certificate, "198.51.100.1", 0), 0);
        EXPECT_EQ(commonName(certificate), c.commonName);

        EXPECT_EQ(X509_check_ca(certificate), 0);
        EXPECT_TRUE(isCritical(certificate, NID_basic_constraints));
        EXPECT_EQ(X509_get_key_usage(certificate), uint32_t(KU_DIGITAL_SIGNATURE));
        EXPECT_EQ(X509_get_extended_key_usage(certificate), uint32_t(XKU_SSL_SERVER));
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(certificate), X509_get0_subject_key_id(ca.get())), 0);
        EXPECT_NEAR(secondsFromNow(X509_get0_notBefore(certificate)), -3600, kSlackSecs);
        EXPECT_NEAR(secondsFromNow(X509_get0_notAfter(certificate)), TCertAuthority::kLeafValidDays * 86400, kSlackSecs);
        EXPECT_EQ(X509_check_private_key(certificate, leaf->key()), 1);
        ASSERT_NE(leaf->chain(), nullptr);
        ASSERT_EQ(sk_X509_num(leaf->chain()), 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(leaf->chain(), 0), ca.get()), 0);
    }
}

TEST_F(CertAuthority, ANameKeepsItsLeafAndEveryLeafTheSessionsKey)
{
    TCertAuthority authority(dir());
    QString error;
    ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
    const auto first = authority.leafFor(u"example.com"_s, &error);
    ASSERT_TRUE(first) << qPrintable(error);
    EXPECT_EQ(authority.leafFor(u"example.com"_s, &error), first);
    EXPECT_EQ(authority.leafFor(u"EXAMPLE.com"_s, &error), first);
    const auto v6 = authority.leafFor(u"::1"_s, &error);
    EXPECT_EQ(authority.leafFor(u"[::1]"_s, &error), v6);
    EXPECT_EQ(authority.leafFor(u"0:0::1"_s, &error), v6);

    const auto other = authority.leafFor(u"example.net"_s, &error);
    ASSERT_TRUE(other) << qPrintable(error);
    EXPECT_NE(other, first);
    EXPECT_NE(X509_cmp(other->certificate(), first->certificate()), 0);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(other->certificate()),
                               X509_get0_serialNumber(first->certificate())), 0);
    EXPECT_EQ(EVP_PKEY_eq(other->key(), first->key()), 1);
    EXPECT_EQ(EVP_PKEY_eq(v6->key(), first->key()), 1);
    // The authority's key signs; it is never a leaf's.
    const auto ca = parsePem(authority.certificatePem());
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), first->key()), 1);
}

TEST_F(CertAuthority, NoLeafBeforeTheAuthorityNorForWhatIsNoName)
{
    TCertAuthority authority(dir());
    QString error;
    EXPECT_FALSE(authority.leafFor(u"example.com"_s, &error));
    EXPECT_TRUE(error.contains(u"authority"_s)) << qPrintable(error);
    EXPECT_FALSE(QFileInfo::exists(dir()));

    ASSERT_TRUE(authority.ensure(&error)) << qPrintable(error);
    for (const QString &name : {u""_s, u"a,DNS:evil.example"_s, u"two words"_s, QString(254, u'a')}) {
        error.clear();
        EXPECT_FALSE(authority.leafFor(name, &error)) << qPrintable(name);
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
