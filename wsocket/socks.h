#pragma once
// SOCKS 4 and SOCKS 5 (RFC 1928, with RFC 1929 username/password) client
// messages: requests are built from settings, replies are parsed from the
// bytes received so far; the client's side of a whole negotiation built on
// them; and that negotiation as a stage of a connection. No socket code here.

#include "stage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <utility>

namespace socks {

// What a reply parser makes of the bytes received so far. The caller keeps
// every byte past `consumed` as the start of whatever follows the reply.
enum class Parse { NeedMore, Complete, Error };

struct ParseResult
{
    Parse status = Parse::NeedMore;
    qsizetype consumed = 0;     // bytes of the reply itself, when Complete
    QString error;              // what broke the protocol, when Error
};

inline constexpr quint8 kSocks4Granted = 90;
inline constexpr quint8 kMethodNone = 0x00;
inline constexpr quint8 kMethodPassword = 0x02;
inline constexpr quint8 kMethodNoAcceptable = 0xFF;
inline constexpr quint8 kSocks5Succeeded = 0;
inline constexpr quint8 kAtypIPv4 = 1;
inline constexpr quint8 kAtypDomain = 3;
inline constexpr quint8 kAtypIPv6 = 4;

// Longest SOCKS 4 user id accepted; the protocol itself sets no bound.
inline constexpr qsizetype kMaxUserIdBytes = 255;
// RFC 1929 carries each field behind a one-byte length, and allows no empty field.
inline constexpr qsizetype kMaxCredentialBytes = 255;

// Where the proxy is asked to connect: an address, or a name that the proxy
// looks up itself (level 5 only).
struct Destination
{
    quint8 type = kAtypIPv4;    // kAtypIPv4, kAtypIPv6 or kAtypDomain
    QByteArray address;         // 4 or 16 bytes in network order, or the name's bytes
    quint16 port = 0;           // host order

    static Destination ipv4(quint32 address, quint16 port);   // address in host order
    static Destination ipv6(QByteArrayView sixteen, quint16 port);
    static Destination name(QByteArrayView name, quint16 port);
    bool isIPv4() const { return type == kAtypIPv4 && address.size() == 4; }
    quint32 ipv4Address() const;   // host order; 0 unless isIPv4()
    // The address or name as text, for messages.
    QString text() const;
};

// Longest name a SOCKS 5 request carries: its length travels in one byte.
inline constexpr qsizetype kMaxDomainBytes = 255;

// Addresses and ports are in host order; the builders write network order.
QByteArray socks4ConnectRequest(quint32 ipv4, quint16 port, QByteArrayView userId);
// With offerPassword only username/password is offered, so a server cannot
// quietly skip the authentication the user asked for.
QByteArray socks5Greeting(bool offerPassword);
// Empty when a field is empty or longer than kMaxCredentialBytes.
QByteArray socks5PasswordRequest(QByteArrayView user, QByteArrayView password);
// Empty when the destination cannot be carried: a name of 0 or more than
// kMaxDomainBytes bytes, or an address of the wrong size.
QByteArray socks5ConnectRequest(const Destination &destination);

struct Socks4Reply : ParseResult
{
    quint8 code = 0;
    bool granted() const { return code == kSocks4Granted; }
};
// 8 bytes: 0, code, port, address. A first byte other than 0 is an error at once.
Socks4Reply parseSocks4Reply(QByteArrayView bytes);

struct MethodReply : ParseResult
{
    quint8 method = kMethodNoAcceptable;
};
// A method other than `offered` or kMethodNoAcceptable is an error.
MethodReply parseMethodReply(QByteArrayView bytes, quint8 offered);

struct PasswordReply : ParseResult
{
    quint8 result = 0xFF;       // 0 means accepted
};
PasswordReply parsePasswordReply(QByteArrayView bytes);

struct Socks5Reply : ParseResult
{
    quint8 rep = 0xFF;
    quint8 atyp = 0;
};
// VER REP RSV ATYP BND.ADDR BND.PORT, with all three address types, so the
// bytes behind the reply start exactly where `consumed` says.
Socks5Reply parseSocks5Reply(QByteArrayView bytes);

// Codes reported through OnSocksError. They sit above every errno value so
// the two never meet.
inline constexpr quint16 kErrProxyNotFound = 20001;
inline constexpr quint16 kErrProxyClosed = 20002;
inline constexpr quint16 kErrSocks4Protocol = 20003;
inline constexpr quint16 kErrSocks5Protocol = 20004;
inline constexpr quint16 kErrNoAcceptableMethod = 20005;
inline constexpr quint16 kErrAuthFailed = 20006;
inline constexpr quint16 kErrBadSettings = 20007;          // refused before anything was sent
inline constexpr quint16 kErrDestinationNotCarried = 20008; // the level has no form for this destination
inline constexpr quint16 kErrSocks4RejectedBase = 21000;   // + the reply code
inline constexpr quint16 kErrSocks5RefusedBase = 22000;    // + REP

QString socks4ReplyMeaning(quint8 code);
QString socks5ReplyMeaning(quint8 rep);
// The one place where a proxy failure becomes the text the user sees. `detail`
// is the proxy host for kErrProxyNotFound, the parser's reason for the protocol
// errors and the server's status for kErrAuthFailed. Never given a password.
QString errorText(quint16 code, const QString &detail = QString());

} // namespace socks

