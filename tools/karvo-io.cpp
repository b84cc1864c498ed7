// karvo-io: the backplane's I/O modules from a shell, for controller
// engineers bringing up a machine. It uses the slot library's public C API,
// so what it shows is what an application linked with the library sees.
//
// The library's readers answer 0 when a driver request fails and leave the
// driver's error in errno (a request that succeeds leaves errno alone). A 0
// is also a perfectly good reading, so every request here runs with errno
// cleared first and is judged by errno afterwards: a failed request is an
// error with its cause, never a value.
#include "slot.h"

#include <sys/time.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#ifndef KARVO_VERSION
#define KARVO_VERSION "unknown"
#endif

// A number the library defines, spelt out in a text.
#define KARVO_IO_TEXT_OF(x) #x
#define KARVO_IO_TEXT(x) KARVO_IO_TEXT_OF(x)

namespace {

const char kUsage[] =
    "Usage: karvo-io COMMAND [ARGUMENTS] [-q]\n"
    "The I/O modules in the backplane slots of a Karvo controller.\n"
    "\n"
    "  list                       every slot 0-8: module ID, type code, model number, or empty\n"
    "  do SLOT                    read the output latch of a digital output module, writing nothing\n"
    "  do SLOT VALUE              set the outputs of a digital output module, then read them back\n"
    "  do SLOT BIT=0|1 ...        clear or set single outputs (bit 0 = output 0), the others kept\n"
    "  di SLOT                    read the inputs of a digital input module (as the terminals see them);\n"
    "                             slot 1 with the zb expansion board reads its 16 inputs\n"
    "      --watch                follow them until interrupted (Ctrl-C): a line whenever they change\n"
    "      --interval MS          between readings (default 100)\n"
    "  aim SLOT CHANNEL RANGE     one conversion of an analog-input module: raw count, calibrated\n"
    "                             count and value; RANGE 0 +-10 V, 1 +-5 V, 2 +-2.5 V, 3 +-1.25 V, 4 +-20 mA\n"
    "      --samples N            N conversions back to back (1-" KARVO_IO_TEXT(AIM_MAX_SAMPLES) "), then their mean\n"
    "      --mode 0|1             the module's mode flag (default 0)\n"
    "  enc SLOT [AXIS]            count and extended position of an encoder card's axes (1-3, default all),\n"
    "                             leaving the card running as it is\n"
    "      --init                 start the card first: counting mode set, counters cleared to 0\n"
    "      --mode M               counting mode of the card's axes, bits 3-7 (default 0): what --init\n"
    "                             sets, and what a reading keeps (the card cannot report it)\n"
    "      --watch                follow them until interrupted (Ctrl-C)\n"
    "      --interval MS          between readings (default 1000; without --watch the one reading\n"
    "                             comes after one interval)\n"
    "      --samples N            stop after N readings\n"
    "  mot SLOT status            a motion card's status registers and whether its axes are at rest\n"
    "  mot SLOT stop              stop both axes (MOT_STOP_ALL) and wait until they are at rest\n"
    "  mot SLOT emg-stop          emergency stop (MOT_EMG_STOP, sent past a full FIFO), then wait\n"
    "      --timeout MS           longest wait for the card (default 1000)\n"
    "\n"
    "  -q, --quiet                print the bare value only (0x5a, 4.998779), for scripts\n"
    "  -h, --help                 this text\n"
    "  -V, --version              the version\n"
    "\n"
    "VALUE and numbers may be decimal or 0x hexadecimal. Exit status: 0 done, 1 a driver request\n"
    "failed or the module misbehaved (read-back differs, conversion did not finish, axes still\n"
    "moving), 2 wrong usage or no such module.\n";

constexpr int kSlots = 9;
constexpr int kZbSlot = 1;
constexpr int kZbNotAssigned = 255;
constexpr int kZbInputs = 16;

bool quiet = false;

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

std::string slot_words(int slot) { return "slot " + std::to_string(slot); }

[[noreturn]] void request_failed(int slot, const std::string &what, int error)
{
    fail(1, slot_words(slot) + ": " + what + " failed: " + std::strerror(error));
}

// The library repeats a request that a signal interrupted, so EINTR comes
// only from one of its short pauses (the motion card's), cut short by the
// deadline's alarm: that is no failed request.
bool request_error() { return errno != 0 && errno != EINTR; }

// Runs one library call with errno cleared and fails with the driver's error
// when it left one; returns what the call returned.
template <typename Call>
auto checked(int slot, const std::string &what, Call call)
{
    errno = 0;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        if (request_error())
            request_failed(slot, what, errno);
    } else {
        auto value = call();
        if (request_error())
            request_failed(slot, what, errno);
        return value;
    }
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

// The options of a command, taken out of its arguments; what is left are
// its positional arguments.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::string> flags;                          // the flags given
    std::vector<std::pair<std::string, std::string>> values; // the options given, with their values

