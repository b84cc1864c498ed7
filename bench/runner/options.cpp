// The runner's options and its usage text: what a run of the bench is to
// be, read from the command line before anything is set up. Relies on the
// board models, the backplane model (for the module types and the
// configuration lines) and the peripherals' own options.
#include "options.h"

#include "failure.h"
#include "backplane.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KARVO_VERSION
#define KARVO_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace bench::runner {

const char *version() { return KARVO_VERSION; }

namespace {

const char kUsage[] =
    "usage: karvo-bench [OPTIONS] -- COMMAND [ARGS...]\n"
    "       karvo-bench ctl [--state DIR] CONTROL-COMMAND...\n"
    "       karvo-bench --help | --version\n"
    "\n"
    "Runs COMMAND on a virtual Karvo controller, in a private mount namespace. An option whose value is\n"
    "left out, empty, or beyond what it takes stops the bench before the run, naming the option (125).\n"
    "\n"
    "  -h, --help           this text, and exit\n"
    "  --version            the version, and exit\n"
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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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
        } else if (a == "--version") {
            std::printf("karvo-bench %s\n", version());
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
        } else if (!a.starts_with("-")) {
            // A command given without -- in front of it.
            fail(shown(a) + " is no option: the command comes after -- (see --help)");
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

} // namespace bench::runner
