// karvo-bench-tool: the controller's system tools, acting as the board and
// the scenario say, through the same kernel interfaces the real tools use
// (the GPIO files, the beeper's event device). Every call is recorded in
// $KARVO_BENCH_STATE/trace/tools.log before the tool acts, so the order of
// calls and the waits between them read from one file.
#include "tools.h"
#include "shell_tools.h"
#include "bench_control.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <linux/input-event-codes.h>
#include <map>
#include <optional>
#include <poll.h>
#include <regex.h>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char *g_name = "karvo-bench-tool"; // the tool being run, for messages

int refuse(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", g_name, message.c_str());
    return 1;
}

std::string errno_text(int err) { return std::strerror(err); }

bool to_int(const char *text, int &value)
{
    std::string_view t(text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// One line per call: the name as called and the arguments, as typed. A line
// feed inside an argument is written as \n so the trace stays one line per call.
bool record_call(int argc, char **argv)
{
    const char *state = std::getenv("KARVO_BENCH_STATE");
    if (!state || !*state) {
        refuse("not inside a bench (KARVO_BENCH_STATE is not set)");
        return false;
    }
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += ' ';
        for (const char *p = argv[i]; *p; ++p)
            line += *p == '\n' ? std::string_view("\\n") : std::string_view(p, 1);
    }
    line += '\n';
    std::string path = std::string(state) + "/trace/tools.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        refuse("cannot record the call in " + path + ": " + errno_text(errno));
        return false;
    }
    // One write(2), so that calls of tools running side by side never mix.
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        refuse("cannot record the call in " + path + ": " + (n < 0 ? errno_text(err) : std::string("short write")));
        return false;
    }
    return true;
}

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

// --- /usr/sbin/Qbench/rsw ---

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

// --- /usr/sbin/ds2401_read ---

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

// --- networking: ifconfig, /etc/init.d/networking, fw_setenv/fw_printenv, ax8817x_ioctl ---
//
// The interfaces' state is $KARVO_BENCH_STATE/net/IFACE ("ether MAC" and,
// with an address, "inet A.B.C.D"); the file is there iff the interface is.
// The boot loader's environment is $KARVO_BENCH_STATE/bootenv ("name=value"
// lines), the eth1 controller's EEPROM and MAC are in
// $KARVO_BENCH_STATE/ax88179/. Every file is replaced whole, by a rename, so
// a reader in another process never sees half of one.

std::string state_path(const std::string &name) { return std::string(std::getenv("KARVO_BENCH_STATE")) + "/" + name; }

bool read_whole(const std::string &path, std::string &text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    int err = errno;
    ::close(fd);
    errno = err;
    return n == 0;
}

// Returns an empty text, or what went wrong.
std::string replace_whole(const std::string &path, std::string_view text)
{
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    auto slash = path.rfind('/');
    (void)::mkdir(path.substr(0, slash).c_str(), 0755);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot write " + temporary + ": " + errno_text(errno);
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = n < 0 ? errno : EIO;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()) || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (n == static_cast<ssize_t>(text.size()))
            err = errno;
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + errno_text(err);
    }
    return {};
}

// "key value" lines of an interface's state file.
struct Iface {
    bool present = false;
    std::string ether, inet;
};

Iface read_iface(const std::string &name)
{
    Iface iface;
    std::string text;
    if (!read_whole(state_path("net/" + name), text))
        return iface;
    iface.present = true;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.rfind("ether ", 0) == 0)
            iface.ether = line.substr(6);
        else if (line.rfind("inet ", 0) == 0)
            iface.inet = line.substr(5);
    }
    return iface;
}

std::string write_iface(const std::string &name, const Iface &iface)
{
    std::string text;
    if (!iface.ether.empty())
        text += "ether " + iface.ether + "\n";
    if (!iface.inet.empty())
        text += "inet " + iface.inet + "\n";
    return replace_whole(state_path("net/" + name), text);
}

constexpr std::string_view kIfaceNames[] = {"eth0", "eth1", "ppp0"};

