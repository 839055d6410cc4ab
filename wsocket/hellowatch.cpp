#include "hellowatch.h"

#include "tlsstage.h"

#include <utility>

namespace {

constexpr qsizetype kRecordHeaderBytes = 5;

} // namespace

void THelloWatch::fromWire(QByteArrayView bytes, Output &out)
{
    switch (m_state) {
    case State::Plain:
        // A read that begins plainly is plain throughout: a ClientHello follows
        // a plain exchange only after the client has had its answer.
        if (bytes.isEmpty() || ProbeClientHello(bytes.first(1)).verdict == THelloProbe::Verdict::NotHello) {
            out.up.append(bytes.data(), bytes.size());
            return;
        }
        m_state = State::Collecting;
        m_fromWire = bytes.toByteArray();
        probe(out);
        return;
    case State::Collecting:
        m_fromWire.append(bytes.data(), bytes.size());
        probe(out);
        return;
    case State::Found:
        // A client waits for the server's answer; one that keeps talking is not TLS.
        m_fromWire.append(bytes.data(), bytes.size());
        if (m_fromWire.size() > 2 * kMaxClientHelloBytes) {
            out.status = Status::Failed;
            out.failure = out.sessionCode = kTlsErrMalformed;
            out.text = QStringLiteral("malformed TLS: the client kept sending without waiting for an answer");
        }
        return;
    }
}

void THelloWatch::probe(Output &out)
{
    const THelloProbe p = ProbeClientHello(m_fromWire);
    switch (p.verdict) {
    case THelloProbe::Verdict::NeedMore:
        return;
    case THelloProbe::Verdict::NotHello:
        m_state = State::Plain;
        out.up.append(std::exchange(m_fromWire, QByteArray()));
        return;
    case THelloProbe::Verdict::Malformed:
        out.status = Status::Failed;
        out.failure = out.sessionCode = kTlsErrMalformed;
        out.text = QStringLiteral("malformed ClientHello: ") + p.error;
        return;
    case THelloProbe::Verdict::Hello:
        m_state = State::Found;
        if (OnHello)
            OnHello(p.hello);
        return;
    }
}

void THelloWatch::fromAbove(const QByteArray &bytes, Output &out)
{
    if (m_state == State::Found)
        m_fromAbove.append(bytes);
    else
        out.toWire.append(bytes);
}

void THelloWatch::endOfInput(Output &out)
{
    switch (m_state) {
    case State::Plain:
        return;
    case State::Collecting:
        // Past a record header and a ClientHello's type byte the probe has
        // ruled plain text out: the client gave up on its handshake, and its
        // half a ClientHello is not the destination's to read.
        if (m_fromWire.size() > kRecordHeaderBytes) {
            out.status = Status::Failed;
            out.failure = out.sessionCode = kTlsErrClosedInHandshake;
            out.text = QStringLiteral("the peer closed during the handshake");
            return;
        }
        // Too short to be anything but the plain bytes they are.
        m_state = State::Plain;
        out.up.append(std::exchange(m_fromWire, QByteArray()));
        return;
    case State::Found:
        out.status = Status::Failed;
        out.failure = out.sessionCode = kTlsErrClosedInHandshake;
        out.text = QStringLiteral("the peer closed during the handshake");
        return;
    }
}
