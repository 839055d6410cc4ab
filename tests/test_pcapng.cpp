/*
 * Writes pcapng captures into memory and reads them back to check that each conversation carries
 * the bytes, times, sequence numbers and comments it should. The writer's own tests turn scripts
 * of pairs and chunks into calls of TPcapngWriter, which need openPair first, then addChunk and
 * closePair, and finish last. The export tests fill a TLogStore instead and call step on a
 * TPcapngExport until it returns false. Both kinds parse the resulting bytes with readCapture,
 * group the packets with followConversations and compare them with the script or a table. Some
 * tests also hand the file to tshark or capinfos, and skip that part where the tools are not
 * installed.
 */
#include "pcapng.h"
#include "pcapngexport.h"
#include "pcapngreader.h"
#include "pcaptools.h"
#include "randombytes.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

using namespace Qt::StringLiterals;
using Side = TPcapngWriter::Side;
using namespace pcaptools;

namespace {

// Microseconds since 1970, so 1,700,000,000 seconds. The scripts add small offsets to it, which
// lets a packet's time be matched with the chunk or entry it came from.
constexpr qint64 kEpochUs = 1700000000000000;   // November 2023

// One addChunk call to come. The bytes may be empty, as in pair 7 of the samples: such a chunk has
// to be accepted but leaves no packet behind.
struct ScriptChunk {
    Side from;
    qint64 timeUs;
    QByteArray bytes;
};

// One pair as the log holds it: opened, some chunks, closed or not.
struct PairScript {
    TPcapPair pair;
    QList<ScriptChunk> chunks;
    // The tests compare this directly with the closing time the reader reports, so a conversation
    // without FINs has to read back as -1 too.
    qint64 closedUs = -1;   // -1: still open when the capture is written

