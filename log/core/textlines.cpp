#include "textlines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILL_TEXT_X86 1
#include <immintrin.h>
#endif

namespace {

// The bytes are taken 64 at a time, one bit of a mask for each: bit k of a
// step's masks stands for byte i + k of the step at i.
constexpr qint64 kStep = 64;
static_assert(kStep % kStreamAlign == 0 && kStreamAlign % 32 == 0);

// Whether the steps of a copy of n bytes to dst write around the cache. The
// log's bytes are written once and read back only when their lines are
// shown: a large chunk stored the usual way first reads every line of
// fresh memory into the cache and then pushes out what the relay still
// uses, for twice the memory traffic. Short chunks gain nothing, and are
// the ones shown at once. A step's stores around the cache need dst aligned.
bool streams(const char *dst, qint64 n)
{
#if defined(QUILL_TEXT_X86)
    return n >= kStreamFrom && reinterpret_cast<quintptr>(dst) % kStreamAlign == 0;
#else
    Q_UNUSED(dst);
    Q_UNUSED(n);
    return false;
#endif
}

// Stores that went around the cache are ordered before anything after the
// copy, such as the store telling another thread the entry is there.
template <bool Stream> [[gnu::always_inline]] inline void drained()
{
#if defined(QUILL_TEXT_X86)
    if constexpr (Stream)
        _mm_sfence();
#endif
}

struct Masks
{
    quint64 cr;
    quint64 lf;
};

[[maybe_unused]] Masks masksOfBytes(const char *p)
{
    Masks m{0, 0};
    for (int k = 0; k < kStep; ++k) {
        m.cr |= quint64(p[k] == '\r') << k;
        m.lf |= quint64(p[k] == '\n') << k;
    }
    return m;
}

// SSE2, which every x86-64 processor has; elsewhere a byte at a time.
struct Baseline
{
#if defined(QUILL_TEXT_X86)
    static Masks of(__m128i a, __m128i b, __m128i c, __m128i d)
    {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const auto bits = [](__m128i v) { return quint64(quint32(_mm_movemask_epi8(v))); };
        const auto of = [&](__m128i to) {
            return bits(_mm_cmpeq_epi8(a, to)) | bits(_mm_cmpeq_epi8(b, to)) << 16
                | bits(_mm_cmpeq_epi8(c, to)) << 32 | bits(_mm_cmpeq_epi8(d, to)) << 48;
        };
        return {of(cr), of(lf)};
    }
    template <bool Stream = false> static Masks copy(char *dst, const char *src)
    {
        const auto load = [&](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at)); };
        const __m128i a = load(0), b = load(16), c = load(32), d = load(48);
        const auto store = [&](int at, __m128i v) {
            if constexpr (Stream)
                _mm_stream_si128(reinterpret_cast<__m128i *>(dst + at), v);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
        };
        store(0, a);
        store(16, b);
        store(32, c);
        store(48, d);
        return of(a, b, c, d);
    }
#else
    template <bool Stream = false> static Masks copy(char *dst, const char *src)
    {
        std::memcpy(dst, src, kStep);
        return masksOfBytes(src);
    }
#endif
    static constexpr bool kCounts = false;
};

#if defined(QUILL_TEXT_X86)
// Where avx2Runs(): a step in two loads, and the bit instructions that came
// with AVX2. Only code compiled with this attribute uses them.
#define QUILL_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
struct Avx2
{
    QUILL_AVX2 static quint64 bits(__m256i v) { return quint64(quint32(_mm256_movemask_epi8(v))); }
    QUILL_AVX2 static Masks of(__m256i a, __m256i b)
    {
        const __m256i cr = _mm256_set1_epi8('\r');
        const __m256i lf = _mm256_set1_epi8('\n');
        return {bits(_mm256_cmpeq_epi8(a, cr)) | bits(_mm256_cmpeq_epi8(b, cr)) << 32,
                bits(_mm256_cmpeq_epi8(a, lf)) | bits(_mm256_cmpeq_epi8(b, lf)) << 32};
    }
    template <bool Stream = false> QUILL_AVX2 static Masks copy(char *dst, const char *src)
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32));
        if constexpr (Stream) {
            _mm256_stream_si256(reinterpret_cast<__m256i *>(dst), a);
            _mm256_stream_si256(reinterpret_cast<__m256i *>(dst + 32), b);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), b);
        }
        return of(a, b);
    }
    static constexpr bool kCounts = true;
    QUILL_AVX2 static int count(quint64 m) { return std::popcount(m); }
};
#endif

