// The controller's files the runner lays out before the command: the
// preloads of each architecture, the links to the tool program, the
// serial-number chip's cache and the network's files. Relies on the
// tools' table of places and on the state folder.
#include "controller_files.h"

#include "failure.h"
#include "sandbox.h"
#include "state_folder.h"
#include "tools/tools.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench::runner {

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

namespace {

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
void check_tool_place(const std::string &path, const char *program = "karvo-bench-tool")
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || (S_ISCHR(st.st_mode) && st.st_rdev == 0))
        return;
    std::error_code ec;
    if (S_ISLNK(st.st_mode) && fs::read_symlink(path, ec).filename() == program && !ec)
        return;
    fail(path + " is in the place of one of the bench's tools and is not a link the bench laid; the bench"
                " replaces only its own links: move it away");
}

} // namespace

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
    check_tool_place(folder + "/karvo-bench", "karvo-bench");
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
    // The bench itself on the command's PATH, for `karvo-bench ctl` from a
    // shell on the controller; like the tools, it never takes the place of
    // somebody's own file.
    std::error_code self_ec;
    const auto self = fs::read_symlink("/proc/self/exe", self_ec);
    if (self_ec)
        fail("cannot find the bench's own program (" + self_ec.message() + ")");
    link_or_fail(self.string(), folder + "/karvo-bench");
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

} // namespace bench::runner
