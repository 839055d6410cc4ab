#pragma once
// A SOCKS 4 / SOCKS 5 proxy for tests on 127.0.0.1 with a system-chosen port.
// It is built on Qt's own sockets, not on the layer under test. It records
// what its client sends, answers as told (whole or one byte at a time,
// refusing, breaking the protocol, closing early) and relays a granted
// connection to the destination named in the request: an IPv4 or IPv6
// address, or a name it looks up itself (from its own table first, so a test
// can name a destination that only the proxy knows). One client at a time.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace sockstest {

struct Behaviour
{
    QByteArray user;              // level 5: when set, RFC 1929 with exactly these is required
    QByteArray password;
    quint8 socks4Code = 90;
    quint8 socks5Rep = 0;
    quint8 atyp = 1;              // address type of the bound address in a level 5 grant
    bool pieces = false;          // every reply one byte at a time
    QByteArray behindReply;       // written together with the last byte of a grant or refusal
    QByteArray finalReply;        // written instead of the answer to the CONNECT request
    bool closeAfterFinalReply = false;
    int closeAfterMessage = 0;    // close, unanswered, once this many messages are in (1-based)
    QHash<QByteArray, QHostAddress> names;   // level 5 names only this proxy knows
};

class Proxy : public QObject
{
public:
    Behaviour behaviour;
    QList<QByteArray> messages;   // the negotiation messages as received, in order
    QByteArray beforeGrant;       // every byte received before the grant was written
    QList<quint8> addressTypes;   // of each CONNECT request: 1 IPv4, 3 name, 4 IPv6 (level 4 counts as 1)
    QString requestedHost;        // the last request's address or name, as text
    int sessions = 0;
    bool granted = false;

