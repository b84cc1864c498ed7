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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <linux/input-event-codes.h>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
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
    for (const auto &tool : kTools)
        names += " " + std::string(tool.name);
    std::fprintf(stderr, "karvo-bench-tool: called as %.*s; run it through a link named after a tool:%s\n",
                 static_cast<int>(called.size()), called.data(), names.c_str());
    return 2;
}
