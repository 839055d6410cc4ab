// The ClientHello probe and a server TLS stage on arbitrary bytes and on
// hellos framed into records at arbitrary points.
// Input: what is driven (byte 0, modulo 4: the probe on the bytes as they are,
// the probe on a framed ClientHello, a server stage on the bytes as they are,
// a server stage on a framed ClientHello), a piece count k (byte 1, modulo 17)
// and k piece bytes, then the payload. Framed, the payload is a ClientHello's
// body: it gets its handshake header, and is cut into records of 64 * b + 1
// bytes for each piece byte b (the rest in records as long as TLS allows).
// Fed to a stage, the bytes go in pieces of b + 1 bytes, the rest at once.

#include "fuzzcheck.h"
#include "tlscerts.h"
#include "tlshello.h"
#include "tlsstage.h"

#include <QByteArray>

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Verdict = THelloProbe::Verdict;
using Status = TSocketStage::Status;

// Past this the probe only repeats itself; a framed hello may reach the cap.
constexpr std::size_t kMaxRaw = 8 * 1024;
constexpr std::size_t kMaxBody = kMaxClientHelloBytes + 16;
constexpr qsizetype kLongestRecord = 16384;
// Every prefix is probed up to this size; past it, the first bytes and the cut points.
constexpr std::size_t kEveryPrefixUpTo = 1024;

bool same(const THelloProbe &a, const THelloProbe &b)
{
    return a.verdict == b.verdict && a.length == b.length && a.error == b.error
           && a.hello.serverName == b.hello.serverName && a.hello.alpn == b.hello.alpn;
}

// Probes a heap copy of exactly `size` bytes, so a read past the end is an
// ASan report rather than a look at the next byte of the input.
THelloProbe probe(const char *bytes, std::size_t size)
{
    const std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), bytes, size);
    const THelloProbe p = ProbeClientHello(QByteArrayView(copy.get(), qsizetype(size)));
    FUZZ_CHECK(p.length >= 0 && std::size_t(p.length) <= size);
    FUZZ_CHECK((p.verdict == Verdict::Hello) == (p.length > 0));
    FUZZ_CHECK((p.verdict == Verdict::Malformed) == !p.error.isEmpty());
    return p;
}

// A verdict other than NeedMore is final: the whole input gives the same, and
// a Hello is first given at exactly its length.
void probeWithPrefixes(const QByteArray &input, const std::vector<std::size_t> &cuts)
{
    const std::size_t n = std::size_t(input.size());
    const THelloProbe whole = probe(input.constData(), n);
    std::vector<std::size_t> prefixes;
    for (std::size_t k = 0; k <= std::min(n, n <= kEveryPrefixUpTo ? n : std::size_t(64)); ++k)
        prefixes.push_back(k);
    for (std::size_t cut : cuts)
        prefixes.push_back(std::min(cut, n));
    if (whole.verdict == Verdict::Hello) {
        prefixes.push_back(std::size_t(whole.length));
        prefixes.push_back(std::size_t(whole.length) - 1);
    }
    for (std::size_t k : prefixes) {
        const THelloProbe p = probe(input.constData(), k);
        if (p.verdict != Verdict::NeedMore)
            FUZZ_CHECK(same(p, whole));
        if (whole.verdict == Verdict::Hello)
            FUZZ_CHECK(k < std::size_t(whole.length) ? p.verdict == Verdict::NeedMore : same(p, whole));
        if (whole.verdict == Verdict::NeedMore)
            FUZZ_CHECK(p.verdict == Verdict::NeedMore);
    }
}

// The body behind a ClientHello's handshake header, cut into handshake
// records: at 64 * b + 1 bytes for each piece byte b, then as long as TLS allows.
QByteArray framed(const std::uint8_t *body, std::size_t size, const std::vector<std::uint8_t> &cuts)
{
    QByteArray message;
    message += char(1);
    message += char(size >> 16);
    message += char(size >> 8);
    message += char(size);
    message += QByteArrayView(reinterpret_cast<const char *>(body), qsizetype(size));
    QByteArray out;
    qsizetype at = 0;
    for (std::size_t i = 0; at < message.size(); ++i) {
        const qsizetype length = std::min(i < cuts.size() ? qsizetype(cuts[i]) * 64 + 1 : kLongestRecord, message.size() - at);
        out += char(0x16);
        out += char(3);
        out += char(i == 0 ? 1 : 3);
        out += char(length >> 8);
        out += char(length);
        out += QByteArrayView(message).sliced(at, length);
        at += length;
    }
    return out;
}

