// Bytes as typed text on arbitrary input. The input is taken twice: as bytes,
// which must come back the same through EscapeBytes (with and without breaks
// for reading) and HexBytes; and as text
// (its UTF-8, and its bytes as UTF-16 units, lone surrogates and all), which
// both parsers must read or refuse at a place inside it. What a parser accepts
// must be stable: shown again and read again, it gives the same bytes.

#include "bytetext.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace {

void checkParse(const TByteText &got, QStringView text)
{
    if (got.ok) {
        FUZZ_CHECK(got.errorAt == -1);
        FUZZ_CHECK(ParseEscapes(EscapeBytes(got.bytes)).bytes == got.bytes);
    } else {
        FUZZ_CHECK(got.errorAt >= 0 && got.errorAt < text.size());
        FUZZ_CHECK(!got.error.isEmpty());
        FUZZ_CHECK(got.bytes.isEmpty());
    }
}

void checkText(QStringView text)
{
    const TByteText escapes = ParseEscapes(text);
    checkParse(escapes, text);
    checkParse(ParseEscapes(text, TLineBreaks::ForReading), text);
    // Backslashes are what escapes hang on: with none, the text is its UTF-8.
    if (!text.contains(u'\\')) {
        FUZZ_CHECK(escapes.ok);
        FUZZ_CHECK(escapes.bytes == text.toUtf8());
    }
    checkParse(ParseHex(text), text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString escaped = EscapeBytes(bytes);
    const TByteText back = ParseEscapes(escaped);
    FUZZ_CHECK(back.ok);
    FUZZ_CHECK(back.bytes == bytes);
    const QString broken = EscapeBytes(bytes, TLineBreaks::ForReading);
    const TByteText backBroken = ParseEscapes(broken, TLineBreaks::ForReading);
    FUZZ_CHECK(backBroken.ok);
    FUZZ_CHECK(backBroken.bytes == bytes);
    const TByteText hex = ParseHex(HexBytes(bytes));
    FUZZ_CHECK(hex.ok);
    FUZZ_CHECK(hex.bytes == bytes);

    checkText(QString::fromUtf8(bytes));
    checkText(QStringView(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2));
    return 0;
}