    // What one side's TCP stream must hold: its chunks joined in script order. The limits between
    // chunks are gone here, as they are in a stream; the times and PSH flags are what still show
    // them.
    QByteArray sent(Side side) const
    {
        QByteArray all;
        for (const ScriptChunk &c : chunks)
            if (c.from == side)
                all += c.bytes;
        return all;
    }
};

// The address is a plain number with the first octet highest: 0x7F000001 is 127.0.0.1.
TPcapEndpoint v4(quint32 address, quint16 port)
{
    return {TPcapAddress::ipv4(address), port};
}

// An address under 2001:db8:: that ends in the given bytes, with zeros between: v6({0x42}, 6667)
// is 2001:db8::42. A tail of more than 12 bytes would run over the prefix.
TPcapEndpoint v6(std::initializer_list<quint8> tail, quint16 port)
{
    quint8 bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
    std::copy(tail.begin(), tail.end(), bytes + 16 - tail.size());
    return {TPcapAddress::ipv6(bytes), port};
}

TPcapEndpoint loopback6(quint16 port)
{
    quint8 bytes[16] = {};
    bytes[15] = 1;
    return {TPcapAddress::ipv6(bytes), port};
}

// Holds zero bytes, line breaks and values that are not valid UTF-8, so bytes handled as text
// anywhere on the way would come back changed.
QByteArray everyByte()
{
    QByteArray out;
    for (int i = 0; i < 256; ++i)
        out.append(char(i));
    return out;
}

// A pair number whose first sequence number on that side lies within `within`
// of 2^32, so its stream wraps soon.
quint32 pairWrappingSoon(Side side, quint32 within)
{
    // Tries pair numbers in turn, because the first sequence number follows from the pair number
    // and the side and cannot be set. In unsigned arithmetic 0u - within is 2^32 - within: for
    // 3000 the number must be at least 4294964296. The bound of 2^26 tries ends the search if
    // nothing fits.
    for (quint32 n = 1; n < (1u << 26); ++n)
        if (TPcapngWriter::initialSequence(n, side) >= 0u - within)
            return n;
    // ADD_FAILURE records the failure without leaving the function, so a value still has to be
    // returned.
    ADD_FAILURE() << "no pair number wraps early";
    return 0;
}

// Writes the pairs one after the other, the way an export lays them out.
QByteArray writeCapture(const QList<PairScript> &scripts, qint64 *packets = nullptr)
{
    // This function returns a value, which rules out the ASSERT macros: a refused call is recorded
    // as a failure and the writing goes on with the next one.
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    TPcapngWriter writer(&buffer);
    for (const PairScript &s : scripts) {
        EXPECT_TRUE(writer.openPair(s.pair));
        for (const ScriptChunk &c : s.chunks)
            EXPECT_TRUE(writer.addChunk(s.pair.number, c.from, c.timeUs, c.bytes));
        // A negative time means the script leaves the pair open, so closePair is not called and
        // finish has to cope with an open pair.
        if (s.closedUs >= 0) {
            EXPECT_TRUE(writer.closePair(s.pair.number, s.closedUs));
        }
    }
    EXPECT_TRUE(writer.finish());
    EXPECT_FALSE(writer.hasError());
    if (packets)
        *packets = writer.packetCount();
    return file;
}

// A negative closedUs makes a pair that is never closed.
PairScript script(quint32 number, TPcapEndpoint client, TPcapEndpoint destination, qint64 openedUs,
                  QList<ScriptChunk> chunks, qint64 closedUs)
{
    return {{number, client, destination, openedUs}, std::move(chunks), closedUs};
}

// The pairs every test writes: both IP versions, long and binary chunks, a side
// that never speaks, wrapping sequence numbers, ports used again, a pair left open.
QList<PairScript> samplePairs()
{
    const quint32 local = 0x7F000001;   // 127.0.0.1
    const qint64 t0 = kEpochUs;
    // The client of this pair sends 30000 bytes in its first chunk and the first sequence number
    // is at most 20000 short of 2^32, so the wrap falls inside that chunk.
    const quint32 clientWraps = pairWrappingSoon(Side::Client, 20000);
    // Here the destination sends two chunks of 2000 bytes. With at most 3000 to go, the 4000 bytes
    // pass 2^32 in the second chunk at the latest.
    const quint32 destinationWraps = pairWrappingSoon(Side::Destination, 3000);
    // The order matters: a pair's place in this list is the stream number tshark gives it.
    // RealToolsReadEveryPairBack expects HTTP requests in streams 0 and 5 and PostgreSQL in stream
    // 1, so a pair put in between would shift them.
    return {
        script(1, v4(local, 40001), v4(0x7F000002, 80), t0,
               {{Side::Client, t0 + 10, "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n"_ba},
                {Side::Destination, t0 + 250, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"_ba}},
               t0 + 400),
        // PostgreSQL: startup message, authentication ok and ready, one query.
        script(2, v4(local, 40002), loopback6(15432), t0 + 1000000,
               {{Side::Client, t0 + 1000100,
                 "\0\0\0\x25\0\x03\0\0user\0postgres\0database\0test\0\0"_ba},
                {Side::Destination, t0 + 1000200, "R\0\0\0\x08\0\0\0\0Z\0\0\0\x05I"_ba},
                {Side::Client, t0 + 1000300, "Q\0\0\0\x0dSELECT 1\0"_ba},
                {Side::Destination, t0 + 1000400, "Z\0\0\0\x05I"_ba}},
               t0 + 1000500),
        // One chunk of several segments, of every byte value; the destination says nothing.
        script(3, v4(0x0A000005, 51000), v4(0xC0A80101, 6667), t0 + 2000000,
               {{Side::Client, t0 + 2000001, randomBytes(3 * TPcapngWriter::kMaxSegment + 17, 3)},
                {Side::Client, t0 + 2000002, everyByte()}},
               t0 + 2000003),
        // Sequence numbers pass 2^32 on each side in turn.
        script(clientWraps, v4(local, 40004), v6({0x42}, 6667), t0 + 3000000,
               {{Side::Client, t0 + 3000001, randomBytes(30000, 4)},
                {Side::Destination, t0 + 3000002, "welcome\r\n"_ba},
                {Side::Client, t0 + 3000003, randomBytes(70000, 5)}},
               t0 + 3000004),
        script(destinationWraps, v6({0x07}, 40005), v4(0x7F000002, 6667), t0 + 4000000,
               {{Side::Destination, t0 + 4000001, randomBytes(2000, 6)},
                {Side::Destination, t0 + 4000002, randomBytes(2000, 7)},
                {Side::Client, t0 + 4000003, "bye"_ba}},
               t0 + 4000004),
        // The ports of the first pair again, as a new connection.
        script(6, v4(local, 40001), v4(0x7F000002, 80), t0 + 5000000,
               {{Side::Client, t0 + 5000001, "GET /again HTTP/1.1\r\nHost: example\r\n\r\n"_ba}},
               t0 + 5000002),
        // More than kAckEvery one way, so the quiet side acknowledges on its own.
        script(7, v4(local, 40007), v4(0x7F000002, 6667), t0 + 6000000,
               {{Side::Destination, t0 + 6000001, randomBytes(2 * qsizetype(TPcapngWriter::kAckEvery) + 999, 8)},
                {Side::Destination, t0 + 6000002, QByteArray()}},
               t0 + 6000003),
        // Still open when the capture is taken: no FIN.
        script(8, v4(local, 40008), v4(0x7F000002, 6667), t0 + 7000000,
               {{Side::Client, t0 + 7000001, "PING :still here\r\n"_ba},
                {Side::Destination, t0 + 7000002, "PONG :still here\r\n"_ba}},
               -1),
    };
}

// Takes the samples through the writer and the reader, first checking each conversation as a whole
// and then walking its packets in order: handshake, chunks, closing.
TEST(Pcapng, ReadsBackAsConsistentConversations)
{
    const QList<PairScript> scripts = samplePairs();
    qint64 packets = 0;
    const QByteArray file = writeCapture(scripts, &packets);

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    // Link type 101 is raw IP: packets start at the IP header, with no Ethernet frame around them.
    EXPECT_EQ(capture->linkType, 101);
    EXPECT_EQ(capture->userApplication, u"Quillmere"_s);
    EXPECT_EQ(capture->packets.size(), packets);
    const auto conversations = pcapread::followConversations(*capture, &error);
    ASSERT_TRUE(conversations) << qPrintable(error);
    ASSERT_EQ(conversations->size(), scripts.size());

    for (qsizetype i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        const PairScript &s = scripts.at(i);
        const pcapread::Conversation &c = conversations->at(i);
        EXPECT_EQ(c.ipv6, !s.pair.client.address.isIpv4() || !s.pair.destination.address.isIpv4());
        // Addresses are compared in their 16-byte form, where an IPv4 address is held as
        // IPv4-mapped. The same line therefore serves both versions.
        EXPECT_EQ(c.client, s.pair.client.address.bytes);
        EXPECT_EQ(c.clientPort, s.pair.client.port);
        EXPECT_EQ(c.server, s.pair.destination.address.bytes);
        EXPECT_EQ(c.serverPort, s.pair.destination.port);
        EXPECT_EQ(c.isn[0], TPcapngWriter::initialSequence(s.pair.number, Side::Client));
        EXPECT_EQ(c.isn[1], TPcapngWriter::initialSequence(s.pair.number, Side::Destination));
        // EXPECT_TRUE around the comparison keeps a failure from printing both streams, which can
        // run to 100000 bytes and more.
        EXPECT_TRUE(c.bytes[0] == s.sent(Side::Client));
        EXPECT_TRUE(c.bytes[1] == s.sent(Side::Destination));
        EXPECT_EQ(c.openedUs, s.pair.openedUs);
        EXPECT_EQ(c.closedUs, s.closedUs);

        // Handshake at the opening, FINs at the closing, each chunk's segments at
        // its own time with PSH on the last; no segment longer than the MSS.
        const auto packet = [&](qsizetype k) -> const pcapread::Packet & { return capture->packets.at(c.packets.at(k)); };
        // packet(k) counts within this conversation, and c.packets turns that into an index into
        // the capture. The first three are SYN, SYN-ACK and ACK.
        for (qsizetype k = 0; k < 3; ++k)
            EXPECT_EQ(packet(k).timeUs, s.pair.openedUs);
        for (qsizetype k = 0; k < 2; ++k) {
            // Only the two SYN packets are looked at here. Their options begin with the maximum
            // segment size, whose value is the big-endian number at offset 2 after a kind and a
            // length byte; the last of the eight bytes is the window scale's shift. The size is
            // asserted first because the next lines index into it.
            ASSERT_EQ(packet(k).options.size(), 8);
            EXPECT_EQ(qFromBigEndian<quint16>(packet(k).options.constData() + 2), TPcapngWriter::kMaxSegment);
            EXPECT_EQ(int(packet(k).options.at(7)), TPcapngWriter::kWindowScale);
        }
        // A closed pair ends in three packets: two FINs and the last acknowledgement. An open pair
        // has none, and the bounds below then reach to the end of the conversation.
        const qsizetype closing = s.closedUs < 0 ? 0 : 3;
        for (qsizetype k = c.packets.size() - closing; k < c.packets.size(); ++k)
            EXPECT_EQ(packet(k).timeUs, s.closedUs);
        // From here k is the next packet not yet accounted for, starting behind the handshake. It
        // is carried from chunk to chunk, so the packets must come in the order of the script.
        qsizetype k = 3;
        for (const ScriptChunk &chunk : s.chunks) {
            const bool fromClient = chunk.from == Side::Client;
            qsizetype left = chunk.bytes.size();
            // An empty chunk starts with nothing left, so the loop is passed over and no packet is
            // expected for it.
            while (left > 0) {
                // If bytes were missing, the walk would run on into the FINs or past the end of
                // the list; this stops it there.
                ASSERT_LT(k, c.packets.size() - closing);
                const pcapread::Packet &p = packet(k++);
                if (p.payload.isEmpty()) {
                    // The quiet side's own acknowledgement.
                    EXPECT_EQ(p.srcPort == s.pair.client.port, !fromClient);
                    EXPECT_EQ(p.flags, pcapread::Ack);
                    continue;
                }
                // Telling the sender by its port works because the two ports of each sample pair
                // differ.
                EXPECT_EQ(p.srcPort == s.pair.client.port, fromClient);
                EXPECT_EQ(p.timeUs, chunk.timeUs);
                EXPECT_LE(p.payload.size(), TPcapngWriter::kMaxSegment);
                // What is left reaches 0 on the chunk's last segment, and only that one may carry
                // PSH. A chunk of 3 * kMaxSegment + 17 bytes thus shows PSH on its final segment
                // alone.
                left -= p.payload.size();
                EXPECT_EQ(p.flags, pcapread::Ack | (left == 0 ? pcapread::Psh : 0));
            }
            // A segment that took in bytes of the following chunk as well would bring this below
            // zero, which ends the loop but fails here.
            ASSERT_EQ(left, 0);
        }
        // What is left is at most one pure acknowledgement of the last chunk.
        EXPECT_LE(c.packets.size() - closing - k, 1);
    }
}

// Past 4 GiB one way, the sequence numbers have gone round the 32-bit space
// and still match the bytes sent. Only the beginning and the end of the file
// are kept: the packets in between are written and dropped.
class KeepingDevice : public QIODevice
{
public:
    // QIODevice refuses to write until it is open, so the device opens itself.
    KeepingDevice() { open(QIODevice::WriteOnly); }
    QByteArray kept;
    bool keep = true;
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Reports the full size even for bytes it drops; a smaller result would look like a failed
    // write to the writer. The written count includes the dropped bytes, so it gives the size the
    // whole file would have had.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (keep)
            kept.append(data, size);
        written += size;
        return size;
    }
};

TEST(Pcapng, SequenceNumbersWrapPastFourGibibytes)
{
    KeepingDevice device;
    TPcapngWriter writer(&device);
    const TPcapPair pair{9, v4(0x7F000001, 40009), v4(0x7F000002, 6667), kEpochUs};
    ASSERT_TRUE(writer.openPair(pair));
    ASSERT_TRUE(writer.addChunk(9, Side::Destination, kEpochUs + 1, "hello\r\n"));
    // Switched between two calls of the writer, so what is dropped is whole packets and the kept
    // parts still join into a capture that can be parsed. This relies on each call having passed
    // its packets to the device by the time it returns.
    device.keep = false;
    // One block of 64 MiB is sent again and again, so the test needs memory for that block and not
    // for the 4 GiB of the stream.
    const QByteArray block = randomBytes(64 << 20, 9);
    // 65 * 67108864 is 4362076160 bytes, which is 2^32 and 67108864 more. The client's sequence
    // numbers go round once and end one block beyond where they started.
    const int blocks = 65;   // 4160 MiB
    for (int i = 0; i < blocks; ++i)
        ASSERT_TRUE(writer.addChunk(9, Side::Client, kEpochUs + 2 + i, block));
    device.keep = true;
    ASSERT_TRUE(writer.addChunk(9, Side::Client, kEpochUs + 100, "tail"));
    ASSERT_TRUE(writer.closePair(9, kEpochUs + 101));
    ASSERT_TRUE(writer.finish());
    EXPECT_GT(device.written, qint64(blocks) * block.size());

    QString error;
    const auto capture = pcapread::readCapture(device.kept, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    // Kept are the three packets of the handshake, the destination's greeting, the tail and the
    // three of the closing. The segments of the blocks, and any acknowledgements written among
    // them, were dropped.
    ASSERT_EQ(capture->packets.size(), 3 + 1 + 1 + 3);
    const quint64 sent = quint64(blocks) * quint64(block.size());
    const quint32 clientIsn = TPcapngWriter::initialSequence(9, Side::Client);
    const quint32 destinationIsn = TPcapngWriter::initialSequence(9, Side::Destination);
    const pcapread::Packet &tail = capture->packets.at(4);
    EXPECT_EQ(tail.payload, "tail"_ba);
    // The SYN uses up one sequence number, so the first byte has isn + 1. The sum is made in 64
    // bits and the cast cuts it to 32, which is the wrap the test is about.
    EXPECT_EQ(tail.seq, quint32(clientIsn + 1 + sent));
    // The 7 is the length of "hello\r\n", all the destination has sent, with one more for its SYN.
    EXPECT_EQ(tail.ack, destinationIsn + 1 + 7);
    const pcapread::Packet &clientFin = capture->packets.at(6);
    EXPECT_EQ(clientFin.flags, pcapread::Fin | pcapread::Ack);
    // The FIN comes right after the 4 bytes of the tail.
    EXPECT_EQ(clientFin.seq, quint32(clientIsn + 1 + sent + 4));
    const pcapread::Packet &lastAck = capture->packets.at(7);
    // A FIN uses up a sequence number as a SYN does, hence the last 1.
    EXPECT_EQ(lastAck.ack, quint32(clientIsn + 1 + sent + 4 + 1));
}

// Calls out of turn write nothing and say so; a failing device stops the writer.
TEST(Pcapng, RefusesWhatItCannotWrite)
{
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    TPcapngWriter writer(&buffer);
    const TPcapPair pair{1, v4(0x7F000001, 40001), v4(0x7F000002, 80), kEpochUs};
    // No pair has been opened yet, so there is no conversation these two calls could belong to.
    EXPECT_FALSE(writer.addChunk(1, Side::Client, kEpochUs, "x"));
    EXPECT_FALSE(writer.closePair(1, kEpochUs));
    // The refused calls have added no packet, so this is the size of the file's headers alone. The
    // empty capture further down must come to the same size.
    const qsizetype headers = file.size();
    EXPECT_GT(headers, 0);
    ASSERT_TRUE(writer.openPair(pair));
    const qsizetype opened = file.size();
    // A number that is already open cannot be opened again; a second handshake inside the same
    // conversation would make it unreadable.
    EXPECT_FALSE(writer.openPair(pair));
    // An empty chunk is no mistake of the caller: the call succeeds, and the file keeps its size.
    EXPECT_TRUE(writer.addChunk(1, Side::Client, kEpochUs, QByteArrayView()));
    EXPECT_EQ(file.size(), opened);
    // Only the handshake counts: neither the refused calls nor the empty chunk has added to it.
    EXPECT_EQ(writer.packetCount(), 3);
    // A call out of turn returns false but is not an error. hasError tells of the device, and the
    // writer can still be used.
    EXPECT_FALSE(writer.hasError());
    ASSERT_TRUE(writer.finish());

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    EXPECT_EQ(capture->packets.size(), 3);

    // Nothing written yet: the headers alone make a valid empty capture.
    QByteArray empty;
    QBuffer emptyBuffer(&empty);
    emptyBuffer.open(QIODevice::WriteOnly);
    TPcapngWriter nothing(&emptyBuffer);
    ASSERT_TRUE(nothing.finish());
    EXPECT_EQ(empty.size(), headers);
    const auto none = pcapread::readCapture(empty, &error);
    ASSERT_TRUE(none) << qPrintable(error);
    EXPECT_TRUE(none->packets.isEmpty());

    // A buffer opened for reading only refuses each write, which stands in for a full disk or a
    // lost file.
    QBuffer readOnly(&file);
    readOnly.open(QIODevice::ReadOnly);
    TPcapngWriter failing(&readOnly);
    EXPECT_FALSE(failing.openPair(pair));
    EXPECT_TRUE(failing.hasError());
    EXPECT_FALSE(failing.errorString().isEmpty());
    // After the first failed write the later calls fail as well, finish included, so a caller that
    // checks only finish still learns of it.
    EXPECT_FALSE(failing.addChunk(1, Side::Client, kEpochUs, "x"));
    EXPECT_FALSE(failing.finish());
    EXPECT_EQ(failing.packetCount(), 0);
}

TEST(Pcapng, AddressesKeepTheirVersion)
{
    const TPcapAddress a = TPcapAddress::ipv4(0xC0A80001);
    EXPECT_TRUE(a.isIpv4());
    EXPECT_EQ(a.toIpv4(), 0xC0A80001u);
    // The address ::ffff:192.168.0.1. An IPv4 address is stored this way, so the same 16 bytes
    // given as IPv6 compare equal and count as IPv4 again.
    const std::array<quint8, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1};
    EXPECT_EQ(a.bytes, mapped);
    EXPECT_EQ(TPcapAddress::ipv6(mapped.data()), a);
    EXPECT_FALSE(loopback6(1).address.isIpv4());
}

// --- A log exported ---------------------------------------------------------

TEST(PcapngExport, EndpointsOfTheLogBecomeAddressesOfTheCapture)
{
    const quint8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const quint8 doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    // Literal addresses are accepted with or without brackets, and a mapped one comes out as IPv4.
    // A host name, an incomplete address and an empty text give no endpoint, since a packet needs
    // an address in numbers.
    const struct {
        QString address;
        std::optional<TPcapAddress> expected;
    } cases[] = {
        {u"127.0.0.1"_s, TPcapAddress::ipv4(0x7F000001)},
        {u"::ffff:10.0.0.1"_s, TPcapAddress::ipv4(0x0A000001)},
        {u"::1"_s, TPcapAddress::ipv6(loopback)},
        {u"[::1]"_s, TPcapAddress::ipv6(loopback)},
        {u"2001:db8::7"_s, TPcapAddress::ipv6(doc)},
        {u"irc.example.net"_s, std::nullopt},
        {u"10.0.0"_s, std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        const auto end = PcapEndpoint({c.address, 6667});
        // Asserted, because the expected value is dereferenced below whenever an endpoint came
        // back.
        ASSERT_EQ(end.has_value(), c.expected.has_value());
        if (end) {
            EXPECT_EQ(end->address, *c.expected);
            EXPECT_EQ(end->port, 6667);
        }
    }
}

namespace {

// A pair of 0 marks an entry that belongs to no connection; it is stored with a default TLogPair.
struct LogEntry {
    quint32 pair;
    TLogEvent event;
    qint64 usecs;
    QByteArray data;
};

// The pairs the export test's log speaks of.
TLogPair logPair(quint32 number)
{
    // The client's port follows from the pair number, 40002 for pair 2, so the ports alone tell
    // the conversations apart.
    const TLogEndpoint client{u"127.0.0.1"_s, quint16(40000 + number)};
    switch (number) {
    case 1: return {1, client, {u"::1"_s, 6667}};              // an IPv6 destination
    case 3: return {3, client, {}};                            // never connected
    default: return {number, client, {u"127.0.0.2"_s, 80}};
    }
}

// The opening time is that of the Opened entry or, where there is none, of the pair's first bytes.
// A pair without a Closed entry has -1 as its closing time.
struct Expected {
    quint32 number;
    QByteArray sent[2];   // by the client, by the destination
    qint64 openedUs;
    qint64 closedUs;
};

} // namespace

// The log a relay leaves: pairs that connected out of accept order, chunks of
// several pairs in turn, an IPv6 destination, a pair that never connected, one
// whose opening a Clear took away and that is still open, entries of no pair
// and notes about a pair; bytes logged as a dump go as they are. Each pair is
// one conversation, in pair order, with the bytes each side sent at the times
// of its entries; entries logged after the export began are left out.
TEST(PcapngExport, EveryPairOfTheLogIsOneConversationInPairOrder)
{
    const qint64 t = kEpochUs;
    const QByteArray request = "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n"_ba;
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"_ba;
    const QByteArray big = randomBytes(3 * TPcapngWriter::kMaxSegment + 5, 31);
    using E = TLogEvent;
    // Pair 2 opens before pair 1, yet pair 1 must come first in the capture. That means the export
    // cannot simply write the entries in the order they lie in the log.
    const LogEntry entries[] = {
        {2, E::Opened, t, {}},
        {1, E::Opened, t + 10, {}},
        {2, E::FromClient, t + 20, request},
        {1, E::FromClient, t + 30, "hello"_ba},
        {0, E::None, t + 40, "a note of no pair"_ba},
        {2, E::FromDestination, t + 50, reply},
        {1, E::FromDestination, t + 60, big},
        {1, E::None, t + 70, "a note about pair 1"_ba},
        {4, E::Opened, t + 80, {}},
        {2, E::Closed, t + 90, {}},
        {3, E::Closed, t + 100, {}},
        {5, E::FromDestination, t + 110, "late bytes"_ba},
        {4, E::FromClient, t + 120, everyByte()},
        {1, E::Closed, t + 130, {}},
        {5, E::FromClient, t + 140, "more"_ba},
        {4, E::FromDestination, t + 150, {}},
        {4, E::Closed, t + 160, {}},
    };
    // Pair 3 is absent, as it has no destination address to write. Pair 5 opens at t + 110 with
    // its first bytes and stays open. The empty entry of pair 4 at t + 150 adds nothing to what
    // its destination sent.
    const Expected expected[] = {
        {1, {"hello"_ba, big}, t + 10, t + 130},
        {2, {request, reply}, t, t + 90},
        {4, {everyByte(), {}}, t + 80, t + 160},
        {5, {"more"_ba, "late bytes"_ba}, t + 110, -1},
    };
    auto store = std::make_shared<TLogStore>();
    // Pair 4 is stored to be shown as a dump. Its bytes must come out of the export as they went
    // in, not as the text of the dump.
    for (const LogEntry &e : entries)
        store->append(clBlack, u"caption"_s, e.usecs, e.pair == 4 ? TLogStore::Render::Dump : TLogStore::Render::Text,
                      e.data, e.pair ? logPair(e.pair) : TLogPair(), e.event);

    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    // The range of entries to export is settled here. The entry appended next goes into the same
    // store but must not reach the file, or pair 5 would have more bytes than expected.
    TPcapngExport exporter(store, &buffer);
    store->append(clBlack, u"caption"_s, t + 200, TLogStore::Render::Text, "after the export began"_ba, logPair(5),
                  E::FromClient);
    // Small steps: the export goes on from where each step left off.
    int steps = 0;
    double done = 0;
    // step returns true while there is more to do. The progress it reports may stand still but
    // never go back, and the limit of 1000 steps turns an export that gets nowhere into a failure
    // instead of a hang.
    while (exporter.step(200)) {
        EXPECT_GE(exporter.done(), done);
        done = exporter.done();
        ASSERT_LT(++steps, 1000);
    }
    // Shows that a step of 200 really stops midway; if everything were done in the first call,
    // going on from where a step left off would not be tested.
    EXPECT_GT(steps, 3);
    EXPECT_EQ(exporter.done(), 1.0);
    // Calling step again after the end does nothing more and returns false once more.
    EXPECT_FALSE(exporter.step());
    ASSERT_FALSE(exporter.hasError()) << qPrintable(exporter.errorString());
    EXPECT_EQ(exporter.conversations(), qint64(std::size(expected)));

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    const auto conversations = pcapread::followConversations(*capture, &error);
    ASSERT_TRUE(conversations) << qPrintable(error);
    ASSERT_EQ(conversations->size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < conversations->size(); ++i) {
        const Expected &x = expected[i];
        SCOPED_TRACE(x.number);
        const pcapread::Conversation &c = conversations->at(i);
        const TLogPair pair = logPair(x.number);
        // Dereferenced without a check: the pairs expected here have literal addresses at both
        // ends, and pair 3 is not among them.
        const TPcapEndpoint client = *PcapEndpoint(pair.client);
        const TPcapEndpoint destination = *PcapEndpoint(pair.destination);
        EXPECT_EQ(c.ipv6, x.number == 1);   // the IPv4 client IPv4-mapped
        EXPECT_EQ(c.client, client.address.bytes);
        EXPECT_EQ(c.clientPort, client.port);
        EXPECT_EQ(c.server, destination.address.bytes);
        EXPECT_EQ(c.serverPort, destination.port);
        EXPECT_EQ(c.isn[0], TPcapngWriter::initialSequence(x.number, Side::Client));
        EXPECT_TRUE(c.bytes[0] == x.sent[0]);
        EXPECT_TRUE(c.bytes[1] == x.sent[1]);
        EXPECT_EQ(c.openedUs, x.openedUs);
        EXPECT_EQ(c.closedUs, x.closedUs);
        // Every packet of bytes carries the time of its entry.
        for (int k : c.packets) {
            const pcapread::Packet &p = capture->packets.at(k);
            if (p.payload.isEmpty())
                continue;
            // A long entry is split into segments, so a payload is looked for inside the entry's
            // data and not compared with the whole. Pair and time have to match as well.
            const bool found = std::any_of(std::begin(entries), std::end(entries), [&](const LogEntry &e) {
                return e.pair == x.number && e.usecs == p.timeUs && e.data.contains(p.payload);
            });
            EXPECT_TRUE(found) << "a segment at " << p.timeUs;
        }
    }

    // A store of one pair's entries, as "Only this connection" shows, exports that pair alone.
    auto part = std::make_shared<TLogStore>();
    // Builds a second store from the entries of pair 2. Its export must still find the original
    // times, as the check of the closing at t + 90 shows.
    for (qint64 i = 0; i < store->entryCount(); ++i) {
        if (store->entryPair(i) == 2)
            part->appendFrom(store, i);
    }
    QByteArray one;
    QBuffer oneBuffer(&one);
    oneBuffer.open(QIODevice::WriteOnly);
    TPcapngExport partExport(part, &oneBuffer);
    while (partExport.step()) {
    }
    const auto oneCapture = pcapread::readCapture(one, &error);
    ASSERT_TRUE(oneCapture) << qPrintable(error);
    const auto oneConversation = pcapread::followConversations(*oneCapture, &error);
    ASSERT_TRUE(oneConversation) << qPrintable(error);
    ASSERT_EQ(oneConversation->size(), 1);
    EXPECT_EQ(oneConversation->at(0).bytes[0], request);
    EXPECT_EQ(oneConversation->at(0).bytes[1], reply);
    EXPECT_EQ(oneConversation->at(0).closedUs, t + 90);

    // A log with nothing relayed still exports a capture that opens.
    QByteArray empty;
    QBuffer emptyBuffer(&empty);
    emptyBuffer.open(QIODevice::WriteOnly);
    TPcapngExport nothing(std::make_shared<TLogStore>(), &emptyBuffer);
    // With no entries the first step is already the last, but it must leave the file's headers
    // behind for the reader to accept.
    EXPECT_FALSE(nothing.step());
    const auto emptyCapture = pcapread::readCapture(empty, &error);
    ASSERT_TRUE(emptyCapture) << qPrintable(error);
    EXPECT_TRUE(emptyCapture->packets.isEmpty());
}

// A pair whose TLS the program answered carries cleartext: the capture says so
// on the pair's first packet, from the entry that tells of it wherever that
// lies in the log, and still holds only the relayed bytes. A failed TLS is
// said the same way; other notes about a pair are not.
TEST(PcapngExport, DecryptedPairsSaySoOnTheirFirstPacket)
{
    const qint64 t = kEpochUs;
    const QByteArray established = "client: TLS 1.3, TLS_AES_128_GCM_SHA256, asked for example.com\n"
                                   "destination: TLS 1.3, TLS_AES_256_GCM_SHA384, CN=example.com\n"_ba;
    const QByteArray failed = "client: alert unknown_ca: it does not trust the program's authority\n"_ba;
    const QString decrypted = u"Decrypted by Quillmere: TLS between the client and the program, and between the "
                              u"program and the destination; the packets carry the cleartext"_s;
    using E = TLogEvent;
    struct Entry {
        quint32 pair;
        E event;
        QString caption;
        QByteArray data;
    };
    // The failure of pair 2 is logged after its first bytes. Since the comment goes on the SYN,
    // the export has to know of it before it writes the pair's first packet, which one pass over
    // the entries in order would not give.
    const QList<Entry> entries = {
        {1, E::Opened, u"Connection Opened"_s, {}},
        {2, E::Opened, u"Connection Opened"_s, {}},
        {1, E::None, TlsEstablishedCaption(), established},
        {1, E::FromClient, u"From Local"_s, "GET / HTTP/1.1\r\n\r\n"_ba},
        {2, E::FromClient, u"From Local"_s, "\x16\x03\x01\x00\x05hello"_ba},
        {2, E::None, TlsFailedCaption(), failed},
        {3, E::Opened, u"Connection Opened"_s, {}},
        {3, E::None, u"a note"_s, "not about TLS"_ba},
        {1, E::FromDestination, u"From Remote"_s, "HTTP/1.1 204 No Content\r\n\r\n"_ba},
        {3, E::FromClient, u"From Local"_s, "plain"_ba},
        // Its opening cleared away: the conversation starts at its first bytes.
        {4, E::None, TlsEstablishedCaption(), established},
        {4, E::FromDestination, u"From Remote"_s, "late"_ba},
        {1, E::Closed, u"Connection Closed"_s, {}},
        {2, E::Closed, u"Connection Closed"_s, {}},
    };
    // The comment is a fixed sentence, a line break and the entry's text without its final line
    // break. Pair 3 expects none, as its note has another caption than the two for TLS.
    const struct {
        QList<QString> comment;   // of the first packet; none for no comment
        QByteArray sent[2];
    } expected[] = {
        {{decrypted + u'\n' + QString::fromUtf8(established).trimmed()},
         {"GET / HTTP/1.1\r\n\r\n"_ba, "HTTP/1.1 204 No Content\r\n\r\n"_ba}},
        {{u"Quillmere could not decrypt this connection's TLS\n"_s + QString::fromUtf8(failed).trimmed()},
         {"\x16\x03\x01\x00\x05hello"_ba, {}}},
        {{}, {"plain"_ba, {}}},
        {{decrypted + u'\n' + QString::fromUtf8(established).trimmed()}, {{}, "late"_ba}},
    };
    auto store = std::make_shared<TLogStore>();
    qint64 usecs = t;
    for (const Entry &e : entries) {
        const TLogPair pair{e.pair, {u"127.0.0.1"_s, quint16(41000 + e.pair)}, {u"127.0.0.2"_s, 443}};
        // The time moves on before it is stored, so the first entry lies at t + 10 and no two
        // entries share a time.
        store->append(clBlack, e.caption, usecs += 10, TLogStore::Render::Text, e.data, pair, e.event);
    }
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    TPcapngExport exporter(store, &buffer);
    // One entry a step: the comment is found however the steps fall.
    for (int steps = 0; exporter.step(1); ++steps)
        ASSERT_LT(steps, 1000);
    ASSERT_FALSE(exporter.hasError()) << qPrintable(exporter.errorString());

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    const auto conversations = pcapread::followConversations(*capture, &error);
    ASSERT_TRUE(conversations) << qPrintable(error);
    ASSERT_EQ(conversations->size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < conversations->size(); ++i) {
        SCOPED_TRACE(i + 1);
        const pcapread::Conversation &c = conversations->at(i);
        // The whole list is compared, so a second comment on the packet would fail as well, and
        // pair 3 must have an empty one.
        EXPECT_EQ(capture->packets.at(c.packets.first()).comments, expected[i].comment);
        for (qsizetype k = 1; k < c.packets.size(); ++k)
            EXPECT_TRUE(capture->packets.at(c.packets.at(k)).comments.isEmpty()) << k;
        EXPECT_TRUE(c.bytes[0] == expected[i].sent[0]);
        EXPECT_TRUE(c.bytes[1] == expected[i].sent[1]);
    }

    const QString tshark = QStandardPaths::findExecutable(u"tshark"_s);
    // Reached only after the checks on the bytes in memory. A failure recorded there still fails
    // the test, skipped or not.
    if (tshark.isEmpty())
        GTEST_SKIP() << "tshark is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"decrypted.pcapng"_s);
    {
        // The inner block closes the file, and so writes out what is buffered, before tshark opens
        // it.
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(file), file.size());
    }
    const QList<QByteArrayList> rows = fieldRows(runTool(tshark, {u"-r"_s, path, u"-Y"_s, u"frame.comment"_s, u"-T"_s,
                                                                  u"fields"_s, u"-e"_s, u"tcp.stream"_s, u"-e"_s,
                                                                  u"tcp.flags.syn"_s, u"-e"_s, u"frame.comment"_s})
                                                      .out);
    ASSERT_EQ(rows.size(), 3);
    // The filter leaves only packets with a comment. Stream 2 is pair 3, which has none, so it is
    // missing between 1 and 3.
    const QByteArray streams[] = {"0", "1", "3"};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows.at(i).size(), 3);
        EXPECT_EQ(rows.at(i).at(0), streams[i]);
        // The SYN flag shows that the comment sits on the packet that opens the conversation. Pair
        // 4 has one too, though its Opened entry is gone.
        EXPECT_EQ(rows.at(i).at(1), "1");
        EXPECT_TRUE(rows.at(i).at(2).startsWith(i == 1 ? "Quillmere could not decrypt" : "Decrypted by Quillmere"))
            << rows.at(i).at(2).constData();
    }
}

