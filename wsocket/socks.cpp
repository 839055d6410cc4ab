#include "socks.h"

#include <QHostAddress>

#include <utility>

namespace socks {

namespace {

constexpr quint8 kVersion4 = 4;
constexpr quint8 kVersion5 = 5;
// The user and password exchange has its own version number, so its reply starts with 1 and not
// with 5.
constexpr quint8 kPasswordVersion = 1;
constexpr quint8 kCommandConnect = 1;
constexpr qsizetype kSocks4ReplySize = 8;
constexpr qsizetype kMethodReplySize = 2;
constexpr qsizetype kPasswordReplySize = 2;
constexpr qsizetype kSocks5ReplyHead = 4;   // VER REP RSV ATYP
constexpr qsizetype kPortSize = 2;

quint8 at(QByteArrayView bytes, qsizetype i)
{
    // char may be signed; without the cast a byte of 0xFF would read as -1 instead of 255 and
    // break comparisons and lengths.
    return quint8(bytes.at(i));
}

// High byte first, as the protocol wants on any machine: port 1080 is 0x0438 and goes out as 04
// 38.
void appendPort(QByteArray &out, quint16 port)
{
    out.append(char(port >> 8));
    out.append(char(port & 0xFF));
}

// Takes the address as a number with its first part in the top byte, so 0x7F000001 goes out as
// 127, 0, 0, 1.
void appendIPv4(QByteArray &out, quint32 ipv4)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((ipv4 >> shift) & 0xFF));
}

template <class R> R failed(R r, const QString &why)
{
    r.status = Parse::Error;
    r.error = why;
    return r;
}

// The size is what taken() later removes from the input, so it must cover exactly this reply: too
// little leaves bytes to be misread as the next one, too much eats data.
template <class R> R complete(R r, qsizetype size)
{
    r.status = Parse::Complete;
    r.consumed = size;
    return r;
}

QString versionError(quint8 got, quint8 expected)
{
    return QStringLiteral("version %1 instead of %2").arg(got).arg(expected);
}

} // namespace

Destination Destination::ipv4(quint32 address, quint16 port)
{
    Destination d;
    d.type = kAtypIPv4;
    appendIPv4(d.address, address);
    d.port = port;
    return d;
}

Destination Destination::ipv6(QByteArrayView sixteen, quint16 port)
{
    Destination d;
    d.type = kAtypIPv6;
    d.address = sixteen.toByteArray();
    d.port = port;
    return d;
}

Destination Destination::name(QByteArrayView name, quint16 port)
{
    Destination d;
    d.type = kAtypDomain;
    d.address = name.toByteArray();
    d.port = port;
    return d;
}

// The reverse of appendIPv4(): the bytes 192, 168, 0, 1 give 0xC0A80001. A destination of another
// kind gives 0, which callers can't tell from the address 0.0.0.0.
quint32 Destination::ipv4Address() const
{
    if (!isIPv4())
        return 0;
    quint32 out = 0;
    // Without the cast, a negative char would be sign-extended and overwrite the bytes already
    // shifted in.
    for (char c : address)
        out = out << 8 | quint8(c);
    return out;
}

QString Destination::text() const
{
    if (isIPv4())
        return QHostAddress(ipv4Address()).toString();
    // QHostAddress reads 16 bytes from the bare pointer, so the size has to be checked first.
    if (type == kAtypIPv6 && address.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8 *>(address.constData())).toString();
    return QString::fromUtf8(address);
}

QByteArray socks4ConnectRequest(quint32 ipv4, quint16 port, QByteArrayView userId)
{
    QByteArray out;
    // Version and command, port, address, user id and its closing zero: a three-byte user id makes
    // 12 bytes.
    out.reserve(2 + kPortSize + 4 + userId.size() + 1);
    out.append(char(kVersion4));
    out.append(char(kCommandConnect));
    appendPort(out, port);
    appendIPv4(out, ipv4);
    out.append(userId);
    out.append('\0');
    return out;
}

QByteArray socks5Greeting(bool offerPassword)
{
    QByteArray out;
    out.append(char(kVersion5));
    // The number of methods offered. With just one on offer, the proxy can only accept that one or
    // turn it down, and parseMethodReply() has a single value to compare with.
    out.append(char(1));
    out.append(char(offerPassword ? kMethodPassword : kMethodNone));
    return out;
}