// A byte at a time, for the fewest bytes and where no vector instructions are known.
Masks copyEach(char *dst, const char *src, qint64 rest)
{
    Masks m{0, 0};
    for (qint64 k = 0; k < rest; ++k) {
        dst[k] = src[k];
        m.cr |= quint64(src[k] == '\r') << k;
        m.lf |= quint64(src[k] == '\n') << k;
    }
    return m;
}

// Copies the last rest bytes, fewer than a step, and gives their masks, the
// bits from rest on clear: by loads that overlap where rest is not a whole
// number of them, all inside the bytes, rather than by a copy padded to a
// step or a byte at a time, since most chunks of a chatty protocol are
// shorter than a step.
Masks copyRest(char *dst, const char *src, qint64 rest)
{
    Q_ASSERT(rest >= 0 && rest < kStep);
#if defined(QUILL_TEXT_X86)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    Masks m{0, 0};
    const auto add = [&](__m128i v, qint64 at) {
        m.cr |= quint64(quint32(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))) << at;
        m.lf |= quint64(quint32(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << at;
    };
    if (rest >= 16) {
        const auto piece = [&](qint64 at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
            add(v, at);
        };
        for (qint64 at = 0; at + 16 < rest; at += 16)
            piece(at);
        piece(rest - 16);
    } else if (rest >= 8) {
        // Eight bytes to a register, the other eight zero: they break no line.
        const auto piece = [&](qint64 at) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + at));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + at), v);
            add(v, at);
        };
        piece(0);
        piece(rest - 8);
    } else if (rest >= 4) {
        const auto piece = [&](qint64 at) {
            qint32 word;
            std::memcpy(&word, src + at, 4);
            std::memcpy(dst + at, &word, 4);
            add(_mm_cvtsi32_si128(word), at);
        };
        piece(0);
        piece(rest - 4);
    } else {
        m = copyEach(dst, src, rest);
    }
    return m;
#else
    return copyEach(dst, src, rest);
#endif
}

// The line starts of one step. A line starts after each CR or LF, except where
// that is the CR of a CR LF: its line starts after the LF. Bit 63 of the step
// before carries into bit 0, so a CR LF may straddle two steps.
struct Carry
{
    quint64 cr = 0;
    quint64 brk = 0;
};
// Bit k: a line starts at byte i + k.
[[gnu::always_inline]] inline quint64 startsOf(Masks m, Carry &carry)
{
    const quint64 brk = m.cr | m.lf;
    const quint64 lfOfCrLf = m.lf & (m.cr << 1 | carry.cr);
    const quint64 starts = (brk << 1 | carry.brk) & ~lfOfCrLf;
    carry = {m.cr >> 63, brk >> 63};
    return starts;
}

// The bytes of the break that ends before a line start.
[[gnu::always_inline]] inline qint64 breakBefore(const char *src, qint64 start)
{
    return start >= 2 && src[start - 2] == '\r' && src[start - 1] == '\n' ? 2 : 1;
}

// Makes the compiler forget what it knows of v. Once the bits of a step run
// out, every write after would be known to write the same, and the compiler
// would branch around them on the count, no better predicted than the bits.
[[gnu::always_inline]] inline void forget(quint64 &v)
{
    asm("" : "+r"(v));
}

