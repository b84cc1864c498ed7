// karvo-bench: runs a command on a virtual Karvo controller.
//
// The command sees the controller's files and kernel interfaces at the
// paths a real controller has them; none of the host's own files change.
#include "backplane.h"
#include "bench_control.h"
#include "bench_state.h"
#include "command_init.h"
#include "control.h"
#include "gpiofs.h"
#include "inputfs.h"
#include "slotfs.h"
#include "shell_bench.h"
#include "tools.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

// Status for a bench that could not start the command, as env(1) and
// timeout(1) use it, so it cannot pass for the command's own result.
constexpr int kBenchFailed = 125;

// How much shorter --fast makes every wait: the command's sleeps (through the
// time shim) and the modem's clock alike.
constexpr const char *kFastTimeScale = "0.001";

// Folders the product writes; each becomes an overlay whose upper layer is
// DIR/fs/<folder>.
const char *const kOverlays[] = {"/etc", "/usr/sbin", "/mnt"};

// Where the slot devices' file system is mounted, in the controller's /dev.
const char kSlotFolder[] = "/dev/.karvo-bench-slots";

const char kUsage[] =
    "usage: karvo-bench [OPTIONS] -- COMMAND [ARGS...]\n"
    "       karvo-bench ctl [--state DIR] CONTROL-COMMAND...\n"
    "\n"
    "Runs COMMAND on a virtual Karvo controller, in a private mount namespace. An option whose value is\n"
    "left out, empty, or beyond what it takes stops the bench before the run, naming the option (125).\n"
    "\n"
    "  --model MODEL        KR-3350 (default), KR-3350-4G, KR-7x60, KRE-7x60, board-28, unknown\n"
    "  --state DIR          the controller's state, kept after the run (default: a temporary folder);\n"
    "                       one bench at a time: a second one on DIR refuses to start (DIR/bench.lock)\n"
    "                       DIR/fs/   files the controller owns (seed them before a run)\n"
    "                       DIR/trace/ what the bench saw: gpio.log, serial.log, backplane.log, time.log,\n"
    "                                  tools.log (every fake tool call, and under --fast every wait),\n"
    "                                  motion.log (every frame a motion card decoded)\n"
    "                       DIR/tools/ the fake tools found on PATH (beep, led), first on the command's PATH;\n"
    "                                  the bench replaces only its own links there, and refuses to start\n"
    "                                  when a file of someone else's is in a tool's place\n"
    "  --boot               power-cycle first: no GPIO line exported\n"
    "  --fast               shorten the command's sleeps 1000-fold (sleep, usleep, nanosleep, thrd_sleep,\n"
    "                       clock_nanosleep, also to a deadline); they go to trace/time.log. Waits for an\n"
    "                       event (select, poll, epoll, timerfd, alarm, serial read time-outs) stay real\n"
    "  --clock YYYY-MM-DDTHH:MM:SS  the command's real-time clock (clock_gettime, gettimeofday, time,\n"
    "                       timespec_get) starts at that UTC time and runs on at the real rate; the\n"
    "                       monotonic clocks stay the host's (through the time shim); a time that does\n"
    "                       not exist (30 February, hour 24, second 60) is refused\n"
    "  --preload-dir DIR    the command runs programs of another architecture under qemu-user, whose\n"
    "                       shims are DIR/lib/TRIPLET/libkarvo-bench-*.so (a cross tree's bench/preload):\n"
    "                       LD_PRELOAD then names every shim through $LIB, which each loader expands to\n"
    "                       its own folder, so a program of either kind loads the shims of its kind.\n"
    "                       The emulator itself must run without them (it reads the host's clock for its\n"
    "                       guest) and hand them to its guest:\n"
    "                           env -u LD_PRELOAD QEMU_SET_ENV=\"LD_PRELOAD=$LD_PRELOAD\" qemu-arm PROGRAM\n"
    "  --pac-name TEXT      /etc/PAC_NAME holds exactly TEXT instead of the model's number\n"
    "  --no-pac-name        no /etc/PAC_NAME at all\n"
    "  --ds2401 HEX16|absent the serial-number chip's ROM, 16 hex digits in the order the chip sends\n"
    "                       them, or no chip answering (KR-3350 family: the model's own chip)\n"
    "  --ds2401-cache TEXT|none  /etc/ds2401.conf holds exactly TEXT, or is removed; without it, a\n"
    "                       KR-3350 family board's first run finds the chip's line there\n"
    "  --pacid CODE         identity lines give CODE (0-31) instead of the model's\n"
    "  --level LINE=LEVEL   input level of a GPIO line (repeatable)\n"
    "  --no-value-file LINE the line's value file is missing after export (repeatable)\n"
    "  --value-text LINE=TEXT the line's value file shows TEXT instead of its level (repeatable)\n"
    "  --serial DEV=FAULT   what serial device DEV sends: ok, dead, extra, garble, slow:MS (repeatable)\n"
    "  --serial-pace on|off on (default): serial bytes take their wire time at the receiver's speed and\n"
    "                       framing; off: as fast as the fixture carries them (ctl: serial-pace on|off)\n"
    "  --rsw N              the rotary switch at position N (0-15; default 0)\n"
    "  --chip-name BASE=NAME|none  device/name of the gpiochip at BASE, or no such file (repeatable)\n"
    "\n"
    "Networking (DIR/net/IFACE: the interface's ether and inet, there iff the interface is;\n"
    "DIR/bootenv: the boot loader's environment, fw_setenv/fw_printenv; DIR/ax88179/: the eth1\n"
    "controller's EEPROM and MAC, ax8817x_ioctl; /etc/vornex/ax88179_eeprom: its 256-byte image):\n"
    "  --eth0 present|absent  whether eth0 is there (default present); its MAC is the boot loader's\n"
    "                       ethaddr once that is set\n"
    "  --eth1 present|absent  whether eth1 (the AX88179 controller 0) is there (default present)\n"
    "  /etc/network/interfaces is the controller's own (DHCP on, static addresses commented out)\n"
    "  unless DIR/fs/etc/network/interfaces was seeded or left by an earlier run\n"
    "\n"
    "The cellular modem (KR-3350-4G: /dev/ttyUSB3-6 and their kernel log lines; trace/serial.log\n"
    "shows its AT commands, GPS and NMEA epochs, trace/modem.log its dialer):\n"
    "  --modem present|absent  the modem on USB or not (default: present on the KR-3350-4G only)\n"
    "  --gps fix|no-fix     once switched on (AT+QGPS=1) the GPS gives a position, GPGGA among its\n"
    "                       sentences (default), or only the other sentences (ctl: gps fix|no-fix)\n"
    "  --dial-delay SECONDS|never  wvdial brings ppp0 up after SECONDS (default 5; under --fast counted\n"
    "                       on the bench's clock, which runs 1000-fold while the command sleeps), or\n"
    "                       never (ctl: dial-delay SECONDS|never)\n"
    "  --ppp0 up|down       up: a PPP link that another dialer brought up before the run is there from\n"
    "                       the start (DIR/net/ppp0, inet 10.64.64.65); down (default): no link\n"
    "\n"
    "Input devices (/sys/class/input/inputN/name, /dev/input/eventN; trace/input.log):\n"
    "  --input N=NAME|none  input device N (1-5) named NAME instead of the model's, or absent (repeatable)\n"
    "  --input-event-size 16|24  bytes of one event record the devices take: 16 as a 32-bit ARM\n"
    "                       program writes them, 24 as a 64-bit one (default); the command finds it\n"
    "                       in $KARVO_BENCH_INPUT_EVENT_SIZE\n"
    "\n"
    "The I/O expander's watchdog (KR-3350 family, lines 504-511) records in trace/watchdog.log.\n"
    "\n"
    "The backplane (KR-7x60, KRE-7x60: /dev/slot0-9, an analog-input module in slot 3):\n"
    "  --slot-devices LIST  which /dev/slotN exist instead, e.g. 0-3,9 or none (9 is the backplane)\n"
    "  --serial-number HEX  the controller's serial number, 16 hex digits (AAAAAAAAAAAAAAAA: none)\n"
    "  --slot-module N=TYPE[:ID]  what slot N (0-8) holds: a module TYPE (below), or none; ID (0-255)\n"
    "                       replaces the ID byte the type answers with (repeatable). The types:\n"
    "@MODULE_TYPES@"
    "  --backplane-fail COMMAND[=ERRNO]  every request COMMAND (READ_SN, WDT_ENABLE, ..., or all)\n"
    "                       fails with ERRNO, a name or number the C library knows (default EIO) (repeatable)\n"
    "  --backplane LINE     one more line of the backplane's configuration, e.g. \"slot-count 7\",\n"
    "                       \"register 3 0 0x21\", \"eeprom-busy-reads 3 -1\", \"fail READ_REG EIO 1\";\n"
    "                       the modules' state at power-up too: \"inputs 2 0xff\", \"aim-reading 3 0 4096\",\n"
    "                       \"aim-busy-reads 3 -1\", \"encoder-index 4 1\" (the same lines ctl backplane takes);\n"
    "                       slot-count and the other registers hold 32 bits, encoder-index bits 0-7\n"
    "  The modules' state (output latches, input levels, converter, counters) is one for the whole run,\n"
    "  in DIR/backplane.state: every program of the run sees what an earlier one left, and ctl changes\n"
    "  it while a program runs. Each run starts it cleared, then applies the configuration once.\n"
    "  Only the preloaded driver shim reaches the model. An open of /dev/slotN past it (a raw system\n"
    "  call, a program without LD_PRELOAD) fails with ENXIO, a driver request on a slot descriptor the\n"
    "  program's shim does not know (one inherited across exec) with EIO; each is recorded in\n"
    "  trace/backplane.log and said on standard error.\n"
    "\n"
    "The command runs in a process namespace of its own: whatever it leaves running ends with it, and\n"
    "all of it ends when the bench does, however the bench ends.\n"
    "\n"
    "ctl sends one control command to a running bench (DIR from --state or $KARVO_BENCH_STATE):\n"
    "  level LINE 0|1, identity CODE, value-missing LINE 0|1, value-text LINE TEXT|none,\n"
    "  pac-name TEXT, no-pac-name,\n"
    "  model NAME, boot, line LINE, serial DEV FAULT, ds2401 HEX16|absent\n"
    "  queries: model (the board now), ds2401 (the chip's ROM or absent)\n"
    "  input N NAME|none, rsw N, chip-name BASE NAME|none\n"
    "  queries: rsw (the switch's position), wdt (the watchdog's state), leds (each LED on or off)\n"
    "  gps fix|no-fix, dial-delay SECONDS|never\n"
    "  queries: modem (absent, or present gps on|off fix|no-fix reader|no-reader), dial-delay\n"
    "  the backplane's modules, while a program runs:\n"
    "    inputs SLOT VALUE        levels at a digital module's (or the zb board's) inputs, bit 0 first\n"
    "    encoder SLOT AXIS DELTA  turn encoder axis 1-3 by DELTA counts (+100, -5); replies the count\n"
    "    encoder-index SLOT BITS  the encoder's index inputs (bit 0 = axis 1)\n"
    "    analog SLOT CHANNEL RAW  the raw count (-8192..8191) analog-input channel 0-15 converts to\n"
    "    aim-busy-reads SLOT N    status reads a conversion takes (-1: never done)\n"
    "    backplane LINE           any of those as a configuration line (inputs, aim-reading,\n"
    "                             aim-busy-reads, encoder, encoder-index); other settings are refused\n"
    "  query: module SLOT (TYPE id=ID and its state: latch=0x.. inputs=0x.. for digital modules,\n"
    "    readings and converter for the aim, ctrl, count and index for the encoder; or none)\n";

