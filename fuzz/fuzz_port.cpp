// Port text: TrimControl, then WSocketResolvePort, on arbitrary text.
// Input: one byte choosing how the rest becomes text (Latin-1, UTF-8 or
// raw UTF-16), then the text.

#include "WSocket.h"
#include "fuzzcheck.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace {

QString decode(std::uint8_t how, const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    switch (how % 3) {
    case 0:
        return QString::fromLatin1(text, qsizetype(size));
    case 1:
        return QString::fromUtf8(text, qsizetype(size));
    default: {
        QString out;
        for (std::size_t i = 0; i + 1 < size; i += 2)
            out += QChar(char16_t(data[i] | data[i + 1] << 8));
        return out;
    }
    }
}

bool trimmedAway(QChar c)
{
    return c.unicode() <= 32;
}

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

// 10^16 is a multiple of 2^16, so the low 16 bits of a decimal number depend
// only on its last 16 digits: a different road to the same value than the
// resolver's running product.
quint16 low16OfLeadingDigits(const QString &text)
{
    const auto end = std::find_if_not(text.begin(), text.end(), isAsciiDigit);
    std::string digits;
    for (auto it = text.begin(); it != end; ++it)
        digits += char(it->unicode());
    if (digits.size() > 16)
        digits.erase(0, digits.size() - 16);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    FUZZ_CHECK(ec == std::errc() && ptr == digits.data() + digits.size());
    return quint16(value & 0xFFFF);
}

void checkTrim(const QString &raw, const QString &trimmed)
{
    const auto first = std::find_if_not(raw.begin(), raw.end(), trimmedAway);
    if (first == raw.end()) {
        FUZZ_CHECK(trimmed.isEmpty());
        return;
    }
    const auto last = std::find_if_not(raw.rbegin(), raw.rend(), trimmedAway).base();
    FUZZ_CHECK(trimmed == QStringView(first, last));
    FUZZ_CHECK(TrimControl(trimmed) == trimmed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t how = data[0];
    const QString raw = decode(how, data + 1, size - 1);
    const QString port = TrimControl(raw);
    checkTrim(raw, port);

    const bool tooLong = port.isEmpty() || port.size() >= 32;
    const bool numeric = !tooLong && isAsciiDigit(port.at(0));
    // The services database is read on every look-up, which is slow: only one
    // input in eight with a name goes there, so the rest of the time is spent
    // where the decisions are.
    if (!tooLong && !numeric && (how / 3) % 8 != 0)
        return 0;

    try {
        const quint16 value = WSocketResolvePort(port);
        FUZZ_CHECK(!tooLong);
        if (numeric)
            FUZZ_CHECK(value == low16OfLeadingDigits(port));
    } catch (const ESocketException &e) {
        if (tooLong)
            FUZZ_CHECK(e.Message() == QStringLiteral("WSocketResolvePort: Invalid Port."));
        else
            FUZZ_CHECK(!numeric
                       && e.Message() == QStringLiteral("WSocketResolvePort: Cannot convert port '") + port + u'\'');
    }
    return 0;
}
