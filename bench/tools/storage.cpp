// The storage tools: mount and umount of the microSD card, and sync. They
// rely on the card the runner's peripherals set-up keeps in DIR/sd and on
// the mount table of the command's namespace.
#include "shell_tools.h"
#include "shell_support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace bench::shell_tools {

namespace fs = std::filesystem;

namespace {

// --- storage: the microSD card ---

constexpr const char kCardDevice[] = "/dev/mmcblk1p1";

std::string sd_dir() { return state_dir() + "/sd"; }

std::string card_dir() { return sd_dir() + "/card"; }

// The card is in the slot when the kernel shows its partition.
// (Its entry there is a link into the device tree, which the bench has not.)
bool card_inserted()
{
    struct stat st;
    return ::lstat("/sys/class/block/mmcblk1p1", &st) == 0 && ::access(kCardDevice, F_OK) == 0;
}

// A card in the slot whose file system the kernel cannot read.
bool card_unmountable()
{
    std::string slot;
    return read_file(sd_dir() + "/slot", slot) && slot.substr(0, slot.find('\n')) == "unmountable";
}

std::string mounts()
{
    std::string text;
    read_file("/proc/self/mounts", text);
    return text;
}

// What of a line of /proc/self/mountinfo the card's checks use.
struct Mount {
    long id = 0, parent = 0;
    dev_t device = 0; // the file system's, as stat(2) gives it for the mount's root
    std::string point, source;
};

// A field as the kernel writes it, with octal escapes for space, tab, line
// feed and backslash.
std::string unescape(std::string_view field)
{
    auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The mounts of this process's namespace, in the kernel's order.
std::vector<Mount> mount_table()
{
    std::vector<Mount> table;
    std::string text;
    if (!read_file("/proc/self/mountinfo", text))
        return table;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Mount m;
        std::string device, root, point, word, type, source;
        if (!(fields >> m.id >> m.parent >> device >> root >> point))
            continue;
        // The mount's options and optional fields, up to the separator; then
        // the file system's type and its source.
        while (fields >> word && word != "-") {
        }
        unsigned major = 0, minor = 0;
        if (word != "-" || !(fields >> type >> source) || std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        m.device = makedev(major, minor);
        m.point = unescape(point);
        m.source = unescape(source);
        table.push_back(m);
    }
    return table;
}

// The mount a path shows: of those at the path, the one nothing is mounted
// on, and only while the path still leads to it (a mount over a folder above
// hides it without taking it out of the table).
const Mount *visible_at(const std::vector<Mount> &table, const std::string &point)
{
    const Mount *top = nullptr;
    for (const auto &m : table) {
        bool covered = std::any_of(table.begin(), table.end(),
                                   [&](const Mount &over) { return over.point == point && over.parent == m.id; });
        if (m.point == point && !covered)
            top = &m;
    }
    struct stat st;
    if (!top || ::stat(point.c_str(), &st) != 0 || st.st_dev != top->device)
        return nullptr;
    return top;
}

// Whether the card is what the folder (a canonical path) shows: as the
// kernel sees it, the topmost mount there is one of the card's partition.
bool card_shown_at(const std::vector<Mount> &table, const std::string &point)
{
    const Mount *top = visible_at(table, point);
    return top && top->source == kCardDevice;
}

// A folder where the card shows already, or empty.
std::string card_mount_point(const std::vector<Mount> &table)
{
    for (const auto &m : table)
        if (m.source == kCardDevice && card_shown_at(table, m.point))
            return m.point;
    return {};
}

// Run without root, the bench is root of a user namespace of its own only;
// an overlay there keeps its marks in user.* attributes.
// Whether this process is in a user namespace other than the host's (the
// command always is; the bench is when it runs without root). The host's
// own has a fixed number, which no other namespace gets.
bool in_user_namespace()
{
    constexpr ino_t kHostUserNamespace = 0xEFFFFFFDU;
    struct stat own {};
    return ::stat("/proc/self/ns/user", &own) == 0 && own.st_ino != kHostUserNamespace;
}

bool empty_folder(const std::string &path)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (const dirent *entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            empty = false;
    ::closedir(dir);
    return empty;
}

// The card's files at the mount point as a file system of its own: what is
// written there lands in STATE/sd/card, and the kernel's mount table names
// the card's partition as its source, as on a controller (a bind mount would
// name the host's disk). An overlay with an empty folder beneath does both;
// its work folder lies beside the card, never on it. Returns an empty text
// or what went wrong.
std::string mount_card(const std::string &point)
{
    std::string beneath = sd_dir() + "/empty", work = sd_dir() + "/work";
    for (const auto &folder : {beneath, work})
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return "cannot make " + folder + " (" + std::strerror(errno) + ")";
    // Whatever lay there would show on the card, and removing it from the
    // card would leave whiteouts in the card's folder.
    if (!empty_folder(beneath))
        return beneath + " must be empty";
    std::string options = "lowerdir=" + beneath + ",upperdir=" + card_dir() + ",workdir=" + work + ",index=off";
    if (in_user_namespace())
        options += ",userxattr";
    // uuid=off keeps the overlay's identity off the card's folder; kernels
    // before 5.15 know no such option and store none anyway.
    if (::mount(kCardDevice, point.c_str(), "overlay", MS_NOSUID | MS_NODEV, (options + ",uuid=off").c_str()) == 0)
        return {};
    if (errno == EINVAL && ::mount(kCardDevice, point.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        return {};
    return std::strerror(errno);
}

// The marks overlayfs leaves on folders (a folder made at the top of the
// card is marked opaque) mean nothing on a card, which has no layers: taken
// off once the card is mounted nowhere, so that it holds its files only.
void clear_overlay_marks(const std::string &card)
{
    auto clear = [](const std::string &path) {
        char names[4096];
        ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
        for (ssize_t at = 0; at < size;) {
            std::string_view name(names + at);
            at += static_cast<ssize_t>(name.size()) + 1;
            if (name.rfind("trusted.overlay.", 0) == 0 || name.rfind("user.overlay.", 0) == 0)
                (void)::lremovexattr(path.c_str(), std::string(name).c_str());
        }
    };
    clear(card);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(card, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        clear(it->path().string());
}

} // namespace

int mount(int argc, char **argv)
{
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-t" || a == "-o") {
            if (++i >= argc)
                return say("mount", "option " + a + " requires an argument");
        } else if (a == "-r" || a == "-w" || a == "-v") {
        } else if (!a.empty() && a[0] == '-') {
            return say("mount", "the bench does not model the option " + a);
        } else {
            places.push_back(a);
        }
    }
    if (places.empty()) {
        std::fputs(mounts().c_str(), stdout);
        return 0;
    }
    if (places.size() != 2)
        return say("mount", "usage: mount [-t TYPE] [-o OPTIONS] DEVICE DIR");
    const std::string &device = places[0], &target = places[1];
    if (device != kCardDevice)
        return say("mount", target + ": the bench has no file system on " + device + ".", 32);
    if (!card_inserted())
        return say("mount", target + ": special device " + device + " does not exist.", 32);
    struct stat st;
    char point[PATH_MAX];
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !::realpath(target.c_str(), point))
        return say("mount", target + ": mount point does not exist.", 32);
    // Named from here on as the kernel has it, as util-linux does.
    const std::string where = point;
    auto table = mount_table();
    if (card_shown_at(table, where))
        return say("mount", where + ": " + device + " already mounted on " + where + ".", 32);
    if (card_unmountable())
        return say("mount",
                   where + ": wrong fs type, bad option, bad superblock on " + device +
                       ", missing codepage or helper program, or other error.",
                   32);
    // Mounted elsewhere already: the same file system shows here too, as the
    // kernel mounts a partition's one file system at a second place.
    std::string error;
    if (std::string there = card_mount_point(table); !there.empty()) {
        if (::mount(there.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
            error = std::strerror(errno);
    } else {
        error = mount_card(where);
    }
    if (!error.empty())
        return say("mount", where + ": cannot mount " + device + ": " + error + ".", 32);
    return 0;
}

int umount(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-')
        return say("umount", "usage: umount DIR");
    std::string target = argv[1];
    if (target == kCardDevice) {
        // By device: wherever the card is mounted.
        return say("umount", target + ": the bench unmounts the card by its mount point only", 32);
    }
    char point[PATH_MAX];
    if (::access(target.c_str(), F_OK) != 0 || !::realpath(target.c_str(), point))
        return say("umount", target + ": no mount point specified.", 32);
    // Only the card is the bench's to unmount; the controller's own file
    // systems stay where they are.
    const std::string where = point;
    if (!card_shown_at(mount_table(), where))
        return say("umount", where + ": not mounted.", 32);
    if (::umount2(point, 0) != 0)
        return say("umount",
                   where + (errno == EBUSY ? std::string(": target is busy.")
                                           : ": " + std::string(std::strerror(errno)) + "."),
                   32);
    auto table = mount_table();
    if (std::none_of(table.begin(), table.end(), [](const Mount &m) { return m.source == kCardDevice; }))
        clear_overlay_marks(card_dir());
    return 0;
}

int sync(int argc, char **)
{
    if (argc > 1)
        return say("sync", "the bench syncs everything; it takes no arguments");
    ::sync();
    return 0;
}

} // namespace bench::shell_tools
