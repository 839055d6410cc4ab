#include "pcapngexport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// What an entry costs a step beyond its bytes, so that a run of empty entries still ends one.
constexpr qint64 kEntryCost = 64;

// What a reader of the capture must know before taking its bytes for what went over the wire.
constexpr char16_t kDecrypted[] = u"Decrypted by Quillmere: TLS between the client and the program, and between the "
                                  u"program and the destination; the packets carry the cleartext";
constexpr char16_t kNotDecrypted[] = u"Quillmere could not decrypt this connection's TLS";

} // namespace

QString TlsEstablishedCaption()
{
    return u"TLS Established"_s;
}

QString TlsFailedCaption()
{
    return u"TLS Failed"_s;
}

std::optional<TPcapEndpoint> PcapEndpoint(const TLogEndpoint &end)
{
    QString text = end.address;
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, latin.constData(), &v4) == 1)
        return TPcapEndpoint{TPcapAddress::ipv4(ntohl(v4.s_addr)), end.port};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, latin.constData(), &v6) == 1)
        return TPcapEndpoint{TPcapAddress::ipv6(v6.s6_addr), end.port};
    return std::nullopt;
}

TPcapngExport::TPcapngExport(std::shared_ptr<const TLogStore> store, QIODevice *device)
    : m_store(std::move(store)), m_writer(device)
{
    // A counting sort by pair number: pairs are numbered densely in accept order.
    const qint64 n = m_store->entryCount();
    Q_ASSERT(n <= qint64(std::numeric_limits<quint32>::max()));
    quint32 low = std::numeric_limits<quint32>::max();
    quint32 high = 0;
    for (qint64 i = 0; i < n; ++i) {
        const quint32 pair = m_store->entryPair(i);
        if (pair != 0) {
            low = std::min(low, pair);
            high = std::max(high, pair);
        }
    }
    if (low > high)
        return;
    std::vector<quint32> start(size_t(high - low) + 2, 0);
    for (qint64 i = 0; i < n; ++i) {
        if (const quint32 pair = m_store->entryPair(i))
            ++start[pair - low + 1];
    }
    for (size_t k = 1; k < start.size(); ++k)
        start[k] += start[k - 1];
    m_order.resize(start.back());
    for (qint64 i = 0; i < n; ++i) {
        if (const quint32 pair = m_store->entryPair(i))
            m_order[start[pair - low]++] = quint32(i);
    }
}

bool TPcapngExport::step(qint64 budget)
{
    if (m_finished)
        return false;
    qint64 spent = 0;
    while (m_next < m_order.size() && spent < budget && !m_writer.hasError()) {
        const TLogStore::Record r = m_store->record(m_order[m_next++]);
        if (r.pair != m_pair)
            startPair(r.pair, m_next - 1);
        write(r);
        spent += r.data.size() + kEntryCost;
    }
    if (m_next < m_order.size() && !m_writer.hasError())
        return true;
    m_writer.finish();
    m_finished = true;
    return false;
}

double TPcapngExport::done() const
{
    return m_order.empty() ? 1.0 : double(m_next) / double(m_order.size());
}

// Read ahead over the pair's entries, since the comment goes on the SYN
// written at its opening, before the entry that tells of its TLS.
QByteArray TPcapngExport::tlsComment(size_t entry) const
{
    QString comment;
    for (size_t i = entry; i < m_order.size() && m_store->entryPair(m_order[i]) == m_pair; ++i) {
        const TLogStore::Record r = m_store->record(m_order[i]);
        if (r.event != TLogEvent::None)
            continue;
        const char16_t *heading = r.caption == TlsEstablishedCaption() ? kDecrypted
            : r.caption == TlsFailedCaption()                        ? kNotDecrypted
                                                                     : nullptr;
        if (!heading)
            continue;
        if (!comment.isEmpty())
            comment += u"\n\n"_s;
        comment += QString::fromUtf16(heading);
        const QString lines = QString::fromUtf8(r.data).trimmed();
        if (!lines.isEmpty())
            comment += u"\n"_s + lines;
    }
    return comment.toUtf8();
}

void TPcapngExport::startPair(quint32 number, size_t entry)
{
    m_pair = number;
    m_state = State::Skipped;
    const TLogPair *pair = m_store->pair(number);
    if (!pair || pair->destination.address.isEmpty())
        return;
    const auto client = PcapEndpoint(pair->client);
    const auto destination = PcapEndpoint(pair->destination);
    if (!client || !destination)
        return;
    m_ends = {number, *client, *destination, 0};
    m_comment = tlsComment(entry);
    m_state = State::Unopened;
}

bool TPcapngExport::open(qint64 usecs)
{
    m_ends.openedUs = usecs;
    if (!m_writer.openPair(m_ends, m_comment))
        return false;
    m_state = State::Open;
    ++m_conversations;
    return true;
}

void TPcapngExport::write(const TLogStore::Record &r)
{
    if (m_state == State::Skipped || m_state == State::Closed)
        return;
    switch (r.event) {
    case TLogEvent::Opened:
        if (m_state == State::Unopened)
            open(r.usecs);
        break;
    case TLogEvent::FromClient:
    case TLogEvent::FromDestination:
    case TLogEvent::EditedFromClient:
    case TLogEvent::EditedFromDestination:
    case TLogEvent::SentToClient:
    case TLogEvent::SentToDestination: {
        if (m_state == State::Unopened && !open(r.usecs))
            break;
        // What the user sent to the client left the destination's end, as it appears on the wire.
        const bool byClient = r.event == TLogEvent::FromClient || r.event == TLogEvent::EditedFromClient
                              || r.event == TLogEvent::SentToDestination;
        m_writer.addChunk(m_pair, byClient ? TPcapngWriter::Side::Client : TPcapngWriter::Side::Destination,
                          r.usecs, r.data);
        break;
    }
    case TLogEvent::HeldFromClient:
    case TLogEvent::HeldFromDestination:
    case TLogEvent::DroppedFromClient:
    case TLogEvent::DroppedFromDestination:
    case TLogEvent::Closed:
        if (m_state == State::Open && m_writer.closePair(m_pair, r.usecs))
            m_state = State::Closed;
        break;
    case TLogEvent::None:
        break;
    }
}
