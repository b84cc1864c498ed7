// The board's own tools: led, beep, /usr/sbin/Qbench/rsw and
// /usr/sbin/ds2401_read. They reach the board as the real tools do, through
// the GPIO files and the beeper's event device (the kernel room's file
// systems), and ask the running bench (the control socket) what only it knows:
// the board it is now and the serial-number chip's ROM.
#include "families.h"
#include "tool_support.h"
#include "control/bench_control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <linux/input-event-codes.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench::tools {

namespace {

// --- the GPIO files, as a tool on the controller uses them ---

const std::string kGpio = "/sys/class/gpio";

// Writes text in one write(2), as sysfs takes it; returns 0 or the errno.
int write_attribute(const std::string &path, std::string_view text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = n < 0 ? errno : n != static_cast<ssize_t>(text.size()) ? EIO : 0;
    ::close(fd);
    return err;
}

// Reads a small attribute; returns 0 or the errno.
int read_attribute(const std::string &path, std::string &text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int err = errno;
    ::close(fd);
    if (n < 0)
        return err;
    text.assign(buf, static_cast<size_t>(n));
    return 0;
}

std::string line_file(int gpio, const char *attribute)
{
    return kGpio + "/gpio" + std::to_string(gpio) + "/" + attribute;
}

// Exports the line unless its value file is there already. Returns an empty
// text, or what went wrong.
std::string export_line(int gpio)
{
    if (::access(line_file(gpio, "value").c_str(), F_OK) == 0)
        return {};
    int err = write_attribute(kGpio + "/export", std::to_string(gpio));
    // Busy: exported already, by another program or with its value file
    // missing; the use of the value file then tells which.
    if (err != 0 && err != EBUSY)
        return "cannot export GPIO " + std::to_string(gpio) + ": " + errno_text(err);
    return {};
}

// --- led ---

// The LED lines by index, as the controller's own tool knows them per board.
struct BoardLeds {
    std::string_view model;
    int count;
    int lines[4];
};

constexpr BoardLeds kBoardLeds[] = {
    {"KR-3350", 4, {96, 106, 107, 116}},
    {"KR-3350-4G", 4, {96, 106, 107, 116}},
    {"KR-7x60", 3, {106, 107, 116}},
    {"KRE-7x60", 3, {106, 107, 116}},
    {"board-28", 1, {96}},
};

// The board the bench is now, which a test may have changed since the
// command started; the one the runner started with when the bench cannot say.
std::string board_model()
{
    auto reply = karvo_bench::control("model");
    if (reply.ok && !reply.text.empty())
        return reply.text;
    const char *env = std::getenv("KARVO_BENCH_MODEL");
    return env ? env : "";
}

std::span<const int> led_lines(std::string_view model)
{
    for (const auto &b : kBoardLeds)
        if (b.model == model)
            return {b.lines, static_cast<size_t>(b.count)};
    return {};
}

} // namespace

int led(int argc, char **argv)
{
    const std::string usage = "usage: led -l INDEX -o STATE (STATE 1: on, 0: off)";
    int index = -1, on = -1;
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "l:o:")) != -1;) {
        if (c == 'l' && to_int(optarg, index) && index >= 0)
            continue;
        if (c == 'o' && to_int(optarg, on) && (on == 0 || on == 1))
            continue;
        return refuse(usage);
    }
    if (optind != argc || index < 0 || on < 0)
        return refuse(usage);
    std::string model = board_model();
    auto lines = led_lines(model);
    if (static_cast<size_t>(index) >= lines.size())
        return refuse("this board (" + (model.empty() ? std::string("no model") : model) + ") has no LED " +
                      std::to_string(index));
    int gpio = lines[static_cast<size_t>(index)];
    if (auto error = export_line(gpio); !error.empty())
        return refuse(error);
    std::string direction;
    if (int err = read_attribute(line_file(gpio, "direction"), direction))
        return refuse("cannot read " + line_file(gpio, "direction") + ": " + errno_text(err));
    // Made an output at the dark level first, so it never flashes on.
    if (direction != "out\n")
        if (int err = write_attribute(line_file(gpio, "direction"), "high"))
            return refuse("cannot make GPIO " + std::to_string(gpio) + " an output: " + errno_text(err));
    // The LEDs are lit by a low line.
    if (int err = write_attribute(line_file(gpio, "value"), on ? "0" : "1"))
        return refuse("cannot write " + line_file(gpio, "value") + ": " + errno_text(err));
    return 0;
}

