#include "socks.h"

namespace socks {

namespace {

constexpr quint8 kVersion4 = 4;
constexpr quint8 kVersion5 = 5;
constexpr quint8 kPasswordVersion = 1;
constexpr quint8 kCommandConnect = 1;
constexpr qsizetype kSocks4ReplySize = 8;
constexpr qsizetype kMethodReplySize = 2;
constexpr qsizetype kPasswordReplySize = 2;
constexpr qsizetype kSocks5ReplyHead = 4;   // VER REP RSV ATYP
constexpr qsizetype kPortSize = 2;

quint8 at(QByteArrayView bytes, qsizetype i)
{
    return quint8(bytes.at(i));
}

void appendPort(QByteArray &out, quint16 port)
{
    out.append(char(port >> 8));
    out.append(char(port & 0xFF));
}

void appendIPv4(QByteArray &out, quint32 ipv4)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((ipv4 >> shift) & 0xFF));
}

template <class R> R failed(R r, const QString &why)
{
    r.status = Parse::Error;
    r.error = why;
    return r;
}

template <class R> R complete(R r, qsizetype size)
{
    r.status = Parse::Complete;
    r.consumed = size;
    return r;
}

QString versionError(quint8 got, quint8 expected)
{
    return QStringLiteral("version %1 instead of %2").arg(got).arg(expected);
}

} // namespace

QByteArray socks4ConnectRequest(quint32 ipv4, quint16 port, QByteArrayView userId)
{
    QByteArray out;
    out.reserve(2 + kPortSize + 4 + userId.size() + 1);
    out.append(char(kVersion4));
    out.append(char(kCommandConnect));
    appendPort(out, port);
    appendIPv4(out, ipv4);
    out.append(userId);
    out.append('\0');
    return out;
}

QByteArray socks5Greeting(bool offerPassword)
{
    QByteArray out;
    out.append(char(kVersion5));
    out.append(char(1));
    out.append(char(offerPassword ? kMethodPassword : kMethodNone));
    return out;
}

QByteArray socks5PasswordRequest(QByteArrayView user, QByteArrayView password)
{
    const auto fits = [](QByteArrayView field) { return !field.isEmpty() && field.size() <= kMaxCredentialBytes; };
    if (!fits(user) || !fits(password))
        return QByteArray();
    QByteArray out;
    out.reserve(3 + user.size() + password.size());
    out.append(char(kPasswordVersion));
    out.append(char(user.size()));
    out.append(user);
    out.append(char(password.size()));
    out.append(password);
    return out;
}

QByteArray socks5ConnectRequest(quint32 ipv4, quint16 port)
{
    QByteArray out;
    out.reserve(kSocks5ReplyHead + 4 + kPortSize);
    out.append(char(kVersion5));
    out.append(char(kCommandConnect));
    out.append('\0');
    out.append(char(kAtypIPv4));
    appendIPv4(out, ipv4);
    appendPort(out, port);
    return out;
}

Socks4Reply parseSocks4Reply(QByteArrayView bytes)
{
    Socks4Reply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != 0)
        return failed(r, QStringLiteral("first byte %1 instead of 0").arg(at(bytes, 0)));
    if (bytes.size() < kSocks4ReplySize)
        return r;
    r.code = at(bytes, 1);
    return complete(r, kSocks4ReplySize);
}

MethodReply parseMethodReply(QByteArrayView bytes, quint8 offered)
{
    MethodReply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kVersion5)
        return failed(r, versionError(at(bytes, 0), kVersion5));
    if (bytes.size() < kMethodReplySize)
        return r;
    const quint8 method = at(bytes, 1);
    if (method != offered && method != kMethodNoAcceptable)
        return failed(r, QStringLiteral("method %1 was not offered").arg(method));
    r.method = method;
    return complete(r, kMethodReplySize);
}

