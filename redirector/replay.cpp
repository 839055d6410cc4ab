#include "replay.h"

#include "stage.h"

#include <utility>

TReplay::TReplay(Plan plan, quint16 port, std::function<void(const QString &)> note, std::function<void(TReplay *)> ended)
    : m_plan(std::move(plan)), m_note(std::move(note)), m_ended(std::move(ended))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietMs);
    connect(&m_quiet, &QTimer::timeout, this, &TReplay::sendNext);
    m_answerBound.setSingleShot(true);
    m_answerBound.setInterval(kAnswerBoundMs);
    connect(&m_answerBound, &QTimer::timeout, this, &TReplay::sendNext);
    m_closeBound.setSingleShot(true);
    m_closeBound.setInterval(kCloseBoundMs);
    connect(&m_closeBound, &QTimer::timeout, this, [this] {
        m_socket.Close();
        finish();
    });
    m_socket.setProto(QStringLiteral("tcp"));
    m_socket.setAddr(QStringLiteral("127.0.0.1"));
    m_socket.setPort(QString::number(port));
    m_socket.OnSessionConnected = [this](TWSocket *, quint16 e) { connected(e); };
    m_socket.OnDataAvailable = [this](TWSocket *, quint16) { received(); };
    m_socket.OnPeerEnded = [this](TWSocket *, quint16) { peerEnded(); };
    m_socket.OnSessionClosed = [this](TWSocket *, quint16 e) { closed(e); };
    m_socket.Connect();
}

TReplay::~TReplay()
{
    m_socket.OnSessionClosed = nullptr;
    m_socket.OnDataAvailable = nullptr;
    m_socket.OnPeerEnded = nullptr;
    m_socket.Close();
}

void TReplay::connected(quint16 error)
{
    if (error != 0) {
        m_note(QStringLiteral("Replay of connection %1: Error #%2 connect 127.0.0.1:%3 %4")
                   .arg(m_plan.original).arg(error).arg(m_socket.Port(), SocketErrorDesc(error)));
        finish();
        return;
    }
    m_phase = Phase::Plain;
    if (m_plan.greeted)
        awaitAnswer(true);
    else
        sendNext();
}

// The next chunk, or the step after the last one of a phase.
void TReplay::sendNext()
{
    m_quiet.stop();
    m_answerBound.stop();
    if (m_socket.State() != wsConnected)
        return;
    bool answered = false;
    if (m_phase == Phase::Plain && m_next < m_plan.plain.size()) {
        answered = m_plan.plain[m_next].answered;
        m_socket.SendStr(m_plan.plain[m_next++].bytes);
    } else if (m_phase == Phase::Plain && m_plan.tls && m_peerEnded) {
        // Nothing more is read from an end that has ended, so no handshake
        // could finish: the replay would wait on it until the other side
        // gave up on the connection.
        m_note(QStringLiteral("Replay of connection %1 ended early: 127.0.0.1:%2 closed before the TLS could begin")
                   .arg(QString::number(m_plan.original), m_socket.Port()));
        m_phase = Phase::Ending;
        m_socket.ShutDownSend();
        m_closeBound.start();
        return;
    } else if (m_phase == Phase::Plain && m_plan.tls) {
        m_phase = Phase::StartingTls;
        m_next = 0;
        auto stage = TTlsStage::client(*m_plan.tls);
        // Inside the stage's own call: the rest goes from the event loop.
        stage->OnEstablished = [this](const TTlsSummary &) {
            m_phase = Phase::Encrypted;
            // A greeting inside the TLS comes up after this call.
            if (m_plan.greetedInTls)
                awaitAnswer(true);
            else
                QMetaObject::invokeMethod(this, &TReplay::sendNext, Qt::QueuedConnection);
        };
        m_socket.insertStage(std::make_unique<TReportingStage>(
            std::move(stage), [this](quint16, const QString &text) { m_tlsFailure = text; }));
        return;
    } else if (m_phase == Phase::StartingTls) {
        return;   // OnEstablished goes on
    } else if (m_phase == Phase::Encrypted && m_next < m_plan.encrypted.size()) {
        answered = m_plan.encrypted[m_next].answered;
        m_socket.SendStr(m_plan.encrypted[m_next++].bytes);
    } else if (m_phase != Phase::Ending && m_phase != Phase::Over) {
        m_phase = Phase::Ending;
        m_socket.ShutDownSend();
        m_closeBound.start();
        return;
    } else {
        return;
    }
    awaitAnswer(answered);
}

void TReplay::awaitAnswer(bool answered)
{
    // With the other end gone there is no answer to wait for.
    if (m_peerEnded)
        QMetaObject::invokeMethod(this, &TReplay::sendNext, Qt::QueuedConnection);
    else if (answered)
        m_answerBound.start();
    else
        m_quiet.start();
}

void TReplay::received()
{
    (void)m_socket.ReceiveStr();
    // The answer has begun: the next chunk goes once it has gone quiet.
    if (m_answerBound.isActive()) {
        m_answerBound.stop();
        m_quiet.start();
    } else if (m_quiet.isActive()) {
        m_quiet.start();
    }
}

void TReplay::peerEnded()
{
    m_peerEnded = true;
    if (m_quiet.isActive() || m_answerBound.isActive())
        sendNext();
}

void TReplay::closed(quint16 error)
{
    if (error != 0 && m_phase != Phase::Ending) {
        // A failed TLS closes with a code of its own, which no error text
        // knows: its reason says what went wrong.
        QString why = QStringLiteral("Error #%1 %2").arg(QString::number(error), SocketErrorDesc(error));
        if (!m_tlsFailure.isEmpty()) {
            QString reason = m_tlsFailure;
            if (reason.startsWith(QStringLiteral("the peer ")))
                reason.replace(0, 8, QStringLiteral("it"));
            why = QStringLiteral("TLS with 127.0.0.1:%1 failed: %2").arg(m_socket.Port(), reason);
        }
        m_note(QStringLiteral("Replay of connection %1 ended early: %2").arg(QString::number(m_plan.original), why));
    }
    finish();
}

void TReplay::finish()
{
    if (std::exchange(m_phase, Phase::Over) == Phase::Over)
        return;
    m_quiet.stop();
    m_answerBound.stop();
    m_closeBound.stop();
    QMetaObject::invokeMethod(this, [this] { m_ended(this); }, Qt::QueuedConnection);
}