// The usage text with the module types of the backplane model filled in.
std::string usage()
{
    std::string list;
    for (const auto &t : module_types()) {
        char line[256];
        std::snprintf(line, sizeof line, "                         %-10s %s\n", t.name, t.what);
        list += line;
    }
    list += "                       (analog: the aim, as earlier runs named it)\n";
    std::string text = kUsage;
    const std::string marker = "@MODULE_TYPES@";
    text.replace(text.find(marker), marker.size(), list);
    return text;
}

// A temporary state folder goes away however the run ends.
std::string g_temporary_dir;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "karvo-bench: %s\n", message.c_str());
    release_private_tmp();
    if (!g_temporary_dir.empty()) {
        // Made a mount of its own once the host was sealed.
        ::umount2(g_temporary_dir.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(g_temporary_dir, ec);
    }
    std::exit(kBenchFailed);
}

std::string errno_text() { return std::strerror(errno); }

struct Options {
    std::string model;
    std::string state_dir;
    bool fast = false;
    bool boot = false;
    std::optional<int64_t> clock; // --clock: the real-time clock at the start, seconds since 1970 UTC
    std::string preload_dir;      // --preload-dir: a cross tree's shims
    std::vector<std::string> setup; // control commands applied before the command starts
    std::vector<std::string> backplane; // lines of the backplane's configuration, after the model's
    std::vector<char *> command;
    std::optional<std::string> ds2401_cache; // what /etc/ds2401.conf holds, "none": no file
    std::size_t input_event_size = sizeof(struct input_event);
    bool eth0 = true, eth1 = true;
    ShellBenchOptions shell; // storage, clock, EEPROM, PCIe, audio, /tmp
    std::optional<bool> modem; // --modem present|absent; nothing: as the model has it
    bool ppp0 = false;         // --ppp0 up: another dialer's link is up before the run
};

// An empty value, or one with spaces, shows quoted; bare, the one would read
// as no value at all and the other as several.
std::string shown(const std::string &v)
{
    return v.empty() || v.find_first_of(" \t\n") != std::string::npos ? "\"" + v + "\"" : v;
}

// "0-3,9" -> "devices 0 1 2 3 9"; "none" -> "devices".
std::string devices_line(const std::string &list)
{
    std::string line = "devices";
    if (list == "none")
        return line;
    auto number = [](const std::string &text, int &value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 0 && value <= 9;
    };
    // Nothing, or a comma with nothing after it, would pass for no devices or fewer.
    if (list.empty() || list.back() == ',')
        fail("--slot-devices wants numbers 0-9 and ranges like 0-3,9, or none; not " + shown(list));
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        auto dash = item.find('-');
        int first = 0, last = 0;
        bool ok = dash == std::string::npos ? number(item, first) && number(item, last)
                                            : number(item.substr(0, dash), first) && number(item.substr(dash + 1), last);
        if (!ok || last < first)
            fail("--slot-devices wants numbers 0-9 and ranges like 0-3,9, or none; not " + list);
        for (int d = first; d <= last; ++d) {
            line += ' ';
            line += std::to_string(d);
        }
    }
    return line;
}

