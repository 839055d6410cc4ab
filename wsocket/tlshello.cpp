#include "tlshello.h"

namespace {

constexpr quint8 kHandshakeRecord = 0x16;
constexpr quint8 kClientHelloType = 1;
constexpr qsizetype kRecordHeader = 5;
constexpr qsizetype kHandshakeHeader = 4;
// A TLSCiphertext may carry 2^14 bytes and 256 of expansion; anything longer
// is not a record at all.
constexpr qsizetype kMaxRecordBody = 16384 + 256;
constexpr quint8 kMaxRecordMinor = 4;
constexpr quint16 kExtServerName = 0;
constexpr quint16 kExtAlpn = 16;
constexpr quint8 kHostNameType = 0;
constexpr qsizetype kRandomSize = 32;
constexpr qsizetype kMaxSessionId = 32;

quint8 at(QByteArrayView bytes, qsizetype i)
{
    return quint8(bytes.at(i));
}

THelloProbe verdict(THelloProbe::Verdict v)
{
    THelloProbe p;
    p.verdict = v;
    return p;
}

THelloProbe malformed(const QString &why)
{
    THelloProbe p;
    p.verdict = THelloProbe::Verdict::Malformed;
    p.error = why;
    return p;
}

// Reads the body of a ClientHello front to back; a read past its end leaves
// the reader failed and every later read empty, so the parser checks once per field.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) {}
    bool take(qsizetype n, QByteArrayView *out = nullptr)
    {
        if (m_failed || n > m_bytes.size() - m_at) {
            m_failed = true;
            return false;
        }
        if (out)
            *out = m_bytes.sliced(m_at, n);
        m_at += n;
        return true;
    }
    int u8()
    {
        QByteArrayView v;
        return take(1, &v) ? at(v, 0) : -1;
    }
    int u16()
    {
        QByteArrayView v;
        return take(2, &v) ? at(v, 0) << 8 | at(v, 1) : -1;
    }
    // A field behind a one- or two-byte length.
    bool vector(int lengthBytes, QByteArrayView *out)
    {
        const int n = lengthBytes == 1 ? u8() : u16();
        return n >= 0 && take(n, out);
    }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_failed = false;
};

QString parseServerName(QByteArrayView data, QString *name)
{
    Reader r(data);
    QByteArrayView list;
    if (!r.vector(2, &list) || !r.atEnd())
        return QStringLiteral("the server name extension has wrong lengths");
    Reader entries(list);
    if (list.isEmpty())
        return QStringLiteral("the server name extension is empty");
    while (!entries.atEnd()) {
        const int type = entries.u8();
        QByteArrayView value;
        if (type < 0 || !entries.vector(2, &value))
            return QStringLiteral("the server name extension is cut short");
        if (type != kHostNameType || !name->isEmpty())
            continue;
        if (value.isEmpty())
            return QStringLiteral("the server name is empty");
        for (char c : value) {
            if (quint8(c) <= 0x20 || quint8(c) >= 0x7F)
                return QStringLiteral("the server name is not a host name");
        }
        *name = QString::fromLatin1(value);
    }
    return QString();
}

QString parseAlpn(QByteArrayView data, QList<QByteArray> *alpn)
{
    Reader r(data);
    QByteArrayView list;
    if (!r.vector(2, &list) || !r.atEnd() || list.isEmpty())
        return QStringLiteral("the application protocol extension has wrong lengths");
    Reader entries(list);
    while (!entries.atEnd()) {
        QByteArrayView name;
        if (!entries.vector(1, &name))
            return QStringLiteral("the application protocol extension is cut short");
        if (name.isEmpty())
            return QStringLiteral("an application protocol name is empty");
        alpn->append(name.toByteArray());
    }
    return QString();
}

