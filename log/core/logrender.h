#pragma once
// Pure renderers of log entries: bytes in, text out. No widgets, no sockets,
// no colours, no settings read from anywhere but the arguments.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace logrender {

// Layout of one hex dump line.
inline constexpr int kOffsetDigits = 4;      // "0000"
inline constexpr int kBytesPerLine = 16;
inline constexpr int kCellWidth = 3;         // two digits and a separator
inline constexpr int kSplitAfter = 8;        // "-" follows the 8th byte of a line
inline constexpr int kCellsStart = kOffsetDigits + 1;
inline constexpr int kColumnStart = kCellsStart + kBytesPerLine * kCellWidth;  // 53
inline constexpr int kFullLineLength = kColumnStart + kBytesPerLine + 2;      // 71 with CR LF

} // namespace logrender

// Every byte 0..9 becomes '.', all others pass unchanged; same length as the input.
QByteArray PrintableText(QByteArrayView data);

// Two upper-case hex digits, high nibble first.
QByteArray ByteToHex(unsigned char b);

// Exact length of DumpHex(data, n).
qsizetype DumpHexLength(qsizetype n);

// Classic hex dump with 16-bit wrapping offsets; every line ends in CR LF. The
// first line's offset is firstOffset, so a piece of a longer chunk that starts
// on a line boundary reads exactly as that part of the whole chunk's dump.
QByteArray DumpHex(const char *data, qsizetype n, quint16 firstOffset = 0);
inline QByteArray DumpHex(QByteArrayView data, quint16 firstOffset = 0)
{
    return DumpHex(data.data(), data.size(), firstOffset);
}

// A byte as the Windows-1252 character the log shows for it.
char16_t Cp1252ToUnicode(unsigned char b);

// Rendered log text (bytes) to display text, byte for byte in Windows-1252.
QString Cp1252ToString(QByteArrayView bytes);

// Cp1252ToString(PrintableText(data)) in one pass, without the byte copy between.
QString PrintableTextToString(QByteArrayView data);

// Header line of an entry, without line end: "<date> <time> <caption>" in the
// locale's numeric date and its time of day with seconds; the time and its space
// are left out during the first second after midnight.
QString EntryHeader(const QDateTime &when, const QString &caption, const QLocale &locale = QLocale::system());