// What the runner tells the preloaded shim about this controller's backplane.
std::string backplane_config(const BoardModel &model, const std::vector<std::string> &extra)
{
    std::string text = "# the backplane of this run, written by karvo-bench\nboard " + std::to_string(model.identity) + "\ndevices";
    for (int d : model.slot_devices) {
        text += ' ';
        text += std::to_string(d);
    }
    text += "\n";
    if (!model.serial_number.empty())
        text += "serial-number " + model.serial_number + "\n";
    for (const auto &[slot, kind] : model.slot_modules)
        text += "module " + std::to_string(slot) + " " + kind + "\n";
    for (const auto &line : extra)
        text += line + "\n";
    return text;
}

// The two halves of an option's KEY=VALUE, or a plain refusal.
std::pair<std::string, std::string> key_value(const char *option, const std::string &v, const char *form)
{
    auto eq = v.find('=');
    if (eq == std::string::npos)
        fail(std::string(option) + " wants " + form + ", not " + v);
    return {v.substr(0, eq), v.substr(eq + 1)};
}

// What each option takes, as a refusal says it: one place, so that a value
// left out and a wrong one are told alike.
const std::pair<const char *, const char *> kOptionValues[] = {
    {"--model", "one of KR-3350, KR-3350-4G, KR-7x60, KRE-7x60, board-28, unknown"},
    {"--state", "a folder"},
    {"--clock", "a UTC time as YYYY-MM-DDTHH:MM:SS"},
    {"--preload-dir", "a folder"},
    {"--pac-name", "a text"},
    {"--pacid", "a code 0-31"},
    {"--level", "LINE=LEVEL, a GPIO line number and 0 or 1"},
    {"--serial", "DEVICE=FAULT, a fault ok, dead, extra, garble or slow:MS"},
    {"--serial-pace", "on or off"},
    {"--ds2401", "16 hexadecimal digits or absent"},
    {"--ds2401-cache", "a text or none"},
    {"--rsw", "a position 0-15"},
    {"--chip-name", "BASE=NAME or BASE=none, a gpiochip base and one word"},
    {"--input", "N=NAME or N=none, a device 1-5"},
    {"--input-event-size", "16 or 24"},
    {"--value-text", "LINE=TEXT, a GPIO line number"},
    {"--no-value-file", "a GPIO line number"},
    {"--eth0", "present or absent"},
    {"--eth1", "present or absent"},
    {"--slot-devices", "numbers 0-9 and ranges like 0-3,9, or none"},
    {"--serial-number", "16 hexadecimal digits"},
    {"--slot-module", "N=TYPE[:ID], a slot 0-8 and a module type or none"},
    {"--backplane-fail", "COMMAND[=ERRNO], a request name or all"},
    {"--modem", "present or absent"},
    {"--gps", "fix or no-fix"},
    {"--dial-delay", "seconds (0-3600) or never"},
    {"--ppp0", "up or down"},
    {"--backplane", "a line of the backplane's configuration"},
};

std::string option_wants(const std::string &option)
{
    for (const auto &[name, what] : kOptionValues)
        if (option == name)
            return what;
    return "a value";
}

[[noreturn]] void refuse(const std::string &option, const std::string &v)
{
    fail(option + " wants " + option_wants(option) + ", not " + shown(v));
}

// A value that goes on as one word of a control line: a space would split
// it into two, and an empty one turn the setting into a query.
std::string word(const std::string &option, const std::string &v)
{
    if (v.empty() || v.find_first_of(" \t\n") != std::string::npos)
        refuse(option, v);
    return v;
}

std::string number_word(const std::string &option, const std::string &v)
{
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size())
        refuse(option, v);
    return v;
}

// A folder or name that the run would otherwise take as not given.
std::string not_empty(const std::string &option, const std::string &v)
{
    if (v.empty())
        refuse(option, v);
    return v;
}

