// SOCKS reply parsers, and whole negotiations, on arbitrary bytes, whole and
// in pieces; and the CONNECT request built from arbitrary destinations.
// Input: what is driven (byte 0, modulo 8: the four parsers, then a SOCKS 4
// negotiation, SOCKS 5 without and with username/password, then the request
// builder), the method offered to the method-reply parser (byte 1; for a
// negotiation, bit 0 has the proxy close after its bytes and bits 1-2 pick
// the destination, modulo 3: IPv4, IPv6, a name; for the builder, the
// address type modulo 3 and the port), a piece count k (byte 2, modulo 17)
// and k piece sizes, then the proxy's bytes (for the builder, the address
// or name).

#include "fuzzcheck.h"
#include "socks.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using socks::Parse;

namespace {

// The longest reply (SOCKS 5 with a 255-byte domain) is 262 bytes, and a
// whole negotiation adds two replies of 2 bytes; anything past a little more
// only repeats the "bytes behind the reply" case.
constexpr std::size_t kMaxReply = 320;

enum class Parser { Socks4, Method, Password, Socks5 };

// One parser's answer with its own fields, comparable across parsers.
struct Outcome
{
    Parse status = Parse::NeedMore;
    qsizetype consumed = 0;
    QString error;
    int field1 = -1;    // code, method, result or REP
    int field2 = -1;    // ATYP

    // NeedMore carries nothing the caller may use.
    bool sameAs(const Outcome &o) const
    {
        if (status != o.status)
            return false;
        if (status == Parse::NeedMore)
            return true;
        if (status == Parse::Error)
            return error == o.error;
        return consumed == o.consumed && field1 == o.field1 && field2 == o.field2;
    }
};

template <class R> Outcome common(const R &r)
{
    Outcome o;
    o.status = r.status;
    o.consumed = r.consumed;
    o.error = r.error;
    return o;
}

// Parses a copy of exactly `size` bytes on the heap, so a read past the end
// is an ASan report rather than a look at the next byte of the input.
Outcome parse(Parser which, quint8 offered, const std::uint8_t *bytes, std::size_t size)
{
    const std::unique_ptr<char[]> copy(new char[size]);
    if (size)
        std::memcpy(copy.get(), bytes, size);
    const QByteArrayView view(copy.get(), qsizetype(size));
    Outcome o;
    switch (which) {
    case Parser::Socks4: {
        const auto r = socks::parseSocks4Reply(view);
        o = common(r);
        o.field1 = r.code;
        break;
    }
    case Parser::Method: {
        const auto r = socks::parseMethodReply(view, offered);
        o = common(r);
        o.field1 = r.method;
        break;
    }
    case Parser::Password: {
        const auto r = socks::parsePasswordReply(view);
        o = common(r);
        o.field1 = r.result;
        break;
    }
    case Parser::Socks5: {
        const auto r = socks::parseSocks5Reply(view);
        o = common(r);
        o.field1 = r.rep;
        o.field2 = r.atyp;
        break;
    }
    }
    return o;
}

// What a complete reply must look like, read from the wire format itself.
void checkComplete(Parser which, quint8 offered, const std::uint8_t *bytes, const Outcome &o)
{
    switch (which) {
    case Parser::Socks4:
        FUZZ_CHECK(o.consumed == 8 && bytes[0] == 0 && o.field1 == bytes[1]);
        break;
    case Parser::Method:
        FUZZ_CHECK(o.consumed == 2 && bytes[0] == 5 && o.field1 == bytes[1]);
        FUZZ_CHECK(bytes[1] == offered || bytes[1] == socks::kMethodNoAcceptable);
        break;
    case Parser::Password:
        FUZZ_CHECK(o.consumed == 2 && bytes[0] == 1 && o.field1 == bytes[1]);
        break;
    case Parser::Socks5: {
        FUZZ_CHECK(bytes[0] == 5 && o.field1 == bytes[1] && o.field2 == bytes[3]);
        const qsizetype address = bytes[3] == 1 ? 4 : bytes[3] == 4 ? 16 : bytes[3] == 3 ? 1 + bytes[4] : -1;
        FUZZ_CHECK(address > 0 && o.consumed == 4 + address + 2);
        break;
    }
    }
}

// ---------------------------------------------------------------- negotiations

constexpr int kParsers = 4;
constexpr int kNegotiations = 3;

// Level 4 carries IPv4 addresses only, so it always gets one.
socks::Destination negotiationDestination(int mode, int kind)
{
    static const QByteArray ipv6Loopback = QByteArray(15, '\0') + '\1';
    if (mode == 0 || kind == 0)
        return socks::Destination::ipv4(0x7F000001, 6667);
    if (kind == 1)
        return socks::Destination::ipv6(ipv6Loopback, 6667);
    return socks::Destination::name("quill.onion", 6667);
}

TSocksNegotiation::Settings negotiationSettings(int mode, int kind)
{
    TSocksNegotiation::Settings s;
    s.level = mode == 0 ? 4 : 5;
    s.destination = negotiationDestination(mode, kind);
    s.user = "quill";
    s.password = "s3cret";
    s.authentication = mode == 2;
    return s;
}

// What one negotiation gave over all its steps.
struct Negotiated
{
    TSocksNegotiation::Outcome outcome = TSocksNegotiation::Outcome::NeedMore;
    QByteArray toProxy;
    QByteArray rest;
    quint16 error = 0;
    QString detail;
    quint16 sessionCode = 0;
    std::size_t decidedAt = 0;   // bytes fed when the outcome was first given

