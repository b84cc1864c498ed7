// karvo-io: the backplane's I/O modules from a shell, for controller
// engineers bringing up a machine. It uses only the slot library's public C
// API, so what it shows is what an application linked with the library sees.
#include "slot.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef KARVO_VERSION
// Stands in when the build does not define a version.
#define KARVO_VERSION "unknown"
#endif

namespace {

// The limits quoted here are checked separately in the commands, so a change to one there has to
// be repeated in this text.
const char kUsage[] =
    "Usage: karvo-io COMMAND [ARGUMENTS]\n"
    "The I/O modules in the backplane slots of a Karvo controller.\n"
    "\n"
    "  list                       every slot 0-8: module ID, type code, model number, or empty\n"
    "  do SLOT VALUE              set the outputs of a digital output module, then read them back\n"
    "  di SLOT                    read the inputs of a digital input module (as the terminals see them)\n"
    "  aim SLOT CHANNEL RANGE     one conversion of an analog-input module: raw count, calibrated\n"
    "                             count and value; RANGE 0 +-10 V, 1 +-5 V, 2 +-2.5 V, 3 +-1.25 V, 4 +-20 mA\n"
    "      --samples N            N conversions back to back (1-32786), then their mean\n"
    "      --mode 0|1             the module's mode flag (default 0)\n"
    "  enc SLOT [AXIS]            count and extended position of an encoder card's axes (1-3, default all)\n"
    "      --watch                follow them until interrupted (Ctrl-C)\n"
    "      --interval MS          between readings (default 1000; without --watch the one reading\n"
    "                             comes after one interval)\n"
    "      --samples N            stop after N readings\n"
    "      --mode M               counting mode of the card's axes, bits 3-7 (default 0)\n"
    "\n"
    "  -h, --help                 this text\n"
    "  --version                  the version\n"
    "\n"
    "VALUE and numbers may be decimal or 0x hexadecimal. Exit status: 0 done, 1 the module\n"
    "misbehaved (read-back differs, conversion did not finish), 2 wrong usage or no such module.\n";

// Slots 0-8 hold modules; the backplane's own position 9 is out of this tool's reach.
constexpr int kSlots = 9;

// For mistakes on the command line. Because it never returns, callers go on as if their check had
// passed, with no error path of their own.
[[noreturn]] void usage_error(const std::string &why)
{
    std::fprintf(stderr, "karvo-io: %s\nTry 'karvo-io --help'.\n", why.c_str());
    std::exit(2);
}

// For trouble with the hardware, with the exit status chosen by the caller. It may be called while
// a slot is open: the kernel closes the descriptor when the process ends.
[[noreturn]] void fail(int status, const std::string &why)
{
    std::fprintf(stderr, "karvo-io: %s\n", why.c_str());
    std::exit(status);
}

std::optional<uint64_t> parse_unsigned(std::string_view text)
{
    // strtoull accepts a sign and wraps a negative number, so "-1" would come back as the largest
    // 64-bit value.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // A string_view need not end in a null byte, which strtoull relies on.
    std::string s(text);
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the text choose: "10" is ten, "0x10" is sixteen, and a leading 0 means octal.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // These are, in turn, a value too large for 64 bits, text without digits, and something left
    // over after the number, as in "12x".
    if (errno != 0 || end == s.c_str() || *end != '\0')
        return std::nullopt;
    return v;
}

// `max` is itself allowed. Anything above it ends the program, so callers may narrow the result to
// a type that holds `max`.
uint64_t number(std::string_view what, std::string_view text, uint64_t max)
{
    auto v = parse_unsigned(text);
    if (!v || *v > max)
        usage_error(std::string(what) + " must be a number 0-" + std::to_string(max) + ", not '" + std::string(text) + "'");
    return *v;
}

int slot_number(std::string_view text)
{
    auto v = parse_unsigned(text);
    // The comparison is made on the full 64 bits before the cast; otherwise 4294967296 could pass
    // as slot 0.
    if (!v || *v >= kSlots)
        usage_error("a slot is 0-8, not '" + std::string(text) + "'");
    return static_cast<int>(*v);
}

// Returns only with the slot open. The caller then owes it a Close_Slot.
void open_slot(int slot)
{
    if (Open_Slot(slot) != 0)
        fail(2, "cannot open /dev/slot" + std::to_string(slot) + ": " + std::strerror(errno));
}

// What the library's catalogue says of the module in a slot. The type
// code's high nibble is its class, the low one its width or variant.
struct Module {
    // The low byte of register 0; 0 means an empty slot.
    uint32_t id;
    int type;
    int model;
};

// The slot must be open already, since inb gives 0 on one that is not, and that would look like an
// empty slot.
Module identify(int slot)
{
    Module m{inb(slot, 0) & 0xFF, GetModuleType(slot), GetNameOfModule(slot)};
    // A negative type or model is a failure of the lookup and not a property of the module, so it
    // ends the program.
    if (m.type < 0 || m.model < 0)
        fail(2, "cannot read the controller's board identity");
    return m;
}

// A module ID the catalogue does not know reads as type 0 (a slot with
// nothing in it reads ID 0, which is never assigned).
bool assigned(const Module &m) { return m.type != 0 && m.type < 255; }

// Type 0x32, for instance, is class 3.
int type_class(const Module &m) { return m.type >> 4; }

// Points of a digital port by the width nibble: 1 = 8, 2 = 16, 3 = 32.
int digital_width(const Module &m)
{
    // The nibble is read without regard to the class, so callers check the class as well. They
    // take 0 as having no usable width.
    switch (m.type & 0x0F) {
    case 1: return 8;
    case 2: return 16;
    case 3: return 32;
    default: return 0;
    }
}

const char *class_name(int cls)
{
    // A class without a name here still gets a word to print, so describe() works for any type
    // code.
    switch (cls) {
    case 0x1: return "digital input";
    case 0x2: return "digital output";
    case 0x3: return "digital input/output";
    case 0x4: return "analog input";
    case 0x5: return "analog output";
    case 0x6: return "counter/encoder";
    case 0x7: return "motion";
    case 0x8: return "communication";
    case 0x9: return "temperature";
    case 0xA: return "pulse output";
    default: return "module";
    }
}

std::string describe(const Module &m)
{
    std::string text = class_name(type_class(m));
    // Outside classes 1-3 the low nibble is not a number of points. Type 0x12 gives "digital
    // input, 16 points", type 0x41 just "analog input".
    if (int w = digital_width(m); w && type_class(m) >= 1 && type_class(m) <= 3)
        text += ", " + std::to_string(w) + " points";
    return text;
}

std::string module_words(const Module &m)
{
    char text[96];
    // snprintf cuts the text at the buffer's size instead of writing past it.
    std::snprintf(text, sizeof text, "ID %" PRIu32 ", type 0x%02x, model %d", m.id, static_cast<unsigned>(m.type), m.model);
    return text;
}

// Pads with zeros to the port's width: 5 at 16 bits prints as 0x0005. The width is a minimum, so a
// larger value keeps all its digits, and the buffer has room for the 16 digits of a full 64-bit
// value.
std::string hex(uint64_t v, int bits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, bits / 4, v);
    return text;
}

