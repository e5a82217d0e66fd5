// Sends std::cout and std::cerr nowhere while alive: the library writes a line for nearly every
// refused datagram, and a fuzzer runs millions of them. KESTRUNE_FUZZ_VERBOSE=1 keeps the lines.
#pragma once

#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace fuzz {

class QuietStreams {
public:
    QuietStreams() : verbose_(std::getenv("KESTRUNE_FUZZ_VERBOSE") != nullptr) {
        if (verbose_) return;
        savedOut_ = std::cout.rdbuf(&sink_);
        savedErr_ = std::cerr.rdbuf(&sink_);
    }
    ~QuietStreams() {
        if (verbose_) return;
        std::cout.rdbuf(savedOut_);
        std::cerr.rdbuf(savedErr_);
    }
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    class Sink : public std::streambuf {
    public:
        Sink() { setp(space_, space_ + sizeof space_); }

    protected:
        int overflow(int c) override {
            setp(space_, space_ + sizeof space_);
            return traits_type::not_eof(c);
        }

    private:
        char space_[256];
    };

    bool verbose_;
    Sink sink_;
    std::streambuf* savedOut_ = nullptr;
    std::streambuf* savedErr_ = nullptr;
};

} // namespace fuzz