// Seconds since 1970 of a --clock time. strptime takes 30 February and a
// 60th second, which timegm would carry into the next month or minute.
int64_t clock_time(const std::string &v)
{
    struct tm tm {};
    const char *end = ::strptime(v.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end || *end != '\0')
        fail("--clock wants a UTC time as YYYY-MM-DDTHH:MM:SS, not " + shown(v));
    const int year = tm.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static const char *const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    if (tm.tm_mday > days[tm.tm_mon])
        fail("--clock wants a UTC time as YYYY-MM-DDTHH:MM:SS, not " + v + ": " + months[tm.tm_mon] + " " +
             std::to_string(year) + " has " + std::to_string(days[tm.tm_mon]) + " days");
    if (tm.tm_sec > 59)
        fail("--clock wants a UTC time as YYYY-MM-DDTHH:MM:SS, not " + v + ": seconds are 00-59");
    return static_cast<int64_t>(::timegm(&tm));
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    auto value = [&](const char *name) -> std::string {
        // Without its value the option would take the next one, or the
        // command, for it.
        if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))
            fail(std::string(name) + " wants a value: " + option_wants(name));
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage().c_str(), stdout);
            std::fputs(kShellBenchUsage, stdout);
            std::exit(0);
        } else if (a == "--model") {
            o.model = not_empty("--model", value("--model"));
        } else if (a == "--state") {
            o.state_dir = not_empty("--state", value("--state"));
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--boot") {
            o.boot = true;
        } else if (a == "--clock") {
            o.clock = clock_time(value("--clock"));
        } else if (a == "--preload-dir") {
            o.preload_dir = not_empty("--preload-dir", value("--preload-dir"));
        } else if (a == "--pac-name") {
            o.setup.push_back("pac-name " + value("--pac-name"));
        } else if (a == "--no-pac-name") {
            o.setup.push_back("no-pac-name");
        } else if (a == "--pacid") {
            o.setup.push_back("identity " + number_word("--pacid", value("--pacid")));
        } else if (a == "--level") {
            auto [line, level] = key_value("--level", value("--level"), "LINE=LEVEL");
            o.setup.push_back("level " + number_word(a, line) + " " + number_word(a, level));
        } else if (a == "--serial") {
            auto [device, fault] = key_value("--serial", value("--serial"), "DEVICE=FAULT");
            o.setup.push_back("serial " + word(a, device) + " " + word(a, fault));
        } else if (a == "--serial-pace") {
            o.setup.push_back("serial-pace " + word(a, value("--serial-pace")));
        } else if (a == "--ds2401") {
            o.setup.push_back("ds2401 " + word(a, value("--ds2401")));
        } else if (a == "--ds2401-cache") {
            o.ds2401_cache = value("--ds2401-cache");
        } else if (a == "--rsw") {
            o.setup.push_back("rsw " + word(a, value("--rsw")));
        } else if (a == "--chip-name") {
            auto [base, name] = key_value("--chip-name", value("--chip-name"), "BASE=NAME");
            o.setup.push_back("chip-name " + number_word(a, base) + " " + word(a, name));
        } else if (a == "--input") {
            auto [number, name] = key_value("--input", value("--input"), "N=NAME");
            o.setup.push_back("input " + word(a, number) + " " + not_empty(a, name));
        } else if (a == "--input-event-size") {
            std::string v = value("--input-event-size");
            if (v != "16" && v != "24")
                fail("--input-event-size wants 16 or 24, not " + v);
            o.input_event_size = v == "16" ? 16 : 24;
        } else if (a == "--value-text") {
            auto [line, text] = key_value("--value-text", value("--value-text"), "LINE=TEXT");
            o.setup.push_back("value-text " + number_word(a, line) + " " + text);
        } else if (a == "--no-value-file") {
            o.setup.push_back("value-missing " + number_word(a, value("--no-value-file")) + " 1");
        } else if (a == "--eth0" || a == "--eth1") {
            std::string v = value(a.c_str());
            if (v != "present" && v != "absent")
                fail(a + " wants present or absent, not " + v);
            (a == "--eth0" ? o.eth0 : o.eth1) = v == "present";
        } else if (a == "--slot-devices") {
            o.backplane.push_back(devices_line(value("--slot-devices")));
        } else if (a == "--serial-number") {
            o.backplane.push_back("serial-number " + word(a, value("--serial-number")));
        } else if (a == "--slot-module") {
            auto [slot, kind] = key_value("--slot-module", value("--slot-module"), "N=TYPE[:ID]");
            o.backplane.push_back("module " + word(a, slot) + " " + word(a, kind));
        } else if (a == "--backplane-fail") {
            std::string v = value("--backplane-fail");
            auto eq = v.find('=');
            o.backplane.push_back("fail " + (eq == std::string::npos ? word(a, v) : word(a, v.substr(0, eq)) + " " + word(a, v.substr(eq + 1))));
        } else if (a == "--modem") {
            std::string v = value("--modem");
            if (v != "present" && v != "absent")
                fail("--modem wants present or absent, not " + v);
            o.modem = v == "present";
        } else if (a == "--gps") {
            o.setup.push_back("gps " + word(a, value("--gps")));
        } else if (a == "--dial-delay") {
            o.setup.push_back("dial-delay " + word(a, value("--dial-delay")));
        } else if (a == "--ppp0") {
            std::string v = value("--ppp0");
            if (v != "up" && v != "down")
                fail("--ppp0 wants up or down, not " + v);
            o.ppp0 = v == "up";
        } else if (a == "--backplane") {
            std::string line = value("--backplane");
            // A blank line is no setting at all, and would pass for one.
            if (line.find_first_not_of(" \t") == std::string::npos)
                refuse(a, line);
            o.backplane.push_back(line);
        } else if (std::string error; shell_bench_option(o.shell, argc, argv, i, error)) {
            if (!error.empty())
                fail(error);
        } else {
            fail("unknown option " + a + " (see --help)");
        }
    }
    for (; i < argc; ++i)
        o.command.push_back(argv[i]);
    if (o.command.empty())
        fail("no command given (see --help)");
    o.command.push_back(nullptr);
    return o;
}

int run_ctl(int argc, char **argv)
{
    std::string dir;
    int i = 2;
    if (i + 1 < argc && std::string(argv[i]) == "--state") {
        dir = argv[i + 1];
        i += 2;
    } else if (const char *env = std::getenv("KARVO_BENCH_STATE")) {
        dir = env;
    }
    if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (dir.empty() || i >= argc) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
    std::string command;
    for (; i < argc; ++i) {
        if (!command.empty())
            command += ' ';
        command += argv[i];
    }
    auto reply = karvo_bench::control(command, dir + "/control.sock");
    if (!reply.ok) {
        std::fprintf(stderr, "karvo-bench ctl: %s\n", reply.text.c_str());
        return 1;
    }
    if (!reply.text.empty())
        std::printf("%s\n", reply.text.c_str());
    return 0;
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        fail("cannot write " + path);
}

void write_id_map(const char *file, const std::string &line)
{
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail(std::string("cannot write ") + file + ": " + errno_text());
    ::close(fd);
}

// Root gets a mount namespace of its own; anyone else first becomes root of
// a user namespace of their own, where the kernel allows it.
bool enter_namespace()
{
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            fail("cannot make a private mount namespace (unshare: " + errno_text() + ")");
        return false;
    }
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        fail("needs root or unprivileged user namespaces, and has neither (unshare: " + errno_text() +
             "). Run it as root, or allow user namespaces (sysctl kernel.unprivileged_userns_clone=1,"
             " user.max_user_namespaces > 0, and no AppArmor restriction on them).");
    write_id_map("/proc/self/setgroups", "deny");
    write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return true;
}