int cmd_list(const std::vector<std::string> &args)
{
    if (!args.empty())
        usage_error("list takes no arguments");
    std::printf("%-5s %-4s %-5s %-6s %s\n", "slot", "id", "type", "model", "module");
    // Counts the slots that opened, empty ones included, to tell a bare backplane from one that is
    // absent.
    int opened = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (Open_Slot(slot) != 0) {
            // A missing device costs only its own row; the remaining slots are still listed.
            std::printf("%-5d %-4s %-5s %-6s no device (%s)\n", slot, "-", "-", "-", std::strerror(errno));
            continue;
        }
        ++opened;
        // The zb board answers at register 129 of slot 1 and has no ID at
        // register 0: there register 0 is its input port.
        if (slot == 1) {
            // 255 means that no zb board answered. The question has to come before identify(),
            // which would take the board's input port for a module ID.
            int zb = GetNameOfModule_zb();
            if (zb != 255) {
                std::printf("%-5d %-4s %-5s %-6d zb expansion board\n", slot, "-", "-", zb);
                Close_Slot(slot);
                continue;
            }
        }
        // Unlike a missing device, an unreadable board identity ends the whole listing in here.
        Module m = identify(slot);
        if (m.id == 0)
            std::printf("%-5d %-4s %-5s %-6s empty\n", slot, "-", "-", "-");
        else if (!assigned(m))
            std::printf("%-5d %-4" PRIu32 " %-5s %-6s unknown module ID\n", slot, m.id, "-", "-");
        else
            std::printf("%-5d %-4" PRIu32 " 0x%02x  %-6d %s\n", slot, m.id, static_cast<unsigned>(m.type), m.model, describe(m).c_str());
        // Each slot is closed before the next one is opened; the zb branch does its own close.
        Close_Slot(slot);
    }
    // A list of nothing but missing devices is no listing of modules.
    if (opened == 0)
        fail(2, "no slot device could be opened: this controller has no backplane, or its driver is not loaded");
    return 0;
}

