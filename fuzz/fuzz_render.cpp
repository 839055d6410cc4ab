// Log renderers on arbitrary bytes: every line of the hex dump is read back
// and must give the input again. Input: the bytes to render.

#include "fuzzcheck.h"
#include "logrender.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower case is not what the dump writes
}

// Two upper-case hex digits, or -1.
int readHexByte(const char *at)
{
    const int hi = hexValue(at[0]);
    const int lo = hexValue(at[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

qsizetype expectedDumpLength(qsizetype n)
{
    const qsizetype lines = n / 16;
    const qsizetype rest = n % 16;
    return 71 * lines + (rest ? 55 + rest : 0);
}

void checkPrintable(const QByteArray &input)
{
    const QByteArray out = PrintableText(input);
    FUZZ_CHECK(out.size() == input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const auto b = std::uint8_t(input[i]);
        FUZZ_CHECK(out[i] == (b <= 9 ? '.' : input[i]));
    }
}

// Reads the dump line by line: offset, cells, padding, column, CR LF.
void checkDump(const QByteArray &input)
{
    const qsizetype n = input.size();
    const QByteArray dump = DumpHex(input);
    FUZZ_CHECK(DumpHexLength(n) == expectedDumpLength(n));
    FUZZ_CHECK(dump.size() == expectedDumpLength(n));

    QByteArray decoded;
    decoded.reserve(n);
    const char *end = dump.constData() + dump.size();
    const char *text = dump.constData();
    for (qsizetype line = 0; text < end; ++line) {
        const qsizetype count = std::min<qsizetype>(16, n - 16 * line);
        FUZZ_CHECK(count > 0);
        const qsizetype length = 4 + 1 + 48 + count + 2;
        FUZZ_CHECK(end - text >= length);

        const int offsetHigh = readHexByte(text);
        const int offsetLow = readHexByte(text + 2);
        FUZZ_CHECK(offsetHigh >= 0 && offsetLow >= 0);
        FUZZ_CHECK((offsetHigh << 8 | offsetLow) == ((16 * line) & 0xFFFF));
        FUZZ_CHECK(text[4] == ' ');

        for (qsizetype i = 0; i < 16; ++i) {
            const char *cell = text + 5 + 3 * i;
            if (i < count) {
                const int b = readHexByte(cell);
                FUZZ_CHECK(b >= 0);
                decoded.append(char(b));
                FUZZ_CHECK(cell[2] == (i == 7 ? '-' : ' '));
            } else {
                FUZZ_CHECK(cell[0] == ' ' && cell[1] == ' ' && cell[2] == ' ');
            }
        }
        const char *column = text + 53;
        for (qsizetype i = 0; i < count; ++i) {
            const char b = input[16 * line + i];
            FUZZ_CHECK(column[i] == (std::uint8_t(b) < 32 ? '.' : b));
        }
        FUZZ_CHECK(column[count] == '\r' && column[count + 1] == '\n');
        text += length;
    }
    FUZZ_CHECK(decoded == input);
}

void checkCp1252(const QByteArray &input)
{
    const QString text = Cp1252ToString(input);
    FUZZ_CHECK(text.size() == input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const auto b = std::uint8_t(input[i]);
        const char16_t shown = text[i].unicode();
        FUZZ_CHECK(shown == Cp1252ToUnicode(b));
        if (b < 0x80 || b >= 0xA0)
            FUZZ_CHECK(shown == b);
    }
}

} // namespace

// Once per run, what no input of libFuzzer's usual size reaches.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No two bytes may show as the same character, or the log would lose data.
    for (int a = 0; a < 256; ++a)
        for (int b = a + 1; b < 256; ++b)
            FUZZ_CHECK(Cp1252ToUnicode(std::uint8_t(a)) != Cp1252ToUnicode(std::uint8_t(b)));
    // Past 64 KiB the offsets wrap to 0000; a short last line follows.
    QByteArray wrapping;
    for (int i = 0; wrapping.size() < 0x10000 + 16 + 5; ++i)
        wrapping += char(i * 7 + i / 256);
    checkDump(wrapping);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkPrintable(input);
    checkDump(input);
    checkCp1252(input);
    // The length formula alone, for sizes no input here reaches.
    for (const qsizetype n : {qsizetype(size) << 20, qsizetype(size) * 16 + 15})
        FUZZ_CHECK(DumpHexLength(n) == expectedDumpLength(n));
    return 0;
}
