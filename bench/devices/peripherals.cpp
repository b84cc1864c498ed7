// The controller's peripherals the shell-driven board tests reach: the
// microSD card and block devices, the board EEPROM, the RTC and NTP server,
// the PCIe and sound cards, and the controller's own /tmp. Relies on the
// mounts of the runner's sandbox being in place when it sets them up.
#include "peripherals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {

const char kShellBenchUsage[] =
    "\n"
    "Storage, clock, EEPROM, PCIe and audio (trace/clock.log, eeprom.log, audio.log, syslog.log):\n"
    "  --sd none|empty|unmountable|DIR  the microSD card: none in the slot (no mmcblk1p1), an empty one,\n"
    "                       one whose file system does not mount (mount fails as on a bad superblock), or\n"
    "                       one whose files are a copy of DIR; the card lives in STATE/sd/card and is kept\n"
    "                       across runs until another is put in (default: the state's card, else empty),\n"
    "                       even when DIR is gone\n"
    "  --ntp reachable|unreachable|HOST  whether ntpdate reaches the time server (or only HOST answers)\n"
    "  --eeprom ok|stuck|absent  the 64 KiB board EEPROM at I2C bus 2, 0x50: working, writes that do not\n"
    "                       take, or no chip; its contents live in STATE/peripherals/eeprom-2-0x50.bin\n"
    "  --pcie LIST|none     the PCIe cards lspci shows, e.g. 14e4:43ec (default) or 168c:0034,168c:002a\n"
    "  --audio ok|absent    the sound card arecord and aplay use\n"
    "  --read-only DIR      DIR inside the controller is mounted read-only (repeatable)\n"
    "  --cwd DIR            the command starts in DIR inside the controller (default: /root, root's home there)\n";