QByteArray socks5PasswordRequest(QByteArrayView user, QByteArrayView password)
{
    // Each field's length travels in one byte, and neither may be empty. An empty result means the
    // credentials cannot be sent.
    const auto fits = [](QByteArrayView field) { return !field.isEmpty() && field.size() <= kMaxCredentialBytes; };
    if (!fits(user) || !fits(password))
        return QByteArray();
    QByteArray out;
    out.reserve(3 + user.size() + password.size());
    out.append(char(kPasswordVersion));
    out.append(char(user.size()));
    out.append(user);
    out.append(char(password.size()));
    out.append(password);
    return out;
}

QByteArray socks5ConnectRequest(const Destination &destination)
{
    const QByteArray &address = destination.address;
    // The address bytes must match their type, as the proxy works out from the type where the port
    // begins. A mismatch gives an empty message, which the negotiation reports as a destination
    // error.
    switch (destination.type) {
    case kAtypIPv4:
        if (address.size() != 4)
            return QByteArray();
        break;
    case kAtypIPv6:
        if (address.size() != 16)
            return QByteArray();
        break;
    case kAtypDomain:
        if (address.isEmpty() || address.size() > kMaxDomainBytes)
            return QByteArray();
        break;
    default:
        return QByteArray();
    }
    QByteArray out;
    // The request starts with four bytes just like the reply, hence the shared constant; the extra
    // 1 is for a host name's length byte.
    out.reserve(kSocks5ReplyHead + 1 + address.size() + kPortSize);
    out.append(char(kVersion5));
    out.append(char(kCommandConnect));
    out.append('\0');
    out.append(char(destination.type));
    // Only a host name needs its length spelled out; the other types imply it.
    if (destination.type == kAtypDomain)
        out.append(char(address.size()));
    out.append(address);
    appendPort(out, destination.port);
    return out;
}

Socks4Reply parseSocks4Reply(QByteArrayView bytes)
{
    Socks4Reply r;
    if (bytes.isEmpty())
        return r;
    // Checked before the size, so that a server speaking something else is refused at its first
    // byte instead of being waited on for eight.
    if (at(bytes, 0) != 0)
        return failed(r, QStringLiteral("first byte %1 instead of 0").arg(at(bytes, 0)));
    if (bytes.size() < kSocks4ReplySize)
        return r;
    r.code = at(bytes, 1);
    return complete(r, kSocks4ReplySize);
}

MethodReply parseMethodReply(QByteArrayView bytes, quint8 offered)
{
    MethodReply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kVersion5)
        return failed(r, versionError(at(bytes, 0), kVersion5));
    if (bytes.size() < kMethodReplySize)
        return r;
    const quint8 method = at(bytes, 1);
    // A method that was not offered breaks the protocol. The refusal value passes here as a valid
    // reply, so that feed() can report it as an error of its own.
    if (method != offered && method != kMethodNoAcceptable)
        return failed(r, QStringLiteral("method %1 was not offered").arg(method));
    r.method = method;
    return complete(r, kMethodReplySize);
}

PasswordReply parsePasswordReply(QByteArrayView bytes)
{
    PasswordReply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kPasswordVersion)
        return failed(r, QStringLiteral("authentication reply ") + versionError(at(bytes, 0), kPasswordVersion));
    if (bytes.size() < kPasswordReplySize)
        return r;
    r.result = at(bytes, 1);
    return complete(r, kPasswordReplySize);
}