// The client's side of one negotiation with a proxy, from the first message
// to the proxy's last answer: bytes from the proxy go in, bytes for the proxy
// and an outcome come out. It knows no socket, timer or event; the connection
// writes what it is given and acts on the outcome, and is done with it after
// the grant or when the connection ends.
class TSocksNegotiation
{
public:
    struct Settings
    {
        int level = 4;              // 4 or 5
        socks::Destination destination;   // level 4 carries IPv4 addresses only
        QByteArray user;            // level 4: the user id; level 5: the user name
        QByteArray password;        // level 5 with authentication only
        bool authentication = false;  // level 5: offer username/password instead of none
    };

    enum class Outcome {
        NeedMore,   // the proxy has not answered in full yet
        Granted,    // the connection to the destination stands
        Refused,    // the proxy said no, broke the protocol or closed
    };

    struct Step
    {
        Outcome outcome = Outcome::NeedMore;
        QByteArray toProxy;   // to be written to the proxy now, before acting on the outcome
        QByteArray rest;      // Granted: bytes that came behind the last reply, the first relayed data
        quint16 error = 0;    // Refused: the proxy failure code (20000 and up, see socks::errorText)
        QString detail;       // Refused: the detail socks::errorText takes with that code
        // Refused: what the connection's session events carry: the SOCKS 4
        // reply code for a SOCKS 4 refusal, else the failure code itself (a
        // SOCKS 4 code of 0 too). Never 0 but for a proxy that closed first.
        quint16 sessionCode = 0;
    };

    explicit TSocksNegotiation(const Settings &settings);

    // Why these settings cannot be sent (empty when they can); then nothing
    // may go to the proxy at all.
    const QString &settingsError() const { return m_settingsError; }
    // Why this level has no form for the destination (empty when it has):
    // level 4 and an IPv6 address or a name, level 5 and a name that does not
    // fit. Nothing may go to the proxy then either. It belongs to this one
    // connection (a name may look up to IPv6 addresses only), so the
    // connection fails with kErrDestinationNotCarried instead of raising.
    const QString &destinationError() const { return m_destinationError; }
    // The first message, written as soon as the connection to the proxy is up.
    const QByteArray &opening() const { return m_opening; }
    // Bytes received from the proxy, in any pieces. Once an outcome other than
    // NeedMore is given, later calls give it again; after a grant, every later
    // byte is handed back as `rest`.
    Step feed(QByteArrayView received);
    // The proxy ended the connection before its last answer.
    Step proxyClosed();
    bool decided() const { return m_phase == Phase::Granted || m_phase == Phase::Refused; }

    // Level 5 before the outcome: the proxy would read the program's data as
    // part of the negotiation, so it waits here and goes out right after the
    // grant, ahead of anything sent later (and is dropped on a refusal).
    bool holdsData() const { return m_level5 && !decided(); }
    void hold(const QByteArray &data);
    qsizetype heldBytes() const { return m_heldBytes; }
    QList<QByteArray> takeHeld();

private:
    enum class Phase : quint8 { Socks4Reply, Socks5Method, Socks5Password, Socks5Reply, Granted, Refused };

    bool taken(const socks::ParseResult &r, quint16 protocolError);
    void refuse(quint16 error, const QString &detail, quint16 sessionCode);
    Step outcome(Step step);

    Phase m_phase = Phase::Socks4Reply;
    bool m_level5 = false;
    quint8 m_offered = socks::kMethodNone;
    QString m_settingsError;
    QString m_destinationError;
    QByteArray m_opening;
    QByteArray m_passwordMessage;
    QByteArray m_connectMessage;
    QByteArray m_in;              // received and not yet taken by a reply
    quint16 m_error = 0;
    QString m_detail;
    quint16 m_sessionCode = 0;
    QList<QByteArray> m_held;
    qsizetype m_heldBytes = 0;
};

// The negotiation as the stage a connection through a proxy starts with: its
// first message goes out once the wire is up, the proxy's replies go in, and
// it is done at the grant, handing up the bytes behind the last reply; the
// program's data held at level 5 goes out first. A refusal, or a proxy that
// closes first, is its failure.
class TSocksStage : public TSocketStage
{
public:
    explicit TSocksStage(TSocksNegotiation negotiation) : m_negotiation(std::move(negotiation)) {}

    void start(Output &out) override;
    void fromWire(QByteArrayView bytes, Output &out) override;
    void fromAbove(const QByteArray &bytes, Output &out) override;
    void endOfInput(Output &out) override;
    qsizetype heldBytes() const override { return m_negotiation.heldBytes(); }

private:
    void take(const TSocksNegotiation::Step &step, Output &out);

    TSocksNegotiation m_negotiation;
};
