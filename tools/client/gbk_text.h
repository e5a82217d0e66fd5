// The library's debugger texts are in the GBK code page (936), as on the system it came from;
// a terminal wants UTF-8. Bytes that are not valid GBK are shown as \xNN rather than dropped.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::client {

class GbkToUtf8 {
public:
    GbkToUtf8();
    ~GbkToUtf8();
    GbkToUtf8(const GbkToUtf8&) = delete;
    GbkToUtf8& operator=(const GbkToUtf8&) = delete;

    // False when the system has no GBK converter: ASCII then passes and the rest is escaped.
    bool available() const { return available_; }
    std::string convert(std::string_view gbk);

private:
    void* handle_ = nullptr; // an iconv_t
    bool available_ = false;
};

} // namespace kestrune::client