Socks5Reply parseSocks5Reply(QByteArrayView bytes)
{
    Socks5Reply r;
    if (bytes.isEmpty())
        return r;
    if (at(bytes, 0) != kVersion5)
        return failed(r, versionError(at(bytes, 0), kVersion5));
    if (bytes.size() < kSocks5ReplyHead)
        return r;
    // The address type decides how long the reply is. The address itself is not kept, but it must
    // be measured, since data may follow directly behind it.
    r.atyp = at(bytes, 3);
    qsizetype size = 0;
    switch (r.atyp) {
    case kAtypIPv4:
        size = kSocks5ReplyHead + 4 + kPortSize;
        break;
    case kAtypIPv6:
        size = kSocks5ReplyHead + 16 + kPortSize;
        break;
    case kAtypDomain:
        // The name's length byte comes right after the head and may not have arrived yet.
        if (bytes.size() < kSocks5ReplyHead + 1)
            return r;
        // A name of 9 bytes makes 4 + 1 + 9 + 2 = 16. The length byte is read unsigned, so the
        // reply is at most 262 bytes.
        size = kSocks5ReplyHead + 1 + at(bytes, kSocks5ReplyHead) + kPortSize;
        break;
    default:
        return failed(r, QStringLiteral("unknown address type %1").arg(r.atyp));
    }
    if (bytes.size() < size)
        return r;
    // Set only once the whole reply is here, so even a refusal waits for its address and port.
    r.rep = at(bytes, 1);
    return complete(r, size);
}

QString socks4ReplyMeaning(quint8 code)
{
    switch (code) {
    case 90: return QStringLiteral("request granted");
    case 91: return QStringLiteral("request rejected or failed");
    case 92: return QStringLiteral("the server cannot reach the client's identd");
    case 93: return QStringLiteral("identd reports a different user id");
    default: return QStringLiteral("unknown reply code");
    }
}

QString socks5ReplyMeaning(quint8 rep)
{
    switch (rep) {
    case 0: return QStringLiteral("succeeded");
    case 1: return QStringLiteral("general SOCKS server failure");
    case 2: return QStringLiteral("connection not allowed by ruleset");
    case 3: return QStringLiteral("network unreachable");
    case 4: return QStringLiteral("host unreachable");
    case 5: return QStringLiteral("connection refused");
    case 6: return QStringLiteral("TTL expired");
    case 7: return QStringLiteral("command not supported");
    case 8: return QStringLiteral("address type not supported");
    default: return QStringLiteral("unassigned reply code");
    }
}

QString errorText(quint16 code, const QString &detail)
{
    // Refusals are coded as a base plus the proxy's reply byte, so a range of 256 codes is turned
    // back into that byte: base + 5 reads "REP 5: connection refused". The Socks 4 range below
    // works the same way.
    if (code >= kErrSocks5RefusedBase && code <= kErrSocks5RefusedBase + 0xFF) {
        const quint8 rep = quint8(code - kErrSocks5RefusedBase);
        return QStringLiteral("Socks 5 request failed, REP %1: %2").arg(rep).arg(socks5ReplyMeaning(rep));
    }
    if (code >= kErrSocks4RejectedBase && code <= kErrSocks4RejectedBase + 0xFF) {
        const quint8 reply = quint8(code - kErrSocks4RejectedBase);
        return QStringLiteral("Socks 4 request rejected, code %1: %2").arg(reply).arg(socks4ReplyMeaning(reply));
    }
    switch (code) {
    case kErrProxyNotFound: return QStringLiteral("Socks server not found: %1").arg(detail);
    case kErrProxyClosed: return QStringLiteral("Socks server closed the connection during negotiation");
    case kErrSocks4Protocol: return QStringLiteral("Socks 4 reply breaks the protocol: %1").arg(detail);
    case kErrSocks5Protocol: return QStringLiteral("Socks 5 reply breaks the protocol: %1").arg(detail);
    case kErrNoAcceptableMethod: return QStringLiteral("Socks 5 server accepts none of the offered authentication methods");
    case kErrAuthFailed: return QStringLiteral("Socks 5 authentication failed, status %1").arg(detail);
    // For these two the detail is already the full message.
    case kErrBadSettings: return detail;
    case kErrDestinationNotCarried: return detail;
    default: return QStringLiteral("Socks error");
    }
}

} // namespace socks

