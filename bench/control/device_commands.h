// Control commands for what hangs on the board besides its GPIO files: the
// input devices, the rotary switch, the chips' device names, the expander's
// watchdog and the LEDs (see control.h for the list).
#pragma once

#include "devices/bench_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The reply to command, or nothing when verb is none of these commands.
// Caller holds the lock.
std::optional<std::string> apply_device_command(BenchState &s, const std::string &verb,
                                                const std::vector<std::string> &args, std::string_view command);

} // namespace bench
