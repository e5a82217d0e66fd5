/*
 * Converts text through one iconv handle, opened by the constructor and closed by the destructor.
 * Each convert call resets and then uses that handle, so an object must not serve two threads at
 * once.
 */
#include "client/gbk_text.h"

#include <iconv.h>

namespace kestrune::client {

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

void appendEscaped(std::string* out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    *out += "\\x";
    out->push_back(digits[byte >> 4]);
    out->push_back(digits[byte & 0x0f]);
}

} // namespace

GbkToUtf8::GbkToUtf8() {
    iconv_t converter = iconv_open("UTF-8", "GBK");
    // iconv_open signals failure with (iconv_t)-1, not null, so available_ and not the handle
    // decides whether there is something to close.
    available_ = converter != kNoConverter;
    handle_ = available_ ? converter : nullptr;
}

GbkToUtf8::~GbkToUtf8() {
    if (available_) iconv_close(static_cast<iconv_t>(handle_));
}

std::string GbkToUtf8::convert(std::string_view gbk) {
    std::string out;
    if (!available_) {
        for (const char c : gbk) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) out.push_back(c);
            else appendEscaped(&out, byte);
        }
        return out;
    }
    iconv_t converter = static_cast<iconv_t>(handle_);
    iconv(converter, nullptr, nullptr, nullptr, nullptr); // initial state
    std::string input(gbk);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
        // Appended before rc is looked at, since a failing call may still have converted the text
        // ahead of the fault.
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1)) break;
        // Output followed by a bad byte lands here too. For "ab\xff" the first round yields "ab";
        // the second yields nothing and escapes ff.
        if (outLeft < sizeof buffer) continue; // made progress (E2BIG): go on
        // An invalid or incomplete sequence: show its first byte and resume after it.
        appendEscaped(&out, static_cast<unsigned char>(*in));
        ++in;
        --inLeft;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace kestrune::client