void print_iface(const std::string &name, const Iface &iface)
{
    bool ppp = name.rfind("ppp", 0) == 0;
    std::printf("%s: flags=%s  mtu 1500\n", name.c_str(),
                ppp ? "4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>" : "4163<UP,BROADCAST,RUNNING,MULTICAST>");
    if (!iface.inet.empty())
        std::printf("        inet %s  netmask 255.255.255.0\n", iface.inet.c_str());
    if (!iface.ether.empty())
        std::printf("        ether %s  txqueuelen 1000  (Ethernet)\n", iface.ether.c_str());
    std::printf("\n");
}

int ifconfig(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
        return refuse("usage: ifconfig [IFACE] (shows eth0, eth1 and ppp0 as the bench has them)");
    if (argc == 1) {
        for (auto name : kIfaceNames)
            if (Iface iface = read_iface(std::string(name)); iface.present)
                print_iface(std::string(name), iface);
        return 0;
    }
    std::string name = argv[1];
    Iface iface;
    if (name.find('/') == std::string::npos && name != "." && name != "..")
        iface = read_iface(name);
    if (!iface.present) {
        std::fprintf(stderr, "%s: error fetching interface information: Device not found\n", name.c_str());
        return 1;
    }
    print_iface(name, iface);
    return 0;
}

// What the factory's DHCP server leases each interface.
std::string dhcp_lease(const std::string &name) { return name == "eth0" ? "10.20.0.100" : "10.20.1.100"; }

// Brings eth0 and eth1 up as /etc/network/interfaces says: the address of
// an uncommented "iface NAME inet static" stanza, a lease for "inet dhcp".
int networking(int argc, char **argv)
{
    const std::string usage = "usage: /etc/init.d/networking start|stop|restart|reload|force-reload";
    if (argc != 2)
        return refuse(usage);
    std::string_view action = argv[1];
    bool stop = action == "stop";
    if (!stop && action != "start" && action != "restart" && action != "reload" && action != "force-reload")
        return refuse(usage);
    std::map<std::string, std::string> address;
    if (!stop) {
        std::string text;
        if (!read_whole("/etc/network/interfaces", text))
            return refuse("cannot read /etc/network/interfaces: " + errno_text(errno));
        std::istringstream in(text);
        std::string current, method;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string first, second, family, how;
            words >> first >> second >> family >> how;
            if (first.empty() || first[0] == '#')
                continue;
            if (first == "iface") {
                current = second;
                method = how;
                if (how == "dhcp")
                    address[current] = dhcp_lease(current);
                else if (how == "static")
                    address.erase(current);
            } else if (first == "address" && method == "static" && !current.empty()) {
                address[current] = second;
            }
        }
    }
    int status = 0;
    for (std::string name : {"eth0", "eth1"}) {
        Iface iface = read_iface(name);
        if (!iface.present)
            continue;
        auto it = address.find(name);
        iface.inet = it == address.end() ? "" : it->second;
        if (auto error = write_iface(name, iface); !error.empty())
            status = refuse(error);
    }
    return status;
}

// Lines "name=value" of the boot loader's environment, in order.
std::vector<std::pair<std::string, std::string>> read_bootenv()
{
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
    if (!read_whole(state_path("bootenv"), text))
        return env;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos && eq > 0)
            env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    return env;
}

// fw_setenv NAME [VALUE...]: sets NAME (the values joined by spaces), or
// removes it when no value is given.
int fw_setenv(int argc, char **argv)
{
    if (argc < 2)
        return refuse("usage: fw_setenv NAME [VALUE...]");
    std::string name = argv[1];
    if (name.empty() || name.find_first_of("=\n") != std::string::npos)
        return refuse("bad variable name \"" + name + "\"");
    std::string value;
    for (int i = 2; i < argc; ++i)
        value += (i > 2 ? " " : "") + std::string(argv[i]);
    if (value.find('\n') != std::string::npos)
        return refuse("a value cannot hold a line feed");
    auto env = read_bootenv();
    std::erase_if(env, [&](const auto &entry) { return entry.first == name; });
    if (argc > 2)
        env.emplace_back(name, value);
    std::string text;
    for (const auto &[k, v] : env)
        text += k + "=" + v + "\n";
    if (auto error = replace_whole(state_path("bootenv"), text); !error.empty())
        return refuse(error);
    return 0;
}

