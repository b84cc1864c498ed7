// The boards the bench can be (KR-3350, KR-7x60, ...): their GPIO lines,
// identity, expander, COM devices, input devices and slot devices, and the
// lines' state as the kernel's sysfs GPIO driver keeps it. Relies on nothing
// else of the bench.
#include "board_model.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <sstream>

namespace bench {
namespace {

// Sysfs compares command words ignoring one trailing line feed.
bool sysfs_streq(std::string_view text, std::string_view word)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text == word;
}

// The SoC banks every model carries: battery line 7, LEDs in the fourth
// bank, the rotary switch in the fifth.
std::vector<GpioChip> soc_chips()
{
    std::vector<GpioChip> chips;
    for (int bank = 0; bank < 5; ++bank)
        chips.push_back({bank * 32, 32, "gpio-" + std::to_string(bank * 32) + "-" + std::to_string(bank * 32 + 31), ""});
    return chips;
}

BoardModel family_3350(std::string name, int identity)
{
    auto chips = soc_chips();
    chips.push_back({496, 8, "board-id", "tca6408"});
    // The expander's pins have pull-ups: lines left as inputs read 1, which
    // holds its watchdog stopped.
    chips.push_back({504, 8, "pca9534", "pca9534", 1});
    // The QB board's port and the RS-232 port carry loopback plugs, the two
    // RS-485 ports are wired to each other, the fifth port stays open.
    std::vector<SerialPort> serial = {
        {"ttymxc2", "ttymxc2"}, {"ttyUSB0", "ttyUSB0"}, {"ttyUSB2", "ttymxc1"}, {"ttymxc1", "ttyUSB2"}, {"ttymxc3", ""},
    };
    // The KR-3350 family has no backplane: no slot devices at all.
    BoardModel model{name, "3350\n", identity, 496, chips,
                     name + "\nKarvo Linux 4.14.98 (Ubuntu 18.04) image " + name + "-v2.3.1\n", serial, {}, "", {}};
    model.inputs = {{1, "snvs-pwrkey"}, {2, "pwm-beeper"}, {3, "gpio-keys"}};
    // board-28 has only the status LED.
    model.leds = identity == 28 ? std::vector<int>{96} : std::vector<int>{96, 106, 107, 116};
    model.watchdog_chip = 504;
    return model;
}

BoardModel family_7860(std::string name, int identity)
{
    auto chips = soc_chips();
    chips.push_back({504, 8, "board-id", "tca6408"});
    std::vector<SerialPort> serial = {{"ttymxc1", "ttymxc1"}, {"ttyS1", ""}};
    if (identity == 25)
        for (const char *device : {"ttyS0", "ttyS2", "ttyS3"})
            serial.push_back({device, ""});
    // A backplane with an analog-input module in slot 3, the one the QC
    // fixture carries; each model its own serial number, so that a test can
    // tell a number that was read from one that was made up.
    BoardModel model{name, "7860\n", identity, 504, chips,
                     name + "\nKarvo Linux 4.9.88 (Ubuntu 16.04) image " + name + "-v1.8.4\n", serial,
                     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, identity == 25 ? "4B52373630001925" : "4B52453736002617",
                     {{3, "analog"}}};
    model.inputs = {{1, "gpio-keys"}, {2, "snvs-pwrkey"}, {3, "pwm-beeper"}};
    model.leds = {106, 107, 116};
    return model;
}

// The KR-3350 family carries a DS2401; each model its own serial, so that a
// test can tell a number that was read from one that was made up or cached.
BoardModel with_ds2401(BoardModel model, std::uint64_t serial)
{
    Ds2401Rom rom{0x01};
    for (int i = 0; i < 6; ++i)
        rom[1 + i] = static_cast<unsigned char>(serial >> (8 * i));
    rom[7] = dallas_crc8(rom.data(), 7);
    model.ds2401 = rom;
    return model;
}

} // namespace

std::optional<BoardModel> find_model(std::string_view name)
{
    if (name == "KR-3350")
        return with_ds2401(family_3350("KR-3350", 29), 0x00001952A73D);
    if (name == "KR-3350-4G") {
        BoardModel model = with_ds2401(family_3350("KR-3350-4G", 13), 0x00001AE6814C);
        model.modem = true;
        return model;
    }
    if (name == "board-28")
        return with_ds2401(family_3350("board-28", 28), 0x0000072B0F93);
    if (name == "KR-7x60")
        return family_7860("KR-7x60", 25);
    if (name == "KRE-7x60")
        return family_7860("KRE-7x60", 26);
    if (name == "unknown") {
        BoardModel model{"unknown", "4711\n", 0, -1, soc_chips(), "unknown\nKarvo Linux (no model)\n",
                         {{"ttyO0", "ttyO0"}}, {}, "", {}};
        model.inputs = {{1, "gpio-keys"}};
        return model;
    }
    return std::nullopt;
}

