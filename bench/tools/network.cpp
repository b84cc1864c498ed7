// The network tools: ifconfig, /etc/init.d/networking, fw_setenv and
// fw_printenv (the boot loader's environment) and ax8817x_ioctl (the eth1
// controller's EEPROM and MAC). They rely only on the state folder's net/,
// bootenv and ax88179/ files, which the runner lays out before the run.
#include "families.h"
#include "tool_support.h"
#include "control/bench_control.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench::tools {

namespace {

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

} // namespace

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

namespace {

// What the factory's DHCP server leases each interface.
std::string dhcp_lease(const std::string &name) { return name == "eth0" ? "10.20.0.100" : "10.20.1.100"; }

} // namespace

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

namespace {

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

} // namespace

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

namespace {

bool is_mac(std::string_view text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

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

} // namespace bench::tools
