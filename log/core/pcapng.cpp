#include "pcapng.h"

#include <QtEndian>

#include <cstring>

namespace {

// pcapng blocks (draft-ietf-opsawg-pcapng). The file is written little-endian
// whatever the host, so one log always gives the same bytes.
constexpr quint32 kSectionHeaderBlock = 0x0A0D0D0A;
constexpr quint32 kInterfaceBlock = 0x00000001;
constexpr quint32 kEnhancedPacketBlock = 0x00000006;
constexpr quint32 kByteOrderMagic = 0x1A2B3C4D;
constexpr quint16 kOptionEnd = 0;
constexpr quint16 kOptionComment = 1;
constexpr quint16 kShbUserApplication = 4;
constexpr qsizetype kOptionHead = 4;               // code and length
constexpr quint16 kIfTimestampResolution = 9;
constexpr quint16 kLinkTypeRaw = 101;              // bare IPv4 or IPv6 packets, told apart by version
constexpr qsizetype kPacketBlockHead = 28;         // type, length, interface, time (2), lengths (2)
constexpr qsizetype kBlockTail = 4;                // the total length again

constexpr qsizetype kIpv4Header = 20;
constexpr qsizetype kIpv6Header = 40;
constexpr qsizetype kTcpHeader = 20;
constexpr qsizetype kSynOptions = 8;               // MSS, NOP, window scale
constexpr quint8 kTcpProtocol = 6;
constexpr quint8 kHopLimit = 64;
constexpr quint16 kWindow = 0xFFFF;                // scaled by kWindowScale once both SYNs offered it

constexpr qsizetype padded4(qsizetype n) { return (n + 3) & ~qsizetype(3); }

void putLe16(char *at, quint16 v) { qToLittleEndian(v, at); }
void putLe32(char *at, quint32 v) { qToLittleEndian(v, at); }
void putBe16(char *at, quint16 v) { qToBigEndian(v, at); }
void putBe32(char *at, quint32 v) { qToBigEndian(v, at); }

// One's complement sum (RFC 1071) of bytes as 16-bit words in memory order: the
// sum is byte-order independent, so the folded result stored in memory order is
// the right checksum on any host. Parts summed separately add up as long as
// each starts at an even offset of the checksummed whole.
quint64 addWords(quint64 sum, const char *p, qsizetype n)
{
    // 2^32 words of 32 bits cannot overflow the 64-bit sum; a segment has far fewer.
    for (; n >= 8; p += 8, n -= 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        sum += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    for (; n >= 2; p += 2, n -= 2) {
        quint16 w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (n) {
        // An odd last byte is padded with a zero byte after it.
        const char tail[2] = {*p, 0};
        quint16 w;
        std::memcpy(&w, tail, 2);
        sum += w;
    }
    return sum;
}

void putChecksum(char *at, quint64 sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const quint16 checksum = quint16(~sum);
    std::memcpy(at, &checksum, 2);
}

qsizetype appendOption(char *at, quint16 code, QByteArrayView value)
{
    putLe16(at, code);
    putLe16(at + 2, quint16(value.size()));
    if (!value.isEmpty())
        std::memcpy(at + 4, value.data(), size_t(value.size()));
    const qsizetype length = 4 + padded4(value.size());
    std::memset(at + 4 + value.size(), 0, size_t(length - 4 - value.size()));
    return length;
}


// The head of an enhanced packet block on interface 0.
void putPacketBlockHead(char *block, qsizetype blockLength, qint64 timeUs, qsizetype packetLength)
{
    const quint64 stamp = timeUs < 0 ? 0 : quint64(timeUs);
    putLe32(block, kEnhancedPacketBlock);
    putLe32(block + 4, quint32(blockLength));
    putLe32(block + 8, 0);   // interface
    putLe32(block + 12, quint32(stamp >> 32));
    putLe32(block + 16, quint32(stamp));
    putLe32(block + 20, quint32(packetLength));
    putLe32(block + 24, quint32(packetLength));
}

// The IP headers below write the pseudo-header of the TCP checksum beside
// them, in network order like the headers themselves, and give its length.
constexpr qsizetype kMaxPseudoHeader = 40;

qsizetype putIpv6Header(char *ip, const TPcapEndpoint &src, const TPcapEndpoint &dst, qsizetype segmentLength,
                        char *pseudo)
{
    putBe32(ip, 0x60000000u);   // version 6, no traffic class, no flow label
    putBe16(ip + 4, quint16(segmentLength));
    ip[6] = char(kTcpProtocol);
    ip[7] = char(kHopLimit);
    std::memcpy(ip + 8, src.address.bytes.data(), 16);
    std::memcpy(ip + 24, dst.address.bytes.data(), 16);
    std::memcpy(pseudo, ip + 8, 32);
    putBe32(pseudo + 32, quint32(segmentLength));
    putBe32(pseudo + 36, kTcpProtocol);
    return 40;
}

qsizetype putIpv4Header(char *ip, const TPcapEndpoint &src, const TPcapEndpoint &dst, qsizetype segmentLength,
                        quint16 id, char *pseudo)
{
    ip[0] = 0x45;   // version 4, five words of header
    ip[1] = 0;
    putBe16(ip + 2, quint16(kIpv4Header + segmentLength));
    putBe16(ip + 4, id);
    putBe16(ip + 6, 0x4000);   // don't fragment
    ip[8] = char(kHopLimit);
    ip[9] = char(kTcpProtocol);
    putBe16(ip + 10, 0);
    std::memcpy(ip + 12, src.address.bytes.data() + 12, 4);
    std::memcpy(ip + 16, dst.address.bytes.data() + 12, 4);
    putChecksum(ip + 10, addWords(0, ip, kIpv4Header));
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = char(kTcpProtocol);
    putBe16(pseudo + 10, quint16(segmentLength));
    return 12;
}

// A TCP header of tcpLength bytes with its checksum left at zero; a SYN's
// carries the options of the handshake.
void putTcpHeader(char *tcp, quint16 srcPort, quint16 dstPort, quint32 seq, quint32 ack, quint8 flags, bool syn,
                  qsizetype tcpLength)
{
    putBe16(tcp, srcPort);
    putBe16(tcp + 2, dstPort);
    putBe32(tcp + 4, seq);
    putBe32(tcp + 8, ack);
    tcp[12] = char((tcpLength / 4) << 4);
    tcp[13] = char(flags);
    putBe16(tcp + 14, kWindow);
    putBe16(tcp + 16, 0);   // checksum, filled in by the caller
    putBe16(tcp + 18, 0);   // urgent pointer
    if (syn) {
        char *options = tcp + kTcpHeader;
        options[0] = 2;   // maximum segment size
        options[1] = 4;
        putBe16(options + 2, quint16(TPcapngWriter::kMaxSegment));
        options[4] = 1;   // no-op, to align what follows
        options[5] = 3;   // window scale
        options[6] = 3;
        options[7] = char(TPcapngWriter::kWindowScale);
    }
}
} // namespace

TPcapAddress TPcapAddress::ipv4(quint32 hostOrder)
{
    TPcapAddress a;
    a.bytes[10] = 0xFF;
    a.bytes[11] = 0xFF;
    qToBigEndian(hostOrder, a.bytes.data() + 12);
    return a;
}

TPcapAddress TPcapAddress::ipv6(const quint8 *sixteen)
{
    TPcapAddress a;
    std::memcpy(a.bytes.data(), sixteen, 16);
    return a;
}

bool TPcapAddress::isIpv4() const
{
    static constexpr quint8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0;
}

quint32 TPcapAddress::toIpv4() const
{
    return qFromBigEndian<quint32>(bytes.data() + 12);
}

TPcapngWriter::TPcapngWriter(QIODevice *device)
    : m_device(device)
{
}

quint32 TPcapngWriter::initialSequence(quint32 pair, Side side)
{
    // An odd multiplier spreads consecutive numbers over the whole sequence space;
    // the destination's starts half the space away from the client's.
    return pair * 0x9E3779B9u + (side == Side::Client ? 0u : 0x80000000u);
}

quint32 TPcapngWriter::sequence(const Conversation &c, Side side)
{
    const Direction &d = c.dir[int(side)];
    // SYN takes one number; sequence numbers wrap modulo 2^32 however long the stream.
    return quint32(d.isn + 1 + d.sent);
}

bool TPcapngWriter::write(const char *data, qint64 size)
{
    if (hasError())
        return false;
    // A short write (a disk filling up) is retried, so that the error comes with its reason.
    qint64 n = 0;
    while (size > 0 && (n = m_device->write(data, size)) > 0) {
        data += n;
        size -= n;
    }
    if (size > 0) {
        m_error = m_device->errorString();
        if (m_error.isEmpty())
            m_error = QStringLiteral("Could not write the capture");
        return false;
    }
    return true;
}

bool TPcapngWriter::writeHeaders()
{
    if (m_headersWritten)
        return !hasError();
    m_headersWritten = true;

    char block[64];
    // Section header: version 1.0, length unknown (-1) because it is written as it goes.
    putLe32(block, kSectionHeaderBlock);
    putLe32(block + 8, kByteOrderMagic);
    putLe16(block + 12, 1);
    putLe16(block + 14, 0);
    putLe32(block + 16, 0xFFFFFFFFu);
    putLe32(block + 20, 0xFFFFFFFFu);
    qsizetype n = 24;
    n += appendOption(block + n, kShbUserApplication, "Quillmere");
    n += appendOption(block + n, kOptionEnd, {});
    n += kBlockTail;
    putLe32(block + 4, quint32(n));
    putLe32(block + n - 4, quint32(n));
    if (!write(block, n))
        return false;

    // The one interface: raw IP, no length limit, microsecond time stamps.
    putLe32(block, kInterfaceBlock);
    putLe16(block + 8, kLinkTypeRaw);
    putLe16(block + 10, 0);
    putLe32(block + 12, 0);
    n = 16;
    const char resolution = 6;   // 10^-6 s
    n += appendOption(block + n, kIfTimestampResolution, QByteArrayView(&resolution, 1));
    n += appendOption(block + n, kOptionEnd, {});
    n += kBlockTail;
    putLe32(block + 4, quint32(n));
    putLe32(block + n - 4, quint32(n));
    return write(block, n);
}

bool TPcapngWriter::writeSegment(Conversation &c, Side from, qint64 timeUs, quint8 flags, quint32 seq, quint32 ack,
                                 QByteArrayView payload, QByteArrayView comment)
{
    if (comment.size() > kMaxComment) {
        // Cut where a UTF-8 character starts, so a reader never meets half of one.
        qsizetype cut = kMaxComment;
        while (cut > 0 && (quint8(comment[cut]) & 0xC0) == 0x80)
            --cut;
        comment = comment.first(cut);
    }
    // The comment's option, then the end of options.
    const qsizetype optionsLength = comment.isEmpty() ? 0 : kOptionHead + padded4(comment.size()) + kOptionHead;
    const bool syn = flags & Syn;
    const qsizetype ipLength = c.ipv6 ? kIpv6Header : kIpv4Header;
    const qsizetype tcpLength = kTcpHeader + (syn ? kSynOptions : 0);
    const qsizetype segmentLength = tcpLength + payload.size();
    const qsizetype packetLength = ipLength + segmentLength;
    const qsizetype blockLength = kPacketBlockHead + padded4(packetLength) + optionsLength + kBlockTail;

    const TPcapEndpoint &src = c.ends[int(from)];
    const TPcapEndpoint &dst = c.ends[int(other(from))];
    Direction &d = c.dir[int(from)];

    m_buffer.resize(kPacketBlockHead + ipLength + tcpLength);
    char *block = m_buffer.data();
    putPacketBlockHead(block, blockLength, timeUs, packetLength);
    char *ip = block + kPacketBlockHead;
    char *tcp = ip + ipLength;
    char pseudo[kMaxPseudoHeader];
    const qsizetype pseudoLength = c.ipv6 ? putIpv6Header(ip, src, dst, segmentLength, pseudo)
                                          : putIpv4Header(ip, src, dst, segmentLength, d.ipId++, pseudo);
    putTcpHeader(tcp, src.port, dst.port, seq, ack, flags, syn, tcpLength);
    quint64 sum = addWords(0, pseudo, pseudoLength);
    sum = addWords(sum, tcp, tcpLength);
    sum = addWords(sum, payload.data(), payload.size());
    putChecksum(tcp + 16, sum);

    static constexpr char kZeros[8] = {};
    char tail[8];
    const qsizetype padding = padded4(packetLength) - packetLength;
    std::memcpy(tail, kZeros, size_t(padding));
    if (!write(m_buffer.constData(), m_buffer.size())
        || (!payload.isEmpty() && !write(payload.data(), payload.size())))
        return false;
    if (!comment.isEmpty()) {
        // Rare: the common packet ends in one write below.
        char head[kOptionHead];
        putLe16(head, kOptionComment);
        putLe16(head + 2, quint16(comment.size()));
        if (!write(tail, padding) || !write(head, kOptionHead) || !write(comment.data(), comment.size())
            || !write(kZeros, padded4(comment.size()) - comment.size()) || !write(kZeros, kOptionHead))
            return false;
        putLe32(tail, quint32(blockLength));
        if (!write(tail, kBlockTail))
            return false;
    } else {
        putLe32(tail + padding, quint32(blockLength));
        if (!write(tail, padding + kBlockTail))
            return false;
    }
    ++m_packets;
    return true;
}

bool TPcapngWriter::openPair(const TPcapPair &pair, QByteArrayView comment)
{
    if (!writeHeaders() || m_open.contains(pair.number))
        return false;
    Conversation &c = m_open[pair.number];
    c.ends[int(Side::Client)] = pair.client;
    c.ends[int(Side::Destination)] = pair.destination;
    c.ipv6 = !pair.client.address.isIpv4() || !pair.destination.address.isIpv4();
    c.dir[int(Side::Client)].isn = initialSequence(pair.number, Side::Client);
    c.dir[int(Side::Destination)].isn = initialSequence(pair.number, Side::Destination);
    const quint32 client = sequence(c, Side::Client);
    const quint32 destination = sequence(c, Side::Destination);
    const qint64 t = pair.openedUs;
    return writeSegment(c, Side::Client, t, Syn, client - 1, 0, {}, comment)
        && writeSegment(c, Side::Destination, t, Syn | Ack, destination - 1, client)
        && writeSegment(c, Side::Client, t, Ack, client, destination);
}

bool TPcapngWriter::addChunk(quint32 pair, Side from, qint64 timeUs, QByteArrayView bytes, QByteArrayView comment)
{
    if (!writeHeaders())
        return false;
    const auto it = m_open.find(pair);
    if (it == m_open.end())
        return false;
    Conversation &c = *it;
    Direction &d = c.dir[int(from)];
    Direction &back = c.dir[int(other(from))];
    while (!bytes.isEmpty()) {
        const QByteArrayView segment = bytes.first(std::min(bytes.size(), kMaxSegment));
        bytes = bytes.sliced(segment.size());
        // Like a sending stack, push at the end of what the application wrote.
        const quint8 flags = Ack | (bytes.isEmpty() ? Psh : 0);
        if (!writeSegment(c, from, timeUs, flags, sequence(c, from), sequence(c, other(from)), segment, comment))
            return false;
        d.sent += quint64(segment.size());
        back.acked = back.sent;
        // A side that only listens still acknowledges now and then, so the
        // sender never waits on a full window.
        if (d.sent - d.acked >= kAckEvery) {
            if (!writeSegment(c, other(from), timeUs, Ack, sequence(c, other(from)), sequence(c, from)))
                return false;
            d.acked = d.sent;
        }
    }
    return true;
}

bool TPcapngWriter::closePair(quint32 pair, qint64 closedUs)
{
    if (!writeHeaders())
        return false;
    const auto it = m_open.find(pair);
    if (it == m_open.end())
        return false;
    Conversation c = *it;
    m_open.erase(it);
    // The log tells only that the pair closed, not which side began; the
    // destination closing first is the usual case of a relay.
    const quint32 client = sequence(c, Side::Client);
    const quint32 destination = sequence(c, Side::Destination);
    return writeSegment(c, Side::Destination, closedUs, Fin | Ack, destination, client)
        && writeSegment(c, Side::Client, closedUs, Fin | Ack, client, destination + 1)
        && writeSegment(c, Side::Destination, closedUs, Ack, destination + 1, client + 1);
}

bool TPcapngWriter::finish()
{
    writeHeaders();
    m_open.clear();
    return !hasError();
}