// Opens the slot and returns with it open, for the caller to close. A combined module, class 3,
// passes for inputs and outputs alike, so type 0x32 serves both `do` and `di`.
Module digital_module(int slot, int wanted_class, const char *what)
{
    open_slot(slot);
    Module m = identify(slot);
    if (!assigned(m) || (type_class(m) != wanted_class && type_class(m) != 0x3) || digital_width(m) == 0)
        fail(2, "slot " + std::to_string(slot) + " holds no " + what + " module (" +
                    (m.id == 0 ? std::string("empty") : module_words(m)) + ")");
    return m;
}

int cmd_do(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        usage_error("do wants SLOT VALUE");
    const int slot = slot_number(args[0]);
    // The module is identified before VALUE is parsed, because its width sets the largest value
    // allowed.
    Module m = digital_module(slot, 0x2, "digital output");
    // A combined module has as many outputs as inputs, 8 or 16.
    const bool combined = type_class(m) == 0x3;
    const int width = digital_width(m);
    // 8 points allow up to 255 and 16 up to 65535. Width 32 has its own constant because shifting
    // a 32-bit 1 by 32 is undefined.
    const uint64_t value = number("VALUE", args[1], width == 32 ? 0xFFFFFFFFu : (1u << width) - 1);
    uint64_t back = 0;
    if (width == 8) {
        // Combined modules have their own write and read-back calls, and the pair must match: the
        // read-back is compared with what was written.
        combined ? DIO_DO_8(slot, static_cast<uint8_t>(value)) : DO_8(slot, static_cast<uint8_t>(value));
        back = combined ? DIO_DO_8_RB(slot) : DO_8_RB(slot);
    } else if (width == 16) {
        combined ? DIO_DO_16(slot, static_cast<int>(value)) : DO_16(slot, static_cast<int>(value));
        back = combined ? DIO_DO_16_RB(slot) : DO_16_RB(slot);
    } else {
        // No combined variant is called at this width.
        DO_32(slot, value);
        back = DO_32_RB(slot);
    }
    Close_Slot(slot);
    // Both values are printed before they are compared, so a mismatch still shows on standard
    // output ahead of the error and exit status 1.
    std::printf("slot %d: outputs %s, read back %s\n", slot, hex(value, width).c_str(), hex(back, width).c_str());
    if (back != value)
        fail(1, "slot " + std::to_string(slot) + ": the output latch reads back " + hex(back, width) + ", not " + hex(value, width));
    return 0;
}

int cmd_di(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        usage_error("di wants SLOT");
    const int slot = slot_number(args[0]);
    Module m = digital_module(slot, 0x1, "digital input");
    // Used only for the output: the number of hex digits and the count of inputs.
    const int width = digital_width(m);
    // ReadDI takes the width and the polarity from the module ID, so the
    // value is the terminals' levels also on an inverting module.
    const uint64_t value = ReadDI(slot);
    Close_Slot(slot);
    std::printf("slot %d: inputs %s (%d inputs)\n", slot, hex(value, width).c_str(), width);
    return 0;
}