void mount_or_fail(const char *source, const char *target, const char *type, unsigned long flags, const std::string &data)
{
    if (::mount(source, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        fail(std::string("cannot mount ") + type + " on " + target + " (" + errno_text() + ")");
}

void build_controller(const std::string &dir, bool in_userns)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("cannot make mounts private (" + errno_text() + ")");
    for (const char *folder : kOverlays) {
        std::string upper = dir + "/fs" + folder;
        std::string work = dir + "/.overlay-work" + folder;
        fs::create_directories(upper);
        fs::create_directories(work);
        std::string options = std::string("lowerdir=") + folder + ",upperdir=" + upper + ",workdir=" + work;
        if (in_userns)
            options += ",userxattr";
        if (::mount("overlay", folder, "overlay", 0, options.c_str()) != 0) {
            std::string why = errno_text();
            // The kernel will not let a user namespace lay an overlay over a
            // folder with host mounts below it; only root can.
            fail("cannot lay an overlay on " + std::string(folder) + " (" + why + ")" +
                 (in_userns ? ". Without root this fails when the host has mounts below " + std::string(folder) + " (see /proc/self/mountinfo); run as root"
                            : "; the state folder must be on a file system overlayfs accepts as upper layer (not overlayfs itself)"));
        }
    }
    mount_or_fail("tmpfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    if (::mkdir("/sys/class/gpio", 0755) != 0)
        fail("cannot make /sys/class/gpio (" + errno_text() + ")");
}

// The controller's own /dev: the few host devices every program needs, and
// room for the devices the bench models (serial ports). The host's serial
// ports stay out of sight.
// Returns where the host's pseudo-terminal multiplexer stays reachable: the
// kernel finds the terminals of a multiplexer only beside the node it was
// opened through, so a bound copy of the node would not do.
std::string build_dev()
{
    // The host's nodes are reached through a descriptor of its /dev taken
    // before the new one covers it.
    int host = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int ptmx = ::open("/dev/ptmx", O_PATH | O_CLOEXEC);
    if (host < 0 || ptmx < 0)
        fail("cannot open /dev and /dev/ptmx (" + errno_text() + ")");
    std::string host_dev = "/proc/self/fd/" + std::to_string(host) + "/";
    mount_or_fail("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string target = std::string("/dev/") + node;
        std::string source = host_dev + node;
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        mount_or_fail(source.c_str(), target.c_str(), "bind", MS_BIND, "");
    }
    ::mkdir("/dev/pts", 0755);
    mount_or_fail((host_dev + "pts").c_str(), "/dev/pts", "bind", MS_BIND | MS_REC, "");
    ::mkdir("/dev/shm", 01777);
    mount_or_fail("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    const char *const links[][2] = {{"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
                                    {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto &l : links)
        (void)!::symlink(l[1], (std::string("/dev/") + l[0]).c_str());
    (void)!::symlink("pts/ptmx", "/dev/ptmx");
    ::close(host);
    return "/proc/self/fd/" + std::to_string(ptmx);
}

// The host as the command sees it: read-only, with no device of its, except
// where the controller's own files are (the overlays, its /tmp, root's home,
// /dev and /sys/class, which the bench serves) and the state folder. Runs in
// the init's mount namespace, a copy of the bench's made after the bench's
// last mount: the bench's own stays writable for its end of the run, and no
// file the bench holds open for writing keeps a mount of the copy from
// being sealed. Returns what went wrong, or an empty text.
std::string seal_host(const std::string &dir)
{
    // The host's sockets in /run (its init, its message bus, a container
    // engine's) answer whoever connects, read-only file system or not: the
    // controller has a /run of its own.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "cannot give the controller a /run of its own (" + errno_text() + ")";
    auto under = [](const std::string &path, const std::string &folder) {
        return path == folder || path.rfind(folder + "/", 0) == 0;
    };
    auto writable = [&](const std::string &point) {
        for (const char *own : {"/etc", "/usr/sbin", "/tmp", "/root", "/run", "/sys/class"})
            if (point == own)
                return true;
        for (const char *own : {"/mnt", "/dev", "/sys/class", "/proc"})
            if (under(point, own))
                return true;
        return under(point, dir);
    };
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> points;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The table writes blanks and the like as octal escapes.
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        if (!writable(decoded))
            points.push_back(decoded);
    }
    for (const auto &point : points) {
        struct statvfs now {};
        // A mount covered by a later one is out of the command's reach.
        if (::statvfs(point.c_str(), &now) != 0)
            continue;
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NODEV;
        // A remount sets every flag anew; the ones the mount has stay.
        if (now.f_flag & ST_NOSUID)
            flags |= MS_NOSUID;
        if (now.f_flag & ST_NOEXEC)
            flags |= MS_NOEXEC;
        if (now.f_flag & ST_NOATIME)
            flags |= MS_NOATIME;
        if (now.f_flag & ST_NODIRATIME)
            flags |= MS_NODIRATIME;
        if (now.f_flag & ST_RELATIME)
            flags |= MS_RELATIME;
        if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && errno != EINVAL)
            return "cannot make the host's " + point + " read-only for the command (" + errno_text() + ")";
    }
    return {};
}

// Removes everything in the folder open at fd, without following links out
// of it.
void remove_tree(int fd)
{
    DIR *folder = ::fdopendir(::dup(fd));
    if (folder == nullptr)
        return;
    while (const dirent *entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                remove_tree(inner);
                ::close(inner);
            }
            (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            (void)::unlinkat(fd, name.c_str(), 0);
        }
    }
    ::closedir(folder);
}

struct DevFileSystems {
    struct fuse *input;
    struct fuse *slots;
};

// The event devices and the slot devices go into the controller's /dev,
// which has no /dev/fuse for libfuse to open: the host's node is lent for
// the mounts and taken away again before the command runs. Requests reach
// the backplane model only through the preloaded shim; the slot devices in
// /dev refuse whatever comes past it, loudly (slotfs.h).
DevFileSystems mount_dev_file_systems(BenchState &state, SlotNodes &slots, int host_fuse)
{
    if (host_fuse < 0)
        fail("cannot reach /dev/fuse (" + errno_text() + ")");
    int fd = ::open("/dev/fuse", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    mount_or_fail(("/proc/self/fd/" + std::to_string(host_fuse)).c_str(), "/dev/fuse", "bind", MS_BIND, "");
    if (::mkdir("/dev/input", 0755) != 0)
        fail("cannot make /dev/input (" + errno_text() + ")");
    struct fuse *inputfs = inputfs_mount("/dev/input", &state);
    struct fuse *slotfs = ::mkdir(kSlotFolder, 0755) == 0 ? slotfs_mount(kSlotFolder, &slots) : nullptr;
    ::umount2("/dev/fuse", MNT_DETACH);
    ::unlink("/dev/fuse");
    ::close(host_fuse);
    if (!inputfs)
        fail("cannot mount the event devices on /dev/input");
    if (!slotfs)
        fail(std::string("cannot mount the slot devices' file system on ") + kSlotFolder);
    return {inputfs, slotfs};
}

void check_state_dir(const std::string &dir)
{
    // Overlay options are separated by commas and colons.
    if (dir.find_first_of(",:\\") != std::string::npos)
        fail("the state folder's path must not contain ',', ':' or '\\': " + dir);
    for (const char *folder : kOverlays) {
        std::string f = std::string(folder) + "/";
        if ((dir + "/").rfind(f, 0) == 0)
            fail("the state folder cannot lie inside " + std::string(folder) + ", which the bench overlays");
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One bench at a time on a state folder: two would share the overlays'
// upper layers, which the kernel leaves undefined, and one board. The lock
// lives as long as the bench and its command's init; ctl, a client, takes
// none. The file names the holder for the message of the one refused.
int lock_state_dir(const std::string &dir)
{
    std::string path = dir + "/bench.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot open " + path + " (" + errno_text() + ")");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            fail("cannot lock " + path + " (" + errno_text() + ")");
        std::string holder = read_file(path);
        while (!holder.empty() && holder.back() == '\n')
            holder.pop_back();
        fail("the state folder " + dir + " is in use by another bench" + (holder.empty() ? "" : " (" + holder + ")") +
             "; give this run a folder of its own, or reach that bench with karvo-bench ctl --state " + dir);
    }
    std::string holder = "pid " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::write(fd, holder.data(), holder.size()) != static_cast<ssize_t>(holder.size()))
        fail("cannot write " + path + " (" + errno_text() + ")");
    return fd;
}

std::string self_dir()
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// For --preload-dir: DIR/preload/lib/TRIPLET holds each architecture's
// shims, this bench's own and the cross tree's, so that LD_PRELOAD names
// them once through $LIB and every loader, the guest's under qemu-user and
// the host's for the shell and the tools the guest starts, finds its own
// kind there, never one of another ELF class. Empty without --preload-dir.
std::string architecture_preloads(const std::string &dir, const std::string &preload_dir, bool time_shim)
{
    if (preload_dir.empty())
        return {};
    std::error_code ec;
    const fs::path root = fs::path(dir) / "preload";
    fs::remove_all(root, ec);
    fs::create_directories(root / "lib", ec);
    if (ec)
        fail("cannot make " + root.string() + " (" + ec.message() + ")");
    const fs::path own = root / KARVO_BENCH_LIB;
    int foreign = 0;
    for (const auto &entry : fs::directory_iterator(fs::path(preload_dir) / "lib", ec)) {
        if (!fs::exists(entry.path() / "libkarvo-bench-backplane.so") || entry.path().filename() == own.filename())
            continue;
        if (time_shim && !fs::exists(entry.path() / "libkarvo-bench-time.so"))
            fail("--preload-dir: no libkarvo-bench-time.so in " + entry.path().string());
        fs::create_symlink(fs::absolute(entry.path()), root / "lib" / entry.path().filename(), ec);
        if (ec)
            fail("cannot link " + entry.path().string() + " (" + ec.message() + ")");
        ++foreign;
    }
    if (foreign == 0)
        fail("--preload-dir " + preload_dir + " holds no lib/TRIPLET/libkarvo-bench-backplane.so of another architecture");
    fs::create_symlink(self_dir(), own, ec);
    if (ec)
        fail("cannot link " + self_dir() + " (" + ec.message() + ")");
    std::string list = (root / "$LIB/libkarvo-bench-backplane.so").string();
    if (time_shim)
        list += ":" + (root / "$LIB/libkarvo-bench-time.so").string();
    // QEMU_SET_ENV, which hands it to an emulator's guest, separates its
    // settings with commas.
    if (list.find(',') != std::string::npos)
        fail("--preload-dir needs a state folder without a comma in its path: " + dir);
    return list;
}