std::vector<std::string> model_names()
{
    return {"KR-3350", "KR-3350-4G", "KR-7x60", "KRE-7x60", "board-28", "unknown"};
}

std::vector<SerialPort> modem_serial_ports()
{
    return {{"ttyUSB3", ""}, {"ttyUSB4", "", "nmea"}, {"ttyUSB5", "", "at"}, {"ttyUSB6", ""}};
}

std::vector<SerialPort> serial_ports(const BoardModel &model, bool modem)
{
    std::vector<SerialPort> ports = model.serial;
    if (modem)
        for (auto &port : modem_serial_ports())
            ports.push_back(port);
    return ports;
}

std::optional<long> parse_kernel_long(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -value : value;
}

unsigned char dallas_crc8(const unsigned char *data, std::size_t size)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1;
    }
    return static_cast<unsigned char>(crc);
}

std::string ds2401_hex(const Ds2401Rom &rom)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : rom) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::optional<Ds2401Rom> parse_ds2401(std::string_view hex)
{
    if (hex.size() != 16)
        return std::nullopt;
    Ds2401Rom rom{};
    for (std::size_t i = 0; i < rom.size(); ++i) {
        auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, rom[i], 16);
        if (ec != std::errc() || end != hex.data() + 2 * i + 2)
            return std::nullopt;
    }
    return rom;
}

GpioBoard::GpioBoard(BoardModel model) : model_(std::move(model))
{
    for (const auto &chip : model_.chips)
        for (int i = 0; i < chip.ngpio; ++i) {
            lines_[chip.base + i] = GpioLine{};
            lines_[chip.base + i].in_level = chip.idle_level;
        }
    if (model_.identity_first_line >= 0)
        set_identity(model_.identity);
    set_rotary_switch(0);
    boot();
}

void GpioBoard::boot()
{
    for (auto &[gpio, l] : lines_) {
        l.exported = false;
        l.output = false;
        l.out_level = 0;
    }
    follow_watchdog();
}

void GpioBoard::change_model(BoardModel model)
{
    // The old board's watchdog stops with its power.
    boot();
    auto listener = std::move(watchdog_listener_);
    *this = GpioBoard(std::move(model));
    watchdog_listener_ = std::move(listener);
}

int GpioBoard::set_chip_name(int base, std::string name)
{
    for (auto &chip : model_.chips)
        if (chip.base == base) {
            chip.device_name = std::move(name);
            return 0;
        }
    return -EINVAL;
}

int GpioBoard::set_input_device(int number, std::string name)
{
    if (number < 1 || number > 5)
        return -EINVAL;
    if (name.empty())
        model_.inputs.erase(number);
    else
        model_.inputs[number] = std::move(name);
    return 0;
}

constexpr int kRotarySwitchFirstLine = 150;

int GpioBoard::set_rotary_switch(int position)
{
    if (position < 0 || position > 15)
        return -EINVAL;
    for (int bit = 0; bit < 4; ++bit)
        lines_[kRotarySwitchFirstLine + bit].in_level = (position >> bit) & 1 ? 0 : 1;
    return 0;
}

int GpioBoard::rotary_switch() const
{
    int position = 0;
    for (int bit = 0; bit < 4; ++bit)
        if (lines_.at(kRotarySwitchFirstLine + bit).in_level == 0)
            position |= 1 << bit;
    return position;
}

bool GpioBoard::driven_low(int gpio) const
{
    const GpioLine *l = line(gpio);
    return l && l->exported && l->output && l->out_level == 0;
}

void GpioBoard::report(ExpanderWatchdog::State state, std::chrono::steady_clock::time_point when)
{
    if (watchdog_listener_)
        watchdog_listener_({state, watchdog_.code, when});
}

void GpioBoard::check_watchdog(std::chrono::steady_clock::time_point now)
{
    if (watchdog_.state != ExpanderWatchdog::State::running || now < watchdog_.deadline)
        return;
    watchdog_.state = ExpanderWatchdog::State::expired;
    report(watchdog_.state, watchdog_.deadline);
}