    bool has(std::string_view flag) const
    {
        for (const auto &f : flags)
            if (f == flag)
                return true;
        return false;
    }
    const std::string *value(std::string_view option) const
    {
        const std::string *last = nullptr;
        for (const auto &[name, v] : values)
            if (name == option)
                last = &v;
        return last;
    }
};

Options parse_options(const std::string &command, const std::vector<std::string> &args, std::initializer_list<std::string_view> flags,
                      std::initializer_list<std::string_view> with_value)
{
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool known = false;
        for (auto f : flags)
            if (a == f) {
                o.flags.push_back(a);
                known = true;
            }
        for (auto f : with_value)
            if (a == f) {
                if (i + 1 == args.size())
                    usage_error(a + " wants a value");
                o.values.emplace_back(a, args[++i]);
                known = true;
            }
        if (known)
            continue;
        if (a.size() > 1 && a[0] == '-' && a[1] == '-')
            usage_error(command + " has no option '" + a + "'");
        o.positional.push_back(a);
    }
    return o;
}

// What the library's catalogue says of the module in a slot. The type
// code's high nibble is its class, the low one its width or variant.
struct Module {
    // The low byte of register 0; 0 means an empty slot.
    uint32_t id;
    int type;
    int model;
};

// The ID read is checked; the catalogue functions read register 0 again
// behind it, and they also ask the board identity, whose GPIO and shell
// work leaves errno as it likes, so their own reads cannot be judged by
// errno. A second checked read of the ID after them shows at least that the
// module still answers with the same ID.
std::optional<Module> try_identify(int slot, int &error)
{
    errno = 0;
    const uint32_t id = inb(slot, 0) & 0xFF;
    if ((error = errno) != 0)
        return std::nullopt;
    Module m{id, GetModuleType(slot), GetNameOfModule(slot)};
    if (m.type < 0 || m.model < 0)
        fail(2, "cannot read the controller's board identity");
    errno = 0;
    const uint32_t again = inb(slot, 0) & 0xFF;
    if ((error = errno) != 0)
        return std::nullopt;
    if (again != id)
        fail(1, slot_words(slot) + ": the module ID read " + std::to_string(id) + ", then " + std::to_string(again));
    return m;
}

Module identify(int slot)
{
    int error = 0;
    auto m = try_identify(slot, error);
    if (!m)
        request_failed(slot, "reading the module ID", error);
    return *m;
}

// The zb board sits in slot 1 and answers at register 129; register 0 of
// that slot is then its input port, not a module ID, so it must be asked
// for before anything takes register 0 for an ID.
std::optional<int> try_zb_model(int slot, int &error)
{
    error = 0;
    if (slot != kZbSlot)
        return kZbNotAssigned;
    errno = 0;
    const int model = GetNameOfModule_zb();
    if ((error = errno) != 0)
        return std::nullopt;
    return model;
}

