// What every tool of karvo-bench-tool shares: the name it runs as, for its
// messages, how it refuses a call, and where the bench keeps its state
// ($KARVO_BENCH_STATE, which the dispatcher checks before any tool runs).
#pragma once

#include <string>

namespace bench::tools {

extern const char *g_name; // the tool being run, for messages

int refuse(const std::string &message);
std::string errno_text(int err);
bool to_int(const char *text, int &value);
std::string bench_state();

} // namespace bench::tools
