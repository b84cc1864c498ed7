// The control commands for the cellular modem and its dialer. Relies on the
// modem model through the devices' shared state.
#include "modem_commands.h"

#include <cstdlib>

namespace bench {

bool valid_dial_delay(const std::string &text)
{
    if (text == "never")
        return true;
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || text.front() == '.')
        return false;
    char *end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && seconds >= 0 && seconds <= 3600;
}

std::optional<std::string> apply_modem_command(BenchState &s, const std::string &verb, const std::vector<std::string> &args)
{
    if (verb == "gps" && args.size() == 1) {
        GpsSky sky;
        if (!parse_gps_sky(args[0], sky))
            return "error gps wants fix or no-fix, not " + args[0];
        s.serial.set_gps_sky(sky);
        return "ok";
    }
    if (verb == "modem" && args.empty())
        return "ok " + s.serial.modem_state();
    if (verb == "dial-delay" && args.empty())
        return "ok " + s.dial_delay;
    if (verb == "dial-delay" && args.size() == 1) {
        if (!valid_dial_delay(args[0]))
            return "error dial-delay wants seconds (0-3600) or never, not " + args[0];
        s.dial_delay = args[0];
        return "ok";
    }
    return std::nullopt;
}

} // namespace bench
