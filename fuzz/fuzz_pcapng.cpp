// The capture writer under any sequence of calls: pairs opened, fed and closed in
// any order, interleaved, opened twice, fed after closing. The writer must answer
// as a simple model says, and the file must read back, with our own strict reader,
// into one conversation per opening with valid checksums, a proper handshake,
// exact sequence and acknowledgement numbers, and the bytes each side sent.
// Input: a program of operations, one or more bytes each.

#include "randombytes.h"
#include "fuzzcheck.h"
#include "pcapng.h"
#include "pcapngreader.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <map>

namespace {

using Side = TPcapngWriter::Side;

struct ModelConversation {
    quint32 number;
    TPcapEndpoint client;
    TPcapEndpoint destination;
    QByteArray bytes[2];
    qint64 openedUs;
    qint64 closedUs = -1;
};

class Program
{
public:
    Program(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_at >= m_size; }
    std::uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Each pair number has its own client port, so two open pairs never share ports;
// the address versions vary with the opening.
TPcapPair makePair(quint32 number, std::uint8_t shape, qint64 timeUs)
{
    static constexpr quint8 kIpv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    TPcapPair pair;
    pair.number = number;
    pair.client = {(shape & 1) ? TPcapAddress::ipv6(kIpv6) : TPcapAddress::ipv4(0x7F000001), quint16(40000 + number)};
    pair.destination = {(shape & 2) ? TPcapAddress::ipv6(kIpv6) : TPcapAddress::ipv4(0x7F000002),
                        quint16((shape & 4) ? 80 : 6667)};
    pair.openedUs = timeUs;
    return pair;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    TPcapngWriter writer(&buffer);

    QList<ModelConversation> model;          // in order of opening
    std::map<quint32, qsizetype> open;       // pair number to its conversation in the model
    qint64 now = 1700000000000000;
    qint64 budget = qint64(3) << 19;         // bytes per input, so each run stays quick
    Program program(data, size);
    while (!program.atEnd()) {
        const std::uint8_t op = program.next();
        const quint32 number = op >> 4 & 7;
        now += op & 0x0F;
        switch (op & 3) {
        case 0: {
            const TPcapPair pair = makePair(number, program.next(), now);
            const bool wasOpen = open.count(number) != 0;
            FUZZ_CHECK(writer.openPair(pair) == !wasOpen);
            if (!wasOpen) {
                open[number] = model.size();
                model.append({number, pair.client, pair.destination, {}, now});
            }
            break;
        }
        case 1:
        case 2: {
            const Side side = (op & 3) == 1 ? Side::Client : Side::Destination;
            const std::uint8_t lengthByte = program.next();
            // Mostly short; now and then past one segment, or past one acknowledgement interval.
            qsizetype length = lengthByte;
            if (lengthByte == 0xFF)
                length = qsizetype(TPcapngWriter::kAckEvery) + 1;
            else if (lengthByte >= 0xF0)
                length = (lengthByte - 0xEF) * 13001;
            length = std::min(length, qsizetype(budget));
            budget -= length;
            const QByteArray bytes = randomBytes(length, program.next());
            const auto it = open.find(number);
            FUZZ_CHECK(writer.addChunk(number, side, now, bytes) == (it != open.end()));
            if (it != open.end())
                model[it->second].bytes[side == Side::Client ? 0 : 1] += bytes;
            break;
        }
        default: {
            const auto it = open.find(number);
            FUZZ_CHECK(writer.closePair(number, now) == (it != open.end()));
            if (it != open.end()) {
                model[it->second].closedUs = now;
                open.erase(it);
            }
            break;
        }
        }
    }
    FUZZ_CHECK(writer.finish());
    FUZZ_CHECK(!writer.hasError());

    QString error;
    const auto capture = pcapread::readCapture(file, &error);
    FUZZ_CHECK(capture.has_value());
    FUZZ_CHECK(capture->packets.size() == writer.packetCount());
    const auto conversations = pcapread::followConversations(*capture, &error);
    FUZZ_CHECK(conversations.has_value());
    FUZZ_CHECK(conversations->size() == model.size());
    for (qsizetype i = 0; i < model.size(); ++i) {
        const ModelConversation &m = model.at(i);
        const pcapread::Conversation &c = conversations->at(i);
        FUZZ_CHECK(c.ipv6 == (!m.client.address.isIpv4() || !m.destination.address.isIpv4()));
        FUZZ_CHECK(c.client == m.client.address.bytes && c.clientPort == m.client.port);
        FUZZ_CHECK(c.server == m.destination.address.bytes && c.serverPort == m.destination.port);
        FUZZ_CHECK(c.isn[0] == TPcapngWriter::initialSequence(m.number, Side::Client));
        FUZZ_CHECK(c.isn[1] == TPcapngWriter::initialSequence(m.number, Side::Destination));
        FUZZ_CHECK(c.bytes[0] == m.bytes[0] && c.bytes[1] == m.bytes[1]);
        FUZZ_CHECK(c.openedUs == m.openedUs && c.closedUs == m.closedUs);
        for (const int k : c.packets)
            FUZZ_CHECK(capture->packets.at(k).payload.size() <= TPcapngWriter::kMaxSegment);
    }
    return 0;
}