namespace {

// --- beep ---

// One input event record as the kernel reads it from an event device: two
// time fields (0 here; the kernel stamps its own), type, code, value. 24
// bytes where the kernel's time fields are 64 bits, 16 where they are 32.
std::string event_record(size_t size, std::uint16_t type, std::uint16_t code, std::int32_t value)
{
    char record[24] = {};
    size_t at = size == 24 ? 16 : 8;
    std::memcpy(record + at, &type, sizeof type);
    std::memcpy(record + at + 2, &code, sizeof code);
    std::memcpy(record + at + 4, &value, sizeof value);
    return std::string(record, size);
}

// The first of the board's input devices that is the PWM beeper.
std::optional<int> find_beeper()
{
    for (int n = 1; n <= 5; ++n) {
        std::string name;
        if (read_attribute("/sys/class/input/input" + std::to_string(n) + "/name", name) != 0)
            continue;
        std::string_view word(name);
        word = word.substr(0, word.find_first_of(" \t\n"));
        if (word == "pwm-beeper")
            return n;
    }
    return std::nullopt;
}

} // namespace

int beep(int argc, char **argv)
{
    const std::string usage = "usage: beep [-f HZ] [-l MS]";
    int hz = 440, ms = 200;
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "f:l:")) != -1;) {
        if (c == 'f' && to_int(optarg, hz) && hz > 0 && hz <= 20000)
            continue;
        if (c == 'l' && to_int(optarg, ms) && ms >= 0 && ms <= 600000)
            continue;
        return refuse(usage);
    }
    if (optind != argc)
        return refuse(usage);
    size_t size = 24;
    if (const char *env = std::getenv("KARVO_BENCH_INPUT_EVENT_SIZE"); env && *env) {
        if (std::string_view(env) == "16")
            size = 16;
        else if (std::string_view(env) != "24")
            return refuse("KARVO_BENCH_INPUT_EVENT_SIZE must be 16 or 24, not " + std::string(env));
    }
    auto beeper = find_beeper();
    if (!beeper)
        return refuse("no beeper: no pwm-beeper among /sys/class/input/input1-5");
    std::string device = "/dev/input/event" + std::to_string(*beeper);
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot open " + device + ": " + errno_text(errno));
    int err = 0;
    auto tone = [&](std::int32_t value) {
        std::string record = event_record(size, EV_SND, SND_TONE, value);
        ssize_t n = ::write(fd, record.data(), record.size());
        if (n != static_cast<ssize_t>(record.size()) && err == 0)
            err = n < 0 ? errno : EIO;
    };
    tone(hz);
    if (err == 0)
        ::usleep(static_cast<useconds_t>(ms) * 1000);
    // The tone goes off even after a failed start, so no beeper keeps sounding.
    tone(0);
    ::close(fd);
    return err == 0 ? 0 : refuse("cannot write " + device + ": " + errno_text(err));
}

namespace {

// --- /usr/sbin/Qbench/rsw ---

} // namespace

// The rotary switch: four lines from 150 (bit 0), active low.
int rsw(int argc, char **)
{
    if (argc > 1)
        return refuse("usage: rsw (prints the rotary switch's position)");
    unsigned position = 0;
    for (int bit = 0; bit < 4; ++bit) {
        int gpio = 150 + bit;
        if (auto error = export_line(gpio); !error.empty())
            return refuse(error);
        std::string level;
        if (int err = read_attribute(line_file(gpio, "value"), level))
            return refuse("cannot read " + line_file(gpio, "value") + ": " + errno_text(err));
        if (level != "0\n" && level != "1\n")
            return refuse(line_file(gpio, "value") + " gave no level");
        if (level == "0\n")
            position |= 1u << bit;
    }
    std::printf("%u\n", position);
    return 0;
}

namespace {

// --- /usr/sbin/ds2401_read ---

} // namespace

// The chip's ROM as the bench has it, in the order the chip sends it; a
// board whose chip does not answer gives all zeros, as the reader on the
// controller prints then.
int ds2401_read(int argc, char **)
{
    if (argc > 1)
        return refuse("usage: ds2401_read (prints the serial-number chip's ROM)");
    auto reply = karvo_bench::control("ds2401");
    if (!reply.ok)
        return refuse("cannot ask the bench for the chip: " + reply.text);
    std::string hex = reply.text == "absent" ? std::string(16, '0') : reply.text;
    if (hex.size() != 16 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return refuse("the bench gave no chip: " + reply.text);
    std::string out;
    for (size_t i = 0; i < 16; i += 2)
        out += (i ? " " : "") + hex.substr(i, 2);
    std::printf("%s\n", out.c_str());
    return 0;
}

} // namespace bench::tools