namespace {

bool hex4(const std::string &s)
{
    return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string pcie_lines(const std::string &list, std::string &error)
{
    if (list == "none")
        return {};
    std::string lines;
    std::istringstream in(list);
    for (std::string card; std::getline(in, card, ',');) {
        auto colon = card.find(':');
        if (colon == std::string::npos || !hex4(card.substr(0, colon)) || !hex4(card.substr(colon + 1))) {
            error = "--pcie wants VENDOR:DEVICE,... in hexadecimal (e.g. 14e4:43ec) or none, not " + list;
            return {};
        }
        lines += card + "\n";
    }
    if (lines.empty())
        error = "--pcie wants VENDOR:DEVICE,... or none";
    return lines;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string errno_text() { return std::strerror(errno); }

// The card in the slot: made anew from what --sd names when that differs
// from what the kept card was made from, kept otherwise (the same card, with
// whatever the controller wrote on it). STATE/sd/slot says what the slot
// holds: none, a card, or an unmountable one, a card of its own whose files
// nobody reads, so that the next card put in is a new one.
std::string set_up_card(const std::string &dir, const std::string &wanted_option, bool &inserted)
{
    std::string sd = dir + "/sd", card = sd + "/card";
    std::error_code ec;
    fs::create_directories(sd, ec);
    std::string source = read_text(sd + "/source");
    source = source.substr(0, source.find('\n'));
    std::string slot = read_text(sd + "/slot");
    slot = slot.substr(0, slot.find('\n'));
    std::string wanted = wanted_option;
    if (wanted.empty()) {
        inserted = slot != "none";
        if (!inserted || slot == "unmountable")
            return {};
        // The card in the slot is the one the state keeps, whatever became
        // of the folder it was first copied from.
        if (fs::is_directory(card))
            return {};
        wanted = source.empty() ? "empty" : source;
        // Only a card that went missing from the state is made again.
        if (wanted != "empty" && !fs::is_directory(wanted))
            return "the card " + card + " is gone, and so is " + wanted +
                   ", the folder it was copied from; put a card in with --sd none, empty, unmountable or a folder";
    }
    inserted = wanted != "none";
    bool unmountable = wanted == "unmountable";
    if (!write_text(sd + "/slot", unmountable ? "unmountable\n" : inserted ? "card\n" : "none\n"))
        return "cannot write " + sd + "/slot";
    if (!inserted)
        return {};
    if (unmountable) {
        fs::remove_all(card, ec);
        if (ec)
            return "cannot take the card out of " + card + " (" + ec.message() + ")";
        if (!write_text(sd + "/source", "unmountable\n"))
            return "cannot write " + sd + "/source";
        return {};
    }
    if (wanted != "empty") {
        std::string from = fs::canonical(wanted, ec).string();
        if (ec || !fs::is_directory(from))
            return "--sd wants none, empty, unmountable or a folder, not " + wanted;
        wanted = from;
    }
    if (wanted == source && fs::is_directory(card))
        return {};
    fs::remove_all(card, ec);
    if (!fs::create_directories(card, ec))
        return "cannot make the card in " + card + " (" + ec.message() + ")";
    if (wanted != "empty") {
        fs::copy(wanted, card, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec)
            return "cannot copy " + wanted + " onto the card (" + ec.message() + ")";
    }
    if (!write_text(sd + "/source", wanted + "\n"))
        return "cannot write " + sd + "/source";
    return {};
}

// What the kernel shows of the block devices: the eMMC always, the card's
// partition only with a card in the slot.
std::string set_up_block_devices(bool card)
{
    std::error_code ec;
    if (!fs::create_directories("/sys/class/block", ec))
        return "cannot make /sys/class/block (" + ec.message() + ")";
    std::vector<std::string> names = {"mmcblk0", "mmcblk0boot0", "mmcblk0boot1", "mmcblk0p1", "mmcblk0p2", "mmcblk0rpmb"};
    if (card) {
        names.push_back("mmcblk1");
        names.push_back("mmcblk1p1");
    }
    for (const auto &name : names) {
        std::string disk = name.substr(0, 7);
        std::string host = disk == "mmcblk0" ? "2194000.mmc/mmc_host/mmc2/mmc2:0001" : "2190000.mmc/mmc_host/mmc1/mmc1:aaaa";
        std::string target = "../../devices/platform/soc/2100000.bus/" + host + "/block/" + disk + (name == disk ? "" : "/" + name);
        if (::symlink(target.c_str(), ("/sys/class/block/" + name).c_str()) != 0)
            return "cannot make /sys/class/block/" + name + " (" + errno_text() + ")";
        // The node: the bench's tools only look for it.
        int fd = ::open(("/dev/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0)
            return "cannot make /dev/" + name + " (" + errno_text() + ")";
        ::close(fd);
    }
    for (int bus = 0; bus <= 2; ++bus) {
        std::string node = "/dev/i2c-" + std::to_string(bus);
        int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0)
            return "cannot make " + node + " (" + errno_text() + ")";
        ::close(fd);
    }
    return {};
}

std::string set_up_peripherals(const std::string &dir, const ShellBenchOptions &o)
{
    std::string p = dir + "/peripherals/";
    std::error_code ec;
    fs::create_directories(p, ec);
    std::string error;
    std::string cards = pcie_lines(o.pcie, error);
    if (!error.empty())
        return error;
    bool rtc_set = fs::exists(p + "rtc");
    // A run is a boot: ntpd starts, and the system clock comes from the
    // real-time clock when that was ever set.
    const std::map<std::string, std::string> settings = {
        {"ntp", o.ntp + "\n"},       {"eeprom", o.eeprom + "\n"},
        {"pcie", cards},             {"audio", o.audio + "\n"},
        {"ntp-service", "running\n"}, {"clock", rtc_set ? "rtc\n" : ""},
    };
    for (const auto &[name, text] : settings)
        if (!write_text(p + name, text))
            return "cannot write " + p + name;
    std::string image = p + "eeprom-2-0x50.bin";
    if (!fs::exists(image) || fs::file_size(image, ec) != 65536) {
        // A new chip reads all ones.
        if (!write_text(image, std::string(65536, '\xff')))
            return "cannot write " + image;
    }
    return {};
}

bool g_private_tmp = false;

// The controller's own /tmp, so that its fixed file names (the EEPROM test's
// dumps) neither meet the host's nor another bench's. The host's entries
// that hold the state folder (keep[0]), the bench's programs, the command
// and the working folder stay reachable at their paths.
std::string set_up_private_tmp(const std::vector<std::string> &keep)
{
    std::error_code ec;
    std::string tmp = fs::canonical("/tmp", ec).string();
    if (ec)
        return "cannot find /tmp (" + ec.message() + ")";
    std::map<std::string, int> entries;
    for (const auto &path : keep) {
        std::string p = fs::weakly_canonical(path, ec).string();
        if (ec || p.rfind(tmp + "/", 0) != 0)
            continue;
        std::string name = p.substr(tmp.size() + 1);
        name = name.substr(0, name.find('/'));
        if (name.empty() || entries.count(name))
            continue;
        int fd = ::open((tmp + "/" + name).c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            return "cannot open " + tmp + "/" + name + " (" + errno_text() + ")";
        entries[name] = fd;
    }
    // The working folder stays the command's even when it is /tmp itself (a
    // process holds its folder, not its name); the state folder cannot.
    if (!keep.empty() && fs::weakly_canonical(keep[0], ec) == fs::path(tmp))
        return "the controller gets a /tmp of its own, so the state folder cannot be /tmp itself";
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return "cannot mount a tmpfs on " + tmp + " (" + errno_text() + ")";
    g_private_tmp = true;
    for (const auto &[name, fd] : entries) {
        std::string target = tmp + "/" + name;
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return "cannot look at the host's " + target + " (" + errno_text() + ")";
        int made = S_ISDIR(st.st_mode) ? ::mkdir(target.c_str(), 0700)
                                       : ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (made != 0)
            return "cannot make " + target + " (" + errno_text() + ")";
        std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "cannot keep the host's " + target + " (" + errno_text() + ")";
        ::close(fd);
    }
    return {};
}

std::string set_up_read_only(const std::string &folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return "cannot make " + folder + " read-only (" + errno_text() + ")";
    return {};
}

} // namespace

bool shell_bench_option(ShellBenchOptions &o, int argc, char **argv, int &i, std::string &error)
{
    std::string a = argv[i];
    static const std::map<std::string, std::string ShellBenchOptions::*> kValues = {
        {"--sd", &ShellBenchOptions::sd},         {"--ntp", &ShellBenchOptions::ntp},
        {"--eeprom", &ShellBenchOptions::eeprom}, {"--pcie", &ShellBenchOptions::pcie},
        {"--audio", &ShellBenchOptions::audio},   {"--cwd", &ShellBenchOptions::cwd},
    };
    auto field = kValues.find(a);
    if (field == kValues.end() && a != "--read-only")
        return false;
    static const std::map<std::string, std::string> kWants = {
        {"--sd", "none, empty, unmountable or a folder"},
        {"--ntp", "reachable, unreachable or a host"},
        {"--eeprom", "ok, stuck or absent"},
        {"--pcie", "VENDOR:DEVICE,... in hexadecimal (e.g. 14e4:43ec) or none"},
        {"--audio", "ok or absent"},
        {"--cwd", "an absolute folder of the controller"},
        {"--read-only", "an absolute folder of the controller"},
    };
    // Without its value the option would take the next one, or the command,
    // for it.
    if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--")) {
        error = a + " wants a value: " + kWants.at(a);
        return true;
    }
    if (!*argv[i + 1]) {
        error = a + " wants " + kWants.at(a) + ", not \"\"";
        return true;
    }
    std::string v = argv[++i];
    if (a == "--read-only") {
        if (v[0] != '/')
            error = "--read-only wants an absolute folder of the controller, not " + v;
        o.read_only.push_back(v);
        return true;
    }
    o.*(field->second) = v;
    if (a == "--eeprom" && v != "ok" && v != "stuck" && v != "absent")
        error = "--eeprom wants ok, stuck or absent, not " + v;
    else if (a == "--audio" && v != "ok" && v != "absent")
        error = "--audio wants ok or absent, not " + v;
    else if (a == "--ntp" && v.find_first_of(" \t\n") != std::string::npos)
        error = "--ntp wants reachable, unreachable or a host, not " + v;
    else if (a == "--pcie")
        pcie_lines(v, error);
    else if (a == "--cwd" && v[0] != '/')
        error = "--cwd wants an absolute folder of the controller, not " + v;
    return true;
}

std::string set_up_shell_bench(const std::string &dir, const ShellBenchOptions &o, const std::vector<std::string> &keep)
{
    bool card = false;
    std::string error = set_up_card(dir, o.sd, card);
    if (error.empty())
        error = set_up_peripherals(dir, o);
    if (error.empty())
        error = set_up_block_devices(card);
    std::error_code ec;
    if (error.empty() && !fs::is_directory("/mnt/sd") && !fs::create_directories("/mnt/sd", ec))
        error = "cannot make /mnt/sd (" + ec.message() + ")";
    if (error.empty())
        error = set_up_private_tmp(keep);
    for (const auto &folder : o.read_only)
        if (error.empty())
            error = set_up_read_only(folder);
    return error;
}

void release_private_tmp()
{
    if (g_private_tmp)
        ::umount2("/tmp", MNT_DETACH);
    g_private_tmp = false;
}

} // namespace bench