// Writes the starts of bits, offsets from i, from o on, and says how many.
// The first kWritten are written whatever the count, as few steps of
// protocol lines hold more: a step costs no branch on its count, and a
// write past the last is overwritten by the next step's. Room for a step's
// worth must be there.
constexpr int kWritten = 2;
template <typename Isa, typename Start>
[[gnu::always_inline]] inline qint64 keep(Start *o, quint64 bits, qint64 i)
{
    Start *const first = o;
    if constexpr (Isa::kCounts) {
        const int count = Isa::count(bits);
#pragma GCC unroll 8
        for (int j = 0; j < kWritten; ++j) {
            o[j] = Start(i + std::countr_zero(bits));
            bits &= bits - 1;
            forget(bits);
        }
        if (count <= kWritten) [[likely]]
            return count;
        o += kWritten;
    } else {
        // Without a bit count instruction the place moves on by each bit found.
#pragma GCC unroll 8
        for (int j = 0; j < kWritten; ++j) {
            *o = Start(i + __builtin_ctzll(bits | quint64(1) << 63));
            o += bits != 0;
            bits &= bits - 1;
            forget(bits);
        }
    }
    for (; bits != 0; bits &= bits - 1)
        *o++ = Start(i + std::countr_zero(bits));
    return o - first;
}

// The lines ending before starts [from, to), the first of them begun at
// lineBegin. A line is one or two bytes shorter than the distance to the
// next start, by the break between them: the bytes are read only for a line
// that could be the longest so far, which once a few lines have been seen is
// seldom.
template <typename Start>
[[gnu::always_inline]] inline void measure(const Start *from, const Start *to, const char *src, qint64 &lineBegin,
                                           qint64 &longest, qint64 base = 0)
{
    for (; from != to; ++from) {
        const qint64 start = base + *from;
        if (start - lineBegin - 1 > longest) [[unlikely]]
            longest = std::max(longest, start - lineBegin - breakBefore(src, start));
        lineBegin = start;
    }
}

// The same for the few lines of a short chunk, where the longest so far is
// still the header's and a line longer than that is no rarer than a shorter
// one: every line is measured, without a branch on what it holds. Before the
// break at the very start is the break itself, which makes no CR LF.
template <typename Start>
[[gnu::always_inline]] inline void measureEach(const Start *from, const Start *to, const char *src,
                                               qint64 &lineBegin, qint64 &longest)
{
    for (; from != to; ++from) {
        const qint64 start = *from;
        const qint64 crLf = src[std::max<qint64>(start - 2, 0)] == '\r' && src[start - 1] == '\n';
        longest = std::max(longest, start - lineBegin - 1 - crLf);
        lineBegin = start;
    }
}

// Chunks shorter than this are measured line by line.
constexpr qint64 kShortChunk = 1024;

// What a scan found, from the starts it kept, whether the last byte breaks
// a line, and where the last line begins.
[[gnu::always_inline]] inline TTextLines linesOf(const char *src, qint64 n, qint64 kept, bool endsInBreak,
                                                 qint64 lineBegin, qint64 longest)
{
    TTextLines lines;
    lines.endsInBreak = endsInBreak;
    lines.breaks = kept + endsInBreak;
    const qint64 last = n - lineBegin - (endsInBreak ? breakBefore(src, n) : 0);
    lines.longest = std::max(longest, last);
    return lines;
}

// The last bytes, fewer than a step, are a step followed by bytes that break
// no line: a start at n, after a break at the very end, shows as the bit
// after them, to be counted but not kept.
[[gnu::always_inline]] inline quint64 startsOfRest(char *dst, const char *src, qint64 rest, Carry &carry)
{
    return startsOf(rest > 0 ? copyRest(dst, src, rest) : Masks{0, 0}, carry);
}