// What the user did to a conversation is on the packets that carry it: bytes
// typed to a side go from the other side's end and say who sent them (every
// segment of a long one); an edited chunk says so and how long the chunk held
// was, matched to its held entry side by side and in order; held and dropped
// chunks never reach the wire and do not end the conversation; what was
// dropped is counted on the first packet, after what is said of TLS.
TEST(PcapngExport, TheUsersActsAreToldOnTheirPackets)
{
    using E = TLogEvent;
    // One hundred bytes more than a segment holds, so what the user typed takes two packets and
    // both must say who sent it.
    const QByteArray typed(TPcapngWriter::kMaxSegment + 100, 'T');
    const QString sent = u"Sent by the user through Quillmere"_s;
    const QString edited = u"Edited by the user in Quillmere"_s;
    struct Entry {
        quint32 pair;
        E event;
        QString caption;
        QByteArray data;
    };
    // Held entries of a side are used up in order. "GET /edited" takes "GET /a", 6 bytes; the
    // unchanged "GET /bb" takes its own entry; "yz" takes "x", 1 byte. If the unchanged chunk did
    // not use up its entry, "yz" would be said to replace 7 bytes.
    const QList<Entry> entries = {
        {1, E::Opened, u"Connection Opened"_s, {}},
        {1, E::HeldFromClient, u"Held From Local"_s, "GET /a"_ba},
        {1, E::HeldFromClient, u"Held From Local"_s, "GET /bb"_ba},
        {2, E::Opened, u"Connection Opened"_s, {}},
        {1, E::EditedFromClient, u"From Local (edited)"_s, "GET /edited"_ba},   // answers "GET /a"
        {1, E::FromClient, u"From Local"_s, "GET /bb"_ba},                      // "GET /bb", unchanged
        {1, E::SentToClient, u"Sent To Local"_s, "typed to local"_ba},
        {1, E::HeldFromDestination, u"Held From Remote"_s, "secret"_ba},
        {2, E::None, TlsEstablishedCaption(), "client: TLS 1.3\n"_ba},
        {1, E::DroppedFromDestination, u"Dropped From Remote"_s, "secret"_ba},
        {1, E::SentToDestination, u"Sent To Remote"_s, typed},
        {1, E::HeldFromClient, u"Held From Local"_s, "x"_ba},
        {2, E::DroppedFromClient, u"Dropped From Local"_s, "ab"_ba},
        {1, E::EditedFromClient, u"From Local (edited)"_s, "yz"_ba},
        {1, E::FromDestination, u"From Remote"_s, "reply"_ba},
        // Its held entry cleared away: no size to tell.
        {1, E::EditedFromDestination, u"From Remote (edited)"_s, "e"_ba},
        {1, E::HeldFromClient, u"Held From Local"_s, "abc"_ba},
        {1, E::DroppedFromClient, u"Dropped From Local"_s, "abc"_ba},
        {2, E::DroppedFromClient, u"Dropped From Local"_s, "cde"_ba},
        {1, E::None, u"Replay"_s, "Replays connection 1"_ba},
        {1, E::Closed, u"Connection Closed"_s, {}},
    };
    // Bytes sent to the client belong to the destination's stream and the other way round. Pair 1
    // dropped "abc" from the client and "secret" from the destination, 3 and 6 bytes. Pair 2
    // dropped 2 and 3 bytes, told as 5 in two chunks, and has a conversation although no byte of
    // it was relayed.
    const struct {
        QList<QString> first;               // the comment of the SYN
        QByteArray sent[2];
        QList<QList<QString>> payloadComments;   // of each packet with bytes, in order
    } expected[] = {
        {{u"The user dropped 3 bytes from the client (1 chunk)\n\n"
          u"The user dropped 6 bytes from the destination (1 chunk)"_s},
         {"GET /edited"_ba + "GET /bb"_ba + typed + "yz"_ba, "typed to local"_ba + "reply"_ba + "e"_ba},
         {{edited + u"; the held original was 6 bytes"_s}, {}, {sent}, {sent}, {sent},
          {edited + u"; the held original was 1 byte"_s}, {}, {edited}}},
        {{u"Decrypted by Quillmere: TLS between the client and the program, and between the program and the "
          u"destination; the packets carry the cleartext\nclient: TLS 1.3\n\n"
          u"The user dropped 5 bytes from the client (2 chunks)"_s},
         {{}, {}},
         {}},
    };
    auto store = std::make_shared<TLogStore>();
    // The last entry is the Closed of pair 1, so after the loop this holds the time at which that
    // conversation must end.
    qint64 usecs = kEpochUs;
    for (const Entry &e : entries) {
        const TLogPair pair{e.pair, {u"127.0.0.1"_s, quint16(42000 + e.pair)}, {u"127.0.0.2"_s, 80}};
        store->append(clBlack, e.caption, usecs += 10, TLogStore::Render::Text, e.data, pair, e.event);
    }
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    TPcapngExport exporter(store, &buffer);
    for (int steps = 0; exporter.step(1); ++steps)
        ASSERT_LT(steps, 1000);
    ASSERT_FALSE(exporter.hasError()) << qPrintable(exporter.errorString());

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    ASSERT_TRUE(capture) << qPrintable(error);
    const auto conversations = pcapread::followConversations(*capture, &error);
    ASSERT_TRUE(conversations) << qPrintable(error);
    ASSERT_EQ(conversations->size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < conversations->size(); ++i) {
        SCOPED_TRACE(i + 1);
        const pcapread::Conversation &c = conversations->at(i);
        EXPECT_TRUE(c.bytes[0] == expected[i].sent[0]);
        EXPECT_TRUE(c.bytes[1] == expected[i].sent[1]);
        EXPECT_EQ(capture->packets.at(c.packets.first()).comments, expected[i].first);
        QList<QList<QString>> payloadComments;
        // Starts behind the SYN, whose comment has been compared already. Packets with bytes are
        // gathered in order, even those without a comment, so a comment on the wrong segment
        // shows; the rest of the handshake, acknowledgements and FINs must have none.
        for (qsizetype k = 1; k < c.packets.size(); ++k) {
            const pcapread::Packet &p = capture->packets.at(c.packets.at(k));
            if (!p.payload.isEmpty())
                payloadComments.append(p.comments);
            else
                EXPECT_TRUE(p.comments.isEmpty()) << k;
        }
        EXPECT_EQ(payloadComments, expected[i].payloadComments);
    }
    // Held and dropped chunks left the first pair open until its own close.
    EXPECT_EQ(conversations->at(0).closedUs, usecs);

    const QString tshark = QStandardPaths::findExecutable(u"tshark"_s);
    if (tshark.isEmpty())
        GTEST_SKIP() << "tshark is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"acts.pcapng"_s);
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(file), file.size());
    }
    const QList<QByteArrayList> rows = fieldRows(runTool(tshark, {u"-r"_s, path, u"-Y"_s, u"frame.comment"_s, u"-T"_s,
                                                                  u"fields"_s, u"-e"_s, u"tcp.stream"_s, u"-e"_s,
                                                                  u"tcp.len"_s, u"-e"_s, u"frame.comment"_s})
                                                      .out);
    const QList<QByteArray> commentStarts = {"The user dropped 3 bytes", "Edited by the user", "Sent by the user",
                                             "Sent by the user", "Sent by the user", "Edited by the user",
                                             "Edited by the user", "Decrypted by Quillmere"};
    // The TCP length of each commented packet: 0 for a SYN, 11 for "GET /edited", 14 for "typed to
    // local", then the two segments of the long text. "GET /bb" and "reply" carry no comment and
    // so have no row.
    const QList<QByteArray> lengths = {"0", "11", "14", QByteArray::number(TPcapngWriter::kMaxSegment), "100",
                                       "2", "1", "0"};
    ASSERT_EQ(rows.size(), commentStarts.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows.at(i).size(), 3);
        EXPECT_EQ(rows.at(i).at(0), i + 1 < rows.size() ? "0" : "1");
        EXPECT_EQ(rows.at(i).at(1), lengths.at(i));
        EXPECT_TRUE(rows.at(i).at(2).startsWith(commentStarts.at(i))) << rows.at(i).at(2).constData();
    }
}

