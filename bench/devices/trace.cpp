// The bench's record of what it saw, one line an event, in DIR/trace/.
// Relies on nothing else of the bench.
#include "trace.h"

namespace bench {
namespace {

// Taken before main runs: the runner's start.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

} // namespace

Trace::~Trace()
{
    if (file_)
        std::fclose(file_);
}

bool Trace::open(const std::string &path)
{
    // Closed on exec: the command has no business with the bench's records,
    // and on a controller its descriptors from 3 on are free.
    file_ = std::fopen(path.c_str(), "ae");
    return file_ != nullptr;
}

void Trace::line(const std::string &text)
{
    if (!file_)
        return;
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
}

std::string quoted(std::string_view data)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : data) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    }
    return out + "\"";
}

std::string hex(std::string_view data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string since_start(std::chrono::steady_clock::time_point t)
{
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(t - g_start).count();
    if (us < 0)
        us = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    return text;
}

} // namespace bench