void link_or_fail(const std::string &target, const std::string &link)
{
    std::error_code ec;
    fs::create_directories(fs::path(link).parent_path(), ec);
    // A link of an earlier run may point at another build.
    if ((::unlink(link.c_str()) != 0 && errno != ENOENT) || ::symlink(target.c_str(), link.c_str()) != 0)
        fail("cannot link " + link + " to " + target + " (" + errno_text() + ")");
}

// Whether the file at path (in DIR) may give way to a tool's link: nothing
// there, an overlay's whiteout, or a link the bench laid (to a
// karvo-bench-tool, of this build or of one that is gone). Anything else is
// somebody's own file, which the bench never removes.
void check_tool_place(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || (S_ISCHR(st.st_mode) && st.st_rdev == 0))
        return;
    std::error_code ec;
    if (S_ISLNK(st.st_mode) && fs::read_symlink(path, ec).filename() == "karvo-bench-tool" && !ec)
        return;
    fail(path + " is in the place of one of the bench's tools and is not a link the bench laid; the bench"
                " replaces only its own links: move it away");
}

// The fake tools, laid anew every run once the overlays are there: links to
// the one tool program in DIR/tools, which goes first on the command's PATH,
// and at the absolute paths the product runs them by, which land in the
// overlays' upper layers. Only the bench's own links there are replaced;
// everything else in DIR/tools stays. Returns the folder for PATH.
std::string install_tools(const std::string &dir, const std::string &program)
{
    std::string folder = dir + "/tools";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        fail("cannot make " + folder + " (" + ec.message() + ")");
    for (const auto &tool : kToolPlaces)
        check_tool_place(tool.path.empty() ? folder + "/" + std::string(tool.name) : dir + "/fs" + std::string(tool.path));
    for (const auto &tool : kToolPlaces) {
        if (tool.path.empty()) {
            link_or_fail(program, folder + "/" + std::string(tool.name));
            continue;
        }
        std::string path(tool.path);
        bool overlaid = false;
        for (const char *overlay : kOverlays)
            overlaid = overlaid || path.rfind(std::string(overlay) + "/", 0) == 0;
        // Anywhere else the link would land in the host's own files.
        if (!overlaid)
            fail("the tool " + path + " lies outside the folders the bench overlays");
        link_or_fail(program, path);
    }
    return folder;
}

// /etc/ds2401.conf, the serial-number cache: exactly what the run asks for,
// or on a KR-3350 family board's first run the line its first boot left
// there (what the reader printed then: the chip's bytes, zeros for a chip
// that did not answer).
void write_ds2401_cache(const Options &opt, const BoardModel &model, const BoardModel &now, bool first_run)
{
    const char *path = "/etc/ds2401.conf";
    if (opt.ds2401_cache) {
        if (*opt.ds2401_cache != "none")
            write_text(path, *opt.ds2401_cache);
        else if (::unlink(path) != 0 && errno != ENOENT)
            fail(std::string("cannot remove ") + path + " (" + errno_text() + ")");
        return;
    }
    if (!first_run || !model.ds2401 || ::access(path, F_OK) == 0)
        return;
    Ds2401Rom rom = now.ds2401.value_or(Ds2401Rom{});
    char line[32];
    std::snprintf(line, sizeof line, "%02X %02X %02X %02X %02X %02X %02X %02X\n", rom[0], rom[1], rom[2], rom[3],
                  rom[4], rom[5], rom[6], rom[7]);
    write_text(path, line);
}

// The controller's network as it comes up: eth0 with the MAC the boot
// loader gives it, eth1 with the one its controller's EEPROM holds, no
// address until networking brings them up, and no dial-up link left over;
// with --ppp0 up, the link some other dialer of the controller brought up
// (at an address of its own, so it is never taken for the bench's wvdial's).
void write_network(const std::string &dir, const Options &opt)
{
    std::string net = dir + "/net";
    std::error_code ec;
    fs::create_directories(net, ec);
    auto first_line = [](const std::string &text) { return text.substr(0, text.find('\n')); };
    std::string ethaddr = "02:00:00:00:00:01";
    std::istringstream env(read_file(dir + "/bootenv"));
    for (std::string line; std::getline(env, line);)
        if (line.rfind("ethaddr=", 0) == 0)
            ethaddr = line.substr(8);
    std::string eth1 = first_line(read_file(dir + "/ax88179/mac"));
    if (eth1.empty())
        eth1 = "02:00:00:00:00:02";
    const std::pair<const char *, std::pair<bool, std::string>> ifaces[] = {
        {"eth0", {opt.eth0, "ether " + ethaddr + "\n"}},
        {"eth1", {opt.eth1, "ether " + eth1 + "\n"}},
        {"ppp0", {opt.ppp0, "inet 10.64.64.65\n"}},
    };
    for (const auto &[name, how] : ifaces) {
        std::string path = net + "/" + name;
        if (!how.first) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                fail("cannot remove " + path + " (" + errno_text() + ")");
            continue;
        }
        write_text(path + ".tmp", how.second);
        if (::rename((path + ".tmp").c_str(), path.c_str()) != 0)
            fail("cannot write " + path + " (" + errno_text() + ")");
    }

    // The image the controller carries for its eth1 controller's EEPROM.
    const char *image = "/etc/vornex/ax88179_eeprom";
    if (::access(image, F_OK) != 0) {
        fs::create_directories("/etc/vornex", ec);
        std::string bytes(256, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 37 + 0x5A) & 0xFF);
        write_text(image, bytes);
    }

    // The host's own file would show through the overlay otherwise.
    std::string seeded = dir + "/fs/etc/network/interfaces";
    struct stat st {};
    if (::lstat(seeded.c_str(), &st) != 0) {
        fs::create_directories("/etc/network", ec);
        write_text("/etc/network/interfaces",
                   "# The loopback interface\n"
                   "auto lo\n"
                   "iface lo inet loopback\n"
                   "\n"
                   "auto eth0\n"
                   "iface eth0 inet dhcp\n"
                   "#iface eth0 inet static\n"
                   "#address 192.168.0.1\n"
                   "#netmask 255.255.255.0\n"
                   "#gateway 192.168.0.254\n"
                   "\n"
                   "auto eth1\n"
                   "iface eth1 inet dhcp\n"
                   "#iface eth1 inet static\n"
                   "#address 192.168.0.2\n"
                   "#netmask 255.255.255.0\n");
    }
}