// A chunk all of whose starts fit in the room its list has left, as most
// chunks' do: the steps write them there without asking, and they are
// measured once all are written.
template <typename Isa, bool Stream, typename Start>
[[gnu::always_inline]] inline TTextLines scanRoomy(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                                   qint64 longest, Start *const first)
{
    Start *at = first;
    Carry carry;
    qint64 i = 0;
    for (; i + kStep <= n; i += kStep)
        at += keep<Isa>(at, startsOf(Isa::template copy<Stream>(dst + i, src + i), carry), i);
    drained<Stream>();
    const qint64 rest = n - i;
    const quint64 starts = startsOfRest(dst + i, src + i, rest, carry);
    if (rest > 0)
        at += keep<Isa>(at, starts & ((quint64(1) << rest) - 1), i);
    qint64 lineBegin = 0;
    if (n < kShortChunk)
        measureEach(first, at, src, lineBegin, longest);
    else
        measure(first, at, src, lineBegin, longest);
    list.grow(at - first);
    return linesOf(src, n, at - first, starts >> rest & 1, lineBegin, longest);
}

// How far ahead of the step the source is asked for, in a large chunk.
// After a socket read it is mostly in the cache already; where it is not,
// the processor's own reading ahead leaves the copy waiting on memory.
constexpr qint64 kAhead = 1024;

// The starts of any other chunk, measured as they are kept. Each step makes
// sure of room for a step's worth, and near the end of a block, where there
// is not, writes its own aside first. Windowed, the starts are the low bits
// of offsets in the window from base on, and a run never spans two windows.
template <typename Isa, typename Start, bool kWindowed = false>
struct Keeper
{
    TBlockList<Start> &list;
    const char *src;
    qint64 longest;
    qint64 lineBegin = 0;   // of the line after the last start measured
    Start *run = nullptr;   // the room's part written since the list last grew
    Start *at = nullptr;
    Start *end = nullptr;
    qint64 base = 0;        // windowed only: the offset of the window's first byte

    [[gnu::always_inline]] qint64 offset() const { return kWindowed ? base : 0; }

    [[gnu::always_inline]] void step(quint64 bits, qint64 i)
    {
        if (end - at < kStep) [[unlikely]] {
            finish();
            const auto room = list.room();
            run = at = room.at;
            end = room.at + room.size;
            if (end - at < kStep) {
                aside(bits, i);
                return;
            }
        }
        at += keep<Isa>(at, bits, i);
    }
    void aside(quint64 bits, qint64 i)
    {
        Start kept[kStep];
        const qint64 count = keep<Isa>(kept, bits, i);
        measure(kept, kept + count, src, lineBegin, longest, offset());
        list.append(kept, count);
        run = at = end = nullptr;
    }
    [[gnu::always_inline]] void finish()
    {
        measure(run, at, src, lineBegin, longest, offset());
        list.grow(at - run);
        run = at;
    }
};

// Windowed, the steps stop at each window's first byte, a step's multiple,
// to note how many starts came before it and to measure from there on: in
// 16 bits a start no longer tells how far it is from the one before.
template <typename Isa, bool Stream, typename Start, bool kWindowed = false>
[[gnu::always_inline]] inline TTextLines scanChecked(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                                     qint64 longest, TBlockList<quint32> *windows = nullptr)
{
    static_assert(kStartWindow % kStep == 0, "a step would straddle two windows");
    const qint64 before = list.size();
    Carry carry;
    Keeper<Isa, Start, kWindowed> out{list, src, longest};
    qint64 i = 0;
    if constexpr (kWindowed) {
        for (qint64 w = kStartWindow; w < n; w += kStartWindow) {
            for (const qint64 ahead = std::min(w, n - kAhead); i + kStep <= ahead; i += kStep) {
                __builtin_prefetch(src + i + kAhead);
                out.step(startsOf(Isa::template copy<Stream>(dst + i, src + i), carry), i);
            }
            for (; i + kStep <= w; i += kStep)
                out.step(startsOf(Isa::template copy<Stream>(dst + i, src + i), carry), i);
            out.finish();
            windows->append(quint32(list.size() - before));
            out.base = w;
        }
    }
    for (; i + kAhead + kStep <= n; i += kStep) {
        __builtin_prefetch(src + i + kAhead);
        out.step(startsOf(Isa::template copy<Stream>(dst + i, src + i), carry), i);
    }
    for (; i + kStep <= n; i += kStep)
        out.step(startsOf(Isa::template copy<Stream>(dst + i, src + i), carry), i);
    drained<Stream>();
    const qint64 rest = n - i;
    const quint64 starts = startsOfRest(dst + i, src + i, rest, carry);
    const quint64 kept = starts & ((quint64(1) << rest) - 1);
    if (kept != 0)
        out.step(kept, i);
    out.finish();
    return linesOf(src, n, list.size() - before, starts >> rest & 1, out.lineBegin, out.longest);
}

