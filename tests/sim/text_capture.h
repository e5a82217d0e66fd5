// Takes every text the library writes while it lives (standard output and error, debugger texts,
// message boxes) into the step's record, instead of their usual destinations.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "sim/observed.h"

namespace sim {

class TextCapture {
public:
    explicit TextCapture(Observed& observed);
    ~TextCapture();
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

    // A line written without its end by the time the step is over, if any (and forgets it).
    bool takeUnfinished(std::string* text);

private:
    class LineBuffer : public std::streambuf {
    public:
        LineBuffer(Observed& observed, Seen kind) : observed_(observed), kind_(kind) {}
        std::string pending;

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* text, std::streamsize n) override;

    private:
        void put(char c);
        Observed& observed_;
        Seen kind_;
    };
    static void takeDebug(void* self, const char* text);
    static void takeBox(void* self, const char* text);

    Observed& observed_;
    LineBuffer out_;
    LineBuffer err_;
    std::streambuf* savedOut_;
    std::streambuf* savedErr_;
};

} // namespace sim