    Proxy()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Proxy::accept);
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    enum class Stage { Start, Auth, Request, Connecting, Relay, Done };

    void accept()
    {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            ++sessions;
            s->setParent(this);
            m_client = s;
            connect(s, &QTcpSocket::readyRead, this, &Proxy::readClient);
            connect(s, &QTcpSocket::disconnected, this, [this] {
                if (m_dest)
                    m_dest->abort();
            });
            readClient();
        }
    }

    void readClient()
    {
        if (!m_client)
            return;
        const QByteArray got = m_client->readAll();
        if (!granted)
            beforeGrant += got;
        if (m_stage == Stage::Relay) {
            m_dest->write(got);
            return;
        }
        m_in += got;
        while (step()) {
        }
    }

    QByteArray take(qsizetype n)
    {
        const QByteArray message = m_in.left(n);
        m_in.remove(0, n);
        messages << message;
        if (behaviour.closeAfterMessage == messages.size()) {
            m_stage = Stage::Done;
            m_client->disconnectFromHost();
        }
        return message;
    }

    static quint8 byte(const QByteArray &b, qsizetype i) { return quint8(b.at(i)); }
    static quint16 port16(const QByteArray &b, qsizetype i) { return quint16(byte(b, i) << 8 | byte(b, i + 1)); }
    static quint32 ipv4(const QByteArray &b, qsizetype i)
    {
        return quint32(byte(b, i)) << 24 | quint32(byte(b, i + 1)) << 16 | quint32(byte(b, i + 2)) << 8 | byte(b, i + 3);
    }

    // Consumes one message when it is complete; false when there is nothing more to do.
    bool step()
    {
        switch (m_stage) {
        case Stage::Start: {
            if (m_in.isEmpty())
                return false;
            m_level = byte(m_in, 0);
            if (m_level == 4) {
                const qsizetype end = m_in.indexOf('\0', 8);
                if (end < 0)
                    return false;
                const QByteArray request = take(end + 1);
                if (m_stage == Stage::Done)
                    return false;
                addressTypes << 1;
                answerConnect(QHostAddress(ipv4(request, 4)), port16(request, 2));
                return true;
            }
            if (m_in.size() < 2 || m_in.size() < 2 + byte(m_in, 1))
                return false;
            const QByteArray greeting = take(2 + byte(m_in, 1));
            if (m_stage == Stage::Done)
                return false;
            const QByteArray methods = greeting.mid(2);
            quint8 method = 0xFF;
            if (!behaviour.user.isEmpty() && methods.contains('\x02'))
                method = 2;
            else if (behaviour.user.isEmpty() && methods.contains('\0'))
                method = 0;
            m_stage = method == 0xFF ? Stage::Done : method == 2 ? Stage::Auth : Stage::Request;
            reply(QByteArray("\x05") + char(method));
            return true;
        }
        case Stage::Auth: {
            if (m_in.size() < 2 || m_in.size() < 3 + byte(m_in, 1))
                return false;
            const qsizetype ulen = byte(m_in, 1);
            if (m_in.size() < 3 + ulen + byte(m_in, 2 + ulen))
                return false;
            const QByteArray auth = take(3 + ulen + byte(m_in, 2 + ulen));
            if (m_stage == Stage::Done)
                return false;
            const bool ok = auth.mid(2, ulen) == behaviour.user && auth.mid(3 + ulen) == behaviour.password;
            m_stage = ok ? Stage::Request : Stage::Done;
            reply(ok ? QByteArray("\x01\x00", 2) : QByteArray("\x01\x01"));
            return true;
        }
        case Stage::Request: {
            if (m_in.size() < 5)
                return false;
            const quint8 type = byte(m_in, 3);
            const qsizetype address = type == 1 ? 4 : type == 4 ? 16 : 1 + byte(m_in, 4);
            if (m_in.size() < 4 + address + 2)
                return false;
            const QByteArray request = take(4 + address + 2);
            if (m_stage == Stage::Done)
                return false;
            addressTypes << type;
            const quint16 port = port16(request, 4 + address);
            if (type == 1) {
                answerConnect(QHostAddress(ipv4(request, 4)), port);
            } else if (type == 4) {
                answerConnect(QHostAddress(reinterpret_cast<const quint8 *>(request.constData() + 4)), port);
            } else {
                const QByteArray name = request.mid(5, address - 1);
                answerConnect(behaviour.names.value(name), port, QString::fromUtf8(name));
            }
            return true;
        }
        case Stage::Connecting:
        case Stage::Relay:
        case Stage::Done:
            return false;
        }
        return false;
    }

    // With a name: the address from the table, else null and the name is looked up here.
    void answerConnect(const QHostAddress &address, quint16 port, const QString &name = QString())
    {
        requestedHost = name.isEmpty() ? address.toString() : name;
        m_stage = Stage::Connecting;
        if (!behaviour.finalReply.isEmpty()) {
            m_stage = Stage::Done;
            reply(behaviour.finalReply, {}, [this] {
                if (behaviour.closeAfterFinalReply && m_client)
                    m_client->disconnectFromHost();
            });
            return;
        }
        if (m_level == 4 && behaviour.socks4Code != 90) {
            m_stage = Stage::Done;
            reply(QByteArray(1, '\0') + char(behaviour.socks4Code) + QByteArray(6, '\0'), behaviour.behindReply);
            return;
        }
        if (m_level == 5 && behaviour.socks5Rep != 0) {
            m_stage = Stage::Done;
            reply(QByteArray("\x05") + char(behaviour.socks5Rep) + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8),
                  behaviour.behindReply);
            return;
        }
        m_dest = new QTcpSocket(this);
        connect(m_dest, &QTcpSocket::connected, this, &Proxy::grant);
        connect(m_dest, &QTcpSocket::readyRead, this, [this] {
            if (m_stage == Stage::Relay && m_client)
                m_client->write(m_dest->readAll());
        });
        connect(m_dest, &QTcpSocket::disconnected, this, [this] {
            if (m_client)
                m_client->disconnectFromHost();
        });
        // A destination it cannot reach: host unreachable, in the level's own words.
        connect(m_dest, &QTcpSocket::errorOccurred, this, [this] {
            if (m_stage != Stage::Connecting)
                return;
            m_stage = Stage::Done;
            reply(m_level == 4 ? QByteArray("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)
                               : QByteArray("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        });
        if (address.isNull())
            m_dest->connectToHost(name, port);
        else
            m_dest->connectToHost(address, port);
    }

    void grant()
    {
        QByteArray answer;
        if (m_level == 4) {
            answer = QByteArray("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
        } else {
            answer = QByteArray("\x05\x00\x00", 3) + char(behaviour.atyp);
            if (behaviour.atyp == 1)
                answer += QByteArray("\x7f\x00\x00\x01", 4);
            else if (behaviour.atyp == 3)
                answer += QByteArray("\x09localhost");
            else
                answer += QByteArray(15, '\0') + '\x01';
            answer += QByteArray("\x04\x38");
        }
        granted = true;
        reply(answer, behaviour.behindReply, [this] {
            m_stage = Stage::Relay;
            m_dest->write(m_in);
            m_in.clear();
            if (m_client)
                m_client->write(m_dest->readAll());
        });
    }

    // Whole, or one byte at a time; `behind` goes with the last byte. The
    // pause only makes separate reads likely on the other side: nothing
    // depends on it, since any cut must give the same result.
    void reply(const QByteArray &bytes, const QByteArray &behind = {}, const std::function<void()> &then = {})
    {
        if (!m_client)
            return;
        if (!behaviour.pieces || bytes.size() <= 1) {
            m_client->write(bytes + behind);
            m_client->flush();
            if (then)
                then();
            return;
        }
        m_client->write(bytes.left(1));
        m_client->flush();
        QTimer::singleShot(kPieceGapMs, this, [this, rest = bytes.mid(1), behind, then] { reply(rest, behind, then); });
    }

    static constexpr int kPieceGapMs = 1;

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_dest;
    QByteArray m_in;
    Stage m_stage = Stage::Start;
    int m_level = 0;
};

} // namespace sockstest