int zb_model(int slot)
{
    int error = 0;
    auto model = try_zb_model(slot, error);
    if (!model)
        request_failed(slot, "reading the zb board ID", error);
    return *model;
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
    if (!quiet)
        std::printf("%-5s %-4s %-5s %-6s %s\n", "slot", "id", "type", "model", "module");
    int opened = 0;
    std::vector<std::string> failures;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (Open_Slot(slot) != 0) {
            std::printf("%-5d %-4s %-5s %-6s no device (%s)\n", slot, "-", "-", "-", std::strerror(errno));
            continue;
        }
        ++opened;
        // A slot whose requests fail is listed as such and the listing goes
        // on: the other slots' modules are still worth seeing.
        int error = 0;
        auto failed = [&](const char *what) {
            std::printf("%-5d %-4s %-5s %-6s request failed (%s)\n", slot, "-", "-", "-", std::strerror(error));
            failures.push_back(slot_words(slot) + ": " + what + " failed: " + std::strerror(error));
            Close_Slot(slot);
        };
        auto zb = try_zb_model(slot, error);
        if (!zb) {
            failed("reading the zb board ID");
            continue;
        }
        if (*zb != kZbNotAssigned) {
            std::printf("%-5d %-4s %-5s %-6d zb expansion board\n", slot, "-", "-", *zb);
            Close_Slot(slot);
            continue;
        }
        auto m = try_identify(slot, error);
        if (!m) {
            failed("reading the module ID");
            continue;
        }
        if (m->id == 0)
            std::printf("%-5d %-4s %-5s %-6s empty\n", slot, "-", "-", "-");
        else if (!assigned(*m))
            std::printf("%-5d %-4" PRIu32 " %-5s %-6s unknown module ID\n", slot, m->id, "-", "-");
        else
            std::printf("%-5d %-4" PRIu32 " 0x%02x  %-6d %s\n", slot, m->id, static_cast<unsigned>(m->type), m->model, describe(*m).c_str());
        Close_Slot(slot);
    }
    // A list of nothing but missing devices is no listing of modules.
    if (opened == 0)
        fail(2, "no slot device could be opened: this controller has no backplane, or its driver is not loaded");
    std::fflush(stdout);
    for (const auto &f : failures)
        std::fprintf(stderr, "karvo-io: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}

// The digital module a do or di command drives; `zb` for the zb board,
// whose 16 inputs are read with getdi_zb.
struct Digital {
    bool zb = false;
    bool combined = false; // input/output module (the DIO_ functions)
    int width = 0;
    Module module{};
};

Digital digital_module(int slot, int wanted_class, const char *what)
{
    open_slot(slot);
    Digital d;
    if (int zb = zb_model(slot); zb != kZbNotAssigned) {
        if (wanted_class != 0x1)
            fail(2, slot_words(slot) + " holds the zb expansion board (model " + std::to_string(zb) +
                        "), which has no outputs: nothing was written (its inputs: 'karvo-io di " + std::to_string(slot) + "')");
        d.zb = true;
        d.width = kZbInputs;
        return d;
    }
    Module m = identify(slot);
    if (!assigned(m) || (type_class(m) != wanted_class && type_class(m) != 0x3) || digital_width(m) == 0)
        fail(2, slot_words(slot) + " holds no " + what + " module (" + (m.id == 0 ? std::string("empty") : module_words(m)) + ")");
    d.module = m;
    d.combined = type_class(m) == 0x3;
    d.width = digital_width(m);
    return d;
}

uint64_t read_latch(int slot, const Digital &d)
{
    return checked(slot, "reading back the output latch", [&]() -> uint64_t {
        switch (d.width) {
        case 8: return d.combined ? DIO_DO_8_RB(slot) : DO_8_RB(slot);
        case 16: return d.combined ? DIO_DO_16_RB(slot) : DO_16_RB(slot);
        default: return DO_32_RB(slot);
        }
    });
}

void write_port(int slot, const Digital &d, uint64_t value)
{
    checked(slot, "writing the outputs", [&] {
        if (d.width == 8)
            d.combined ? DIO_DO_8(slot, static_cast<uint8_t>(value)) : DO_8(slot, static_cast<uint8_t>(value));
        else if (d.width == 16)
            d.combined ? DIO_DO_16(slot, static_cast<int>(value)) : DO_16(slot, static_cast<int>(value));
        else
            DO_32(slot, value);
    });
}

// The bit writers read the latch back themselves and write nothing when
// that fails, so a failed read-back here means the outputs are untouched.
void write_bit(int slot, const Digital &d, int bit, int state)
{
    checked(slot, "setting output " + std::to_string(bit), [&] {
        if (d.width == 8)
            d.combined ? DIO_DO_8_BW(slot, bit, state) : DO_8_BW(slot, bit, state);
        else if (d.width == 16)
            d.combined ? DIO_DO_16_BW(slot, bit, state) : DO_16_BW(slot, bit, state);
        else
            DO_32_BW(slot, bit, state);
    });
}

struct BitWrite {
    int bit;
    int state;
};

std::optional<BitWrite> parse_bit_write(const std::string &text, int width)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    auto bit = parse_unsigned(std::string_view(text).substr(0, eq));
    if (!bit || *bit >= static_cast<uint64_t>(width))
        usage_error("output '" + text.substr(0, eq) + "' is not on this module (outputs 0-" + std::to_string(width - 1) + ")");
    const std::string state = text.substr(eq + 1);
    if (state != "0" && state != "1")
        usage_error("an output is set with BIT=1 and cleared with BIT=0, not '" + text + "'");
    return BitWrite{static_cast<int>(*bit), state == "1" ? 1 : 0};
}