PasswordReply parsePasswordReply(QByteArrayView bytes)
{
    PasswordReply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kPasswordVersion)
        return failed(r, QStringLiteral("authentication reply ") + versionError(at(bytes, 0), kPasswordVersion));
    if (bytes.size() < kPasswordReplySize)
        return r;
    r.result = at(bytes, 1);
    return complete(r, kPasswordReplySize);
}

Socks5Reply parseSocks5Reply(QByteArrayView bytes)
{
    Socks5Reply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kVersion5)
        return failed(r, versionError(at(bytes, 0), kVersion5));
    if (bytes.size() < kSocks5ReplyHead)
        return r;
    r.atyp = at(bytes, 3);
    qsizetype size = 0;
    switch (r.atyp) {
    case kAtypIPv4:
        size = kSocks5ReplyHead + 4 + kPortSize;
        break;
    case kAtypIPv6:
        size = kSocks5ReplyHead + 16 + kPortSize;
        break;
    case kAtypDomain:
        if (bytes.size() < kSocks5ReplyHead + 1)
            return r;
        size = kSocks5ReplyHead + 1 + at(bytes, kSocks5ReplyHead) + kPortSize;
        break;
    default:
        return failed(r, QStringLiteral("unknown address type %1").arg(r.atyp));
    }
    if (bytes.size() < size)
        return r;
    r.rep = at(bytes, 1);
    return complete(r, size);
}

QString socks4ReplyMeaning(quint8 code)
{
    switch (code) {
    case 90: return QStringLiteral("request granted");
    case 91: return QStringLiteral("request rejected or failed");
    case 92: return QStringLiteral("the server cannot reach the client's identd");
    case 93: return QStringLiteral("identd reports a different user id");
    default: return QStringLiteral("unknown reply code");
    }
}

QString socks5ReplyMeaning(quint8 rep)
{
    switch (rep) {
    case 0: return QStringLiteral("succeeded");
    case 1: return QStringLiteral("general SOCKS server failure");
    case 2: return QStringLiteral("connection not allowed by ruleset");
    case 3: return QStringLiteral("network unreachable");
    case 4: return QStringLiteral("host unreachable");
    case 5: return QStringLiteral("connection refused");
    case 6: return QStringLiteral("TTL expired");
    case 7: return QStringLiteral("command not supported");
    case 8: return QStringLiteral("address type not supported");
    default: return QStringLiteral("unassigned reply code");
    }
}

QString errorText(quint16 code, const QString &detail)
{
    if (code >= kErrSocks5RefusedBase && code <= kErrSocks5RefusedBase + 0xFF) {
        const quint8 rep = quint8(code - kErrSocks5RefusedBase);
        return QStringLiteral("Socks 5 request failed, REP %1: %2").arg(rep).arg(socks5ReplyMeaning(rep));
    }
    if (code >= kErrSocks4RejectedBase && code <= kErrSocks4RejectedBase + 0xFF) {
        const quint8 reply = quint8(code - kErrSocks4RejectedBase);
        return QStringLiteral("Socks 4 request rejected, code %1: %2").arg(reply).arg(socks4ReplyMeaning(reply));
    }
    switch (code) {
    case kErrProxyNotFound: return QStringLiteral("Socks server not found: %1").arg(detail);
    case kErrProxyClosed: return QStringLiteral("Socks server closed the connection during negotiation");
    case kErrSocks4Protocol: return QStringLiteral("Socks 4 reply breaks the protocol: %1").arg(detail);
    case kErrSocks5Protocol: return QStringLiteral("Socks 5 reply breaks the protocol: %1").arg(detail);
    case kErrNoAcceptableMethod: return QStringLiteral("Socks 5 server accepts none of the offered authentication methods");
    case kErrAuthFailed: return QStringLiteral("Socks 5 authentication failed, status %1").arg(detail);
    case kErrBadSettings: return detail;
    default: return QStringLiteral("Socks error");
    }
}

} // namespace socks