void GpioBoard::follow_watchdog()
{
    if (!has_watchdog())
        return;
    auto now = std::chrono::steady_clock::now();
    // A count already past its time-out expired before this change came.
    check_watchdog(now);
    int first = model_.watchdog_chip;
    bool low = driven_low(first + 7);
    if (low == control_low_)
        return;
    control_low_ = low;
    if (!low) {
        if (watchdog_.state != ExpanderWatchdog::State::stopped) {
            watchdog_.state = ExpanderWatchdog::State::stopped;
            report(watchdog_.state, now);
        }
        return;
    }
    // The circuit sees the pins, so a code line left as an input gives its
    // pull-up's 1.
    int code = 0;
    for (int bit = 0; bit < 7; ++bit) {
        const GpioLine &l = lines_.at(first + bit);
        code |= (l.output ? l.out_level : l.in_level) << bit;
    }
    watchdog_.code = code;
    if (code == 0)
        return;
    watchdog_.state = ExpanderWatchdog::State::running;
    watchdog_.deadline = now + std::chrono::seconds(watchdog_.timeout_seconds());
    report(watchdog_.state, now);
}

bool GpioBoard::has_line(int gpio) const { return lines_.count(gpio) != 0; }

const GpioLine *GpioBoard::line(int gpio) const
{
    auto it = lines_.find(gpio);
    return it == lines_.end() ? nullptr : &it->second;
}

std::string GpioBoard::show_value(const GpioLine &l)
{
    if (l.value_text)
        return *l.value_text;
    return (l.output ? l.out_level : l.in_level) ? "1\n" : "0\n";
}

int GpioBoard::store_export(std::string_view text)
{
    auto gpio = parse_kernel_long(text);
    if (!gpio || !has_line(static_cast<int>(*gpio)))
        return -EINVAL;
    auto &l = lines_[static_cast<int>(*gpio)];
    if (l.exported)
        return -EBUSY;
    l.exported = true;
    return 0;
}

int GpioBoard::store_unexport(std::string_view text)
{
    auto gpio = parse_kernel_long(text);
    if (!gpio || !has_line(static_cast<int>(*gpio)))
        return -EINVAL;
    auto &l = lines_[static_cast<int>(*gpio)];
    if (!l.exported)
        return -EINVAL;
    // The kernel hands an unexported line back as an input.
    l.exported = false;
    l.output = false;
    follow_watchdog();
    return 0;
}

int GpioBoard::store_direction(int gpio, std::string_view text)
{
    auto it = lines_.find(gpio);
    if (it == lines_.end() || !it->second.exported)
        return -ENOENT;
    auto &l = it->second;
    if (sysfs_streq(text, "high")) {
        l.output = true;
        l.out_level = 1;
    } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low")) {
        l.output = true;
        l.out_level = 0;
    } else if (sysfs_streq(text, "in")) {
        l.output = false;
    } else {
        return -EINVAL;
    }
    follow_watchdog();
    return 0;
}

int GpioBoard::store_value(int gpio, std::string_view text)
{
    auto it = lines_.find(gpio);
    if (it == lines_.end() || !it->second.exported || it->second.value_missing)
        return -ENOENT;
    auto &l = it->second;
    if (!l.output)
        return -EPERM;
    auto level = parse_kernel_long(text);
    if (!level)
        return -EINVAL;
    l.out_level = *level != 0;
    follow_watchdog();
    return 0;
}

int GpioBoard::set_input_level(int gpio, int level)
{
    auto it = lines_.find(gpio);
    if (it == lines_.end() || (level != 0 && level != 1))
        return -EINVAL;
    it->second.in_level = level;
    return 0;
}

int GpioBoard::set_identity(int code)
{
    if (model_.identity_first_line < 0 || code < 0 || code > 31)
        return -EINVAL;
    for (int bit = 0; bit < 5; ++bit)
        lines_[model_.identity_first_line + bit].in_level = (code >> bit) & 1;
    return 0;
}

int GpioBoard::set_value_missing(int gpio, bool missing)
{
    auto it = lines_.find(gpio);
    if (it == lines_.end())
        return -EINVAL;
    it->second.value_missing = missing;
    return 0;
}

int GpioBoard::set_value_text(int gpio, std::optional<std::string> text)
{
    auto it = lines_.find(gpio);
    if (it == lines_.end())
        return -EINVAL;
    it->second.value_text = std::move(text);
    return 0;
}

std::string GpioBoard::save() const
{
    std::ostringstream out;
    for (const auto &[gpio, l] : lines_)
        if (l.exported)
            out << gpio << ' ' << (l.output ? "out" : "in") << ' ' << l.out_level << '\n';
    return out.str();
}

void GpioBoard::restore(std::string_view saved)
{
    boot();
    std::istringstream in{std::string(saved)};
    int gpio, level;
    std::string direction;
    while (in >> gpio >> direction >> level) {
        auto it = lines_.find(gpio);
        if (it == lines_.end())
            continue;
        it->second.exported = true;
        it->second.output = direction == "out";
        it->second.out_level = level != 0;
    }
    follow_watchdog();
}

} // namespace bench