int cmd_do(const std::vector<std::string> &args)
{
    Options o = parse_options("do", args, {}, {});
    if (o.positional.empty())
        usage_error("do wants SLOT [VALUE | BIT=0|1 ...]");
    const int slot = slot_number(o.positional[0]);
    const std::vector<std::string> rest(o.positional.begin() + 1, o.positional.end());
    const bool bits = !rest.empty() && rest[0].find('=') != std::string::npos;
    if (!bits && rest.size() > 1)
        usage_error("do wants one VALUE, or BIT=0|1 for single outputs");
    const Digital d = digital_module(slot, 0x2, "digital output");
    const int width = d.width;

    if (rest.empty()) {
        const uint64_t latch = read_latch(slot, d);
        Close_Slot(slot);
        if (quiet)
            std::printf("%s\n", hex(latch, width).c_str());
        else
            std::printf("slot %d: outputs %s (%d outputs)\n", slot, hex(latch, width).c_str(), width);
        return 0;
    }

    if (bits) {
        // Every argument is checked before the first output changes.
        std::vector<BitWrite> writes;
        for (const auto &a : rest) {
            auto w = parse_bit_write(a, width);
            if (!w)
                usage_error("do takes either one VALUE or BIT=0|1 arguments, not both ('" + a + "')");
            writes.push_back(*w);
        }
        for (const auto &w : writes)
            write_bit(slot, d, w.bit, w.state);
        const uint64_t back = read_latch(slot, d);
        Close_Slot(slot);
        std::string done;
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
        // on "literal" + std::string.
        for (const auto &w : writes) {
            done += ' ';
            done += std::to_string(w.bit);
            done += '=';
            done += std::to_string(w.state);
        }
        if (quiet)
            std::printf("%s\n", hex(back, width).c_str());
        else
            std::printf("slot %d: outputs%s, read back %s\n", slot, done.c_str(), hex(back, width).c_str());
        // The last write of a bit is the one that must stand.
        for (size_t i = 0; i < writes.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < writes.size(); ++j)
                later |= writes[j].bit == writes[i].bit;
            if (!later && ((back >> writes[i].bit) & 1U) != static_cast<uint64_t>(writes[i].state))
                fail(1, slot_words(slot) + ": output " + std::to_string(writes[i].bit) + " reads back " +
                            std::to_string((back >> writes[i].bit) & 1U) + ", not " + std::to_string(writes[i].state));
        }
        return 0;
    }

    // A combined module has as many outputs as inputs, 8 or 16.
    const uint64_t value = number("VALUE", rest[0], width == 32 ? 0xFFFFFFFFu : (1u << width) - 1);
    write_port(slot, d, value);
    const uint64_t back = read_latch(slot, d);
    Close_Slot(slot);
    if (quiet)
        std::printf("%s\n", hex(back, width).c_str());
    else
        std::printf("slot %d: outputs %s, read back %s\n", slot, hex(value, width).c_str(), hex(back, width).c_str());
    if (back != value)
        fail(1, slot_words(slot) + ": the output latch reads back " + hex(back, width) + ", not " + hex(value, width));
    return 0;
}

