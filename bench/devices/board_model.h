// The board models of the virtual controller and the state of their GPIO
// lines as the kernel's sysfs GPIO interface keeps it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct GpioChip {
    int base;
    int ngpio;
    std::string label;
    std::string device_name; // empty: the chip has no device/name file
    int idle_level = 0;      // what an input line reads with nothing driving it (1: pull-ups)
};

// A serial device of the controller and what the factory fixture plugs
// into it: peer is the device whose input receives what this one sends
// (itself for a loopback plug, the other end for a wired pair, empty when
// nothing is plugged in).
struct SerialPort {
    std::string device; // name under /dev
    std::string peer;
    // A port of the cellular modem instead of a UART: "at" for its command
    // port, "nmea" for the port its GPS engine talks on, empty for neither.
    std::string modem = {};
};

// The 64-bit ROM of a DS2401 serial-number chip in the order the chip sends
// it: family code 0x01, the 48-bit serial least significant byte first, and
// the Dallas/Maxim CRC-8 of those seven bytes.
using Ds2401Rom = std::array<unsigned char, 8>;

struct BoardModel {
    std::string name;          // as given to --model
    std::string pac_name;      // contents of /etc/PAC_NAME
    int identity;              // code the identity lines give
    int identity_first_line;   // bit 0 of the identity; -1 when there is none
    std::vector<GpioChip> chips;
    std::string version;       // contents of /etc/version
    std::vector<SerialPort> serial;
    // The backplane: which /dev/slotN exist (9 is the backplane itself), the
    // controller's serial number as 16 hexadecimal digits, and the modules
    // plugged into slots 0-8 ("analog": an analog-input module with its
    // serial EEPROM).
    std::vector<int> slot_devices;
    std::string serial_number;
    std::map<int, std::string> slot_modules;
    // The serial-number chip; nothing on a board that has none.
    std::optional<Ds2401Rom> ds2401 = std::nullopt;
    // Input devices 1-5 by number and name: /sys/class/input/inputN/name and
    // /dev/input/eventN exist for each one present.
    std::map<int, std::string> inputs{};
    std::vector<int> leds{}; // LED lines, lit when driven low
    int watchdog_chip = -1; // base of the I/O expander that carries the watchdog; -1: none
    bool modem = false;     // carries the cellular modem with its GPS receiver on USB
};

// Returns the model of that name, or nothing for a name no board has.
std::optional<BoardModel> find_model(std::string_view name);
std::vector<std::string> model_names();

// The modem's USB serial ports as the kernel names them: ttyUSB3
// (diagnostics), ttyUSB4 (NMEA), ttyUSB5 (AT commands), ttyUSB6 (PPP data).
std::vector<SerialPort> modem_serial_ports();
// The board's serial devices, with the modem's when it carries one.
std::vector<SerialPort> serial_ports(const BoardModel &model, bool modem);

struct GpioLine {
    bool exported = false;
    bool output = false;
    int out_level = 0;
    int in_level = 0;
    bool value_missing = false; // the driver fails to create the value file
    // What the value file shows instead of the level, for a line whose
    // driver is broken: "garbage", "" or "2" are no level at all.
    std::optional<std::string> value_text;
};

// The watchdog circuit on the I/O expander. Its eighth line holds it stopped
// while high; each fall to low latches the code on the other seven (bit 0
// first) and starts a count of code x 4 seconds. Code 0 does not run it.
// Once expired it stays so until the control line goes high again: the bench
// cannot reset the program, so the record of the expiry stands for it.
struct ExpanderWatchdog {
    enum class State { stopped, running, expired };
    State state = State::stopped;
    int code = 0;
    std::chrono::steady_clock::time_point deadline;
    int timeout_seconds() const { return code * 4; }
};

// A change of the watchdog's state: when it started or stopped, or the moment
// its count passed the time-out.
struct WatchdogEvent {
    ExpanderWatchdog::State state;
    int code;
    std::chrono::steady_clock::time_point when;
};

// GPIO state of one board: which lines exist, which are exported, their
// direction and level, and what hangs on the lines (rotary switch, LEDs,
// the expander's watchdog). Mutators return 0 or a negative errno, as the
// kernel's sysfs store functions do.
class GpioBoard {
public:
    explicit GpioBoard(BoardModel model);

    const BoardModel &model() const { return model_; }
    bool has_line(int gpio) const;
    const GpioLine *line(int gpio) const;
    const std::map<int, GpioLine> &lines() const { return lines_; }

    int store_export(std::string_view text);
    int store_unexport(std::string_view text);
    int store_direction(int gpio, std::string_view text);
    int store_value(int gpio, std::string_view text);

    // What reading the attribute gives.
    static std::string show_direction(const GpioLine &l) { return l.output ? "out\n" : "in\n"; }
    static std::string show_value(const GpioLine &l);

    // Levels the outside world puts on input lines.
    int set_input_level(int gpio, int level);
    int set_identity(int code);
    int set_value_missing(int gpio, bool missing);
    // Nothing: the value file shows the level again.
    int set_value_text(int gpio, std::optional<std::string> text);
    // Another serial-number chip, or none (a chip that does not answer).
    void set_ds2401(std::optional<Ds2401Rom> rom) { model_.ds2401 = rom; }

    // What a scenario changes on the board's other devices: the device name
    // of the chip at base (empty: no device/name file), input device number
    // 1-5 (empty name: absent). -EINVAL for a chip or number there cannot be.
    int set_chip_name(int base, std::string name);
    int set_input_device(int number, std::string name);

    // The rotary switch on lines 150 (bit 0) to 153, active low: position 0
    // leaves all four high.
    int set_rotary_switch(int position);
    int rotary_switch() const;

    // An exported output driven low: how an LED line is lit.
    bool driven_low(int gpio) const;

    // Power-up: nothing exported, every line an input.
    void boot();
    // Another board, just powered up. The watchdog's listener stays.
    void change_model(BoardModel model);

    bool has_watchdog() const { return model_.watchdog_chip >= 0; }
    const ExpanderWatchdog &watchdog() const { return watchdog_; }
    // Lets a running count that has passed its time-out expire.
    void check_watchdog(std::chrono::steady_clock::time_point now);
    // Called for every change of the watchdog's state, in the caller's
    // thread and under its lock.
    void on_watchdog(std::function<void(const WatchdogEvent &)> listener) { watchdog_listener_ = std::move(listener); }

    // Kernel state that survives between runs on one controller.
    std::string save() const;
    void restore(std::string_view saved);

private:
    // Called after every change of a line: the watchdog sees its control
    // line's edges.
    void follow_watchdog();
    void report(ExpanderWatchdog::State state, std::chrono::steady_clock::time_point when);

    BoardModel model_;
    std::map<int, GpioLine> lines_;
    bool control_low_ = false; // the watchdog's control line an output at 0
    ExpanderWatchdog watchdog_;
    std::function<void(const WatchdogEvent &)> watchdog_listener_;
};

// Parses a decimal, hexadecimal (0x) or octal (0) number with an optional
// sign and at most one trailing line feed, as the kernel's kstrtol does.
std::optional<long> parse_kernel_long(std::string_view text);

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, bits least significant first).
unsigned char dallas_crc8(const unsigned char *data, std::size_t size);

// "015A3C110B00007E": the ROM as 16 upper-case hexadecimal digits, and back
// from 16 digits of either case (nothing for any other text).
std::string ds2401_hex(const Ds2401Rom &rom);
std::optional<Ds2401Rom> parse_ds2401(std::string_view hex);

} // namespace bench