// However the records are cut, the probe reads the same hello, and a whole
// one takes exactly the records given.
void probeFramed(const std::uint8_t *body, std::size_t size, const std::vector<std::uint8_t> &cuts)
{
    const QByteArray plain = framed(body, size, {});
    const QByteArray cut = framed(body, size, cuts);
    const THelloProbe a = probe(plain.constData(), std::size_t(plain.size()));
    const THelloProbe b = probe(cut.constData(), std::size_t(cut.size()));
    FUZZ_CHECK(a.verdict == Verdict::Hello || a.verdict == Verdict::Malformed);
    FUZZ_CHECK(a.verdict == b.verdict && a.error == b.error && a.hello.serverName == b.hello.serverName
               && a.hello.alpn == b.hello.alpn);
    if (a.verdict == Verdict::Hello)
        FUZZ_CHECK(a.length == plain.size() && b.length == cut.size());
    std::vector<std::size_t> at;
    for (std::size_t i = 0, sum = 0; i < cuts.size(); ++i)
        at.push_back(sum += std::size_t(cuts[i]) * 64 + 1 + 5);
    probeWithPrefixes(cut, at);
}

const std::shared_ptr<const TTlsIdentity> &identity()
{
    static const tlscerts::Cert cert = tlscerts::selfSigned(QStringLiteral("quill.test"));
    static const std::shared_ptr<const TTlsIdentity> made = tlscerts::identity(cert);
    return made;
}

// A server stage fed the bytes in the given pieces, checked after every call:
// no cleartext before the handshake is done, a failure that stays and says
// what it is, bytes from above held until then, and OpenSSL's error queue
// left empty for the next connection.
void feedServer(const QByteArray &input, const std::vector<std::uint8_t> &pieces)
{
    TTlsStage::ServerSettings settings;
    settings.identity = identity();
    settings.alpn = "http/1.1";
    if (!pieces.empty())
        settings.alreadyRead = input.first(std::min<qsizetype>(pieces[0], input.size()));
    std::unique_ptr<TTlsStage> stage = TTlsStage::server(settings);
    int announced = 0;
    stage->OnEstablished = [&](const TTlsSummary &) { ++announced; };
    bool failed = false;
    const auto check = [&](const TSocketStage::Output &out) {
        FUZZ_CHECK(ERR_peek_error() == 0);
        FUZZ_CHECK(out.up.isEmpty() || stage->established());
        FUZZ_CHECK(announced == (stage->established() ? 1 : 0));
        if (failed)
            FUZZ_CHECK(out.status == Status::Failed && out.toWire.isEmpty() && out.up.isEmpty());
        FUZZ_CHECK(out.status != Status::Done);
        if (out.status == Status::Failed) {
            failed = true;
            FUZZ_CHECK(out.failure >= kTlsErrPeerRejectedCertificate && out.failure <= kTlsErrOther);
            FUZZ_CHECK(out.sessionCode == out.failure && !out.text.isEmpty());
        }
    };
    TSocketStage::Output first;
    stage->start(first);
    check(first);
    qsizetype at = settings.alreadyRead.size();
    for (std::size_t i = 1; i <= pieces.size() && at < input.size(); ++i) {
        const qsizetype piece = i < pieces.size() ? qsizetype(pieces[i]) + 1 : input.size() - at;
        const qsizetype n = std::min(piece, input.size() - at);
        TSocketStage::Output out;
        stage->fromWire(QByteArrayView(input).sliced(at, n), out);
        check(out);
        at += n;
        TSocketStage::Output above;
        stage->fromAbove("from above", above);
        FUZZ_CHECK(ERR_peek_error() == 0);
        if (!stage->established())
            FUZZ_CHECK(above.toWire.isEmpty());
    }
    TSocketStage::Output end;
    stage->endOfInput(end);
    check(end);
    FUZZ_CHECK(stage->established() || end.status == Status::Failed);
    if (!failed && !stage->established())
        FUZZ_CHECK(end.failure == kTlsErrClosedInHandshake);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int mode = data[0] % 4;
    const std::size_t pieceCount = std::min<std::size_t>(data[1] % 17, size - 2);
    const std::vector<std::uint8_t> pieces(data + 2, data + 2 + pieceCount);
    const std::uint8_t *payload = data + 2 + pieceCount;
    const std::size_t n = size - 2 - pieceCount;
    switch (mode) {
    case 0: {
        const QByteArray input(reinterpret_cast<const char *>(payload), qsizetype(std::min(n, kMaxRaw)));
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0, sum = 0; i < pieces.size(); ++i)
            cuts.push_back(sum += std::size_t(pieces[i]) * 16);
        probeWithPrefixes(input, cuts);
        break;
    }
    case 1:
        probeFramed(payload, std::min(n, kMaxBody), pieces);
        break;
    case 2:
        feedServer(QByteArray(reinterpret_cast<const char *>(payload), qsizetype(std::min(n, kMaxRaw))), pieces);
        break;
    case 3:
        feedServer(framed(payload, std::min(n, kMaxRaw), {}), pieces);
        break;
    }
    return 0;
}