// The comment's option has a 16-bit length: a longer one is cut, never in the
// middle of a character, and the capture stays whole.
TEST(Pcapng, ALongCommentIsCutWhereACharacterStarts)
{
    const TPcapPair pair{1, v4(0x7F000001, 40001), v4(0x7F000002, 443), kEpochUs};
    // 30000 characters of three bytes are 90000 bytes, more than the 65535 a 16-bit length can
    // tell.
    const QString euros = QString(30000, u'\u20ac');   // three bytes each
    for (const QString &comment : {u"short"_s, euros}) {
        QByteArray file;
        QBuffer buffer(&file);
        buffer.open(QIODevice::WriteOnly);
        TPcapngWriter writer(&buffer);
        ASSERT_TRUE(writer.openPair(pair, comment.toUtf8()));
        ASSERT_TRUE(writer.addChunk(1, Side::Client, kEpochUs + 1, "x"_ba));
        ASSERT_TRUE(writer.finish());
        QString error;
        const auto capture = pcapread::readCapture(file, &error);
        ASSERT_TRUE(capture) << qPrintable(error);
        ASSERT_TRUE(pcapread::followConversations(*capture, &error)) << qPrintable(error);
        ASSERT_EQ(capture->packets.first().comments.size(), 1);
        const QString read = capture->packets.first().comments.first();
        // A character cut in half would be decoded as a replacement character, and the text read
        // back would no longer be a beginning of the original.
        EXPECT_TRUE(comment.startsWith(read));
        EXPECT_LE(read.toUtf8().size(), TPcapngWriter::kMaxComment);
        // Stepping back to the start of a three-byte character costs at most two bytes, so a cut
        // comment may be that much below the limit. The short one has to come back whole.
        EXPECT_GE(read.toUtf8().size(), std::min(comment.toUtf8().size(), TPcapngWriter::kMaxComment - 2));
        for (qsizetype k = 1; k < capture->packets.size(); ++k)
            EXPECT_TRUE(capture->packets.at(k).comments.isEmpty());
    }
}

