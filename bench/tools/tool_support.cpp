// The helpers every tool shares (tool_support.h).
#include "tool_support.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench::tools {

const char *g_name = "karvo-bench-tool"; // the tool being run, for messages

int refuse(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", g_name, message.c_str());
    return 1;
}

std::string errno_text(int err) { return std::strerror(err); }

bool to_int(const char *text, int &value)
{
    std::string_view t(text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

std::string bench_state() { return std::getenv("KARVO_BENCH_STATE"); }

} // namespace bench::tools
