#pragma once
// Telling a TLS ClientHello from anything else at the start of a stream, and
// reading what a server needs to know before it answers: the name the client
// asked for and the application protocols it offers. Nothing is decrypted
// here and nothing is sent; a relay looks at a client's next bytes with it.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

struct TClientHello
{
    QString serverName;          // the SNI host name, empty when none was sent
    QList<QByteArray> alpn;      // protocols offered, in the client's order
};

struct THelloProbe
{
    enum class Verdict : quint8 {
        NotHello,    // the bytes are not the start of a TLS handshake: plain traffic
        NeedMore,    // they may be: nothing is decided until more bytes come
        Hello,       // a whole ClientHello: `length` bytes of records hold it
        Malformed,   // they start as a ClientHello does, then break its rules (`error` says how)
    };
    Verdict verdict = Verdict::NotHello;
    qsizetype length = 0;        // Hello: bytes of the records that carry the whole message
    TClientHello hello;          // Hello: what it asks for
    QString error;               // Malformed: what broke, for messages
};

// Longest ClientHello waited for before the bytes are called malformed; a
// real one is a few kilobytes even with post-quantum key shares.
inline constexpr qsizetype kMaxClientHelloBytes = 64 * 1024;

// Looks at the first bytes of a stream (or of what follows a plain-text
// STARTTLS exchange). Decides on the fewest bytes it can: a first byte other
// than a handshake record's is NotHello at once.
THelloProbe ProbeClientHello(QByteArrayView bytes);