// The ClientHello's body, without its handshake header. Empty when it keeps the rules.
QString parseBody(QByteArrayView body, TClientHello *hello)
{
    Reader r(body);
    QByteArrayView field;
    if (r.u8() != 3 || r.u8() < 0)
        return QStringLiteral("the ClientHello's version is not TLS");
    if (!r.take(kRandomSize))
        return QStringLiteral("the ClientHello is cut short");
    if (!r.vector(1, &field))
        return QStringLiteral("the ClientHello is cut short");
    if (field.size() > kMaxSessionId)
        return QStringLiteral("the session id is longer than 32 bytes");
    if (!r.vector(2, &field))
        return QStringLiteral("the cipher suite list is cut short");
    if (field.isEmpty() || field.size() % 2 != 0)
        return QStringLiteral("the cipher suite list has a wrong length");
    if (!r.vector(1, &field) || field.isEmpty())
        return QStringLiteral("the compression method list is cut short or empty");
    if (r.atEnd())
        return QString();   // a hello without extensions is still one
    QByteArrayView extensions;
    if (!r.vector(2, &extensions) || !r.atEnd())
        return QStringLiteral("the extensions do not fill the ClientHello");
    Reader ext(extensions);
    QList<int> seen;
    while (!ext.atEnd()) {
        const int type = ext.u16();
        QByteArrayView data;
        if (type < 0 || !ext.vector(2, &data))
            return QStringLiteral("the extensions are cut short");
        if (seen.contains(type))
            return QStringLiteral("the extension %1 appears twice").arg(type);
        seen.append(type);
        QString error;
        if (type == kExtServerName)
            error = parseServerName(data, &hello->serverName);
        else if (type == kExtAlpn)
            error = parseAlpn(data, &hello->alpn);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

// Why the available bytes of a record header cannot start a handshake record.
// In the first record that means the stream is not TLS at all; further in,
// it is a ClientHello gone wrong.
QString headerError(QByteArrayView header)
{
    if (header.size() > 0 && at(header, 0) != kHandshakeRecord)
        return QStringLiteral("a record of type %1 among the ClientHello's").arg(at(header, 0));
    if (header.size() > 1 && at(header, 1) != 3)
        return QStringLiteral("a record of version %1 among the ClientHello's").arg(at(header, 1));
    if (header.size() > 2 && at(header, 2) > kMaxRecordMinor)
        return QStringLiteral("a record of version 3.%1 among the ClientHello's").arg(at(header, 2));
    if (header.size() > 3 && (at(header, 3) << 8) > kMaxRecordBody)
        return QStringLiteral("a record longer than TLS allows");
    if (header.size() > 4) {
        const qsizetype length = at(header, 3) << 8 | at(header, 4);
        if (length == 0)
            return QStringLiteral("an empty handshake record");
        if (length > kMaxRecordBody)
            return QStringLiteral("a record longer than TLS allows");
    }
    return QString();
}

} // namespace

THelloProbe ProbeClientHello(QByteArrayView bytes)
{
    using V = THelloProbe::Verdict;
    // The first record header and the handshake type either fit or the bytes
    // are something else; only past them can a hello be broken.
    if (!headerError(bytes.first(qMin(bytes.size(), kRecordHeader))).isEmpty())
        return verdict(V::NotHello);
    if (bytes.size() > kRecordHeader && at(bytes, kRecordHeader) != kClientHelloType)
        return verdict(V::NotHello);
    if (bytes.size() <= kRecordHeader)
        return verdict(V::NeedMore);

    // The message may be spread over several records; gather its bytes, and
    // decide only on what has come, so that more bytes never undo a verdict.
    QByteArray message;
    qsizetype messageLength = -1;   // with its header, once the header has come
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const QByteArrayView header = bytes.sliced(pos, qMin(kRecordHeader, bytes.size() - pos));
        const QString error = headerError(header);
        if (!error.isEmpty())
            return malformed(error);
        if (header.size() < kRecordHeader)
            return verdict(V::NeedMore);
        const qsizetype recordLength = at(header, 3) << 8 | at(header, 4);
        const qsizetype before = message.size();
        const qsizetype available = qMin(recordLength, bytes.size() - pos - kRecordHeader);
        if (before < kHandshakeHeader)
            message.append(bytes.sliced(pos + kRecordHeader, qMin(available, kHandshakeHeader - before)));
        if (messageLength < 0 && message.size() >= kHandshakeHeader) {
            messageLength = kHandshakeHeader + (at(message, 1) << 16 | at(message, 2) << 8 | at(message, 3));
            if (messageLength > kMaxClientHelloBytes)
                return malformed(QStringLiteral("a ClientHello longer than %1 bytes").arg(kMaxClientHelloBytes));
            message.reserve(messageLength);
        }
        if (messageLength >= 0 && before + recordLength > messageLength)
            return malformed(QStringLiteral("bytes after the ClientHello in its last record"));
        if (available < recordLength)
            return verdict(V::NeedMore);
        message.append(bytes.sliced(pos + kRecordHeader + (message.size() - before), recordLength - (message.size() - before)));
        pos += kRecordHeader + recordLength;
        if (message.size() == messageLength) {
            THelloProbe p;
            const QString why = parseBody(QByteArrayView(message).sliced(kHandshakeHeader), &p.hello);
            if (!why.isEmpty())
                return malformed(why);
            p.verdict = V::Hello;
            p.length = pos;
            return p;
        }
    }
    return verdict(V::NeedMore);
}
