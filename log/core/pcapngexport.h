#pragma once
// The relayed bytes a log holds, as a pcapng capture: one TCP conversation per
// connection pair, in pair order, a step at a time so that a caller on an event
// loop can write a large log without holding the loop up. No widgets, no sockets.

#include "logstore.h"
#include "pcapng.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

// An endpoint of the log as the capture writer takes it; nullopt for an address
// that is neither dotted IPv4 nor IPv6 text (brackets allowed).
std::optional<TPcapEndpoint> PcapEndpoint(const TLogEndpoint &end);

// Captions of the entries (of no event, of a pair) the main window logs when
// it decrypts a pair's TLS, or fails to; their data is lines of text about
// each side. The export makes them a comment on the pair's conversation.
QString TlsEstablishedCaption();
QString TlsFailedCaption();

// A pair's conversation is opened at its "Connection Opened" entry, or at its
// first entry of bytes when the log no longer holds the opening (a Clear came
// between); every entry of bytes is a chunk from the side that sent it, at the
// entry's time; "Connection Closed" closes it, and a pair not closed yet stays
// open. Pairs that never connected, and entries of no pair, are left out.
// A pair whose TLS the program decrypted carries cleartext in its
// conversation; the comment on its first packet says so. What the user did to
// a conversation is told as well: the bytes the user sent, or edited before
// they went on, carry a comment on each of their packets, and the chunks the
// user dropped, which never went on the wire, are counted in the comment on
// the first packet. Held chunks are not on the wire either.
class TPcapngExport
{
public:
    // About this many bytes of entries go out per step.
    static constexpr qint64 kStepBytes = qint64(8) << 20;

    // Exports the entries the store holds now; those appended later are left
    // out. The device must be open for writing; it is not closed here.
    TPcapngExport(std::shared_ptr<const TLogStore> store, QIODevice *device);

    // Writes entries until about budget bytes of them have gone out: true while
    // some are left. The step that writes the last one finishes the capture.
    bool step(qint64 budget = kStepBytes);
    // Share of the entries written, 0 to 1.
    double done() const;
    bool hasError() const { return m_writer.hasError(); }
    QString errorString() const { return m_writer.errorString(); }
    // Conversations opened so far.
    qint64 conversations() const { return m_conversations; }

private:
    enum class State { Unopened, Open, Closed, Skipped };
    // entry: the index in m_order of the pair's first entry.
    void startPair(quint32 number, size_t entry);
    QByteArray connectionComment(size_t entry) const;
    qsizetype takeHeld(TPcapngWriter::Side side);
    void write(const TLogStore::Record &r);
    bool open(qint64 usecs);

    std::shared_ptr<const TLogStore> m_store;
    TPcapngWriter m_writer;
    // Entry indices, pair after pair in pair order, each pair's in log order.
    std::vector<quint32> m_order;
    size_t m_next = 0;
    quint32 m_pair = 0;
    State m_state = State::Skipped;
    TPcapPair m_ends;
    QByteArray m_comment;   // for the pair's first packet
    // Sizes of the chunks of the pair held from each side (by Side) and not yet
    // answered: the owner forwards or drops a side's held chunks in order, so
    // the next chunk of that side answers the oldest.
    std::deque<qsizetype> m_held[2];
    qint64 m_conversations = 0;
    bool m_finished = false;
};
