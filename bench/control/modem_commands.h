// Control commands for the cellular modem and its dialer:
//   gps fix|no-fix           what the GPS receiver sees: a position (GPGGA
//                            among its sentences) or none (only the others)
//   modem                    reply "ok absent", or "ok present gps on|off
//                            fix|no-fix reader|no-reader"
//   dial-delay SECONDS|never how long the dialer takes to bring ppp0 up
//   dial-delay               reply "ok SECONDS" or "ok never"
#pragma once

#include "devices/bench_state.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

// The reply to the command, or nothing when verb is none of these commands.
// Caller holds the lock.
std::optional<std::string> apply_modem_command(BenchState &s, const std::string &verb, const std::vector<std::string> &args);

// A dial delay as the commands take it: "never", or seconds (0-3600, with
// a fraction if wanted).
bool valid_dial_delay(const std::string &text);

} // namespace bench
