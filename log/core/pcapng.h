#pragma once
// Relayed bytes as a pcapng capture that Wireshark and tshark open as ordinary
// TCP traffic. Every connection pair becomes one TCP conversation between the
// client's endpoint and the destination's: a made-up three-way handshake when it
// opened, its chunks as segments with consistent sequence and acknowledgement
// numbers, and FINs when it closed. Pure: bytes in, bytes out to a QIODevice; no
// sockets, no store, no widgets.

#include <QByteArrayView>
#include <QHash>
#include <QIODevice>
#include <QString>

#include <array>

// An IPv4 or IPv6 address. IPv4 is kept IPv4-mapped (::ffff:a.b.c.d), the form it
// takes inside an IPv6 conversation.
struct TPcapAddress
{
    std::array<quint8, 16> bytes{};  // network order

    // hostOrder as QHostAddress::toIPv4Address() gives it.
    static TPcapAddress ipv4(quint32 hostOrder);
    // Sixteen bytes in network order, as Q_IPV6ADDR holds them; an IPv4-mapped
    // address counts as IPv4.
    static TPcapAddress ipv6(const quint8 *sixteen);
    bool isIpv4() const;
    // The IPv4 address in host order; only meaningful when isIpv4().
    quint32 toIpv4() const;

    friend bool operator==(const TPcapAddress &, const TPcapAddress &) = default;
};

struct TPcapEndpoint
{
    TPcapAddress address;
    quint16 port = 0;
};

// One connection pair, as it was when it opened.
struct TPcapPair
{
    quint32 number = 0;        // the pair's own number; it keys addChunk() and closePair()
    TPcapEndpoint client;      // the client program's end of the accepted connection
    TPcapEndpoint destination; // the destination the pair connected to
    qint64 openedUs = 0;       // "Connection Opened", microseconds since the epoch
};

// Writes one capture to a device, packet by packet as the calls come, so an
// export of any size needs no more memory than one packet's headers.
//
// Packets are written in call order. Wireshark numbers conversations (tcp.stream)
// by their first packet, the SYN written by openPair(): writing pair after pair
// (open, chunks, close) makes stream N the N-th pair opened, its packets together.
// Interleaving pairs in time order works as well.
//
// A conversation is IPv4 when both endpoints are IPv4, IPv6 otherwise, with an
// IPv4 endpoint IPv4-mapped.
class TPcapngWriter
{
public:
    enum class Side : quint8 { Client, Destination };

    // Largest payload of one segment: it fits the 16-bit lengths of IPv4 and IPv6
    // with the headers, so a long chunk is cut into several segments.
    static constexpr qsizetype kMaxSegment = 65000;
    // Bytes a side may send before the other acknowledges them with a segment of
    // its own; the window offered in the handshake is larger.
    static constexpr quint64 kAckEvery = quint64(1) << 20;
    static constexpr int kWindowScale = 7;   // the window is 65535 << 7, about 8 MiB
    // A comment's option has a 16-bit length.
    static constexpr qsizetype kMaxComment = 65000;

    // The device must be open for writing; it is not closed or flushed here.
    explicit TPcapngWriter(QIODevice *device);

    // Writes SYN, SYN-ACK and ACK at pair.openedUs. False on a write error, or when
    // a pair of that number is open already (nothing is written then). A comment
    // (UTF-8, cut to kMaxComment bytes) goes on the SYN as Wireshark's frame.comment.
    bool openPair(const TPcapPair &pair, QByteArrayView comment = {});
    // Bytes sent by one side at timeUs, in segments of at most kMaxSegment bytes,
    // each acknowledging all the other side sent. Empty bytes write nothing. False
    // on a write error, or when the pair is not open (nothing is written then).
    // A comment, as openPair takes it, goes on every segment of the bytes, so
    // each packet of them says where it came from.
    bool addChunk(quint32 pair, Side from, qint64 timeUs, QByteArrayView bytes, QByteArrayView comment = {});
    // FIN from the destination, FIN from the client, and the last ACK, at closedUs;
    // the pair's number may then be opened again. False on a write error, or when
    // the pair is not open.
    bool closePair(quint32 pair, qint64 closedUs);
    // Ends the capture: a capture with no packets still gets its headers. Pairs
    // not closed by now end without FIN, as they were when the capture was taken:
    // still open. False if any write failed.
    bool finish();

    bool hasError() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    qint64 packetCount() const { return m_packets; }

    // First sequence number of a side of a pair. Deterministic, so one log always
    // gives the same file, and different for each pair number, so that tshark
    // tells apart two pairs that happen to reuse the same ports.
    static quint32 initialSequence(quint32 pair, Side side);

private:
    struct Direction {
        quint32 isn = 0;
        quint64 sent = 0;        // payload bytes sent so far
        quint64 acked = 0;       // of those, acknowledged by the other side
        quint16 ipId = 0;        // IPv4 identification of the next packet
    };
    struct Conversation {
        TPcapEndpoint ends[2];   // by Side
        bool ipv6 = false;
        Direction dir[2];
    };
    enum Flag : quint8 { Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10 };

    bool writeHeaders();
    // One packet from side `from`; a SYN carries the options of the handshake.
    bool writeSegment(Conversation &c, Side from, qint64 timeUs, quint8 flags, quint32 seq, quint32 ack,
                      QByteArrayView payload = {}, QByteArrayView comment = {});
    bool write(const char *data, qint64 size);
    // Next sequence number of a side, once the handshake is done.
    static quint32 sequence(const Conversation &c, Side side);
    static Side other(Side side) { return side == Side::Client ? Side::Destination : Side::Client; }

    QIODevice *m_device;
    QHash<quint32, Conversation> m_open;
    QByteArray m_buffer;         // block head and packet headers, reused for every packet
    QString m_error;
    qint64 m_packets = 0;
    bool m_headersWritten = false;
};
