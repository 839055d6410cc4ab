#pragma once
// Bytes as text a user can type and read back: C-style escapes, or hex digit
// pairs. Each parser names the first thing it cannot read, with its column, so
// a bar can tell the user what to fix. Qt Core only.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

struct TByteText
{
    QByteArray bytes;         // what the text stands for; empty unless ok
    bool ok = true;
    qsizetype errorAt = -1;   // index in the text of what could not be read
    QString error;            // says what, where (line and column, from 1) and what would do
};

// Whether the text has line breaks of its own. An editor slows down on one
// line of a MiB, so a long text is shown broken into lines after each \n and
// every kEscapedLineChars characters; those breaks are for reading only, and
// a byte 10 is always written \n.
enum class TLineBreaks : quint8 { Bytes, ForReading };
constexpr qsizetype kEscapedLineChars = 128;

// \r \n \t \0 \\ and \xHH (two hex digits) stand for their byte; every other
// character for its UTF-8 bytes, except a line break (CR, LF, U+2029) when
// breaks are for reading.
TByteText ParseEscapes(QStringView text, TLineBreaks breaks = TLineBreaks::Bytes);
// Hex digit pairs, either case; spaces, tabs and line breaks may come between bytes.
TByteText ParseHex(QStringView text);

// Printable ASCII and valid UTF-8 as they are, the backslash doubled, \r \n \t
// \0 escaped and any other byte \xHH: ParseEscapes with the same breaks gives
// back the same bytes.
QString EscapeBytes(QByteArrayView bytes, TLineBreaks breaks = TLineBreaks::Bytes);
// "47 45 54 ..." with kHexBytesPerLine bytes a line; ParseHex gives back the same bytes.
QString HexBytes(QByteArrayView bytes);
constexpr qsizetype kHexBytesPerLine = 16;
