// The control commands for the board's devices besides its GPIO lines
// (input devices, rotary switch, expander watchdog, LEDs). Relies on the
// devices' shared state and the input devices of the kernel room.
#include "device_commands.h"

#include "kernel/inputfs.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace bench {
namespace {

bool to_int(const std::string &text, int &value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// What follows the first n words of command: a name may hold spaces.
std::string_view rest_after(std::string_view command, int n)
{
    std::size_t at = 0;
    for (int word = 0; word < n; ++word) {
        at = command.find_first_not_of(' ', at);
        at = command.find(' ', at == std::string_view::npos ? command.size() : at);
        if (at == std::string_view::npos)
            return {};
    }
    at = command.find_first_not_of(' ', at);
    return at == std::string_view::npos ? std::string_view() : command.substr(at);
}

std::string watchdog_reply(GpioBoard &board)
{
    if (!board.has_watchdog())
        return "ok none";
    auto now = std::chrono::steady_clock::now();
    // Answer as the circuit stands now, even if the timer has not woken yet.
    board.check_watchdog(now);
    const ExpanderWatchdog &w = board.watchdog();
    std::string code = std::to_string(w.code);
    switch (w.state) {
    case ExpanderWatchdog::State::running: {
        double left = std::chrono::duration<double>(w.deadline - now).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", left < 0 ? 0.0 : left);
        return "ok running code " + code + " time-out " + std::to_string(w.timeout_seconds()) + "s left " + text + "s";
    }
    case ExpanderWatchdog::State::expired: return "ok expired code " + code;
    case ExpanderWatchdog::State::stopped: break;
    }
    return "ok stopped";
}

} // namespace

std::optional<std::string> apply_device_command(BenchState &s, const std::string &verb,
                                                const std::vector<std::string> &args, std::string_view command)
{
    int n = 0;
    if (verb == "input" && args.size() >= 2) {
        std::string name(rest_after(command, 2));
        if (!to_int(args[0], n) || s.board.set_input_device(n, name == "none" ? "" : name) != 0)
            return "error input devices are numbered 1-5, not " + args[0];
        if (!write_input_names(s.board.model().inputs))
            return "error cannot write /sys/class/input";
        return "ok";
    }
    if (verb == "rsw" && args.empty())
        return "ok " + std::to_string(s.board.rotary_switch());
    if (verb == "rsw" && args.size() == 1) {
        if (!to_int(args[0], n) || s.board.set_rotary_switch(n) != 0)
            return "error the rotary switch has positions 0-15, not " + args[0];
        return "ok";
    }
    if (verb == "chip-name" && args.size() == 2) {
        if (!to_int(args[0], n) || s.board.set_chip_name(n, args[1] == "none" ? "" : args[1]) != 0)
            return "error this board has no chip at base " + args[0];
        return "ok";
    }
    if (verb == "wdt" && args.empty())
        return watchdog_reply(s.board);
    if (verb == "leds" && args.empty()) {
        std::string reply = "ok";
        for (int gpio : s.board.model().leds) {
            reply += ' ';
            reply += std::to_string(gpio);
            reply += s.board.driven_low(gpio) ? "=on" : "=off";
        }
        return reply;
    }
    return std::nullopt;
}

} // namespace bench
