#pragma once
// The lines of a text entry, found while its bytes are copied into the log:
// the relay thread appends every chunk it forwards, so finding its lines must
// cost little more than copying it.

#include "blocklist.h"

#include <QtGlobal>

// What a chunk's line breaks say of it. CR LF, a lone CR and a lone LF each end a line.
struct TTextLines
{
    qint64 breaks = 0;
    qint64 longest = 0;         // characters of the longest line, without its break
    bool endsInBreak = false;   // the last byte is a CR or an LF
};

// How the bytes are looked at: Baseline runs on any processor (SSE2 on
// x86-64); Avx2 only where avx2Runs() says so.
enum class TTextScan : quint8 { Baseline, Avx2 };

// Whether this processor, and the system, can run the AVX2 scan.
bool avx2Runs();
// Avx2 where it runs, Baseline elsewhere; worked out once.
TTextScan bestTextScan();

// Chunks of kStreamFrom bytes and more are copied around the cache when dst
// is aligned to kStreamAlign bytes: a store places them so.
constexpr qint64 kStreamFrom = 16 * 1024;
constexpr qint64 kStreamAlign = 64;

// Copies n bytes of a log entry, as copyTextLines does, without looking at them.
void copyLogBytes(char *dst, const char *src, qint64 n);

// Copies n bytes from src to dst and appends to starts, in order, the offset
// of every line that follows a break, except the place n after a break at the
// very end. longest is at least floor. A start must fit Start: for quint16, n is
// at most 65,536.
TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint16> &starts, qint64 floor,
                         TTextScan scan = bestTextScan());
TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint32> &starts, qint64 floor,
                         TTextScan scan = bestTextScan());

// Starts in 16 bits for n of any size: the bytes fall into windows of
// kStartWindow, window w holding offsets [w * kStartWindow, (w + 1) * kStartWindow).
constexpr int kStartWindowBits = 16;
constexpr qint64 kStartWindow = qint64(1) << kStartWindowBits;
// Windows after the first that n bytes reach into: (n - 1) / kStartWindow, none for n of at most kStartWindow.
constexpr qint64 startWindowsAfterFirst(qint64 n)
{
    return n > 0 ? (n - 1) >> kStartWindowBits : 0;
}

// The same as the quint16 one above for any n: appends each start's offset
// within its window (its low 16 bits) to starts, and to windows, for each
// window w after the first that the bytes reach into, how many of the chunk's
// starts lie before w * kStartWindow, which is the index, counted from the
// chunk's first start, of the first start at or beyond it. A window that
// holds no start, in a line longer than a window, has the same index as the
// window after it. For n of at most kStartWindow windows gets nothing.
TTextLines copyTextLines(char *dst, const char *src, qint64 n, TBlockList<quint16> &starts,
                         TBlockList<quint32> &windows, qint64 floor, TTextScan scan = bestTextScan());
