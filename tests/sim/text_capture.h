// Takes every text the library writes while it lives into the step's record: what it writes on
// the platform's text channel, and, as a fault, anything it writes to standard output or error
// past that channel.
#pragma once

#include <streambuf>
#include <string>

#include "sim/observed.h"
#include "support/text_capture.h"

namespace sim {

class LibraryTexts {
public:
    explicit LibraryTexts(Observed& observed);
    ~LibraryTexts();
    LibraryTexts(const LibraryTexts&) = delete;
    LibraryTexts& operator=(const LibraryTexts&) = delete;

    // Text that reached standard output or error other than through the channel, if any (and
    // forgets it).
    bool takeStray(std::string* text);

private:
    class Stray : public std::streambuf {
    public:
        std::string text;

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };
    static void take(void* self, const kestrune::platform::Text& text);

    Observed& observed_;
    Stray stray_;
    std::streambuf* savedOut_;
    std::streambuf* savedErr_;
    ::TextCapture capture_;
};

} // namespace sim