// --- The real tools -------------------------------------------------------

QByteArray nodeName(const TPcapEndpoint &end, bool ipv6)
{
    const auto &b = end.address.bytes;
    QByteArray address;
    if (!ipv6) {
        address = QByteArray::number(b[12]) + '.' + QByteArray::number(b[13]) + '.' + QByteArray::number(b[14]) + '.'
            + QByteArray::number(b[15]);
    } else if (end.address.isIpv4()) {
        address = "[::ffff:" + QByteArray::number(b[12]) + '.' + QByteArray::number(b[13]) + '.'
            + QByteArray::number(b[14]) + '.' + QByteArray::number(b[15]) + ']';
    } else {
        // The sample addresses are 2001:db8::x and ::1: all-zero groups between.
        const quint16 last = quint16(b[14] << 8 | b[15]);
        // Only the last group is written out, in hexadecimal: 2001:db8::42 from the bytes 0x00 and
        // 0x42. An address with other groups set would come out wrong, so new samples have to keep
        // to this form.
        address = (b[0] == 0x20 ? "[2001:db8::" : "[::") + QByteArray::number(last, 16) + ']';
    }
    return address + ':' + QByteArray::number(end.port);
}

TEST(Pcapng, RealToolsReadEveryPairBack)
{
    const QString tshark = QStandardPaths::findExecutable(u"tshark"_s);
    const QString capinfos = QStandardPaths::findExecutable(u"capinfos"_s);
    if (tshark.isEmpty() || capinfos.isEmpty())
        GTEST_SKIP() << "tshark and capinfos are not installed";

    const QList<PairScript> scripts = samplePairs();
    qint64 packets = 0;
    const QByteArray capture = writeCapture(scripts, &packets);
    QString error;
    // Read back here only to learn how many packets each pair has, which tshark's list of streams
    // is compared with below.
    const auto read = pcapread::readCapture(capture, &error);
    ASSERT_TRUE(read) << qPrintable(error);
    const auto conversations = pcapread::followConversations(*read, &error);
    ASSERT_TRUE(conversations) << qPrintable(error);
    QList<qsizetype> packetsOf;
    for (const pcapread::Conversation &c : *conversations)
        packetsOf.append(c.packets.size());
    ASSERT_EQ(packetsOf.size(), scripts.size());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"export.pcapng"_s);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(capture), capture.size());
    }

    // With -M capinfos prints plain numbers, so the packet count can be looked up as digits.
    const ToolRun info = runTool(capinfos, {u"-t"_s, u"-E"_s, u"-c"_s, u"-M"_s, path});
    EXPECT_TRUE(info.out.contains("File type:           pcapng\n")) << info.out.constData();
    EXPECT_TRUE(info.out.contains("File encapsulation:  rawip\n")) << info.out.constData();
    EXPECT_TRUE(info.out.contains("Number of packets:   " + QByteArray::number(packets) + '\n')) << info.out.constData();

    QStringList followArgs{u"-r"_s, path, u"-q"_s};
    // One -z for each pair lets a single run of tshark return all the streams.
    for (qsizetype i = 0; i < scripts.size(); ++i)
        followArgs << u"-z"_s << u"follow,tcp,raw,%1"_s.arg(i);
    const QHash<int, Followed> streams = parseFollow(runTool(tshark, followArgs).out);
    for (qsizetype i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        const PairScript &s = scripts.at(i);
        const bool ipv6 = !s.pair.client.address.isIpv4() || !s.pair.destination.address.isIpv4();
        ASSERT_TRUE(streams.contains(int(i)));
        const Followed &f = streams.value(int(i));
        EXPECT_EQ(f.nodes[0], nodeName(s.pair.client, ipv6));
        EXPECT_EQ(f.nodes[1], nodeName(s.pair.destination, ipv6));
        EXPECT_TRUE(f.bytes[0] == s.sent(Side::Client)) << f.bytes[0].size() << " bytes from the client";
        EXPECT_TRUE(f.bytes[1] == s.sent(Side::Destination)) << f.bytes[1].size() << " bytes from the destination";
    }
    // tshark's stream of every packet: stream N is the N-th pair, its packets together.
    QByteArray expectedStreams;
    // A pair with 12 packets gives its number on 12 lines. As the file holds one pair after the
    // other, the numbers must come in blocks and in order. Pair 6 has the addresses and ports of
    // pair 1 and must still be a stream of its own, number 5.
    for (qsizetype i = 0; i < scripts.size(); ++i)
        expectedStreams += QByteArray::number(i).append('\n').repeated(packetsOf.at(i));
    EXPECT_EQ(runTool(tshark, {u"-r"_s, path, u"-T"_s, u"fields"_s, u"-e"_s, u"tcp.stream"_s}).out, expectedStreams);

    const QList<QByteArrayList> requests = fieldRows(
        runTool(tshark, {u"-r"_s, path, u"-Y"_s, u"http.request"_s, u"-T"_s, u"fields"_s, u"-e"_s, u"tcp.stream"_s,
                         u"-e"_s, u"http.request.method"_s, u"-e"_s, u"http.request.uri"_s})
            .out);
    const QList<QByteArrayList> expectedRequests{{"0", "GET", "/index.html"}, {"5", "GET", "/again"}};
    EXPECT_EQ(requests, expectedRequests);

    // The server's port is not PostgreSQL's usual one, so -d tells tshark how to read it. One
    // packet carries two messages; occurrence=a prints both and the aggregator joins them with a
    // bar, as in "Authentication request|Ready for query".
    const QList<QByteArrayList> pgsql = fieldRows(
        runTool(tshark, {u"-r"_s, path, u"-d"_s, u"tcp.port==15432,pgsql"_s, u"-Y"_s, u"pgsql"_s, u"-T"_s, u"fields"_s,
                         u"-E"_s, u"occurrence=a"_s, u"-E"_s, u"aggregator=|"_s, u"-e"_s, u"tcp.stream"_s,
                         u"-e"_s, u"pgsql.type"_s, u"-e"_s, u"pgsql.query"_s})
            .out);
    const QList<QByteArrayList> expectedPgsql{{"1", "Startup message", ""},
                                              {"1", "Authentication request|Ready for query", ""},
                                              {"1", "Simple query", "SELECT 1"},
                                              {"1", "Ready for query", ""}};
    EXPECT_EQ(pgsql, expectedPgsql);

    // tshark's own checks: every checksum good, no sequence or acknowledgement
    // it finds odd, apart from noting the ports used again.
    const QByteArray odd = runTool(tshark, {u"-r"_s, path, u"-o"_s, u"ip.check_checksum:TRUE"_s, u"-o"_s,
                                            u"tcp.check_checksum:TRUE"_s, u"-Y"_s,
                                            u"tcp.checksum.status != 1 || ip.checksum.status == 0"
                                            " || (tcp.analysis.flags && !tcp.analysis.reused_ports)"_s})
                               .out;
    // The filter picks only packets that tshark objects to, so an empty output is the good result.
    // The two preferences make it verify the checksums, and the reused ports of pair 6 are left
    // out because the samples contain them on purpose.
    EXPECT_TRUE(odd.isEmpty()) << odd.constData();
}

} // namespace