int fw_printenv(int argc, char **argv)
{
    auto env = read_bootenv();
    if (argc == 1) {
        for (const auto &[k, v] : env)
            std::printf("%s=%s\n", k.c_str(), v.c_str());
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        auto it = std::find_if(env.begin(), env.end(), [&](const auto &entry) { return entry.first == argv[i]; });
        if (it == env.end()) {
            std::fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i]);
            status = 1;
        } else {
            std::printf("%s=%s\n", it->first.c_str(), it->second.c_str());
        }
    }
    return status;
}

bool is_mac(std::string_view text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The AX88179 service tool, for controller 0 (eth1):
//   ax8817x_ioctl weeprom 0 IMAGE LENGTH  writes LENGTH bytes of IMAGE to its EEPROM
//   ax8817x_ioctl chgmac 0 MAC 12         sets its MAC (12 hexadecimal digits)
// The EEPROM must have been written before the MAC can be set.
int ax8817x_ioctl(int argc, char **argv)
{
    const std::string usage = "usage: ax8817x_ioctl weeprom 0 IMAGE 256 | chgmac 0 XX:XX:XX:XX:XX:XX 12";
    if (argc != 5)
        return refuse(usage);
    std::string_view command = argv[1];
    if (std::string_view(argv[2]) != "0")
        return refuse("no AX88179 controller " + std::string(argv[2]) + " (only 0)");
    if (!read_iface("eth1").present)
        return refuse("no AX88179 controller 0: eth1 is not there");
    int length = 0;
    if (command == "weeprom") {
        if (!to_int(argv[4], length) || length != 256)
            return refuse("the AX88179 EEPROM takes 256 bytes, not " + std::string(argv[4]));
        std::string image;
        if (!read_whole(argv[3], image))
            return refuse("cannot read " + std::string(argv[3]) + ": " + errno_text(errno));
        if (image.size() < 256)
            return refuse(std::string(argv[3]) + " has " + std::to_string(image.size()) + " bytes, not 256");
        if (auto error = replace_whole(state_path("ax88179/eeprom"), std::string_view(image).substr(0, 256)); !error.empty())
            return refuse(error);
        return 0;
    }
    if (command == "chgmac") {
        std::string mac = argv[3];
        if (!is_mac(mac) || !to_int(argv[4], length) || length != 12)
            return refuse(usage);
        if (::access(state_path("ax88179/eeprom").c_str(), F_OK) != 0)
            return refuse("the EEPROM of controller 0 is not written (weeprom first)");
        if (auto error = replace_whole(state_path("ax88179/mac"), mac + "\n"); !error.empty())
            return refuse(error);
        Iface eth1 = read_iface("eth1");
        eth1.ether = mac;
        if (auto error = write_iface("eth1", eth1); !error.empty())
            return refuse(error);
        return 0;
    }
    return refuse(usage);
}

// --- the cellular modem: dmesg, wvdial ---

std::string bench_state() { return std::getenv("KARVO_BENCH_STATE"); }

bool modem_present()
{
    auto reply = karvo_bench::control("modem");
    return reply.ok && reply.text.rfind("present", 0) == 0;
}

// The kernel's log as the board booted: the USB serial converters of its COM
// ports, and on a board with the modem its four ports, which the option
// driver registers as GSM modem ports.
int dmesg(int argc, char **)
{
    if (argc > 1)
        return refuse("usage: dmesg (prints the kernel log)");
    std::string log =
        "[    0.000000] Booting Linux on physical CPU 0x0\n"
        "[    0.000000] Linux version 4.14.98 (karvo@build) (gcc version 7.3.0) #1 SMP PREEMPT\n"
        "[    1.204311] usbcore: registered new interface driver usbserial_generic\n"
        "[    1.210557] usbserial: USB Serial support registered for generic\n"
        "[    1.286420] usbcore: registered new interface driver ftdi_sio\n"
        "[    1.292117] usbserial: USB Serial support registered for FTDI USB Serial Device\n"
        "[    1.402113] usbcore: registered new interface driver option\n"
        "[    1.407958] usbserial: USB Serial support registered for GSM modem (1-port)\n";
    for (const char *port : {"ttyUSB0", "ttyUSB1", "ttyUSB2"})
        if (::access((std::string("/dev/") + port).c_str(), F_OK) == 0)
            log += std::string("[    2.5") + port[6] + "1873] usb 1-1.1: FTDI USB Serial Device converter now attached to " +
                   port + "\n";
    if (modem_present()) {
        log += "[    2.913024] usb 1-1.2: new high-speed USB device number 4 using ci_hdrc\n"
               "[    3.121873] usb 1-1.2: New USB device found, idVendor=2c7c, idProduct=0125\n"
               "[    3.129935] usb 1-1.2: Product: LTE Module\n";
        for (int k = 3; k <= 6; ++k)
            log += "[    3.14" + std::to_string(k) + "021] option 1-1.2:1." + std::to_string(k - 3) +
                   ": GSM modem (1-port) converter detected\n"
                   "[    3.14" + std::to_string(k) + "342] usb 1-1.2: GSM modem (1-port) converter now attached to ttyUSB" +
                   std::to_string(k) + "\n";
    }
    std::fputs(log.c_str(), stdout);
    return 0;
}

// A network interface's state as the bench keeps it: DIR/net/IFACE exists
// while the interface does, with "key value" lines.
std::string net_file(const std::string &iface) { return bench_state() + "/net/" + iface; }

// Written whole or not at all: ifconfig never reads half a file.
bool write_atomically(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

// One line of the dialer's story in trace/modem.log, with its process id, so
// that a test can tell which dialer did what and stop a stray one by pid.
void modem_trace(const std::string &text)
{
    std::string line = "wvdial " + std::to_string(::getpid()) + " " + text + "\n";
    int fd = ::open((bench_state() + "/trace/modem.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// How much shorter the bench makes sleeps (KARVO_BENCH_TIME_SCALE, under
// --fast).
double time_scale()
{
    const char *text = std::getenv("KARVO_BENCH_TIME_SCALE");
    double scale = text ? std::strtod(text, nullptr) : 1.0;
    return scale > 0 && scale <= 1 ? scale : 1.0;
}

long long monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The bench's clock, on which the dialer counts its waits. Under --fast it
// runs 1/scale times faster while some program of the bench sleeps a
// shortened sleep (the time shim notes each in DIR/fast-clock) and at the
// real rate otherwise. So a dialer that connects 41 s after it started does
// so after the console's 40-second sleep, whatever the host's scheduling
// adds around it, as on a controller; counting the delay in real
// milliseconds instead would let the shell's few milliseconds after the
// sleep pass for seconds.
class BenchClock {
public:
    BenchClock() : scale_(time_scale()), path_(bench_state() + "/fast-clock") {}

    bool fast() const { return scale_ < 1.0; }
    const std::string &path() const { return path_; }

    // The real instant at which `seconds` of bench time have passed since
    // the real instant `from`.
    long long due(long long from, double seconds) const
    {
        double left = seconds * 1e9;
        if (!fast())
            return from + static_cast<long long>(left);
        long long t = from;
        for (auto [start, end] : spans()) {
            if (end <= t)
                continue;
            if (start > t) {
                if (left <= static_cast<double>(start - t))
                    return t + static_cast<long long>(left);
                left -= static_cast<double>(start - t);
                t = start;
            }
            double fast_span = static_cast<double>(end - t) / scale_;
            if (left <= fast_span)
                return t + static_cast<long long>(left * scale_);
            left -= fast_span;
            t = end;
        }
        return t + static_cast<long long>(left);
    }

private:
    // The noted sleeps, overlapping ones merged: while any of them runs the
    // clock runs fast, once.
    std::vector<std::pair<long long, long long>> spans() const
    {
        std::string text;
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, static_cast<size_t>(n));
            ::close(fd);
        }
        // A sleep that ended early is noted again with its real end.
        std::map<long long, long long> ends;
        std::istringstream lines(text);
        for (long long start, end; lines >> start >> end;)
            ends[start] = end;
        std::vector<std::pair<long long, long long>> merged;
        for (auto [start, end] : ends) {
            if (!merged.empty() && start <= merged.back().second)
                merged.back().second = std::max(merged.back().second, end);
            else
                merged.emplace_back(start, end);
        }
        return merged;
    }

    double scale_;
    std::string path_;
};

constexpr const char *kPppAddress = "10.64.64.64";

// How long the dialer waits for the modem's answer to a command, in bench
// seconds.
constexpr double kAnswerSeconds = 3.0;

// The dialer's configuration: /etc/wvdial.conf's [Dialer Defaults] where the
// controller has one, else the controller's own settings.
struct DialerConfig {
    std::string modem = "/dev/ttyUSB5";
    std::vector<std::string> inits = {"ATZ", "AT+CGDCONT=1,\"IP\",\"internet\""};
    std::string dial_command = "ATDT";
    std::string phone = "*99#";
};

DialerConfig dialer_config()
{
    DialerConfig config;
    std::string text;
    int fd = ::open("/etc/wvdial.conf", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return config;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto trim = [](std::string t) {
        t.erase(0, t.find_first_not_of(" \t\r"));
        t.erase(t.find_last_not_of(" \t\r") + 1);
        return t;
    };
    std::map<int, std::string> inits;
    bool defaults = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            defaults = line == "[Dialer Defaults]";
            continue;
        }
        auto eq = line.find('=');
        if (!defaults || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "modem")
            config.modem = value;
        else if (lower == "phone")
            config.phone = value;
        else if (lower == "dial command")
            config.dial_command = value;
        else if (lower.size() == 5 && lower.rfind("init", 0) == 0 && lower[4] >= '1' && lower[4] <= '9')
            inits[lower[4] - '0'] = value;
    }
    if (!inits.empty()) {
        config.inits.clear();
        for (auto &[k, v] : inits)
            config.inits.push_back(v);
    }
    return config;
}

// The dialer: opens the modem with its configuration, sends its init
// strings and the dial command on the modem's AT port and waits for each
// answer; once the modem says CONNECT, ppp0 comes up after the bench's dial
// delay (counted from the dialer's start, or never). It keeps the link until
// it is told to stop (SIGTERM, SIGINT, SIGHUP), when it hangs up and takes
// ppp0 down, as pppd does, if the link is its own: a link another dialer
// made stays. It also gives up when its bench has gone, so that no dialer
// outlives the controller it dialed on.
class Dialer {
public:
    int run();

private:
    // clock: a sleep began, and the bench's clock runs faster from then on.
    enum class Wait { answer, signal, timeout, clock, gone };

    // Waits until the modem gives a final result code (in answer_), a stop
    // signal comes, the real instant `until` passes (-1: no end), the
    // bench's clock changes pace or the bench goes.
    Wait wait(long long until);
    // 0, EEXIST for a ppp0 that is another dialer's, or the errno.
    int bring_up();
    bool send(const std::string &command);
    int stopped();
    void take_down();

    BenchClock clock_;
    int port_ = -1;
    int signals_ = -1;
    int clock_watch_ = -1;
    int stop_signal_ = 0;
    std::string received_;
    std::string sent_;
    std::string answer_;
    bool up_ = false;
    ino_t link_ = 0; // the inode of the ppp0 this dialer made
};

bool Dialer::send(const std::string &command)
{
    std::fprintf(stderr, "--> Sending: %s\n", command.c_str());
    sent_ = command;
    answer_.clear();
    std::string line = command + "\r";
    return ::write(port_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

Dialer::Wait Dialer::wait(long long until)
{
    for (;;) {
        long long now = monotonic_ns();
        if (until >= 0 && now >= until)
            return Wait::timeout;
        // How often it looks whether the bench is still there.
        long long left = 1000000000LL;
        if (until >= 0)
            left = std::min(left, until - now);
        timespec timeout{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        pollfd p[3] = {{signals_, POLLIN, 0}, {port_, POLLIN, 0}, {clock_watch_, POLLIN, 0}};
        int n = ::ppoll(p, clock_watch_ >= 0 ? 3 : 2, &timeout, nullptr);
        if (n < 0 && errno != EINTR)
            return Wait::gone;
        if (n > 0 && (p[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            (void)!::read(signals_, &info, sizeof info);
            stop_signal_ = static_cast<int>(info.ssi_signo);
            return Wait::signal;
        }
        if (n > 0 && (p[2].revents & POLLIN)) {
            // The caller reckons its end afresh.
            char drain[4096];
            while (::read(clock_watch_, drain, sizeof drain) > 0) {
            }
            return Wait::clock;
        }
        if (n > 0 && (p[1].revents & POLLIN)) {
            char buf[512];
            ssize_t got = ::read(port_, buf, sizeof buf);
            if (got > 0)
                received_.append(buf, static_cast<size_t>(got));
            for (size_t end; (end = received_.find_first_of("\r\n")) != std::string::npos;) {
                std::string line = received_.substr(0, end);
                received_.erase(0, end + 1);
                if (line.empty() || line == sent_)
                    continue;
                std::fprintf(stderr, "%s\n", line.c_str());
                if (line == "OK" || line == "ERROR" || line == "NO CARRIER" || line == "BUSY" || line == "NO DIALTONE" ||
                    line == "NO ANSWER" || line.rfind("CONNECT", 0) == 0 || line.rfind("+CME ERROR", 0) == 0) {
                    answer_ = line;
                    return Wait::answer;
                }
            }
        }
        if (n == 0 && !karvo_bench::control("model").ok)
            return Wait::gone;
    }
}

int Dialer::stopped()
{
    int sig = stop_signal_;
    std::fprintf(stderr, "Caught signal %d:  Attempting to exit gracefully...\n--> Disconnecting.\n", sig);
    bool had = up_;
    take_down();
    std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    modem_trace("stopped by " + name + (had ? ", ppp0 down" : ", no link"));
    return 0;
}

int Dialer::bring_up()
{
    // Linked in, not renamed over: a ppp0 that is there already is another
    // dialer's link, and stays as it is.
    std::string path = net_file("ppp0");
    std::string temporary = path + ".new." + std::to_string(::getpid());
    if (!write_atomically(temporary, std::string("inet ") + kPppAddress + "\n")) {
        int err = errno;
        modem_trace("cannot bring ppp0 up: " + errno_text(err));
        return err ? err : EIO;
    }
    int rc = ::link(temporary.c_str(), path.c_str());
    int err = errno;
    struct stat st{};
    if (rc == 0 && ::stat(temporary.c_str(), &st) == 0)
        link_ = st.st_ino;
    ::unlink(temporary.c_str());
    if (rc != 0) {
        modem_trace(err == EEXIST ? "ppp0 is another dialer's link, none of its own" : "cannot bring ppp0 up: " + errno_text(err));
        return err;
    }
    up_ = true;
    modem_trace(std::string("ppp0 up inet ") + kPppAddress);
    std::fprintf(stderr, "--> Using interface ppp0\n--> local  IP address %s\n", kPppAddress);
    return 0;
}

void Dialer::take_down()
{
    if (!up_)
        return;
    struct stat st{};
    std::string path = net_file("ppp0");
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == link_)
        ::unlink(path.c_str());
    up_ = false;
}

int Dialer::run()
{
    const long long started = monotonic_ns();
    std::fputs("--> WvDial: Internet dialer version 1.61\n", stderr);
    DialerConfig config = dialer_config();
    port_ = ::open(config.modem.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port_ < 0) {
        int err = errno;
        modem_trace(err == ENOENT ? "no modem" : "cannot open " + config.modem + ": " + errno_text(err));
        std::fprintf(stderr, "--> Cannot open %s: %s\n", config.modem.c_str(), errno_text(err).c_str());
        return 1;
    }
    termios t;
    if (::tcgetattr(port_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(port_, TCSANOW, &t);
    }
    // What the modem answered to others before is no answer to this dialer.
    ::tcflush(port_, TCIFLUSH);

    auto delay_reply = karvo_bench::control("dial-delay");
    if (!delay_reply.ok)
        return refuse("cannot ask the bench for the dial delay: " + delay_reply.text);
    bool never = delay_reply.text == "never";
    double delay = never ? 0 : std::strtod(delay_reply.text.c_str(), nullptr);

    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signals_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals_ < 0)
        return refuse("signalfd: " + errno_text(errno));
    if (clock_.fast()) {
        // There from the start, so that the first sleep noted wakes the dialer.
        int fd = ::open(clock_.path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        clock_watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (clock_watch_ >= 0 && ::inotify_add_watch(clock_watch_, clock_.path().c_str(), IN_MODIFY) < 0) {
            ::close(clock_watch_);
            clock_watch_ = -1;
        }
    }

    modem_trace(never ? "dialing, no carrier will come" : "dialing, ppp0 after " + delay_reply.text + " s");
    std::fputs("--> Initializing modem.\n", stderr);
    std::vector<std::string> commands = config.inits;
    commands.push_back(config.dial_command + config.phone);
    for (size_t i = 0; i < commands.size(); ++i) {
        bool dial = i + 1 == commands.size();
        if (dial)
            std::fputs("--> Modem initialized.\n", stderr);
        if (!send(commands[i])) {
            modem_trace("gave up: cannot write to " + config.modem + ": " + errno_text(errno));
            return 1;
        }
        if (dial)
            std::fputs("--> Waiting for carrier.\n", stderr);
        const long long asked = monotonic_ns();
        Wait w;
        do
            w = wait(clock_.due(asked, kAnswerSeconds));
        while (w == Wait::clock || (w == Wait::answer && answer_.empty()));
        if (w == Wait::signal)
            return stopped();
        if (w == Wait::gone) {
            modem_trace("gave up: the bench has gone");
            return 1;
        }
        bool good = dial ? answer_.rfind("CONNECT", 0) == 0 : answer_ == "OK";
        if (!good) {
            std::fputs(w == Wait::timeout ? "--> Modem not responding.\n" : "--> Bad init string.\n", stderr);
            modem_trace("gave up: " + commands[i] + (w == Wait::timeout ? " got no answer" : " answered " + answer_));
            return 1;
        }
    }
    std::fputs("--> Carrier detected.  Starting PPP immediately.\n", stderr);
    bool settled = never; // up, or never to be
    for (;;) {
        long long until = settled ? -1 : clock_.due(started, delay);
        Wait w = wait(until);
        if (w == Wait::signal)
            return stopped();
        if (w == Wait::gone) {
            take_down();
            modem_trace("gave up: the bench has gone");
            return 1;
        }
        if (!settled && monotonic_ns() >= clock_.due(started, delay)) {
            settled = true;
            if (int err = bring_up(); err != 0 && err != EEXIST)
                return refuse("cannot write " + net_file("ppp0") + ": " + errno_text(err));
        }
    }
}

int wvdial(int, char **) { return Dialer().run(); }

// --- pkill, killall: only ever within this bench ---

// The bench has no process namespace of its own, so a program's pkill or
// killall would reach every process of the host. These reach only the
// processes of this bench (those whose environment names its state folder),
// so that a product which stops programs by name can be run, and its fault
// shown, without ending anything outside.
struct Process {
    pid_t pid;
    std::string comm;    // the kernel's process name, at most 15 characters
    std::string cmdline; // the arguments joined by spaces
};

std::string read_proc(pid_t pid, const char *what)
{
    int fd = ::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::vector<Process> bench_processes()
{
    std::vector<Process> found;
    std::string mark = "KARVO_BENCH_STATE=" + bench_state();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent *entry = ::readdir(proc)) {
        int pid = 0;
        if (!to_int(entry->d_name, pid) || pid <= 0 || pid == ::getpid())
            continue;
        std::string environ = read_proc(pid, "environ");
        bool ours = false;
        for (size_t at = 0; at < environ.size() && !ours;) {
            size_t end = std::min(environ.find('\0', at), environ.size());
            ours = environ.compare(at, end - at, mark) == 0;
            at = end + 1;
        }
        if (!ours)
            continue;
        std::string comm = read_proc(pid, "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        std::string cmdline = read_proc(pid, "cmdline");
        while (!cmdline.empty() && cmdline.back() == '\0')
            cmdline.pop_back();
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found.push_back({pid, comm, cmdline});
    }
    ::closedir(proc);
    return found;
}

// "-9", "-KILL", "-SIGTERM": a signal option; 0 when text is none.
int signal_option(const char *text)
{
    if (text[0] != '-' || !text[1])
        return 0;
    int number = 0;
    if (to_int(text + 1, number))
        return number > 0 && number < 65 ? number : 0;
    std::string_view name(text + 1);
    if (name.rfind("SIG", 0) == 0)
        name.remove_prefix(3);
    const std::pair<std::string_view, int> names[] = {{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT},
                                                      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
                                                      {"USR2", SIGUSR2}};
    for (const auto &[n, sig] : names)
        if (n == name)
            return sig;
    return 0;
}

int pkill(int argc, char **argv)
{
    const std::string usage = "usage: pkill [-SIGNAL] [-f] PATTERN (processes of this bench only)";
    bool full = false;
    int sig = SIGTERM;
    const char *pattern = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-f")
            full = true;
        else if (int s = signal_option(argv[i]))
            sig = s;
        else if (argv[i][0] != '-' && !pattern)
            pattern = argv[i];
        else
            return refuse(usage);
    }
    if (!pattern)
        return refuse(usage);
    regex_t re;
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return refuse(std::string("bad pattern ") + pattern);
    int matched = 0;
    for (const auto &p : bench_processes())
        if (::regexec(&re, (full ? p.cmdline : p.comm).c_str(), 0, nullptr, 0) == 0 && ::kill(p.pid, sig) == 0)
            ++matched;
    ::regfree(&re);
    return matched > 0 ? 0 : 1;
}

int killall(int argc, char **argv)
{
    const std::string usage = "usage: killall [-q] [-SIGNAL] NAME... (processes of this bench only)";
    bool quiet = false;
    int sig = SIGTERM;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-q")
            quiet = true;
        else if (int s = signal_option(argv[i]))
            sig = s;
        else if (argv[i][0] != '-')
            names.push_back(argv[i]);
        else
            return refuse(usage);
    }
    if (names.empty())
        return refuse(usage);
    auto processes = bench_processes();
    int status = 0;
    for (const auto &name : names) {
        // The kernel keeps 15 characters of a name.
        std::string comm = name.substr(0, 15);
        int killed = 0;
        for (const auto &p : processes)
            if (p.comm == comm && ::kill(p.pid, sig) == 0)
                ++killed;
        if (killed == 0) {
            if (!quiet)
                std::fprintf(stderr, "%s: no process found\n", name.c_str());
            status = 1;
        }
    }
    return status;
}

struct Tool {
    std::string_view name;
    int (*run)(int argc, char **argv);
};

constexpr Tool kTools[] = {
    {"beep", beep},
    {"led", led},
    {"rsw", rsw},
    {"ds2401_read", ds2401_read},
    {"ifconfig", ifconfig},
    {"networking", networking},
    {"fw_setenv", fw_setenv},
    {"fw_printenv", fw_printenv},
    {"ax8817x_ioctl", ax8817x_ioctl},
    {"mount", bench::shell_tools::mount},
    {"umount", bench::shell_tools::umount},
    {"ntp", bench::shell_tools::ntp_service},
    {"ntpdate", bench::shell_tools::ntpdate},
    {"dpkg-reconfigure", bench::shell_tools::dpkg_reconfigure},
    {"hwclock", bench::shell_tools::hwclock},
    {"sync", bench::shell_tools::sync},
    {"eeprog", bench::shell_tools::eeprog},
    {"lspci", bench::shell_tools::lspci},
    {"arecord", bench::shell_tools::arecord},
    {"aplay", bench::shell_tools::aplay},
    {"dmesg", dmesg},
    {"wvdial", wvdial},
    {"pkill", pkill},
    {"killall", killall},
};

// The runner lays a link for every tool in its table; each must have its
// program here.
consteval bool every_place_has_a_tool()
{
    if (std::size(kTools) != std::size(bench::kToolPlaces))
        return false;
    for (size_t i = 0; i < std::size(kTools); ++i)
        if (kTools[i].name != bench::kToolPlaces[i].name)
            return false;
    return true;
}
static_assert(every_place_has_a_tool(), "kTools and bench::kToolPlaces must name the same tools in the same order");

} // namespace

int main(int argc, char **argv)
{
    std::string_view called = argc > 0 && argv[0] ? argv[0] : "";
    std::string_view base = called.substr(called.rfind('/') + 1);
    for (const auto &tool : kTools) {
        if (tool.name != base)
            continue;
        g_name = tool.name.data();
        if (!record_call(argc, argv))
            return 1;
        return tool.run(argc, argv);
    }
    std::string names;
    for (const auto &tool : kTools) {
        names += ' ';
        names += tool.name;
    }
    std::fprintf(stderr, "karvo-bench-tool: called as %.*s; run it through a link named after a tool:%s\n",
                 static_cast<int>(called.size()), called.data(), names.c_str());
    return 2;
}
