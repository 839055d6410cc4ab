// TLineFramer driven the way a socket drives it: bytes arrive in
// fuzzer-chosen pieces (append, or prepare + commit as a read does), the
// program takes one event's worth or everything, switches line mode, changes
// the line end or drops a proxy reply from the front. A plain model of the
// held bytes says what every handed-out piece must be.
//
// Input: line end choice, max line choice, then operations of one byte each
// followed by their arguments; a missing argument reads as 0.

#include "fuzzcheck.h"
#include "lineframer.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    QByteArray bytes(std::size_t n)
    {
        n = std::min(n, m_size - std::min(m_at, m_size));
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_at), qsizetype(n));
        m_at += n;
        return out;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

QByteArray chooseLineEnd(Reader &in)
{
    const std::uint8_t choice = in.byte();
    switch (choice % 6) {
    case 0: return QByteArray("\r\n");
    case 1: return QByteArray("\n");
    case 2: return QByteArray("\r\n\r\n");
    case 3: return QByteArray("aa");    // overlaps itself: "aaa" holds it twice
    case 4: return QByteArray();        // stands for the default
    default: return in.bytes(1 + (choice / 6) % 4);
    }
}

// What the framer must hold, in order: a buffer read from `m_front` on, so
// handing out a short piece does not move everything behind it.
class Model
{
public:
    qsizetype size() const { return m_bytes.size() - m_front; }
    bool isEmpty() const { return size() == 0; }
    QByteArrayView view() const { return QByteArrayView(m_bytes).sliced(m_front); }
    void append(const QByteArray &bytes) { m_bytes += bytes; }
    void drop(qsizetype n)
    {
        m_front += std::min(n, size());
        if (m_front >= 64 * 1024 || m_front == m_bytes.size()) {
            m_bytes.remove(0, m_front);
            m_front = 0;
        }
    }

private:
    QByteArray m_bytes;
    qsizetype m_front = 0;
};

// Checks that need a search are bounded to this many bytes at each end of
// what is held, so an input of megabytes in one-byte lines stays fast.
constexpr qsizetype kSearchWindow = 8 * 1024;

// Enough for a few compactions of handed-out bytes (at 64 KiB); more only
// slows every run down. Short max lines stand in for the socket's own bound.
constexpr qsizetype kBulkBudget = 128 * 1024;

class Harness
{
public:
    explicit Harness(qsizetype maxLine)
    {
        m_framer.setMaxLine(maxLine);
        m_maxLine = m_framer.maxLine();
    }

    void setLineEnd(const QByteArray &end)
    {
        m_framer.setLineEnd(end);
        FUZZ_CHECK(!m_framer.lineEnd().isEmpty());
        FUZZ_CHECK(end.isEmpty() ? m_framer.lineEnd() == "\r\n" : m_framer.lineEnd() == end);
    }

    void append(const QByteArray &bytes)
    {
        m_framer.append(bytes);
        m_model.append(bytes);
    }

    // A read: room for more than arrives, then only what arrived is kept
    // (-1, a failed read, keeps nothing).
    void read(const QByteArray &bytes, qsizetype slack, bool failed)
    {
        char *room = m_framer.prepare(bytes.size() + slack);
        if (!bytes.isEmpty())
            std::memcpy(room, bytes.constData(), std::size_t(bytes.size()));
        if (failed) {
            m_framer.commit(-1);
            return;
        }
        m_framer.commit(bytes.size());
        m_model.append(bytes);
    }

    void switchMode()
    {
        m_lineMode = !m_lineMode;
        m_framer.rescan();
    }

    void consume(qsizetype n)
    {
        m_framer.consume(n);
        m_model.drop(n);
    }