// Whether the list has room for every start of n bytes: fewer than n, and a
// step may write kWritten past its last.
template <typename Start>
[[gnu::always_inline]] inline bool roomForAll(const typename TBlockList<Start>::Room &room, qint64 n)
{
    return room.size >= n + kWritten;
}

// Each way of scanning in functions of its own, so that the choice between
// them costs no more than a call; the rarer kind of chunk apart, so that the
// usual one pays nothing for it.
template <bool Stream, typename Start>
[[gnu::noinline]] TTextLines checkedBaseline(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                             qint64 floor)
{
    return scanChecked<Baseline, Stream, Start>(dst, src, n, list, floor);
}

template <bool Stream, typename Start>
[[gnu::noinline]] TTextLines scanBaseline(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                          qint64 floor)
{
    const auto room = list.room();
    if (roomForAll<Start>(room, n)) [[likely]]
        return scanRoomy<Baseline, Stream, Start>(dst, src, n, list, floor, room.at);
    return checkedBaseline<Stream>(dst, src, n, list, floor);
}

// 16-bit starts of a chunk larger than a window.
template <bool Stream>
[[gnu::noinline]] TTextLines windowedBaseline(char *dst, const char *src, qint64 n, TBlockList<quint16> &list,
                                              TBlockList<quint32> &windows, qint64 floor)
{
    return scanChecked<Baseline, Stream, quint16, true>(dst, src, n, list, floor, &windows);
}

#if defined(QUILL_TEXT_X86)
template <bool Stream>
[[gnu::noinline]] QUILL_AVX2 TTextLines windowedAvx2(char *dst, const char *src, qint64 n, TBlockList<quint16> &list,
                                                     TBlockList<quint32> &windows, qint64 floor)
{
    return scanChecked<Avx2, Stream, quint16, true>(dst, src, n, list, floor, &windows);
}

template <bool Stream, typename Start>
[[gnu::noinline]] QUILL_AVX2 TTextLines checkedAvx2(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                                    qint64 floor)
{
    return scanChecked<Avx2, Stream, Start>(dst, src, n, list, floor);
}

template <bool Stream, typename Start>
[[gnu::noinline]] QUILL_AVX2 TTextLines scanAvx2(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                                 qint64 floor)
{
    const auto room = list.room();
    if (roomForAll<Start>(room, n)) [[likely]]
        return scanRoomy<Avx2, Stream, Start>(dst, src, n, list, floor, room.at);
    return checkedAvx2<Stream>(dst, src, n, list, floor);
}
#endif

// A chunk of at most two steps, as many of a chatty protocol's are: its few
// starts are appended and measured as they are found, with SSE2 in the
// function the store calls, which for so few bytes does as well as AVX2 and
// spares a call, asking for room, and writing the starts twice over.
constexpr qint64 kShort = 2 * kStep;

template <typename Start>
[[gnu::always_inline]] inline void appendEach(TBlockList<Start> &list, quint64 bits, qint64 i, const char *src,
                                              qint64 &lineBegin, qint64 &longest)
{
    for (; bits != 0; bits &= bits - 1) {
        const qint64 start = i + std::countr_zero(bits);
        list.append(Start(start));
        measureEach(&start, &start + 1, src, lineBegin, longest);
    }
}

