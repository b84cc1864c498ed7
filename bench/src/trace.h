// The bench's record of what it observed.
#pragma once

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

} // namespace bench