int wait_for(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return kBenchFailed;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

pid_t g_child = -1;

void forward_signal(int sig)
{
    if (g_child > 0)
        ::kill(g_child, sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "ctl")
        return run_ctl(argc, argv);
    Options opt = parse(argc, argv);

    // Some hosts hand /dev/fuse to root only; say so plainly.
    int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0)
        fail("cannot open /dev/fuse (" + errno_text() + "); the GPIO file system needs FUSE: install fuse3, load the fuse module, or run as root");
    ::close(probe);

    bool temporary = opt.state_dir.empty();
    std::string dir;
    if (temporary) {
        char tmpl[] = "/tmp/karvo-bench.XXXXXX";
        if (!::mkdtemp(tmpl))
            fail("cannot make a temporary state folder (" + errno_text() + ")");
        dir = tmpl;
        g_temporary_dir = dir;
    } else {
        std::error_code ec;
        fs::create_directories(opt.state_dir, ec);
        dir = fs::canonical(opt.state_dir, ec).string();
        if (ec)
            fail("cannot use state folder " + opt.state_dir + " (" + ec.message() + ")");
    }
    check_state_dir(dir);
    const int state_lock = lock_state_dir(dir);
    fs::create_directories(dir + "/trace");
    fs::create_directories(dir + "/fs");
    // The network interfaces: a PPP link does not outlive the run that
    // dialed it (another dialer's, --ppp0 up, is laid with the others).
    std::error_code net_ec;
    fs::create_directories(dir + "/net", net_ec);
    if (!fs::is_directory(dir + "/net") || (fs::remove(dir + "/net/ppp0", net_ec), net_ec))
        fail("cannot set up the network interfaces in " + dir + "/net" + (net_ec ? " (" + net_ec.message() + ")" : ""));

    // A state folder remembers its board and the lines its kernel exported.
    std::string saved = read_file(dir + "/bench.state");
    std::string saved_model;
    std::istringstream saved_in(saved);
    std::string first;
    std::getline(saved_in, first);
    if (first.rfind("model ", 0) == 0)
        saved_model = first.substr(6);
    std::string model_name = !opt.model.empty() ? opt.model : !saved_model.empty() ? saved_model : "KR-3350";
    auto model = find_model(model_name);
    if (!model) {
        std::string names;
        for (const auto &n : model_names())
            names += " " + n;
        fail("no model " + model_name + "; the models are" + names);
    }

    // A backplane setting the model cannot take stops the run here, before
    // the command, rather than at the command's first slot request.
    std::string backplane_text = backplane_config(*model, opt.backplane);
    std::string backplane_error;
    // The controller switched on: its modules' state starts cleared and the
    // configuration applies to it once, here. Every program's shim attaches
    // to it later without clearing it, so what one program leaves the next
    // one finds, and ctl changes it while they run.
    std::string backplane_state = dir + "/backplane.state";
    Backplane run_backplane;
    if (!run_backplane.share_state(backplane_state, true))
        fail("cannot make the backplane's module state " + backplane_state + " (" + errno_text() + ")");
    if (!run_backplane.configure(backplane_text, backplane_error))
        fail("backplane: " + backplane_error);
    std::string backplane_path = dir + "/backplane.conf";
    write_text(backplane_path, backplane_text);
    std::string shim = self_dir() + "/libkarvo-bench-backplane.so";
    if (::access(shim.c_str(), R_OK) != 0)
        fail("cannot find the backplane shim " + shim);
    std::string tool_program = self_dir() + "/karvo-bench-tool";
    if (::access(tool_program.c_str(), X_OK) != 0)
        fail("cannot find the tool program " + tool_program);

    bool in_userns = enter_namespace();
    // The state folder becomes a mount of its own before anything is
    // written there, to stay writable when the rest of its file system is
    // sealed (the kernel seals no mount that has a file open for writing).
    mount_or_fail(dir.c_str(), dir.c_str(), "bind", MS_BIND | MS_REC, "");
    // Taken before the controller gets a /tmp of its own, which would cover
    // the host's.
    int temporary_parent = -1, temporary_folder = -1;
    if (temporary) {
        temporary_parent = ::open(fs::path(dir).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        temporary_folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (temporary_parent < 0 || temporary_folder < 0)
            fail("cannot open the temporary state folder " + dir + " (" + errno_text() + ")");
    }
    build_controller(dir, in_userns);
    std::string tools_folder = install_tools(dir, tool_program);
    write_network(dir, opt);

    BenchState state(*model);
    state.input_event_size = opt.input_event_size;
    // Open before the restore: a watchdog the last run left running counts
    // again from here.
    if (!state.input_trace.open(dir + "/trace/input.log") || !state.watchdog_trace.open(dir + "/trace/watchdog.log"))
        fail("cannot write input.log and watchdog.log in " + dir + "/trace");
    if (model_name == saved_model && !opt.boot)
        state.board.restore(saved.substr(std::min(saved.size(), first.size() + 1)));
    if (!state.gpio_trace.open(dir + "/trace/gpio.log"))
        fail("cannot write " + dir + "/trace/gpio.log");
    write_model_files(*model);
    if (!write_input_names(model->inputs))
        fail("cannot write /sys/class/input");

    struct fuse *gpiofs = gpiofs_mount("/sys/class/gpio", &state);
    if (!gpiofs)
        fail("cannot mount the GPIO file system on /sys/class/gpio");
    std::thread fuse_thread([gpiofs] { gpiofs_serve(gpiofs); });

    int host_fuse = ::open("/dev/fuse", O_PATH | O_CLOEXEC);
    std::string ptmx = build_dev();
    SlotNodes slot_nodes;
    for (int n = 0; n <= 9; ++n)
        if (run_backplane.has_device(n))
            slot_nodes.devices.insert(n);
    if (!slot_nodes.trace.open(dir + "/trace/backplane.log"))
        fail("cannot write " + dir + "/trace/backplane.log");
    // The shims write the motion cards' frames; the runner makes the file,
    // so that it is there to watch before the first frame.
    Trace motion_trace;
    if (!motion_trace.open(dir + "/trace/motion.log"))
        fail("cannot write " + dir + "/trace/motion.log");
    auto [inputfs, slotfs] = mount_dev_file_systems(state, slot_nodes, host_fuse);
    std::thread input_thread([inputfs = inputfs] { gpiofs_serve(inputfs); });
    std::thread slot_thread([slotfs = slotfs] { gpiofs_serve(slotfs); });
    // Binding looks the nodes up, which takes their file system served.
    std::string bind_error;
    if (!bind_slot_nodes(kSlotFolder, slot_nodes.devices, bind_error))
        fail(bind_error);
    WatchdogTimer watchdog_timer;
    watchdog_timer.start(state);
    std::string serial_error;
    state.modem_option = opt.modem;
    if (opt.fast)
        state.serial.set_time_scale(std::strtod(kFastTimeScale, nullptr));
    if (!state.serial.start("/dev", ptmx, serial_ports(*model, state.modem_present()), dir + "/trace/serial.log", serial_error))
        fail("serial fixture: " + serial_error);
    for (const auto &command : opt.setup) {
        std::string reply = apply_command(state, command, &run_backplane);
        if (reply != "ok")
            fail(command + ": " + reply);
    }
    write_ds2401_cache(opt, *model, state.board.model(), saved.empty());
    std::string command_path; // holds a relative command's absolute path
    {
        // Host paths under /tmp that must stay the host's inside the bench.
        std::vector<std::string> keep = {dir, self_dir()};
        if (!opt.preload_dir.empty())
            keep.push_back(fs::absolute(opt.preload_dir).string());
        if (std::string(opt.command[0]).find('/') != std::string::npos)
            keep.push_back(opt.command[0]);
        // The command starts in root's home, not where the bench was
        // started: a program named by a relative path is still that one.
        if (opt.command[0][0] != '/' && std::string(opt.command[0]).find('/') != std::string::npos) {
            std::error_code absolute_ec;
            command_path = fs::absolute(opt.command[0], absolute_ec).string();
            if (!absolute_ec)
                opt.command[0] = command_path.data();
        }
        std::error_code ec;
        keep.push_back(fs::current_path(ec).string());
        std::string error = set_up_shell_bench(dir, opt.shell, keep);
        if (!error.empty())
            fail(error);
    }

    ControlServer control;
    std::string socket_path = dir + "/control.sock";
    if (!control.start(socket_path, state, &run_backplane))
        fail("cannot listen at " + socket_path + " (" + errno_text() + ")");

    // Root's home on the controller, where the command starts unless --cwd
    // says otherwise: what it leaves in its working folder stays in the
    // state, never in the folder the bench was started from.
    {
        std::error_code ec;
        fs::create_directories(dir + "/fs/root", ec);
        if (ec || (!fs::is_directory("/root") && !fs::create_directories("/root", ec)))
            fail("cannot make root's home " + dir + "/fs/root (" + (ec ? ec.message() : errno_text()) + ")");
        mount_or_fail((dir + "/fs/root").c_str(), "/root", "bind", MS_BIND, "");
    }

    std::string preload = self_dir() + "/libkarvo-bench-time.so";
    const bool time_shim = opt.fast || opt.clock;
    if (time_shim && ::access(preload.c_str(), R_OK) != 0)
        fail(std::string(opt.fast ? "--fast" : "--clock") + " needs " + preload);
    // Taken once, here: every program of the run reads the same moved clock.
    std::string clock_offset;
    if (opt.clock) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        clock_offset = std::to_string(*opt.clock - static_cast<int64_t>(now.tv_sec));
    }
    std::string preload_list = architecture_preloads(dir, opt.preload_dir, time_shim);

    // A temporary state folder goes with a bench that was killed too: its
    // init removes it, through descriptors taken here, where the host's
    // file system is still writable.
    auto orphaned = [&] {
        if (!temporary)
            return;
        // The folder is a mount point until every mount on it is gone,
        // the one under the controller's /tmp too.
        while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
        release_private_tmp();
        while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
        remove_tree(temporary_folder);
        (void)::unlinkat(temporary_parent, fs::path(dir).filename().c_str(), AT_REMOVEDIR);
    };
    g_child = start_command_init([&] { return seal_host(dir); }, [&] {
        ::setenv("KARVO_BENCH_STATE", dir.c_str(), 1);
        ::setenv("KARVO_BENCH_CONTROL", socket_path.c_str(), 1);
        ::setenv("KARVO_BENCH_MODEL", model_name.c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE", backplane_path.c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE_TRACE", (dir + "/trace/backplane.log").c_str(), 1);
        ::setenv("KARVO_BENCH_MOTION_TRACE", (dir + "/trace/motion.log").c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE_STATE", backplane_state.c_str(), 1);
        ::setenv("KARVO_BENCH_SLOT_HANDLES", (std::string(kSlotFolder) + "/shim").c_str(), 1);
        ::setenv("KARVO_BENCH_INPUT_EVENT_SIZE", std::to_string(opt.input_event_size).c_str(), 1);
        const char *path = std::getenv("PATH");
        std::string rest = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", (tools_folder + ":" + rest).c_str(), 1);
        std::string preloads = shim;
        if (time_shim)
            preloads += ":" + preload;
        if (opt.fast) {
            ::setenv("KARVO_BENCH_TIME_SCALE", kFastTimeScale, 1);
            ::setenv("KARVO_BENCH_TIME_LOG", (dir + "/trace/time.log").c_str(), 1);
            ::setenv("KARVO_BENCH_TOOLS_LOG", (dir + "/trace/tools.log").c_str(), 1);
        }
        if (opt.clock)
            ::setenv("KARVO_BENCH_CLOCK_OFFSET", clock_offset.c_str(), 1);
        const char *old = std::getenv("LD_PRELOAD");
        if (!preload_list.empty())
            preloads = preload_list;
        ::setenv("LD_PRELOAD", (preloads + (old && *old ? std::string(":") + old : std::string())).c_str(), 1);
        // Programs of a cross build run under qemu-user, which would hand the
        // preload on to the guest's loader; a host library means nothing to
        // it and would only make it complain. With --preload-dir there is one
        // of the guest's kind.
        if (preload_list.empty()) {
            const char *unset = std::getenv("QEMU_UNSET_ENV");
            ::setenv("QEMU_UNSET_ENV", (std::string(unset && *unset ? std::string(unset) + "," : "") + "LD_PRELOAD").c_str(), 1);
        }
        // A sanitized product must accept the shims loaded ahead of its runtime.
        const char *asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        const std::string cwd = opt.shell.cwd.empty() ? "/root" : opt.shell.cwd;
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "karvo-bench: cannot start in %s (%s)\n", cwd.c_str(), errno_text().c_str());
            ::_exit(kBenchFailed);
        }
        ::execvp(opt.command[0], opt.command.data());
        std::fprintf(stderr, "karvo-bench: cannot run %s (%s)\n", opt.command[0], errno_text().c_str());
        ::_exit(127);
    }, orphaned);
    for (int fd : {temporary_parent, temporary_folder})
        if (fd >= 0)
            ::close(fd);
    if (g_child < 0)
        fail("cannot start the command in a process namespace of its own (" + errno_text() + ")");

    // Ctrl-C at the console belongs to the command, as with system(3).
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, forward_signal);
    std::signal(SIGHUP, forward_signal);
    int status = wait_for(g_child);

    control.stop();
    watchdog_timer.stop();
    {
        std::lock_guard guard(state.lock);
        write_text(dir + "/bench.state", "model " + state.board.model().name + "\n" + state.board.save());
    }
    gpiofs_unmount(gpiofs);
    fuse_thread.join();
    gpiofs_destroy(gpiofs);
    gpiofs_unmount(inputfs);
    input_thread.join();
    gpiofs_destroy(inputfs);
    unbind_slot_nodes(slot_nodes.devices);
    gpiofs_unmount(slotfs);
    slot_thread.join();
    gpiofs_destroy(slotfs);

    release_private_tmp();
    for (const char *folder : kOverlays)
        ::umount2(folder, MNT_DETACH);
    if (temporary) {
        ::umount2(dir.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    ::close(state_lock);
    return status;
}
