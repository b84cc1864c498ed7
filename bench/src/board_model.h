// The board models of the virtual controller and the state of their GPIO
// lines as the kernel's sysfs GPIO interface keeps it.
#pragma once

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
};

// A serial device of the controller and what the factory fixture plugs
// into it: peer is the device whose input receives what this one sends
// (itself for a loopback plug, the other end for a wired pair, empty when
// nothing is plugged in).
struct SerialPort {
    std::string device; // name under /dev
    std::string peer;
};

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
};

// Returns the model of that name, or nothing for a name no board has.
std::optional<BoardModel> find_model(std::string_view name);
std::vector<std::string> model_names();

struct GpioLine {
    bool exported = false;
    bool output = false;
    int out_level = 0;
    int in_level = 0;
    bool value_missing = false; // the driver fails to create the value file
};

// GPIO state of one board: which lines exist, which are exported, their
// direction and level. Mutators return 0 or a negative errno, as the kernel's
// sysfs store functions do.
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

    // Power-up: nothing exported, every line an input.
    void boot();

    // Kernel state that survives between runs on one controller.
    std::string save() const;
    void restore(std::string_view saved);

private:
    BoardModel model_;
    std::map<int, GpioLine> lines_;
};

// Parses a decimal, hexadecimal (0x) or octal (0) number with an optional
// sign and at most one trailing line feed, as the kernel's kstrtol does.
std::optional<long> parse_kernel_long(std::string_view text);

} // namespace bench