// Any level other than 5 means Socks 4. Unusable settings don't stop the construction: they leave
// a text in m_settingsError or m_destinationError, and the messages built beside it may be empty
// or meaningless.
TSocksNegotiation::TSocksNegotiation(const Settings &settings)
    : m_level5(settings.level == 5)
{
    using namespace socks;
    const Destination &destination = settings.destination;
    if (!m_level5) {
        m_phase = Phase::Socks4Reply;
        if (settings.user.size() > kMaxUserIdBytes)
            m_settingsError = QStringLiteral("Socks user code longer than %1 bytes").arg(kMaxUserIdBytes);
        // The proxy would end the user id at the zero and read the rest as garbage.
        else if (settings.user.contains('\0'))
            m_settingsError = QStringLiteral("Socks user code contains a zero character");
        if (destination.type == kAtypIPv6)
            m_destinationError = QStringLiteral("Socks 4 cannot carry the IPv6 address %1").arg(destination.text());
        else if (!destination.isIPv4())
            m_destinationError = QStringLiteral("Socks 4 cannot carry the host name %1").arg(destination.text());
        // ipv4Address() gives 0 for a destination that is not IPv4, so a request is built even
        // then; only m_destinationError tells that it is of no use.
        m_opening = socks4ConnectRequest(destination.ipv4Address(), destination.port, settings.user);
        return;
    }
    m_phase = Phase::Socks5Method;
    // Remembered so that the method reply can be checked against what the greeting offered.
    m_offered = settings.authentication ? kMethodPassword : kMethodNone;
    if (settings.authentication) {
        const auto fits = [](const QByteArray &field) { return !field.isEmpty() && field.size() <= kMaxCredentialBytes; };
        if (!fits(settings.user))
            m_settingsError = QStringLiteral("Socks user code must be 1 to %1 bytes for authentication").arg(kMaxCredentialBytes);
        else if (!fits(settings.password))
            m_settingsError = QStringLiteral("Socks password must be 1 to %1 bytes for authentication").arg(kMaxCredentialBytes);
        m_passwordMessage = socks5PasswordRequest(settings.user, settings.password);
    }
    m_opening = socks5Greeting(settings.authentication);
    m_connectMessage = socks5ConnectRequest(destination);
    // socks5ConnectRequest() holds the rules for destinations, so its empty result is the test
    // here and only the wording is chosen by type.
    if (m_connectMessage.isEmpty())
        m_destinationError = destination.type == kAtypDomain
                                 ? QStringLiteral("Socks 5 carries host names of 1 to %1 bytes, not %2")
                                       .arg(kMaxDomainBytes).arg(destination.address.size())
                                 : QStringLiteral("Socks 5 cannot carry this destination");
}

// Common to every reply: wait for the rest, refuse a reply that breaks the
// protocol, else drop the reply's bytes and let the caller act on it.
bool TSocksNegotiation::taken(const socks::ParseResult &r, quint16 protocolError)
{
    // The partial reply stays in m_in and is parsed again from its start when more arrives.
    if (r.status == socks::Parse::NeedMore)
        return false;
    if (r.status == socks::Parse::Error) {
        // False here as well, but the phase is now Refused, so the caller's outcome() reports the
        // refusal rather than a wait.
        refuse(protocolError, r.error, protocolError);
        return false;
    }
    // Only this reply goes; what lies behind it is the next reply or the first data.
    m_in.remove(0, r.consumed);
    return true;
}

void TSocksNegotiation::refuse(quint16 error, const QString &detail, quint16 sessionCode)
{
    m_phase = Phase::Refused;
    m_error = error;
    m_detail = detail;
    m_sessionCode = sessionCode;
    // Whatever came behind a failed reply is not data.
    m_in.clear();
}

// Adds the decision, if there is one, to a step that may already carry bytes for the proxy. While
// undecided the step comes back as it is.
TSocksNegotiation::Step TSocksNegotiation::outcome(Step step)
{
    if (m_phase == Phase::Granted) {
        step.outcome = Outcome::Granted;
        step.rest.append(m_in);
        // Cleared so that a later call does not hand out the same data twice.
        m_in.clear();
    } else if (m_phase == Phase::Refused) {
        step.outcome = Outcome::Refused;
        step.error = m_error;
        step.detail = m_detail;
        step.sessionCode = m_sessionCode;
    }
    return step;
}

