// The bench's record of what it observed.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

// One line per event, flushed at once so that a test reading the trace while
// the program runs sees every event that has happened.
class Trace {
public:
    Trace() = default;
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    ~Trace();
    bool open(const std::string &path);
    void line(const std::string &text);

private:
    std::FILE *file_ = nullptr;
};

// "abc\n" -> "\"abc\\n\"": data as a C string literal, so traces stay one
// line per event whatever a program writes.
std::string quoted(std::string_view data);

// "\x01\xab" -> "01ab": bytes as lower-case hexadecimal digits.
std::string hex(std::string_view data);

// "3.120000": seconds from the runner's start to t on the monotonic clock,
// the time stamp of traces that record when things happened.
std::string since_start(std::chrono::steady_clock::time_point t);

} // namespace bench