// Range 4 is the current range; the others are voltages.
const char *unit(int range) { return range == 4 ? "mA" : "V"; }

int cmd_aim(const std::vector<std::string> &args)
{
    std::vector<std::string> pos;
    unsigned long samples = 1;
    int mode = 0;
    // Options may stand anywhere among the positional arguments. Stepping `i` past an option's
    // value keeps that value out of `pos`.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--samples" || args[i] == "--mode") {
            if (i + 1 == args.size())
                usage_error(args[i] + " wants a value");
            if (args[i] == "--samples")
                samples = static_cast<unsigned long>(number("--samples", args[++i], 32786));
            else
                mode = static_cast<int>(number("--mode", args[++i], 1));
        } else {
            pos.push_back(args[i]);
        }
    }
    if (pos.size() != 3)
        usage_error("aim wants SLOT CHANNEL RANGE");
    // number() lets 0 through, and a mean of no samples would have no meaning.
    if (samples == 0)
        usage_error("--samples must be at least 1");
    const int slot = slot_number(pos[0]);
    // Channel and range are only loosely limited here. Which channels exist depends on the
    // module's wiring, so BasicErrorCheck_AIM decides once the slot is open.
    const int channel = static_cast<int>(number("CHANNEL", pos[1], 255));
    const int range = static_cast<int>(number("RANGE", pos[2], 255));
    open_slot(slot);
    // fail() does not return, so the cases need no break.
    switch (BasicErrorCheck_AIM(slot, channel, range, mode)) {
    case 0: break;
    case -1: fail(2, "slot " + std::to_string(slot) + " holds no analog-input module");
    case -3: fail(2, "channel " + std::to_string(channel) + " is not on this module's wiring (0-7 differential, 0-15 single-ended)");
    case -4: fail(2, "range " + std::to_string(range) + " is not 0-4");
    case -5: fail(2, "the mode flag is 0 or 1");
    default: fail(2, "slot " + std::to_string(slot) + " is not 0-8");
    }
    if (AIM_LoadCalibration(slot) != 0) {
        std::printf("slot %d: no calibration in the module's EEPROM, shown with gain 1.0 and offset 0\n", slot);
        // A gain of 8192 is the 1.0 named in the message. It is set for the chosen range only, the
        // one range this run converts with.
        AIM_SetCalibration(slot, range, 8192, 0);
    }
    // Has to come before the first conversion, as the loop below passes only the slot and never
    // the channel.
    AIM_SetChannelGainMode(slot, channel, range, mode);
    double sum = 0;
    for (unsigned long i = 0; i < samples; ++i) {
        // A 0 counts as a real reading when bit 0x80 of register 3 is set, and as an unfinished
        // conversion when it is clear. Other values need no such check.
        const int raw = AIM_GetCurAdChannel_Hex(slot);
        // A conversion that never finished also reads 0: the status
        // register tells the two apart.
        if (raw == 0 && !(inb(slot, 3) & 0x80))
            fail(1, "slot " + std::to_string(slot) + ": the conversion did not finish");
        // The raw count is first corrected with the slot's calibration for this range, then turned
        // into volts or milliamperes. Both steps need the same `range`.
        const int calibrated = AIM_Hex_Cal_Slot_Gain(slot, range, raw);
        const float value = AIM_CalHex_TO_FLOAT(calibrated, range);
        sum += value;
        std::printf("slot %d channel %d: raw %d calibrated %d value %.6f %s\n", slot, channel, raw, calibrated, static_cast<double>(value),
                    unit(range));
    }
    if (samples > 1)
        std::printf("mean of %lu: %.6f %s\n", samples, sum / static_cast<double>(samples), unit(range));
    Close_Slot(slot);
    return 0;
}

// The handler only sets this flag and the loop acts on it. volatile sig_atomic_t is a type that a
// signal handler may write portably.
volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) { interrupted = 1; }

void sleep_ms(unsigned long ms)
{
    // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends the wait early; the loop then sees `interrupted`.
    nanosleep(&t, nullptr);
}