TSocksNegotiation::Step TSocksNegotiation::feed(QByteArrayView received)
{
    using namespace socks;
    Step step;
    if (m_phase == Phase::Refused)
        return outcome(step);
    m_in.append(received);
    // A proxy may answer ahead, so one piece can hold several replies.
    for (;;) {
        switch (m_phase) {
        case Phase::Granted:
        case Phase::Refused:
            return outcome(step);
        case Phase::Socks4Reply: {
            const Socks4Reply r = parseSocks4Reply(m_in);
            if (!taken(r, kErrSocks4Protocol))
                return outcome(step);
            if (r.granted()) {
                m_phase = Phase::Granted;
            } else {
                const quint16 code = quint16(kErrSocks4RejectedBase + r.code);
                // A session code of 0 tells the program its connection stands.
                refuse(code, QString(), r.code != 0 ? r.code : code);
            }
            break;
        }
        case Phase::Socks5Method: {
            const MethodReply r = parseMethodReply(m_in, m_offered);
            if (!taken(r, kErrSocks5Protocol))
                return outcome(step);
            if (r.method == kMethodNoAcceptable) {
                refuse(kErrNoAcceptableMethod, QString(), kErrNoAcceptableMethod);
            } else if (r.method == kMethodPassword) {
                m_phase = Phase::Socks5Password;
                step.toProxy += m_passwordMessage;
            } else {
                m_phase = Phase::Socks5Reply;
                step.toProxy += m_connectMessage;
            }
            break;
        }
        case Phase::Socks5Password: {
            const PasswordReply r = parsePasswordReply(m_in);
            if (!taken(r, kErrSocks5Protocol))
                return outcome(step);
            if (r.result != 0) {
                refuse(kErrAuthFailed, QString::number(r.result), kErrAuthFailed);
            } else {
                m_phase = Phase::Socks5Reply;
                step.toProxy += m_connectMessage;
            }
            break;
        }
        case Phase::Socks5Reply: {
            const Socks5Reply r = parseSocks5Reply(m_in);
            if (!taken(r, kErrSocks5Protocol))
                return outcome(step);
            if (r.rep == kSocks5Succeeded) {
                m_phase = Phase::Granted;
            } else {
                const quint16 code = quint16(kErrSocks5RefusedBase + r.rep);
                refuse(code, QString(), code);
            }
            break;
        }
        }
    }
}

// A close after the decision changes nothing and the earlier outcome is returned. Before it, even
// a half-received reply counts as a refusal, with session code 0.
TSocksNegotiation::Step TSocksNegotiation::proxyClosed()
{
    if (!decided())
        refuse(socks::kErrProxyClosed, QString(), 0);
    return outcome(Step());
}

// Pieces are kept apart in their order, with a running total of their bytes beside them.
void TSocksNegotiation::hold(const QByteArray &data)
{
    m_held.append(data);
    m_heldBytes += data.size();
}

QList<QByteArray> TSocksNegotiation::takeHeld()
{
    m_heldBytes = 0;
    // Leaves an empty list behind, in step with the zeroed count, so a second call returns
    // nothing.
    return std::exchange(m_held, QList<QByteArray>());
}

void TSocksStage::start(Output &out)
{
    out.toWire = m_negotiation.opening();
}

void TSocksStage::fromWire(QByteArrayView bytes, Output &out)
{
    take(m_negotiation.feed(bytes), out);
}

void TSocksStage::fromAbove(const QByteArray &bytes, Output &out)
{
    if (m_negotiation.holdsData())
        m_negotiation.hold(bytes);
    else
        out.toWire = bytes;
}

void TSocksStage::endOfInput(Output &out)
{
    take(m_negotiation.proxyClosed(), out);
}

void TSocksStage::take(const TSocksNegotiation::Step &step, Output &out)
{
    out.toWire = step.toProxy;
    switch (step.outcome) {
    case TSocksNegotiation::Outcome::NeedMore:
        return;
    case TSocksNegotiation::Outcome::Granted:
        out.status = Status::Done;
        out.up = step.rest;
        // Held data was sent by the program before anything its grant handler
        // sends, so it goes first.
        for (const QByteArray &held : m_negotiation.takeHeld())
            out.toWire += held;
        return;
    case TSocksNegotiation::Outcome::Refused:
        out.status = Status::Failed;
        out.failure = step.error;
        out.text = socks::errorText(step.error, step.detail);
        out.sessionCode = step.sessionCode;
        return;
    }
}
