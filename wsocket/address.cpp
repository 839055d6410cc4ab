#include "address.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>

ESocketException::ESocketException(const QString &message)
    : m_message(message), m_utf8(message.toStdString())
{
}

QString TrimControl(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

quint16 WSocketResolvePort(const QString &port)
{
    if (port.isEmpty() || port.size() >= 32)
        throw ESocketException(QStringLiteral("WSocketResolvePort: Invalid Port."));
    const QChar first = port.at(0);
    if (first >= u'0' && first <= u'9') {
        quint16 value = 0;   // low 16 bits of the leading run of digits
        for (QChar c : port) {
            if (c < u'0' || c > u'9')
                break;
            value = quint16(value * 10 + (c.unicode() - u'0'));
        }
        return value;
    }
    const QByteArray name = port.toLocal8Bit();
    servent entry{};
    servent *found = nullptr;
    char buf[1024];
    if (!name.contains('\0') && ::getservbyname_r(name.constData(), "tcp", &entry, buf, sizeof buf, &found) == 0
        && found)
        return ntohs(quint16(found->s_port));
    throw ESocketException(QStringLiteral("WSocketResolvePort: Cannot convert port '%1'").arg(port));
}

QString SocketErrorDesc(int error)
{
    switch (error) {
    case EINVAL: return QStringLiteral("Invalid argument");
    case EADDRINUSE: return QStringLiteral("Address already in use");
    case EACCES: return QStringLiteral("Permission denied");
    case ECONNREFUSED: return QStringLiteral("Connection refused");
    case ECONNRESET: return QStringLiteral("Connection reset by peer");
    case kDnsHostNotFound: return QStringLiteral("Host not found");
    case kDnsLookupFailed: return QStringLiteral("Host lookup failed");
    default: return QString::fromLocal8Bit(::strerror(error));
    }
}

QString SocketErrorText(int error, const QString &step)
{
    return QStringLiteral("Error %1 in function %2\r\n%3").arg(error).arg(step, SocketErrorDesc(error));
}

// Written digit by digit, as inet_ntop writes it: every connection's two ends
// are shown so, and the C library's formatting costs many times this.
QString dottedAddress(const in_addr &a)
{
    const quint32 value = ntohl(a.s_addr);
    char16_t text[INET_ADDRSTRLEN];
    qsizetype n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (value >> shift) & 0xFF;
        if (octet >= 100)
            text[n++] = char16_t(u'0' + octet / 100);
        if (octet >= 10)
            text[n++] = char16_t(u'0' + octet / 10 % 10);
        text[n++] = char16_t(u'0' + octet % 10);
        if (shift > 0)
            text[n++] = u'.';
    }
    return QString(reinterpret_cast<const QChar *>(text), n);
}

namespace {

// The form nearly every address is typed in, four decimal numbers up to 255
// without leading zeros, read at once. False for anything else, which is left
// to the classic parser: its short forms, hexadecimal, octal (a leading zero).
bool plainDottedQuad(const QString &text, in_addr &out)
{
    quint32 value = 0;
    unsigned octet = 0;
    int parts = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == u'.') {
            if (digits == 0 || parts == 3)
                return false;
            value = value << 8 | octet;
            ++parts;
            octet = 0;
            digits = 0;
            continue;
        }
        if (c < u'0' || c > u'9' || (digits == 1 && octet == 0))
            return false;
        octet = octet * 10 + unsigned(c.unicode() - u'0');
        if (++digits > 3 || octet > 255)
            return false;
    }
    if (digits == 0 || parts != 3)
        return false;
    out.s_addr = htonl(value << 8 | octet);
    return true;
}

} // namespace

bool parseClassicIPv4(const QString &text, in_addr &out)
{
    if (plainDottedQuad(text, out))
        return out.s_addr != INADDR_NONE;
    const QByteArray bytes = text.toLatin1();
    if (bytes.contains('\0') || text.size() != bytes.size())
        return false;
    if (::inet_aton(bytes.constData(), &out) == 0)
        return false;
    return out.s_addr != INADDR_NONE;
}

bool parseIPv6(const QString &text, sockaddr_in6 &out)
{
    QByteArray bytes = text.toLatin1();
    if (bytes.contains('\0') || text.size() != bytes.size() || !bytes.contains(':'))
        return false;
    if (bytes.startsWith('[') && bytes.endsWith(']'))
        bytes = bytes.mid(1, bytes.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (::getaddrinfo(bytes.constData(), nullptr, &hints, &found) != 0 || !found)
        return false;
    std::memcpy(&out, found->ai_addr, sizeof out);
    ::freeaddrinfo(found);
    return true;
}

bool parseNumeric(const QString &text, quint16 port, sockaddr_storage &out)
{
    out = sockaddr_storage{};
    in_addr a{};
    if (parseClassicIPv4(text, a)) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(out);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr = a;
        return true;
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(out);
    if (!parseIPv6(text, v6))
        return false;
    v6.sin6_port = htons(port);
    return true;
}

socklen_t addressLength(const sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

QString addressText(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return dottedAddress(reinterpret_cast<const sockaddr_in &>(a).sin_addr);
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&a), addressLength(a), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return QString();
    return QString::fromLatin1(host);
}