// Waits ms milliseconds; false when SIGINT or SIGTERM came first. The two
// are blocked and taken here, so one that arrives between two readings ends
// the next wait at once instead of being lost before it.
bool wait_ms(unsigned long ms)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += left.tv_sec;
    end.tv_nsec += left.tv_nsec;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_nsec -= 1000000000L;
        ++end.tv_sec;
    }
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &left);
        if (sig == SIGINT || sig == SIGTERM)
            return false;
        if (sig < 0 && errno == EAGAIN)
            return true;
        // Another signal woke the wait: wait for what is left.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
        if (ns <= 0)
            return true;
        left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    }
}

void block_stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int cmd_di(const std::vector<std::string> &args)
{
    Options o = parse_options("di", args, {"--watch"}, {"--interval"});
    if (o.positional.size() != 1)
        usage_error("di wants SLOT");
    const bool watch = o.has("--watch");
    unsigned long interval = 100;
    if (const std::string *v = o.value("--interval")) {
        if (!watch)
            usage_error("--interval is for di --watch");
        interval = static_cast<unsigned long>(number("--interval", *v, 3600000));
    }
    const int slot = slot_number(o.positional[0]);
    const Digital d = digital_module(slot, 0x1, "digital input");
    const int width = d.width;
    auto read = [&] {
        return checked(slot, "reading the inputs", [&]() -> uint64_t {
            // ReadDI takes the width and the polarity from the module ID, so
            // the value is the terminals' levels also on an inverting module.
            return d.zb ? getdi_zb(slot, kZbInputs) : ReadDI(slot);
        });
    };
    auto show = [&](uint64_t value) {
        if (quiet)
            std::printf("%s\n", hex(value, width).c_str());
        else
            std::printf("slot %d: inputs %s (%d inputs)\n", slot, hex(value, width).c_str(), width);
        std::fflush(stdout);
    };
    if (!watch) {
        const uint64_t value = read();
        Close_Slot(slot);
        show(value);
        return 0;
    }
    // As gpiomon does: the state at the start, then a line for every change.
    block_stop_signals();
    uint64_t last = read();
    show(last);
    while (wait_ms(interval)) {
        const uint64_t value = read();
        if (value != last)
            show(value);
        last = value;
    }
    Close_Slot(slot);
    return 0;
}

// Range 4 is the current range; the others are voltages.
const char *unit(int range) { return range == 4 ? "mA" : "V"; }

// Calibrated count = raw * gain / 8192 + offset: the 14-bit raw count needs
// a gain of 4.0 to span the 16-bit calibrated range, so an uncorrected
// module's gain word is 32768 (raw 8191 gives 32764).
constexpr uint16_t kNeutralGain = 32768;

