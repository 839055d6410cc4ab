#pragma once
// A TLS session as a stage of a connection, through OpenSSL's memory BIOs:
// records from the wire go in and cleartext comes up; cleartext from above
// goes in and records go out. As a client it speaks to a destination; as a
// server it answers a ClientHello that the relay has already read, with a
// certificate the program issued. Either may begin at the first byte of a
// connection or in its middle (STARTTLS). No socket, notifier or event here.

#include "stage.h"
#include "tlsidentity.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// What a handshake settled, for the log.
struct TTlsSummary
{
    QString version;          // "TLSv1.3"
    QString cipher;           // "TLS_AES_256_GCM_SHA384"
    QString serverName;       // SNI sent (client) or received (server); empty: none
    QString alpn;             // the protocol agreed on; empty: none
    // The certificate the peer presented (a client's only when it sent one).
    bool peerCertificate = false;
    QString peerSubject;      // one line each, as OpenSSL prints names
    QString peerIssuer;
    // Client: whether the destination's certificate verified against the
    // system's trust store and the name; when not, `verifyError` says why in
    // plain words ("the certificate has expired"), checked or not.
    bool verified = false;
    QString verifyError;
};

// Codes a TLS stage fails with (Output::failure), above the proxy's.
inline constexpr quint16 kTlsErrPeerRejectedCertificate = 23001;  // the peer sent an alert about our certificate
inline constexpr quint16 kTlsErrCertificateNotVerified = 23002;   // the destination's certificate did not verify
inline constexpr quint16 kTlsErrNoSharedParameters = 23003;       // no protocol version or cipher in common
inline constexpr quint16 kTlsErrClientCertificateWanted = 23004;  // the destination wants a client certificate
inline constexpr quint16 kTlsErrClosedInHandshake = 23005;        // the peer closed before the handshake was done
inline constexpr quint16 kTlsErrMalformed = 23006;                // what came was not TLS as it should be
inline constexpr quint16 kTlsErrAlert = 23007;                    // any other alert from the peer
inline constexpr quint16 kTlsErrOther = 23008;                    // anything else OpenSSL gave up on
inline constexpr quint16 kTlsErrSettings = 23009;                 // the stage could not be made (no certificate...)

class TTlsStage : public TSocketStage
{
public:
    struct ClientSettings
    {
        QString serverName;        // SNI; empty sends none (an address is never sent as SNI)
        // Checked against the certificate when verifying: a DNS name or an IP
        // address; empty checks no name.
        QString verifyName;
        bool verify = true;        // off: any certificate is accepted (and still described)
        QList<QByteArray> alpn;    // offered in this order; empty offers none
        std::shared_ptr<const TTlsIdentity> identity;   // presented when asked for; may be null
    };
    struct ServerSettings
    {
        std::shared_ptr<const TTlsIdentity> identity;   // required
        // The protocol to agree on when the client offers it; empty agrees on none.
        QByteArray alpn;
        // Bytes the relay read before the stage came: the ClientHello and
        // whatever followed it. start() answers them.
        QByteArray alreadyRead;
    };

    static std::unique_ptr<TTlsStage> client(const ClientSettings &settings);
    static std::unique_ptr<TTlsStage> server(const ServerSettings &settings);
    ~TTlsStage() override;

    void start(Output &out) override;
    void fromWire(QByteArrayView bytes, Output &out) override;
    void fromAbove(const QByteArray &bytes, Output &out) override;
    void endOfInput(Output &out) override;
    void endOfAbove(Output &out) override;
    qsizetype heldBytes() const override;
    bool holdsBack() const override;

    // Called once, from inside the call whose bytes completed the handshake,
    // before any cleartext of that call comes up. Cleartext given from above
    // before then is held, and goes out right after.
    std::function<void(const TTlsSummary &)> OnEstablished;
    bool established() const;
    const TTlsSummary &summary() const;

    struct Session;

private:
    explicit TTlsStage(std::unique_ptr<Session> session);
    std::unique_ptr<Session> m_session;
};