template <typename Start>
[[gnu::always_inline]] inline TTextLines scanShort(char *dst, const char *src, qint64 n, TBlockList<Start> &list,
                                                   qint64 longest)
{
    const qint64 before = list.size();
    qint64 lineBegin = 0;
    Carry carry;
    qint64 i = 0;
    if (n > kStep) {
        appendEach(list, startsOf(Baseline::copy(dst, src), carry), 0, src, lineBegin, longest);
        i = kStep;
    }
    const qint64 rest = n - i;
    quint64 kept;
    bool endsInBreak;
    if (rest == kStep) {
        kept = startsOf(Baseline::copy(dst + i, src + i), carry);
        endsInBreak = carry.brk;
    } else {
        const quint64 starts = startsOf(copyRest(dst + i, src + i, rest), carry);
        kept = starts & ((quint64(1) << rest) - 1);
        endsInBreak = starts >> rest & 1;
    }
    appendEach(list, kept, i, src, lineBegin, longest);
    return linesOf(src, n, list.size() - before, endsInBreak, lineBegin, longest);
}

// Inlined into each function the store may call, so that a short chunk's scan costs it no call.
template <typename Start>
[[gnu::always_inline]] inline TTextLines scanWith(TTextScan scan, char *dst, const char *src, qint64 n,
                                                  TBlockList<Start> &list, qint64 floor)
{
    Q_ASSERT(n <= qint64(Start(-1)) + 1);
    // Entries of no bytes, which say a connection opened or closed, ask for no room.
    if (n == 0)
        return {0, floor, false};
    if (n <= kShort)
        return scanShort(dst, src, n, list, floor);
    const bool stream = streams(dst, n);
#if defined(QUILL_TEXT_X86)
    if (scan == TTextScan::Avx2) {
        Q_ASSERT(avx2Runs());
        return stream ? scanAvx2<true>(dst, src, n, list, floor) : scanAvx2<false>(dst, src, n, list, floor);
    }
#else
    Q_UNUSED(scan);
#endif
    return stream ? scanBaseline<true>(dst, src, n, list, floor) : scanBaseline<false>(dst, src, n, list, floor);
}

} // namespace

bool avx2Runs()
{
#if defined(QUILL_TEXT_X86)
    // The library's check of AVX2 includes the system's saving of the wider registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
        && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

TTextScan bestTextScan()
{
    static const TTextScan best = avx2Runs() ? TTextScan::Avx2 : TTextScan::Baseline;
    return best;
}

void copyLogBytes(char *dst, const char *src, qint64 n)
{
#if defined(QUILL_TEXT_X86)
    if (streams(dst, n)) {
        // SSE2 streams as fast as AVX2 here: the copy waits on memory, not on the loads.
        qint64 i = 0;
        for (; i + kStep <= n; i += kStep)
            Baseline::copy<true>(dst + i, src + i);
        drained<true>();
        std::memcpy(dst + i, src + i, size_t(n - i));
        return;
    }
#endif
    if (n > 0)
        std::memcpy(dst, src, size_t(n));
}

TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint16> &starts, qint64 floor,
                         TTextScan scan)
{
    return scanWith(scan, dst, src, n, starts, floor);
}

TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint32> &starts, qint64 floor,
                         TTextScan scan)
{
    return scanWith(scan, dst, src, n, starts, floor);
}

TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint16> &starts,
                         TBlockList<quint32> &windows, qint64 floor, TTextScan scan)
{
    // Most chunks fit one window and go the usual way, which never asks about windows.
    if (n <= kStartWindow)
        return scanWith(scan, dst, src, n, starts, floor);
    const bool stream = streams(dst, n);
#if defined(QUILL_TEXT_X86)
    if (scan == TTextScan::Avx2) {
        Q_ASSERT(avx2Runs());
        return stream ? windowedAvx2<true>(dst, src, n, starts, windows, floor)
                      : windowedAvx2<false>(dst, src, n, starts, windows, floor);
    }
#else
    Q_UNUSED(scan);
#endif
    return stream ? windowedBaseline<true>(dst, src, n, starts, windows, floor)
                  : windowedBaseline<false>(dst, src, n, starts, windows, floor);
}