int cmd_aim(const std::vector<std::string> &args)
{
    Options o = parse_options("aim", args, {}, {"--samples", "--mode"});
    unsigned long samples = 1;
    int mode = 0;
    if (const std::string *v = o.value("--samples"))
        samples = static_cast<unsigned long>(number("--samples", *v, AIM_MAX_SAMPLES));
    if (const std::string *v = o.value("--mode"))
        mode = static_cast<int>(number("--mode", *v, 1));
    const auto &pos = o.positional;
    if (pos.size() != 3)
        usage_error("aim wants SLOT CHANNEL RANGE");
    if (samples == 0)
        usage_error("--samples must be at least 1");
    const int slot = slot_number(pos[0]);
    const int channel = static_cast<int>(number("CHANNEL", pos[1], 255));
    const int range = static_cast<int>(number("RANGE", pos[2], 255));
    open_slot(slot);
    switch (checked(slot, "reading the module ID", [&] { return BasicErrorCheck_AIM(slot, channel, range, mode); })) {
    case 0: break;
    case -1: fail(2, slot_words(slot) + " holds no analog-input module");
    case -3: fail(2, "channel " + std::to_string(channel) + " is not on this module's wiring (0-7 differential, 0-15 single-ended)");
    case -4: fail(2, "range " + std::to_string(range) + " is not 0-4");
    case -5: fail(2, "the mode flag is 0 or 1");
    default: fail(2, slot_words(slot) + " is not 0-8");
    }
    // A record that could not be read is not a missing one.
    if (checked(slot, "reading the calibration from the module's EEPROM", [&] { return AIM_LoadCalibration(slot); }) != 0) {
        if (!quiet)
            std::printf("slot %d: no calibration in the module's EEPROM, shown with gain 1.0 and offset 0\n", slot);
        AIM_SetCalibration(slot, range, kNeutralGain, 0);
    }
    checked(slot, "selecting the channel", [&] { AIM_SetChannelGainMode(slot, channel, range, mode); });
    double sum = 0;
    for (unsigned long i = 0; i < samples; ++i) {
        const int raw = checked(slot, "the conversion", [&] { return AIM_GetCurAdChannel_Hex(slot); });
        // A conversion that never finished also reads 0: the status
        // register tells the two apart.
        if (raw == 0 && !(checked(slot, "reading the converter status", [&] { return inb(slot, 3); }) & 0x80))
            fail(1, slot_words(slot) + ": the conversion did not finish");
        const int calibrated = AIM_Hex_Cal_Slot_Gain(slot, range, raw);
        const float value = AIM_CalHex_TO_FLOAT(calibrated, range);
        sum += value;
        if (quiet) {
            if (samples == 1)
                std::printf("%.6f\n", static_cast<double>(value));
        } else {
            std::printf("slot %d channel %d: raw %d calibrated %d value %.6f %s\n", slot, channel, raw, calibrated, static_cast<double>(value),
                        unit(range));
        }
    }
    if (samples > 1) {
        const double mean = sum / static_cast<double>(samples);
        if (quiet)
            std::printf("%.6f\n", mean);
        else
            std::printf("mean of %lu: %.6f %s\n", samples, mean, unit(range));
    }
    Close_Slot(slot);
    return 0;
}

// The encoder card's control bytes cannot be read back, and the library
// writes them from its own copy, which in a program that did not start the
// card says "counter held cleared": reading through ENC_GET_ENCODER would
// stop and zero the counters of a machine that is running. So a reading
// writes the byte select itself, with the run bit on, and extends the counts
// the way ENC_ENCODER32_ISR does. The counting mode bits are written as
// --mode gives them (the mode the card was started with, here by --init or
// by the machine's program), since the card cannot say.
struct EncoderReader {
    int slot;
    uint8_t control[3];
    int32_t previous[3] = {0, 0, 0};
    int64_t position[3] = {0, 0, 0};

    static constexpr uint8_t kRun = 0x04, kSelectLow = 0x00, kSelectHigh = 0x01, kSelectIdle = 0x03;

    EncoderReader(int s, uint8_t mode) : slot(s)
    {
        for (auto &c : control)
            c = static_cast<uint8_t>((mode & 0xF8) | kRun);
    }

    uint16_t count(int axis)
    {
        const int i = axis - 1;
        return checked(slot, "reading axis " + std::to_string(axis), [&] {
            outb(slot, i, control[i] | kSelectLow);
            const uint32_t low = inb(slot, axis) & 0xFF;
            outb(slot, i, control[i] | kSelectHigh);
            const uint32_t high = inb(slot, axis) & 0xFF;
            outb(slot, i, control[i] | kSelectIdle);
            return static_cast<uint16_t>(high << 8 | low);
        });
    }

    // All three counts, then each one's step the short way round the wrap.
    // The first update counts from 0, so a position starts as the count
    // taken as a signed 16-bit number.
    void update(uint16_t (&counts)[3])
    {
        for (int a = 1; a <= 3; ++a)
            counts[a - 1] = count(a);
        for (int i = 0; i < 3; ++i) {
            const uint32_t d = (static_cast<uint32_t>(counts[i]) - static_cast<uint32_t>(previous[i])) & 0xFFFFU;
            const int32_t step = d >= 0x8000U ? static_cast<int32_t>(d) - 0x10000 : static_cast<int32_t>(d);
            previous[i] = counts[i];
            position[i] += step;
        }
    }
};