int cmd_enc(const std::vector<std::string> &args)
{
    std::vector<std::string> pos;
    bool watch = false;
    // `samples` at 0 means no limit, which is what --watch alone gives.
    unsigned long interval = 1000, samples = 0;
    unsigned mode = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--watch") {
            watch = true;
        } else if (a == "--interval" || a == "--samples" || a == "--mode") {
            if (i + 1 == args.size())
                usage_error(a + " wants a value");
            const std::string &v = args[++i];
            if (a == "--interval")
                interval = static_cast<unsigned long>(number("--interval", v, 3600000));
            else if (a == "--samples")
                samples = static_cast<unsigned long>(number("--samples", v, 1000000000));
            else
                mode = static_cast<unsigned>(number("--mode", v, 255));
        } else {
            pos.push_back(a);
        }
    }
    if (pos.empty() || pos.size() > 2)
        usage_error("enc wants SLOT [AXIS]");
    const int slot = slot_number(pos[0]);
    // 0 stands for all three axes; a number on the command line is always 1-3.
    int axis = 0;
    if (pos.size() == 2) {
        auto v = parse_unsigned(pos[1]);
        if (!v || *v < 1 || *v > 3)
            usage_error("an axis is 1-3, not '" + pos[1] + "'");
        axis = static_cast<int>(*v);
    }
    open_slot(slot);
    const auto card = static_cast<uint8_t>(slot);
    // The card has to be registered before the other ENC calls use it. A false result is taken as
    // no encoder card in the slot.
    if (!ENC_REGISTRATION(card, 0))
        fail(2, "slot " + std::to_string(slot) + " holds no encoder card");
    // The control registers cannot be read back, so the card's state is
    // unknown to a new program: start it, which clears its counters.
    const auto m = static_cast<uint8_t>(mode);
    // All three axes are started with the same mode, and even when one axis is asked for, all
    // three are cleared.
    ENC_INIT_CARD(card, m, m, m);
    for (int a = 1; a <= 3; ++a)
        ENC_RESET_ENCODER32(card, static_cast<uint8_t>(a));
    // Until this point Ctrl-C ends the program in the default way; from here on it lets the loop
    // finish and the slot be closed.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Without --watch or a count there is one reading. A count works with or without --watch.
    if (!watch && samples == 0)
        samples = 1;
    for (unsigned long n = 0; (samples == 0 || n < samples) && !interrupted; ++n) {
        // Waiting comes first, so even a single reading shows what was counted during one interval
        // after the counters were cleared.
        sleep_ms(interval);
        // A wait cut short by a signal yields no reading.
        if (interrupted)
            break;
        // An ordinary call in this program, made once per pass ahead of the getters that fill the
        // line.
        ENC_ENCODER32_ISR(card);
        std::string line = "slot " + std::to_string(slot);
        for (int a = 1; a <= 3; ++a) {
            if (axis && a != axis)
                continue;
            char text[96];
            std::snprintf(text, sizeof text, "  axis %d count %u position %" PRId64, a, ENC_GET_ENCODER(card, static_cast<uint8_t>(a)),
                          static_cast<int64_t>(ENC_GET_ENCODER32(card, static_cast<uint8_t>(a))));
            line += text;
        }
        line += "  index " + std::to_string(ENC_GET_INDEX(card));
        std::printf("%s\n", line.c_str());
        // Output to a pipe or file is buffered in blocks, so without the flush a watcher would see
        // nothing for many readings.
        std::fflush(stdout);
    }
    Close_Slot(slot);
    // Being interrupted is the normal end of --watch, so it also gives status 0.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        usage_error("no command");
    // A copy, because the erase below shifts the vector and would change what a reference to its
    // first element shows.
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("karvo-io %s\n", KARVO_VERSION);
        return 0;
    }
    // Help is looked for before any command runs, so `do 3 --help` prints the text and leaves the
    // outputs alone.
    for (const auto &a : args)
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (command == "list")
        return cmd_list(args);
    if (command == "do")
        return cmd_do(args);
    if (command == "di")
        return cmd_di(args);
    if (command == "aim")
        return cmd_aim(args);
    if (command == "enc")
        return cmd_enc(args);
    // Does not return, so every way out of main has a status.
    usage_error("no command '" + command + "'");
}