    // Everything a connection acts on.
    bool sameAs(const Negotiated &o) const
    {
        return outcome == o.outcome && toProxy == o.toProxy && rest == o.rest && error == o.error
               && detail == o.detail && sessionCode == o.sessionCode;
    }
};

// Feeds the proxy's bytes in the given pieces (the rest in one), each from a
// heap copy of exactly its size so a read past a piece is an ASan report. The
// program's data is offered between pieces, as a connection would.
Negotiated negotiate(int mode, int kind, bool closes, const std::uint8_t *bytes, std::size_t size,
                     const std::vector<std::size_t> &pieces)
{
    using Outcome = TSocksNegotiation::Outcome;
    TSocksNegotiation n(negotiationSettings(mode, kind));
    FUZZ_CHECK(n.settingsError().isEmpty() && n.destinationError().isEmpty());
    Negotiated r;
    std::size_t at = 0;
    const auto take = [&](const TSocksNegotiation::Step &step) {
        r.toProxy += step.toProxy;
        r.rest += step.rest;
        if (step.outcome != Outcome::NeedMore && r.outcome == Outcome::NeedMore)
            r.decidedAt = at;
        // An outcome, once given, stays.
        FUZZ_CHECK(r.outcome == Outcome::NeedMore || step.outcome == r.outcome);
        r.outcome = step.outcome;
        r.error = step.error;
        r.detail = step.detail;
        r.sessionCode = step.sessionCode;
        FUZZ_CHECK(n.decided() == (step.outcome != Outcome::NeedMore));
    };
    QList<QByteArray> held;
    qsizetype heldBytes = 0;
    std::vector<std::size_t> cuts = pieces;
    cuts.push_back(size);
    for (std::size_t piece : cuts) {
        piece = std::min(piece, size - at);
        const std::unique_ptr<char[]> copy(new char[piece ? piece : 1]);
        if (piece)
            std::memcpy(copy.get(), bytes + at, piece);
        at += piece;
        take(n.feed(QByteArrayView(copy.get(), qsizetype(piece))));
        // Only level 5 holds the program's data, and only until the outcome.
        FUZZ_CHECK(n.holdsData() == (mode != 0 && !n.decided()));
        if (n.holdsData()) {
            held << QByteArray::number(qulonglong(at));
            heldBytes += held.last().size();
            n.hold(held.last());
        }
    }
    if (closes)
        take(n.proxyClosed());
    FUZZ_CHECK(n.heldBytes() == heldBytes && n.takeHeld() == held && n.heldBytes() == 0);
    return r;
}

// What the wire format says of a whole negotiation, whatever the pieces.
void checkNegotiation(int mode, int kind, const std::uint8_t *bytes, std::size_t size, const Negotiated &r)
{
    using Outcome = TSocksNegotiation::Outcome;
    const TSocksNegotiation::Settings s = negotiationSettings(mode, kind);
    const QByteArray password = socks::socks5PasswordRequest(s.user, s.password);
    const QByteArray connect = socks::socks5ConnectRequest(s.destination);
    FUZZ_CHECK(mode == 0 || !connect.isEmpty());
    const QByteArray input(reinterpret_cast<const char *>(bytes), qsizetype(size));
    // Only the messages the replies call for, in order.
    if (mode == 0)
        FUZZ_CHECK(r.toProxy.isEmpty());
    else if (mode == 1)
        FUZZ_CHECK(r.toProxy.isEmpty() || r.toProxy == connect);
    else
        FUZZ_CHECK(r.toProxy.isEmpty() || r.toProxy == password || r.toProxy == password + connect);
    switch (r.outcome) {
    case Outcome::NeedMore:
        FUZZ_CHECK(r.rest.isEmpty() && r.error == 0);
        break;
    case Outcome::Granted:
        // The replies are a prefix of the input; everything behind them is handed back.
        FUZZ_CHECK(input.endsWith(r.rest));
        FUZZ_CHECK(r.error == 0);
        FUZZ_CHECK(mode == 0 ? r.toProxy.isEmpty() : r.toProxy.endsWith(connect));
        break;
    case Outcome::Refused: {
        FUZZ_CHECK(r.rest.isEmpty());
        const bool socks4Rejected = r.error >= socks::kErrSocks4RejectedBase
                                    && r.error <= socks::kErrSocks4RejectedBase + 0xFF
                                    && r.error != socks::kErrSocks4RejectedBase + socks::kSocks4Granted;
        const bool socks5Refused = r.error > socks::kErrSocks5RefusedBase && r.error <= socks::kErrSocks5RefusedBase + 0xFF;
        // A session code of 0 would tell the program that its connection stands.
        if (r.error == socks::kErrProxyClosed)
            FUZZ_CHECK(r.sessionCode == 0);
        else
            FUZZ_CHECK(r.sessionCode != 0);
        if (socks4Rejected && r.error != socks::kErrSocks4RejectedBase)
            FUZZ_CHECK(mode == 0 && r.sessionCode == r.error - socks::kErrSocks4RejectedBase);
        else if (r.error != socks::kErrProxyClosed)
            FUZZ_CHECK(r.sessionCode == r.error);
        FUZZ_CHECK(socks4Rejected || socks5Refused || r.error == socks::kErrProxyClosed
                   || r.error == (mode == 0 ? socks::kErrSocks4Protocol : socks::kErrSocks5Protocol)
                   || (mode != 0 && r.error == socks::kErrNoAcceptableMethod)
                   || (mode == 2 && r.error == socks::kErrAuthFailed));
        FUZZ_CHECK(!socks::errorText(r.error, r.detail).isEmpty());
        break;
    }
    }
}

void fuzzNegotiation(int mode, int kind, bool closes, const std::uint8_t *pieceSizes, std::size_t pieceCount,
                     const std::uint8_t *bytes, std::size_t n)
{
    // The whole input at once is the reference; one byte at a time and the
    // given pieces must agree with it in everything.
    const Negotiated whole = negotiate(mode, kind, closes, bytes, n, {});
    checkNegotiation(mode, kind, bytes, n, whole);
    const Negotiated byByte = negotiate(mode, kind, closes, bytes, n, std::vector<std::size_t>(n, 1));
    FUZZ_CHECK(byByte.sameAs(whole));
    // Fed a byte at a time, a grant is seen at the last byte of its reply.
    if (byByte.outcome == TSocksNegotiation::Outcome::Granted)
        FUZZ_CHECK(byByte.decidedAt + std::size_t(byByte.rest.size()) == n);
    const Negotiated pieces =
        negotiate(mode, kind, closes, bytes, n, std::vector<std::size_t>(pieceSizes, pieceSizes + pieceCount));
    FUZZ_CHECK(pieces.sameAs(whole));
}

// The CONNECT request for any address or name: built exactly when the type
// has a form for it, laid out as the wire format says, and read back by the
// reply parser, which shares the layout. A negotiation refuses to start
// exactly where no request can be built.
void fuzzRequest(quint8 selector, const std::uint8_t *bytes, std::size_t n)
{
    static constexpr quint8 kTypes[3] = {socks::kAtypIPv4, socks::kAtypIPv6, socks::kAtypDomain};
    const quint8 type = kTypes[selector % 3];
    const quint16 port = quint16(selector * 257u);
    const QByteArray address(reinterpret_cast<const char *>(bytes), qsizetype(n));
    const socks::Destination destination{type, address, port};
    const QByteArray request = socks::socks5ConnectRequest(destination);
    const bool fits = type == socks::kAtypIPv4    ? n == 4
                      : type == socks::kAtypIPv6  ? n == 16
                                                  : n >= 1 && qsizetype(n) <= socks::kMaxDomainBytes;
    FUZZ_CHECK(request.isEmpty() == !fits);

    TSocksNegotiation::Settings settings;
    settings.destination = destination;
    settings.level = 5;
    FUZZ_CHECK(TSocksNegotiation(settings).destinationError().isEmpty() == fits);
    settings.level = 4;
    FUZZ_CHECK(TSocksNegotiation(settings).destinationError().isEmpty() == destination.isIPv4());
    if (!fits)
        return;

    QByteArray expected = QByteArray("\x05\x01\x00", 3) + char(type);
    if (type == socks::kAtypDomain)
        expected += char(n);
    expected += address;
    expected += char(port >> 8);
    expected += char(port & 0xFF);
    FUZZ_CHECK(request == expected);
    const Outcome parsed = parse(Parser::Socks5, 0, reinterpret_cast<const std::uint8_t *>(request.constData()),
                                 std::size_t(request.size()));
    FUZZ_CHECK(parsed.status == Parse::Complete && parsed.consumed == request.size() && parsed.field2 == type);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int mode = data[0] % (kParsers + kNegotiations + 1);
    const quint8 offered = data[1];
    const std::size_t pieceCount = std::min<std::size_t>(data[2] % 17, size - 3);
    const std::uint8_t *pieceSizes = data + 3;
    const std::uint8_t *reply = pieceSizes + pieceCount;
    const std::size_t n = std::min(size - 3 - pieceCount, kMaxReply);
    if (mode == kParsers + kNegotiations) {
        fuzzRequest(offered, reply, n);
        return 0;
    }
    if (mode >= kParsers) {
        fuzzNegotiation(mode - kParsers, (offered >> 1) % 3, (offered & 1) != 0, pieceSizes, pieceCount, reply, n);
        return 0;
    }
    const auto which = Parser(mode);

    // Every prefix: NeedMore until the reply is decided, then one answer that
    // more bytes never change. A Complete reply is decided by its own last
    // byte, so it is first seen exactly at its length.
    const Outcome whole = parse(which, offered, reply, n);
    bool decided = false;
    for (std::size_t k = 0; k <= n; ++k) {
        const Outcome r = parse(which, offered, reply, k);
        if (r.status == Parse::Complete)
            FUZZ_CHECK(r.consumed > 0 && std::size_t(r.consumed) <= k);
        if (r.status == Parse::Error)
            FUZZ_CHECK(!r.error.isEmpty());
        if (!decided && r.status != Parse::NeedMore) {
            decided = true;
            if (r.status == Parse::Complete) {
                FUZZ_CHECK(std::size_t(r.consumed) == k);
                checkComplete(which, offered, reply, r);
            }
        }
        FUZZ_CHECK(decided ? r.sameAs(whole) : r.status == Parse::NeedMore);
    }

    // The connection's view: pieces arrive, the parser sees all bytes so far
    // after each one, and the first answer that is not NeedMore is the one
    // the whole input gives.
    std::vector<std::uint8_t> received;
    std::size_t at = 0;
    Outcome incremental;
    for (std::size_t p = 0; p <= pieceCount && incremental.status == Parse::NeedMore; ++p) {
        const std::size_t piece = p < pieceCount ? std::min<std::size_t>(pieceSizes[p], n - at) : n - at;
        received.insert(received.end(), reply + at, reply + at + piece);
        at += piece;
        incremental = parse(which, offered, received.data(), received.size());
    }
    FUZZ_CHECK(incremental.sameAs(whole));
    return 0;
}
