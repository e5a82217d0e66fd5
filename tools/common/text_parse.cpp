/*
 * Converts text to numbers, addresses and bytes, and bytes back to text, with no state kept
 * between calls. The parsers collect their result in locals and store it only when the whole text
 * has passed, so the caller's value is unchanged on failure. parseIpv4() reads each part through
 * parseUnsigned(), and decodeHex() quotes a bad character through printable().
 */
#include "common/text_parse.h"

#include "platform/secure_wipe.h"

namespace kestrune::tools {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool parseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value) {
    if (text.empty()) return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (!isDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (max - digit) / 10) return false; // result * 10 + digit would exceed max
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool parseProbability(std::string_view text, double* value) {
    // Whole part, then optionally a dot and a fraction; at least one digit in all.
    std::size_t i = 0;
    double whole = 0;
    std::size_t digits = 0;
    // Reading stops after four whole digits; a fifth leaves i short of the end, and the text is
    // refused below.
    while (i < text.size() && isDigit(text[i]) && digits < 4) {
        whole = whole * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    double fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        double scale = 0.1;
        std::size_t fractionDigits = 0;
        while (i < text.size() && isDigit(text[i]) && fractionDigits < 12) {
            // Each digit weighs a tenth of the one before: "0.25" adds 2 * 0.1 and 5 * 0.01.
            fraction += (text[i] - '0') * scale;
            scale /= 10;
            ++i;
            ++fractionDigits;
        }
        digits += fractionDigits;
    }
    // A lone "." has no digits and fails here, while "1." and ".5" have one each and pass.
    if (digits == 0 || i != text.size()) return false;
    const double result = whole + fraction;
    if (result > 1.0) return false;
    *value = result;
    return true;
}

bool parseIpv4(std::string_view text, std::uint8_t address[4]) {
    std::uint8_t parsed[4] = {0, 0, 0, 0};
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text, so in "1.2.3.4.5" it is "4.5", which
        // parseUnsigned() refuses because of the dot.
        std::size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string_view::npos) return false;
        const std::string_view number = text.substr(start, end - start);
        std::uint64_t value = 0;
        // The length limit refuses padded forms such as "0001"; "010" passes and is decimal 10.
        if (number.size() > 3 || !parseUnsigned(number, 255, &value)) return false;
        parsed[part] = static_cast<std::uint8_t>(value);
        start = end + 1;
    }
    for (int part = 0; part < 4; ++part) address[part] = parsed[part];
    return true;
}

bool decodeHex(std::string_view text, std::vector<std::uint8_t>* bytes, std::string* error) {
    // A stray character says more about what went wrong than the count it spoils.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hexValue(text[i]) < 0) {
            *error = "not a hex digit at position " + std::to_string(i + 1) + ": '" +
                     printable(text.substr(i, 1)) + "'";
            return false;
        }
    }
    if (text.size() % 2 != 0) {
        *error = "odd number of hex digits (" + std::to_string(text.size()) + ")";
        return false;
    }
    std::vector<std::uint8_t> result;
    // Reserved in full, so the pushes never move the bytes and leave no copy in a freed block.
    result.reserve(text.size() / 2);
    // Both digits were checked above, so hexValue() cannot give -1 here. "4f" becomes 4 << 4 | 15,
    // which is 79.
    for (std::size_t i = 0; i < text.size(); i += 2)
        result.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
    *bytes = std::move(result);
    return true;
}

std::string encodeHex(const std::uint8_t* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string printable(std::string_view text, std::size_t maxChars) {
    static const char digits[] = "0123456789abcdef";
    std::string result;
    // The limit counts input bytes, not output: 32 bytes can grow to 128 characters, plus the
    // dots.
    const std::size_t shown = text.size() < maxChars ? text.size() : maxChars;
    for (std::size_t i = 0; i < shown; ++i) {
        // Without the unsigned cast, a byte above 0x7f could be negative and index outside digits.
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a literal \x41 in the input cannot be mistaken for an
        // escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            result.push_back(static_cast<char>(c));
        } else {
            result += "\\x";
            result.push_back(digits[c >> 4]);
            result.push_back(digits[c & 0x0f]);
        }
    }
    if (shown < text.size()) result += "...";
    return result;
}

void wipe(void* data, std::size_t length) { platform::secureWipe(data, length); }

std::string numberRange(std::uint64_t min, std::uint64_t max) {
    return "a decimal number from " + std::to_string(min) + " to " + std::to_string(max);
}

} // namespace kestrune::tools
