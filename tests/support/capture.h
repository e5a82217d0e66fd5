// Captures what the library writes to its text channels: debugger output, message boxes, and
// the standard output and error streams.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

// Every debugger text (raw bytes, GBK where the library writes GBK) while alive.
class DebugCapture {
public:
    DebugCapture() { kestrune::platform::setDebugOutputSink(&DebugCapture::take, this); }
    ~DebugCapture() { kestrune::platform::setDebugOutputSink(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;
    std::vector<std::string> texts;

private:
    static void take(void* self, const char* text) {
        static_cast<DebugCapture*>(self)->texts.emplace_back(text);
    }
};

// Every message-box text while alive; nothing reaches standard error meanwhile.
class MessageBoxCapture {
public:
    MessageBoxCapture() { kestrune::platform::setMessageBoxSink(&MessageBoxCapture::take, this); }
    ~MessageBoxCapture() { kestrune::platform::setMessageBoxSink(nullptr, nullptr); }
    MessageBoxCapture(const MessageBoxCapture&) = delete;
    MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;
    std::vector<std::string> texts;

private:
    static void take(void* self, const char* text) {
        static_cast<MessageBoxCapture*>(self)->texts.emplace_back(text);
    }
};

// Redirects std::cout or std::cerr into a string while alive.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(saved_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    // The captured text split at line ends (the last, unterminated piece included if any).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clear() { buffer_.str(std::string()); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* saved_;
};