int cmd_enc(const std::vector<std::string> &args)
{
    Options o = parse_options("enc", args, {"--watch", "--init"}, {"--interval", "--samples", "--mode"});
    const bool watch = o.has("--watch");
    const bool init = o.has("--init");
    unsigned long interval = 1000, samples = 0;
    unsigned mode = 0;
    if (const std::string *v = o.value("--interval"))
        interval = static_cast<unsigned long>(number("--interval", *v, 3600000));
    if (const std::string *v = o.value("--samples"))
        samples = static_cast<unsigned long>(number("--samples", *v, 1000000000));
    if (const std::string *v = o.value("--mode"))
        mode = static_cast<unsigned>(number("--mode", *v, 255));
    const auto &pos = o.positional;
    if (pos.empty() || pos.size() > 2)
        usage_error("enc wants SLOT [AXIS]");
    const int slot = slot_number(pos[0]);
    int axis = 0;
    if (pos.size() == 2) {
        auto v = parse_unsigned(pos[1]);
        if (!v || *v < 1 || *v > 3)
            usage_error("an axis is 1-3, not '" + pos[1] + "'");
        axis = static_cast<int>(*v);
    }
    open_slot(slot);
    const auto card = static_cast<uint8_t>(slot);
    if (!checked(slot, "reading the module ID", [&] { return ENC_REGISTRATION(card, 0); }))
        fail(2, slot_words(slot) + " holds no encoder card");
    const auto m = static_cast<uint8_t>(mode);
    if (init)
        checked(slot, "starting the card", [&] { ENC_INIT_CARD(card, m, m, m); });
    EncoderReader reader(slot, m);
    block_stop_signals();
    if (!watch && samples == 0)
        samples = 1;
    for (unsigned long n = 0; samples == 0 || n < samples; ++n) {
        if (!wait_ms(interval))
            break;
        uint16_t counts[3];
        reader.update(counts);
        const unsigned index = checked(slot, "reading the index inputs", [&] { return ENC_GET_INDEX(card); });
        std::string line = quiet ? "" : slot_words(slot);
        for (int a = 1; a <= 3; ++a) {
            if (axis && a != axis)
                continue;
            char text[96];
            if (quiet)
                std::snprintf(text, sizeof text, "%s%" PRId64, line.empty() ? "" : " ", reader.position[a - 1]);
            else
                std::snprintf(text, sizeof text, "  axis %d count %u position %" PRId64, a, static_cast<unsigned>(counts[a - 1]),
                              reader.position[a - 1]);
            line += text;
        }
        if (!quiet)
            line += "  index " + std::to_string(index);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    Close_Slot(slot);
    return 0;
}

// The motion card's FIFO handshake polls without a time limit; the abort
// flag is how a wait ends, set by the deadline's alarm or by Ctrl-C.
volatile std::sig_atomic_t motion_abort = 0;

void on_motion_abort(int sig) { motion_abort = sig; }

void arm_deadline(unsigned long ms)
{
    struct sigaction sa {};
    sa.sa_handler = on_motion_abort;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setitimer(ITIMER_REAL, &t, nullptr);
}

void disarm_deadline()
{
    itimerval t{};
    setitimer(ITIMER_REAL, &t, nullptr);
}

std::string abort_words(unsigned long timeout)
{
    return motion_abort == SIGALRM ? "within " + std::to_string(timeout) + " ms" : std::string("before it was interrupted");
}

struct MotionStatus {
    uint8_t a, b;
    int x_rest, y_rest;
};

MotionStatus motion_status(int slot)
{
    const auto card = static_cast<uint8_t>(slot);
    return checked(slot, "reading the card's status", [&] {
        MotionStatus s{};
        s.a = MOT_LIMIT_X(card);
        s.b = MOT_LIMIT_Y(card);
        s.x_rest = MOT_IS_X_STOP(card);
        s.y_rest = MOT_IS_Y_STOP(card);
        return s;
    });
}

std::string rest_words(const MotionStatus &s)
{
    return std::string(s.x_rest ? "X at rest" : "X moving") + ", " + (s.y_rest ? "Y at rest" : "Y moving");
}

int cmd_mot(const std::vector<std::string> &args)
{
    Options o = parse_options("mot", args, {}, {"--timeout"});
    if (o.positional.size() != 2)
        usage_error("mot wants SLOT status|stop|emg-stop");
    const int slot = slot_number(o.positional[0]);
    const std::string &what = o.positional[1];
    if (what != "status" && what != "stop" && what != "emg-stop")
        usage_error("mot does status, stop or emg-stop, not '" + what + "'");
    unsigned long timeout = 1000;
    if (const std::string *v = o.value("--timeout")) {
        if (what == "status")
            usage_error("--timeout is for mot stop and emg-stop");
        timeout = static_cast<unsigned long>(number("--timeout", *v, 3600000));
        if (timeout == 0)
            usage_error("--timeout must be at least 1 ms");
    }
    open_slot(slot);
    const auto card = static_cast<uint8_t>(slot);
    if (!checked(slot, "reading the module ID", [&] { return MOT_REGISTRATION(card, 0); }))
        fail(2, slot_words(slot) + " holds no motion card");

    if (what == "status") {
        const MotionStatus s = motion_status(slot);
        Close_Slot(slot);
        if (quiet) {
            std::printf("0x%02x 0x%02x\n", s.a, s.b);
        } else {
            std::string words = rest_words(s);
            words += (s.a & 0x40) ? ", FIFO has room" : ", FIFO full";
            if (s.a & 0x20)
                words += ", busy";
            std::printf("slot %d: status A 0x%02x, status B 0x%02x: %s\n", slot, s.a, s.b, words.c_str());
        }
        return 0;
    }

    arm_deadline(timeout);
    MOT_SetAbortFlag(&motion_abort);
    errno = 0;
    if (what == "stop")
        MOT_STOP_ALL(card);
    else
        MOT_EMG_STOP(card);
    const int error = request_error() ? errno : 0;
    // The abort flag may have cut the frame short; which byte it stopped at
    // cannot be told from here, so an abort is a stop not sent.
    if (motion_abort != 0 || error != 0) {
        disarm_deadline();
        std::string why = error != 0 ? std::string(": ") + std::strerror(error) : " " + abort_words(timeout) + " (its FIFO had no room)";
        if (what == "stop" && error == 0)
            why += "; 'karvo-io mot " + std::to_string(slot) + " emg-stop' sends one past the FIFO";
        fail(1, slot_words(slot) + ": the stop did not reach the card" + why);
    }
    // The card takes the frame from its FIFO in its own time: the stop is
    // done once it is no longer busy and both axes are still.
    MotionStatus s{};
    for (;;) {
        s = motion_status(slot);
        if (s.x_rest && s.y_rest && !(s.a & 0x20))
            break;
        if (motion_abort != 0) {
            disarm_deadline();
            // A busy card reads as moving on both axes: its status bytes
            // say more than that.
            char status[48];
            std::snprintf(status, sizeof status, "status A 0x%02x, status B 0x%02x", s.a, s.b);
            fail(1, slot_words(slot) + ": the stop was sent, but the card did not come to rest " + abort_words(timeout) + " (" +
                        ((s.a & 0x20) ? "busy, " : "") + status + ")");
        }
        const timespec ms{0, 1000000L};
        nanosleep(&ms, nullptr);
    }
    disarm_deadline();
    Close_Slot(slot);
    if (!quiet)
        std::printf("slot %d: %s, %s\n", slot, what == "stop" ? "stopped" : "emergency stop sent", rest_words(s).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-q" || a == "--quiet")
            quiet = true;
        else
            args.push_back(a);
    }
    if (args.empty())
        usage_error("no command");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "-V" || command == "--version") {
        std::printf("karvo-io %s\n", KARVO_VERSION);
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
    if (command == "mot")
        return cmd_mot(args);
    usage_error("no command '" + command + "'");
}
