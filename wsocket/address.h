#pragma once
// Addresses and ports as the user types them, and the texts of the errors the
// socket layer raises or reports. No socket is opened here.

#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <string>

// The error the layer raises; its text is what the user sees.
class ESocketException : public std::exception
{
public:
    explicit ESocketException(const QString &message);
    const QString &Message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// Removes every character with a code from 0 to 32 at both ends.
QString TrimControl(const QString &text);

// Port text (already trimmed) to a port number; raises with the resolver's text.
quint16 WSocketResolvePort(const QString &port);

// "Error N in function STEP" CR LF description, N being the system's errno.
QString SocketErrorText(int error, const QString &step);
// Description of a system error number or of a lookup error code below
// (fixed texts for the few the user may see).
QString SocketErrorDesc(int error);

// Lookup error codes reported in OnDnsLookupDone (the resolver has no errno).
inline constexpr quint16 kDnsHostNotFound = 11001;
inline constexpr quint16 kDnsLookupFailed = 11002;

QString dottedAddress(const in_addr &a);
// The classic IPv4 text parser (inet_aton: "127.1" and "0x7f.0.0.1" count);
// its answer for "255.255.255.255" is the failure value, so that text counts
// as a name.
bool parseClassicIPv4(const QString &text, in_addr &out);
// An IPv6 address as typed: bare or in brackets, with a zone after '%' for a
// link-local one.
bool parseIPv6(const QString &text, sockaddr_in6 &out);
// Either kind of address as typed, with the port; IPv4 by the classic parser.
bool parseNumeric(const QString &text, quint16 port, sockaddr_storage &out);
socklen_t addressLength(const sockaddr_storage &a);
// Dotted IPv4, or IPv6 in its shortest form with its zone.
QString addressText(const sockaddr_storage &a);
