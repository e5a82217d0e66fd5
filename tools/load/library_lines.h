// The library's transport lines (standard output: "retransmit packet N", "packet N time out",
// "packet N is ACKed" ...) counted instead of printed: a thousand clients would bury the
// generator's own lines under them. Takes the place of std::cout's buffer while it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

namespace kestrune::load {

class LibraryLines : public std::streambuf {
public:
    explicit LibraryLines(std::ostream& stream);
    ~LibraryLines() override;
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    std::uint64_t retransmits = 0;
    std::uint64_t timeOuts = 0;
    std::uint64_t duplicates = 0; // server packets the window refused
    std::uint64_t other = 0;      // anything but acknowledgements

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize n) override;

private:
    void endLine();

    std::ostream& stream_;
    std::streambuf* saved_;
    char line_[96] = {0};
    std::size_t length_ = 0;
};

} // namespace kestrune::load
