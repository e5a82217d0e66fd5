// Takes the place of std::cout's buffer and tallies the library's transport lines as they are
// written, per sequence number where they carry one, without keeping the text: a long run writes
// hundreds of thousands of lines, and the tally must not grow the heap while it runs. The soak
// runs check them per number; kestrune-load counts them for its thousand clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

class LineTally : public std::streambuf {
public:
    explicit LineTally(std::ostream& stream);
    ~LineTally() override;
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;

    // Per sequence number: how often "packet N is ACKed" and "packet N time out" were written
    // since the last startSession. Numbers are per session: a login that was given up leaves
    // outcomes of its own (its login packet's time-out) under numbers the next one uses again.
    void startSession();
    std::vector<std::uint8_t> acked;
    std::vector<std::uint8_t> timedOut;
    std::uint64_t ackedLines = 0;
    std::uint64_t timeOutLines = 0;
    std::uint64_t retransmitLines = 0;
    std::uint64_t duplicateLines = 0;
    std::uint64_t ignoredAckLines = 0;
    std::uint64_t foreignSessionLines = 0;
    std::uint64_t otherLines = 0;
    char firstOtherLine[128] = {0};

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize n) override;

private:
    void endLine();

    std::ostream& stream_;
    std::streambuf* saved_;
    char line_[128] = {0};
    std::size_t length_ = 0;
};