    // One data event: the piece the mode calls for, or nothing when not ready.
    bool takeOne()
    {
        const bool ready = m_framer.ready(m_lineMode);
        const QByteArray piece = m_framer.next(m_lineMode);
        FUZZ_CHECK(ready == !piece.isEmpty());
        const QByteArray &end = m_framer.lineEnd();
        if (!ready) {
            // Nothing that could go out is held back.
            if (m_lineMode && !m_model.isEmpty()) {
                FUZZ_CHECK(m_model.size() < m_maxLine);
                const QByteArrayView held = m_model.view();
                if (held.size() <= 2 * kSearchWindow) {
                    FUZZ_CHECK(held.indexOf(end) < 0);
                } else {
                    FUZZ_CHECK(held.first(kSearchWindow).indexOf(end) < 0);
                    FUZZ_CHECK(held.last(kSearchWindow).indexOf(end) < 0);
                }
            } else {
                FUZZ_CHECK(m_model.isEmpty());
            }
            return false;
        }
        qsizetype expected = m_model.size();
        if (m_lineMode) {
            // Up to and including the first line end, or maxLine bytes of an over-long line.
            const QByteArrayView held = m_model.view();
            const qsizetype at = held.first(std::min(held.size(), m_maxLine + end.size())).indexOf(end);
            expected = at >= 0 ? std::min(at + end.size(), m_maxLine) : m_maxLine;
            if (at >= 0 && at + end.size() <= m_maxLine)
                FUZZ_CHECK(piece.endsWith(end));
        }
        deliver(piece, expected);
        return true;
    }

    void drain()
    {
        while (takeOne()) {
        }
    }

    // The close: everything held, line or not.
    void flush()
    {
        const QByteArray rest = m_framer.takeAll();
        FUZZ_CHECK(m_framer.isEmpty());
        if (!rest.isEmpty())
            deliver(rest, m_model.size());
        FUZZ_CHECK(m_model.isEmpty());
    }

    void checkHeld() const
    {
        FUZZ_CHECK(m_framer.size() == m_model.size());
        FUZZ_CHECK(m_framer.isEmpty() == m_model.isEmpty());
        if (m_model.size() <= kSearchWindow)
            FUZZ_CHECK(m_framer.held() == m_model.view());
    }

private:
    void deliver(const QByteArray &piece, qsizetype expectedSize)
    {
        FUZZ_CHECK(!piece.isEmpty());
        FUZZ_CHECK(piece.size() == expectedSize);
        FUZZ_CHECK(m_model.view().startsWith(piece));
        m_model.drop(piece.size());
    }

    TLineFramer m_framer;
    Model m_model;
    qsizetype m_maxLine = 0;
    bool m_lineMode = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader in(data, size);
    const QByteArray lineEnd = chooseLineEnd(in);
    const std::uint8_t maxChoice = in.byte();
    // Short bounds reach the over-long path; 0 keeps the socket's bound.
    Harness h(maxChoice ? qsizetype(maxChoice) : TLineFramer::kDefaultMaxLine);
    h.setLineEnd(lineEnd);

    qsizetype bulk = 0;
    while (!in.atEnd()) {
        const std::uint8_t op = in.byte();
        switch (op % 9) {
        case 0:
            h.append(in.bytes(in.byte()));
            break;
        case 1: {
            const std::uint8_t n = in.byte();
            const std::uint8_t slack = in.byte();
            h.read(in.bytes(n), slack % 32, slack >= 0xF0);
            break;
        }
        case 2: {
            // Past the size where handed-out bytes are dropped from the front.
            // Long units: a short one repeated makes a flood of tiny lines,
            // which costs time and finds nothing new.
            const QByteArray unit = in.bytes(1 + in.byte() % 64);
            const int copies = (in.byte() + 1) * 8;
            if (!unit.isEmpty() && bulk + unit.size() * copies <= kBulkBudget) {
                bulk += unit.size() * copies;
                h.append(unit.repeated(copies));
            }
            break;
        }
        case 3:
            h.switchMode();
            break;
        case 4:
            h.takeOne();
            break;
        case 5:
            h.drain();
            break;
        case 6:
            h.flush();
            break;
        case 7:
            h.consume(in.byte() % 16);
            break;
        default:
            h.setLineEnd(chooseLineEnd(in));
            break;
        }
        h.checkHeld();
    }
    h.drain();
    h.flush();
    return 0;
}
