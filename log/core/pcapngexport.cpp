#include "pcapngexport.h"

#include <arpa/inet.h>

#include <QStringList>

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

// Whose bytes a packet carries, where the user's hand is in them.
constexpr char16_t kSentByUser[] = u"Sent by the user through Quillmere";
constexpr char16_t kEditedByUser[] = u"Edited by the user in Quillmere";

QString countOf(qint64 n, const QString &one, const QString &many)
{
    return (n == 1 ? one : many).arg(n);
}

TPcapngWriter::Side sideOf(TLogEvent event)
{
    switch (event) {
    case TLogEvent::FromClient:
    case TLogEvent::EditedFromClient:
    case TLogEvent::HeldFromClient:
    case TLogEvent::DroppedFromClient:
    // What the user sent to the destination left the client's end, as it appears on the wire.
    case TLogEvent::SentToDestination:
        return TPcapngWriter::Side::Client;
    default:
        return TPcapngWriter::Side::Destination;
    }
}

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
// written at its opening, before the entries that tell of its TLS or of the
// chunks the user dropped.
QByteArray TPcapngExport::connectionComment(size_t entry) const
{
    QStringList parts;
    qint64 droppedBytes[2] = {};
    qint64 droppedChunks[2] = {};
    for (size_t i = entry; i < m_order.size() && m_store->entryPair(m_order[i]) == m_pair; ++i) {
        const TLogStore::Record r = m_store->record(m_order[i]);
        if (r.event == TLogEvent::DroppedFromClient || r.event == TLogEvent::DroppedFromDestination) {
            const int side = int(sideOf(r.event));
            droppedBytes[side] += r.data.size();
            ++droppedChunks[side];
            continue;
        }
        if (r.event != TLogEvent::None)
            continue;
        const char16_t *heading = r.caption == TlsEstablishedCaption() ? kDecrypted
            : r.caption == TlsFailedCaption()                        ? kNotDecrypted
                                                                     : nullptr;
        if (!heading)
            continue;
        QString part = QString::fromUtf16(heading);
        const QString lines = QString::fromUtf8(r.data).trimmed();
        if (!lines.isEmpty())
            part += u"\n"_s + lines;
        parts.append(part);
    }
    for (const auto side : {TPcapngWriter::Side::Client, TPcapngWriter::Side::Destination}) {
        const int k = int(side);
        if (droppedChunks[k] == 0)
            continue;
        parts.append(u"The user dropped %1 from the %2 (%3)"_s.arg(
            countOf(droppedBytes[k], u"%1 byte"_s, u"%1 bytes"_s),
            side == TPcapngWriter::Side::Client ? u"client"_s : u"destination"_s,
            countOf(droppedChunks[k], u"%1 chunk"_s, u"%1 chunks"_s)));
    }
    return parts.join(u"\n\n"_s).toUtf8();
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
    m_comment = connectionComment(entry);
    m_held[0].clear();
    m_held[1].clear();
    m_state = State::Unopened;
}

// The size of the oldest chunk held from a side and not yet answered; -1 when
// none is (the log no longer holds it, or the chunk went without being held).
qsizetype TPcapngExport::takeHeld(TPcapngWriter::Side side)
{
    std::deque<qsizetype> &held = m_held[int(side)];
    if (held.empty())
        return -1;
    const qsizetype size = held.front();
    held.pop_front();
    return size;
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
    case TLogEvent::HeldFromClient:
    case TLogEvent::HeldFromDestination:
        m_held[int(sideOf(r.event))].push_back(r.data.size());
        break;
    case TLogEvent::DroppedFromClient:
    case TLogEvent::DroppedFromDestination:
        // Counted in the conversation's comment; it answers the oldest held chunk.
        takeHeld(sideOf(r.event));
        break;
    case TLogEvent::FromClient:
    case TLogEvent::FromDestination:
    case TLogEvent::EditedFromClient:
    case TLogEvent::EditedFromDestination:
    case TLogEvent::SentToClient:
    case TLogEvent::SentToDestination: {
        if (m_state == State::Unopened && !open(r.usecs))
            break;
        const TPcapngWriter::Side side = sideOf(r.event);
        const bool sent = r.event == TLogEvent::SentToClient || r.event == TLogEvent::SentToDestination;
        // What the user typed answers no held chunk: held chunks go on, or not, by themselves.
        const qsizetype held = sent ? -1 : takeHeld(side);
        QString comment;
        if (sent)
            comment = QString::fromUtf16(kSentByUser);
        else if (r.event == TLogEvent::EditedFromClient || r.event == TLogEvent::EditedFromDestination)
            comment = held < 0 ? QString::fromUtf16(kEditedByUser)
                               : QString::fromUtf16(kEditedByUser) + u"; the held original was "_s
                                     + countOf(held, u"%1 byte"_s, u"%1 bytes"_s);
        m_writer.addChunk(m_pair, side, r.usecs, r.data, comment.toUtf8());
        break;
    }
    case TLogEvent::Closed:
        if (m_state == State::Open && m_writer.closePair(m_pair, r.usecs))
            m_state = State::Closed;
        break;
    case TLogEvent::None:
        break;
    }
}
