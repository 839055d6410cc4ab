#pragma once
// A protocol stage between the wire and the socket's user: bytes from the wire
// go in and bytes for the user come up; bytes from the user go in and bytes
// for the wire come out. A proxy's negotiation is one; a TLS session, begun at
// the start of a connection or in its middle, would be another. A stage knows
// no descriptor, notifier or event, so a test can feed it any pieces; the
// socket writes what it is given and acts on the status.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class TSocketStage
{
public:
    enum class Status : quint8 {
        Working,   // in place: bytes keep going through it
        Done,      // finished: it leaves, and `up` holds the bytes that belong to the layer above
        Failed,    // the connection cannot go on
    };

    // What one call gives back. `toWire` non-empty is the stage's way of saying
    // it needs to write: those bytes go out now, ahead of anything sent later.
    struct Output
    {
        QByteArray toWire;
        QByteArray up;              // for the layer above, in order
        Status status = Status::Working;
        quint16 failure = 0;        // Failed: the stage's own code (for a proxy, the one OnSocksError carries)
        QString text;               // Failed: what went wrong, as the user sees it
        quint16 sessionCode = 0;    // Failed: what the connection's session events carry for it
    };

    virtual ~TSocketStage() = default;

    // The stage is in place on a connected wire (its first message goes in `toWire`).
    virtual void start(Output &out) = 0;
    // Bytes read from the wire, in any pieces.
    virtual void fromWire(QByteArrayView bytes, Output &out) = 0;
    // Bytes the layer above sends. Gives only `toWire`: a stage may hold them
    // until it can send them (counted by heldBytes()), never end on them.
    virtual void fromAbove(const QByteArray &bytes, Output &out) = 0;
    // Nothing more will come from the wire: the peer ended its side or closed.
    virtual void endOfInput(Output &out) = 0;
    // The layer above ends its sending: a stage with closing words of its own
    // (a TLS close_notify) gives them as `toWire`, ahead of the end of stream.
    virtual void endOfAbove(Output &) {}
    // Bytes taken from above and not yet given out as `toWire`.
    virtual qsizetype heldBytes() const { return 0; }
    // Something of the layer above, its bytes or the closing words its end
    // asked for, waits inside the stage for a later read to let it go: the
    // end of stream must not overtake it.
    virtual bool holdsBack() const { return heldBytes() > 0; }
};

// A stage that tells its owner when it fails, with its reason, before the
// socket closes on it (the socket's own report carries the code alone);
// everything else passes through.
class TReportingStage : public TSocketStage
{
public:
    using Report = std::function<void(quint16 code, const QString &text)>;
    TReportingStage(std::unique_ptr<TSocketStage> inner, Report report)
        : m_inner(std::move(inner)), m_report(std::move(report))
    {
    }
    TSocketStage *inner() const { return m_inner.get(); }
    void start(Output &out) override { m_inner->start(out); check(out); }
    void fromWire(QByteArrayView bytes, Output &out) override { m_inner->fromWire(bytes, out); check(out); }
    void fromAbove(const QByteArray &bytes, Output &out) override { m_inner->fromAbove(bytes, out); check(out); }
    void endOfInput(Output &out) override { m_inner->endOfInput(out); check(out); }
    void endOfAbove(Output &out) override { m_inner->endOfAbove(out); check(out); }
    qsizetype heldBytes() const override { return m_inner->heldBytes(); }
    bool holdsBack() const override { return m_inner->holdsBack(); }

private:
    void check(const Output &out)
    {
        if (out.status == Status::Failed && m_report)
            std::exchange(m_report, nullptr)(out.failure, out.text);
    }
    std::unique_ptr<TSocketStage> m_inner;
    Report m_report;
};
