#pragma once
// SOCKS 4 and SOCKS 5 (RFC 1928, with RFC 1929 username/password) client
// messages: requests are built from settings, replies are parsed from the
// bytes received so far. No socket code here.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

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

// Addresses and ports are in host order; the builders write network order.
QByteArray socks4ConnectRequest(quint32 ipv4, quint16 port, QByteArrayView userId);
// With offerPassword only username/password is offered, so a server cannot
// quietly skip the authentication the user asked for.
QByteArray socks5Greeting(bool offerPassword);
// Empty when a field is empty or longer than kMaxCredentialBytes.
QByteArray socks5PasswordRequest(QByteArrayView user, QByteArrayView password);
QByteArray socks5ConnectRequest(quint32 ipv4, quint16 port);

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
inline constexpr quint16 kErrSocks4RejectedBase = 21000;   // + the reply code
inline constexpr quint16 kErrSocks5RefusedBase = 22000;    // + REP

QString socks4ReplyMeaning(quint8 code);
QString socks5ReplyMeaning(quint8 rep);
// The one place where a proxy failure becomes the text the user sees. `detail`
// is the proxy host for kErrProxyNotFound, the parser's reason for the protocol
// errors and the server's status for kErrAuthFailed. Never given a password.
QString errorText(quint16 code, const QString &detail = QString());

} // namespace socks
