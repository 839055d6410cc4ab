#pragma once
// The program's own certificate authority: made on this machine the first
// time it is needed and kept in a directory of the user's, it issues the
// certificates the program presents to clients whose TLS it answers. Its
// private key lives in one file of mode 0600 and in memory; nothing here logs,
// shows or hands out the key.

#include "tlsidentity.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>

class TCertAuthority
{
public:
    // `directory` holds the authority's two files; it is made (mode 0700) when missing.
    explicit TCertAuthority(QString directory);
    ~TCertAuthority();

    // Loads the authority, or makes and saves it when the directory has none.
    // False with `error` when it can be neither loaded nor made (a file that
    // cannot be written, a key that does not match its certificate...).
    bool ensure(QString *error);
    bool ready() const { return m_authority != nullptr; }
    // Whether the last successful ensure() made the authority (rather than loading it).
    bool createdNow() const { return m_createdNow; }

    QString certificatePath() const;   // <directory>/ca.pem
    QString keyPath() const;           // <directory>/ca-key.pem, mode 0600
    // The authority's certificate as PEM, for the user's trust stores. Empty before ensure().
    QByteArray certificatePem() const;

    // A certificate for `name` (a DNS name or an IP address, which becomes its
    // subjectAltName), signed by the authority and valid for a short time
    // around now. Made once per name and kept for the session; made anew when
    // the kept one is near its end. Null with `error` before ensure(), or when
    // OpenSSL fails.
    std::shared_ptr<const TTlsIdentity> leafFor(const QString &name, QString *error);

    // How long an issued certificate is valid, from an hour before it is made.
    static constexpr int kLeafValidDays = 7;

private:
    QString m_directory;
    std::shared_ptr<const TTlsIdentity> m_authority;
    bool m_createdNow = false;
    struct Leaf
    {
        std::shared_ptr<const TTlsIdentity> identity;
        QDateTime renewAfter;
    };
    QHash<QString, Leaf> m_leaves;
    struct KeyHolder;
    std::unique_ptr<KeyHolder> m_leafKey;   // one key for every leaf of the session
};
