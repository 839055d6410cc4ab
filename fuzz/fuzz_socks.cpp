// SOCKS reply parsers on arbitrary bytes, whole and in pieces.
// Input: parser (byte 0, modulo 4), the method offered to the method-reply
// parser (byte 1), a piece count k (byte 2, modulo 17) and k piece sizes,
// then the reply bytes.

#include "fuzzcheck.h"
#include "socks.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using socks::Parse;

namespace {

// The longest reply (SOCKS 5 with a 255-byte domain) is 262 bytes; anything
// past a little more only repeats the "bytes behind the reply" case.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const auto which = Parser(data[0] % 4);
    const quint8 offered = data[1];
    const std::size_t pieceCount = std::min<std::size_t>(data[2] % 17, size - 3);
    const std::uint8_t *pieceSizes = data + 3;
    const std::uint8_t *reply = pieceSizes + pieceCount;
    const std::size_t n = std::min(size - 3 - pieceCount, kMaxReply);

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
