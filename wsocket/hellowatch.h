#pragma once
// A stage that watches a client's bytes for a TLS ClientHello, at the start of
// the connection or at the start of any later read (after a plain-text
// STARTTLS exchange), and passes everything else through unchanged. When it
// has a whole ClientHello it holds it, and what follows, for the TLS server
// that takes its place; what the other side sends meanwhile waits too, so
// nothing plain reaches a client that has begun its handshake.

#include "stage.h"
#include "tlshello.h"

#include <functional>

class THelloWatch : public TSocketStage
{
public:
    void start(Output &) override {}
    void fromWire(QByteArrayView bytes, Output &out) override;
    void fromAbove(const QByteArray &bytes, Output &out) override;
    void endOfInput(Output &out) override;
    qsizetype heldBytes() const override { return m_fromAbove.size(); }

    // A whole ClientHello has come; called once, from inside the read that completed it.
    std::function<void(const TClientHello &)> OnHello;
    bool found() const { return m_state == State::Found; }
    // Found: the ClientHello and every byte after it, for the TLS server.
    QByteArray takeFromWire() { return std::exchange(m_fromWire, QByteArray()); }
    // Found: what the other side sent since, to go through the TLS server.
    QByteArray takeFromAbove() { return std::exchange(m_fromAbove, QByteArray()); }

private:
    enum class State : quint8 { Plain, Collecting, Found };
    void probe(Output &out);

    State m_state = State::Plain;
    QByteArray m_fromWire;
    QByteArray m_fromAbove;
};
