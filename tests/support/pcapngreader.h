/*
 * Turns a pcapng capture held in memory into packets and then into TCP conversations, giving up at
 * the first departure from the expected form. readCapture walks the blocks and passes the bytes of
 * each packet block to detail::parsePacket, then adds the time and comments, which the block holds
 * and the packet does not. followConversations replays the packets in file order through a small
 * state per connection. On failure each of the three returns nullopt and writes to *error, so the
 * caller must pass a valid string. Conversation::packets holds positions in the Capture that was
 * followed, so keep the two together.
 */
#pragma once
// A small pcapng reader of our own, strict where the writer promises something:
// block structure and lengths, IPv4 header checksums, TCP checksums with the
// IPv4 or IPv6 pseudo-header, and TCP conversations whose handshake, sequence and
// acknowledgement numbers are exactly consistent. Used by the tests and the
// fuzz target; header-only so both can take it.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtEndian>

#include <array>
#include <cstring>
#include <optional>

namespace pcapread {

using Address = std::array<quint8, 16>;   // IPv4 kept IPv4-mapped

// Unscoped so that values combine with | and compare directly with Packet::flags. Bits outside
// these five stay in Packet::flags, and then fail the exact comparisons made during the handshake.
enum Flag : quint8 { Fin = 0x01, Syn = 0x02, Rst = 0x04, Psh = 0x08, Ack = 0x10 };

// parsePacket fills everything but timeUs and comments, which readCapture adds from the enclosing
// block.
struct Packet {
    qint64 timeUs = 0;
    bool ipv6 = false;
    // A mapped IPv4 address has the same 16 bytes as its IPv6 spelling, so ipv6 is what tells the
    // two apart.
    Address src{};
    Address dst{};
    quint16 srcPort = 0;
    quint16 dstPort = 0;
    quint32 seq = 0;
    quint32 ack = 0;
    quint8 flags = 0;
    quint16 window = 0;
    QByteArray options;      // TCP options as sent
    QByteArray payload;
    QList<QString> comments; // the block's opt_comment options, in order
};

// A returned Capture has linkType 101; userApplication stays empty when the section header names
// none.
struct Capture {
    quint16 linkType = 0;
    QString userApplication;
    QList<Packet> packets;
};

// One TCP conversation, in order of its SYN.
struct Conversation {
    bool ipv6 = false;
    Address client{};          // the SYN's sender
    quint16 clientPort = 0;
    Address server{};
    quint16 serverPort = 0;
    // isn[1] stays 0 until the SYN-ACK is seen. A side's first payload byte has sequence number
    // isn + 1, since the SYN itself takes one.
    quint32 isn[2] = {};       // [0] client, [1] server
    QByteArray bytes[2];       // payload each side sent, in order
    qint64 openedUs = 0;       // time of the SYN
    qint64 closedUs = -1;      // time of the last ACK after both FINs; -1 while open
    // Includes handshake and bare ACK packets. Conversations may interleave, so the indices rise
    // but need not be consecutive.
    QList<int> packets;        // indices into Capture::packets
};

namespace detail {

// Little-endian reads serve the pcapng block fields, big-endian ones the IP and TCP headers. None
// checks bounds, so callers test the length first.
inline quint16 le16(const char *p) { return qFromLittleEndian<quint16>(p); }
inline quint32 le32(const char *p) { return qFromLittleEndian<quint32>(p); }
inline quint16 be16(const char *p) { return qFromBigEndian<quint16>(p); }
inline quint32 be32(const char *p) { return qFromBigEndian<quint32>(p); }

// RFC 1071, the plain way: big-endian 16-bit words, an odd byte padded with zero.
inline quint32 addBigEndianWords(quint32 sum, QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); i += 2) {
        const quint8 hi = quint8(bytes[i]);
        const quint8 lo = i + 1 < bytes.size() ? quint8(bytes[i + 1]) : 0;
        sum += quint32(hi << 8 | lo);
        // Folding the carry at once keeps the sum within 16 bits: 0xFFFF + 0x0001 = 0x10000
        // becomes 1. The result can start another call, provided the bytes summed before it were
        // even in number, or the words would shift.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// A correct checksum makes the sum over the covered bytes all ones.
inline bool sumsToAllOnes(quint32 sum) { return (sum & 0xFFFF) == 0xFFFF; }

inline Address mapped(const char *four)
{
    Address a{};
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, four, 4);
    return a;
}

// data must be exactly one IP packet with nothing after it. Each size is checked before the fields
// that depend on it are read.
inline std::optional<Packet> parsePacket(QByteArrayView data, QString *error)
{
    Packet p;
    if (data.isEmpty()) {
        *error = QStringLiteral("empty packet");
        return std::nullopt;
    }
    const int version = quint8(data[0]) >> 4;
    QByteArrayView segment;
    QByteArray pseudo;
    if (version == 4) {
        // The low four bits count 32-bit words, so a first byte of 0x45 means version 4 and 5 * 4
        // = 20 bytes. IPv4 options are refused, which lets the offsets below be fixed.
        if (data.size() < 20 || (quint8(data[0]) & 0x0F) != 5) {
            *error = QStringLiteral("IPv4 header not of 20 bytes");
            return std::nullopt;
        }
        // Equality also caps the packet at 65535 bytes, so two bytes are enough for the segment
        // length in the pseudo-header.
        if (be16(data.data() + 2) != data.size()) {
            *error = QStringLiteral("IPv4 total length %1, packet %2").arg(be16(data.data() + 2)).arg(data.size());
            return std::nullopt;
        }
        if (!sumsToAllOnes(addBigEndianWords(0, data.first(20)))) {
            *error = QStringLiteral("IPv4 header checksum wrong");
            return std::nullopt;
        }
        // The mask covers the more-fragments bit and the fragment offset but leaves out
        // don't-fragment: 0x4000 passes, 0x2000 does not.
        if (quint8(data[9]) != 6 || (be16(data.data() + 6) & 0x3FFF) != 0) {
            *error = QStringLiteral("not an unfragmented TCP packet");
            return std::nullopt;
        }
        p.src = mapped(data.data() + 12);
        p.dst = mapped(data.data() + 16);
        segment = data.sliced(20);
        // Bytes 12 to 19 are both addresses; a zero, protocol 6 and the segment length complete
        // the 12 bytes. A segment of 300 bytes gives the length bytes 01 2C.
        pseudo = QByteArray(data.data() + 12, 8);
        pseudo.append(char(0)).append(char(6));
        pseudo.append(char(segment.size() >> 8)).append(char(segment.size()));
    } else if (version == 6) {
        if (data.size() < 40) {
            *error = QStringLiteral("IPv6 header cut short");
            return std::nullopt;
        }
        if (be16(data.data() + 4) != data.size() - 40) {
            *error = QStringLiteral("IPv6 payload length wrong");
            return std::nullopt;
        }
        // Extension headers are refused too, so the TCP segment starts right at byte 40.
        if (quint8(data[6]) != 6) {
            *error = QStringLiteral("IPv6 next header is not TCP");
            return std::nullopt;
        }
        p.ipv6 = true;
        std::memcpy(p.src.data(), data.data() + 8, 16);
        std::memcpy(p.dst.data(), data.data() + 24, 16);
        segment = data.sliced(40);
        // Both addresses, then the length in four bytes, high byte first, three zeros and the
        // protocol: 40 bytes, an even count as chaining the sum requires.
        pseudo = QByteArray(data.data() + 8, 32);
        const quint32 length = quint32(segment.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            pseudo.append(char(length >> shift));
        pseudo.append(QByteArray(3, 0)).append(char(6));
    } else {
        *error = QStringLiteral("IP version %1").arg(version);
        return std::nullopt;
    }
    if (segment.size() < 20) {
        *error = QStringLiteral("TCP header cut short");
        return std::nullopt;
    }
    // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, of which 12 are options.
    const qsizetype headerLength = (quint8(segment[12]) >> 4) * 4;
    if (headerLength < 20 || headerLength > segment.size()) {
        *error = QStringLiteral("TCP data offset wrong");
        return std::nullopt;
    }
    // The segment still contains its checksum field, so nothing has to be blanked or recomputed.
    if (!sumsToAllOnes(addBigEndianWords(addBigEndianWords(0, pseudo), segment))) {
        *error = QStringLiteral("TCP checksum wrong");
        return std::nullopt;
    }
    p.srcPort = be16(segment.data());
    p.dstPort = be16(segment.data() + 2);
    p.seq = be32(segment.data() + 4);
    p.ack = be32(segment.data() + 8);
    p.flags = quint8(segment[13]);
    p.window = be16(segment.data() + 14);
    p.options = segment.sliced(20, headerLength - 20).toByteArray();
    p.payload = segment.sliced(headerLength).toByteArray();
    return p;
}

} // namespace detail

// Whole file to packets; nullopt with *error set at the first thing wrong.
inline std::optional<Capture> readCapture(QByteArrayView file, QString *error)
{
    using namespace detail;
    Capture capture;
    bool interface = false;
    qsizetype at = 0;
    for (int blockIndex = 0; at < file.size(); ++blockIndex) {
        // The smallest block is a type, a length and the length repeated at the end, 4 bytes each.
        if (file.size() - at < 12) {
            *error = QStringLiteral("block %1 cut short").arg(blockIndex);
            return std::nullopt;
        }
        const char *b = file.data() + at;
        const quint32 type = le32(b);
        const quint32 length = le32(b + 4);
        // The order matters: the trailing length is read after the block is known to fit in the
        // file. The minimum of 12 also makes the loop advance.
        if (length < 12 || length % 4 || length > file.size() - at || le32(b + length - 4) != length) {
            *error = QStringLiteral("block %1: lengths do not agree").arg(blockIndex);
            return std::nullopt;
        }
        // Options: code, length, value padded to 4; returns false if they overrun.
        const auto readOptions = [&](qsizetype from, auto &&onOption) {
            qsizetype o = from;
            // length - 4 is where the trailing length begins. A 5-byte value is padded to 8, so
            // its option takes 4 + 8 = 12 bytes.
            while (o + 4 <= length - 4) {
                const quint16 code = le16(b + o);
                const quint16 size = le16(b + o + 2);
                if (o + 4 + ((size + 3) & ~3) > length - 4)
                    return false;
                if (code == 0)
                    return true;
                onOption(code, QByteArrayView(b + o + 4, size));
                o += 4 + ((size + 3) & ~3);
            }
            // A list without an end marker is accepted if it stops exactly at the trailing length.
            // That includes no options at all: from 24 in a block of 28.
            return o == length - 4;
        };
        if (blockIndex == 0) {
            // The byte-order value matches here only if the file was written little-endian, which
            // the le16 and le32 reads rely on. Later section headers fall through to the
            // unexpected block type.
            if (type != 0x0A0D0D0A || length < 28 || le32(b + 8) != 0x1A2B3C4D || le16(b + 12) != 1
                || le16(b + 14) != 0) {
                *error = QStringLiteral("no little-endian section header 1.0 first");
                return std::nullopt;
            }
            if (!readOptions(24, [&](quint16 code, QByteArrayView v) {
                    if (code == 4)
                        capture.userApplication = QString::fromUtf8(v);
                })) {
                *error = QStringLiteral("section header options overrun");
                return std::nullopt;
            }
        } else if (type == 1) {
            if (interface || length < 20) {
                *error = QStringLiteral("not exactly one interface");
                return std::nullopt;
            }
            interface = true;
            capture.linkType = le16(b + 8);
            // Microseconds are the format's default when the option is absent, so a missing option
            // passes the check below.
            int resolution = 6;
            if (!readOptions(16, [&](quint16 code, QByteArrayView v) {
                    if (code == 9 && v.size() == 1)
                        resolution = quint8(v[0]);
                })) {
                *error = QStringLiteral("interface options overrun");
                return std::nullopt;
            }
            if (capture.linkType != 101 || resolution != 6) {
                *error = QStringLiteral("interface is not raw IP in microseconds");
                return std::nullopt;
            }
        } else if (type == 6) {
            if (!interface || length < 32 || le32(b + 8) != 0) {
                *error = QStringLiteral("packet block %1 before its interface").arg(blockIndex);
                return std::nullopt;
            }
            const quint32 captured = le32(b + 20);
            const quint32 original = le32(b + 24);
            // Widened before rounding so that a huge captured length cannot wrap. 41 captured
            // bytes round up to 44, so dataEnd is 72 and a block without options is 76 long.
            const qsizetype dataEnd = 28 + ((qsizetype(captured) + 3) & ~3);
            if (captured != original || dataEnd + 4 > length) {
                *error = QStringLiteral("packet block %1: lengths do not agree").arg(blockIndex);
                return std::nullopt;
            }
            // Options, when there are any, fill the block exactly and end with opt_endofopt.
            QList<QString> comments;
            if (dataEnd + 4 < length) {
                bool ended = false;
                const bool fits = readOptions(dataEnd, [&](quint16 code, QByteArrayView v) {
                    if (code == 1)
                        comments.append(QString::fromUtf8(v));
                });
                // readOptions also accepts a list with no end marker, so the last four bytes
                // before the trailing length are checked here for a zero code and zero size.
                if (fits)
                    ended = length - 4 - dataEnd >= 4 && le16(b + length - 8) == 0 && le16(b + length - 6) == 0;
                if (!fits || !ended) {
                    *error = QStringLiteral("packet block %1: options overrun or do not end").arg(blockIndex);
                    return std::nullopt;
                }
            }
            for (qsizetype i = 28 + captured; i < dataEnd; ++i) {
                if (b[i] != 0) {
                    *error = QStringLiteral("packet block %1: padding not zero").arg(blockIndex);
                    return std::nullopt;
                }
            }
            // On failure parsePacket's message is wrapped with the packet's position, the same
            // index that followConversations reports.
            auto packet = parsePacket(QByteArrayView(b + 28, captured), error);
            if (!packet) {
                *error = QStringLiteral("packet %1: %2").arg(capture.packets.size()).arg(*error);
                return std::nullopt;
            }
            // The high half comes first in the block, though each half is little-endian: 1 and 5
            // give 4294967301.
            packet->timeUs = qint64(quint64(le32(b + 12)) << 32 | le32(b + 16));
            packet->comments = comments;
            capture.packets.append(*packet);
        } else {
            *error = QStringLiteral("unexpected block type %1").arg(type);
            return std::nullopt;
        }
        at += length;
    }
    // An empty file ends up here, as the loop never runs. An interface without packets is
    // accepted.
    if (!interface) {
        *error = QStringLiteral("no interface");
        return std::nullopt;
    }
    return capture;
}

// Packets to conversations, insisting on: SYN, SYN-ACK, ACK; every later packet
// with ACK set, its sequence number the next its side owes and its acknowledgement
// all the other side has sent; FIN from both sides and a last ACK to close.
// Conversations still open at the end are returned as open.
inline std::optional<QList<Conversation>> followConversations(const Capture &capture, QString *error)
{
    enum class State { SynSent, SynReceived, Established };
    // Refers to its conversation by index because appending to the list may move the elements.
    // next is the sequence number each side must use next, and its unsigned 32 bits wrap as TCP's
    // do.
    struct Tracked {
        int index;
        State state;
        quint32 next[2];
        bool fin[2];
    };
    QList<Conversation> conversations;
    // Holds just the conversations not yet closed, so a later SYN on the same addresses and ports
    // starts a new one.
    QList<Tracked> open;
    for (int i = 0; i < capture.packets.size(); ++i) {
        const Packet &p = capture.packets.at(i);
        const auto fail = [&](const QString &what) {
            *error = QStringLiteral("packet %1: %2").arg(i).arg(what);
            return std::nullopt;
        };
        int side = -1;
        qsizetype t = 0;
        for (; t < open.size(); ++t) {
            const Conversation &c = conversations.at(open.at(t).index);
            if (p.src == c.client && p.srcPort == c.clientPort && p.dst == c.server && p.dstPort == c.serverPort)
                side = 0;
            else if (p.src == c.server && p.srcPort == c.serverPort && p.dst == c.client && p.dstPort == c.clientPort)
                side = 1;
            if (side >= 0)
                break;
        }
        if (side < 0) {
            if (p.flags != Syn || !p.payload.isEmpty())
                return fail(QStringLiteral("first packet of a conversation is not a bare SYN"));
            Conversation c;
            c.ipv6 = p.ipv6;
            c.client = p.src;
            c.clientPort = p.srcPort;
            c.server = p.dst;
            c.serverPort = p.dstPort;
            c.isn[0] = p.seq;
            c.openedUs = p.timeUs;
            c.packets.append(i);
            conversations.append(c);
            // The SYN uses up one number: seq 1000 makes the client's next 1001. The server's 0 is
            // a placeholder until its SYN-ACK.
            open.append({int(conversations.size() - 1), State::SynSent, {p.seq + 1, 0}, {false, false}});
            continue;
        }
        Tracked &tr = open[t];
        Conversation &c = conversations[tr.index];
        c.packets.append(i);
        if (p.ipv6 != c.ipv6)
            return fail(QStringLiteral("IP version changed within a conversation"));
        const int otherSide = 1 - side;
        switch (tr.state) {
        case State::SynSent:
            if (side != 1 || p.flags != (Syn | Ack) || p.ack != tr.next[0] || !p.payload.isEmpty())
                return fail(QStringLiteral("no SYN-ACK after the SYN"));
            c.isn[1] = p.seq;
            tr.next[1] = p.seq + 1;
            tr.state = State::SynReceived;
            // Continues the packet loop, not the switch, so handshake packets skip the checks for
            // established conversations.
            continue;
        case State::SynReceived:
            if (side != 0 || p.flags != Ack || p.seq != tr.next[0] || p.ack != tr.next[1] || !p.payload.isEmpty())
                return fail(QStringLiteral("no ACK ending the handshake"));
            tr.state = State::Established;
            continue;
        case State::Established:
            break;
        }
        if (!(p.flags & Ack) || (p.flags & (Syn | Rst)))
            return fail(QStringLiteral("flags %1 in an open conversation").arg(p.flags, 0, 16));
        // Exact equality refuses gaps and retransmissions alike. After next 1001, a payload of 100
        // bytes makes it 1101, and a FIN makes it 1102.
        if (p.seq != tr.next[side])
            return fail(QStringLiteral("sequence %1, expected %2").arg(p.seq).arg(tr.next[side]));
        // An acknowledgement that merely lags behind fails too: each packet must cover everything
        // the other side has sent earlier in the file.
        if (p.ack != tr.next[otherSide])
            return fail(QStringLiteral("acknowledgement %1, expected %2").arg(p.ack).arg(tr.next[otherSide]));
        // A side that has sent its FIN may still send bare ACKs, which it needs to acknowledge the
        // other side's remaining data and FIN.
        if (tr.fin[side] && (!p.payload.isEmpty() || (p.flags & Fin)))
            return fail(QStringLiteral("data or FIN after this side's FIN"));
        c.bytes[side] += p.payload;
        tr.next[side] += quint32(p.payload.size());
        // The second FIN takes this branch and so cannot close the conversation itself; that waits
        // for a later packet without payload or FIN.
        if (p.flags & Fin) {
            tr.fin[side] = true;
            tr.next[side] += 1;
        } else if (tr.fin[0] && tr.fin[1] && p.payload.isEmpty()) {
            // The ACK of the second FIN ends the conversation; its ports may be used again.
            c.closedUs = p.timeUs;
            // Must stay the last step for this packet, since tr refers to the element removed
            // here.
            open.removeAt(t);
        }
    }
    return conversations;
}

} // namespace pcapread
