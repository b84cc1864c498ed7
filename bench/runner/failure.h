// How the runner gives up before or around the command.
#pragma once

#include <string>

namespace bench::runner {

// Status for a bench that could not start the command, as env(1) and
// timeout(1) use it, so it cannot pass for the command's own result.
constexpr int kBenchFailed = 125;

// The temporary state folder of this run, if it has one: fail() removes it.
extern std::string g_temporary_dir;

// Says what went wrong and ends the bench with kBenchFailed.
[[noreturn]] void fail(const std::string &message);
std::string errno_text();

} // namespace bench::runner
