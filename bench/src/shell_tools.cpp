// The storage, clock, EEPROM, PCIe and audio tools of the controller, as the
// bench models them (see shell_tools.h for the state they act on). Their
// messages and exit statuses are those of the real tools where a product
// could rely on them; their waits are real sleeps, which --fast shortens.
#include "shell_tools.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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

// Hands the status back so that a tool can end with return say(...). The default of 1 serves usage
// errors and most failures; mount and umount pass 32 where the mount itself is at fault.
int say(const char *tool, const std::string &message, int status = 1)
{
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return status;
}

// With the variable unset the text is empty, and the paths built on it start at the root folder.
std::string state_dir()
{
    const char *state = std::getenv("KARVO_BENCH_STATE");
    return state ? state : "";
}

std::string part(const std::string &name) { return state_dir() + "/peripherals/" + name; }

// Reads until read() returns 0 instead of asking for the size first, so pipes and /proc files come
// through whole; eeprog uses it on /dev/stdin and mounts() on /proc/self/mounts. After a read
// error text still holds the part that came in, so callers must heed the result.
bool read_file(const std::string &path, std::string &text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The first line of a setting, without its line feed; empty when missing.
std::string setting(const std::string &name)
{
    // A missing file and an empty one look the same to the caller. hwclock builds on that: the
    // clock setting is an empty file until something has set the clock.
    std::string text;
    if (!read_file(part(name), text))
        return {};
    return text.substr(0, text.find('\n'));
}

// write() may take less than it is given, on a pipe for instance, so pointer and size move on by
// what went out until nothing is left.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as a failure as well, since trying again without progress could
        // loop for ever.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces a state file whole, so a tool killed half-way leaves the old one.
bool store(const std::string &path, const std::string &text)
{
    // The temporary file lies in the same folder because rename() replaces a file in one step only
    // within one file system.
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    // close() stands first so that it runs after a failed write too. Its own failure counts, and
    // the old file is then left in place.
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The trace is a side record: when its file cannot be opened the tool goes on with the same
// messages and status. O_APPEND with one write a line keeps tools running at the same time from
// overwriting each other's lines.
void trace(const char *name, const std::string &line)
{
    std::string path = state_dir() + "/trace/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void pause_for(double seconds)
{
    struct timespec t;
    // Splits the time into whole seconds and nanoseconds: 0.2 becomes 0 s and about 200000000 ns,
    // 4 becomes 4 s and 0 ns. A signal can end the wait early, as the rest is not slept.
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    ::nanosleep(&t, nullptr);
}

bool parse_number(std::string_view text, long &value, int base = 0)
{
    // Base 0 lets the prefix decide: 0x50 is 80, 050 is 40 and 50 is 50. Trailing characters,
    // negative numbers and numbers too large for a long are refused, but value may have been
    // changed by then.
    if (text.empty() || text.size() > 20)
        return false;
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    value = std::strtol(copy.c_str(), &end, base);
    return errno == 0 && end && *end == '\0' && value >= 0;
}

// --- storage: the microSD card ---

constexpr const char kCardDevice[] = "/dev/mmcblk1p1";

std::string sd_dir() { return state_dir() + "/sd"; }

std::string card_dir() { return sd_dir() + "/card"; }

// The card is in the slot when the kernel shows its partition.
// (Its entry there is a link into the device tree, which the bench has not.)
bool card_inserted()
{
    // lstat asks for the link itself; stat would follow it and fail even with a card in the slot.
    // The setup makes the link and the device node together, and neither without a card.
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

// --- clock ---

namespace {

// As the RTC record keeps it, or (long) as date(1) prints it.
std::string utc_text(std::time_t t, bool long_form = false)
{
    // The short form pads with zeros and is what goes into the rtc file; in the long form %e pads
    // a one-digit day with a space, as date does.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    if (long_form)
        std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S UTC %Y", &tm);
    else
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

} // namespace

int ntp_service(int argc, char **argv)
{
    // No process is started or stopped, only the word in the ntp-service setting changes. ntpdate
    // reads it to decide whether the port is taken, so stop has to come before ntpdate; the setup
    // puts it back to running in every run.
    std::string action = argc == 2 ? argv[1] : "";
    std::string now = setting("ntp-service");
    if (action == "stop") {
        store(part("ntp-service"), "stopped\n");
        std::printf("[ ok ] Stopping NTP server: ntpd.\n");
    } else if (action == "start" || action == "restart") {
        store(part("ntp-service"), "running\n");
        std::printf("[ ok ] Starting NTP server: ntpd.\n");
    } else if (action == "status") {
        std::printf("NTP server is %s.\n", now == "running" ? "running" : "not running");
        // 3 is what init scripts return for a service that is not running, so a caller can go by
        // the status alone.
        return now == "running" ? 0 : 3;
    } else {
        return say("/etc/init.d/ntp", "usage: /etc/init.d/ntp {start|stop|restart|status}");
    }
    return 0;
}

// Ends in one of three ways, tried in this order: the port is held, no server answers, or the time
// is set. The host's clock is not touched; success only writes ntp HOST to the clock setting,
// where hwclock -w finds the source of the time.
int ntpdate(int argc, char **argv)
{
    bool to_syslog = false;
    std::string host;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-s")
            to_syslog = true;
        else if (a == "-u" || a == "-b" || a == "-q")
            continue;
        else if (a[0] == '-')
            return say("ntpdate", "the bench does not model the option " + a);
        else if (host.empty())
            host = a;
        else
            return say("ntpdate", "the bench asks one server only");
    }
    if (host.empty())
        return say("ntpdate", "no servers can be used, exiting");
    // With -s the messages go to the system log, not to the terminal.
    auto message = [&](const std::string &text) {
        std::string line = "ntpdate[" + std::to_string(::getpid()) + "]: " + text;
        if (to_syslog)
            trace("syslog.log", line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    };
    // A running ntpd holds the NTP port.
    if (setting("ntp-service") == "running") {
        // Checked before the server is asked, so this failure comes at once and without the four
        // seconds' wait.
        message("the NTP socket is in use, exiting");
        trace("clock.log", "ntpdate " + host + ": socket in use");
        return 1;
    }
    std::string answering = setting("ntp");
    // The setting reachable lets every host answer; a host name there lets just that host answer,
    // compared letter by letter with the argument.
    if (answering != "reachable" && answering != host) {
        // Its four queries time out one after another.
        pause_for(4);
        message("no server suitable for synchronization found");
        trace("clock.log", "ntpdate " + host + ": no answer");
        return 1;
    }
    pause_for(0.2);
    store(part("clock"), "ntp " + host + "\n");
    message("step time server " + host + " offset 0.000001 sec");
    trace("clock.log", "ntpdate " + host + ": system clock set");
    return 0;
}

// Reads the zone's name from /etc/timezone, so the caller writes that file first. The link
// /etc/localtime is then made to match, and the name that was really used is written back; a
// missing or empty file ends as Etc/UTC.
int dpkg_reconfigure(int argc, char **argv)
{
    std::vector<std::string> packages;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frontend" || a == "-f") {
            // This form has its value in the next argument, which must not be taken for a package;
            // --frontend=VALUE needs no step.
            if (++i >= argc)
                return say("dpkg-reconfigure", "option " + a + " needs a value");
        } else if (a.rfind("--frontend=", 0) == 0) {
        } else if (a[0] == '-') {
            return say("dpkg-reconfigure", "the bench does not model the option " + a);
        } else {
            packages.push_back(a);
        }
    }
    if (packages.size() != 1 || packages[0] != "tzdata")
        return say("dpkg-reconfigure", "the bench reconfigures tzdata only");
    std::string zone;
    read_file("/etc/timezone", zone);
    zone = zone.substr(0, zone.find('\n'));
    // tzdata falls back to UTC for a name that is no zone.
    bool plausible = !zone.empty() && zone.find("..") == std::string::npos && zone[0] != '/' &&
                     zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-/") ==
                         std::string::npos;
    // The test looks at the spelling only. Europe/Berlin passes; an absolute path or one with ..
    // in it, which could lead the link out of the zoneinfo folder, becomes Etc/UTC.
    if (!plausible)
        zone = "Etc/UTC";
    std::string link = "/usr/share/zoneinfo/" + zone;
    (void)::unlink("/etc/localtime");
    // symlink() refuses a name that exists, hence the unlink before it. The result of that unlink
    // can be dropped, because an old entry still in place makes this call fail and be reported.
    if (::symlink(link.c_str(), "/etc/localtime") != 0)
        return say("dpkg-reconfigure", std::string("cannot link /etc/localtime: ") + std::strerror(errno));
    store("/etc/timezone", zone + "\n");
    trace("clock.log", "time zone " + zone);
    // Taken once, so the local and the universal line show the same moment.
    std::time_t now = std::time(nullptr);
    ::setenv("TZ", (":" + zone).c_str(), 1);
    ::tzset();
    // Setting TZ and calling tzset() makes this process use the new zone from here on; localtime_r
    // need not look at the changed settings by itself. The colon in front marks the rest as the
    // name of a zone file.
    std::tm local{};
    localtime_r(&now, &local);
    char local_text[64];
    std::strftime(local_text, sizeof local_text, "%a %b %e %H:%M:%S %Z %Y", &local);
    std::printf("\nCurrent default time zone: '%s'\nLocal time is now:      %s.\nUniversal Time is now:  %s.\n\n",
                zone.c_str(), local_text, utc_text(now, true).c_str());
    return 0;
}

// The RTC is one line of text in the rtc file, the time followed by from and its source. That the
// file exists also tells the next run's setup to start with the clock setting at rtc.
int hwclock(int argc, char **argv)
{
    std::string action = argc == 2 ? argv[1] : "";
    if (action == "-w" || action == "--systohc") {
        std::string source = setting("clock");
        // After ntpdate HOST the line ends in from ntp HOST; with an empty clock setting it ends
        // in from the unset system clock. The trace thus shows whether the time written was worth
        // keeping.
        std::string line = utc_text(std::time(nullptr)) + " from " + (source.empty() ? "the unset system clock" : source);
        if (!store(part("rtc"), line + "\n"))
            return say("hwclock", "cannot write the RTC");
        trace("clock.log", "hwclock -w: " + line);
        return 0;
    }
    if (action == "-r" || action == "--show" || action.empty()) {
        std::string rtc = setting("rtc");
        if (rtc.empty())
            return say("hwclock", "the RTC holds no valid time (never set)");
        // Leaves out the source, which is the bench's own note. In a line without one find gives
        // npos, and the whole line is printed.
        std::printf("%s\n", rtc.substr(0, rtc.find(" from ")).c_str());
        return 0;
    }
    if (action == "-s" || action == "--hctosys") {
        // Only the note on where the clock came from changes; the time itself stays the host's.
        store(part("clock"), "rtc\n");
        return 0;
    }
    return say("hwclock", "the bench models -w, -r and -s only");
}

int sync(int argc, char **)
{
    if (argc > 1)
        return say("sync", "the bench syncs everything; it takes no arguments");
    ::sync();
    return 0;
}

// --- eeprog and the board EEPROM ---

namespace {

// The setup makes the image with the same size and file name. If one side changes alone, eeprog
// finds no image it accepts.
constexpr long kEepromSize = 65536;
constexpr int kEepromBus = 2;
constexpr long kEepromAddress = 0x50;
// About a millisecond a byte written (the chip's write cycle, one byte a
// message as eeprog writes), a tenth of that read: 64 KiB take some 65 s and
// 7 s, which is what the factory's "about 60~90s" allows for.
constexpr double kWriteSecondsPerByte = 0.001;
constexpr double kReadSecondsPerByte = 0.0001;

std::string eeprom_image() { return part("eeprom-2-0x50.bin"); }

} // namespace

// The checks go from the command line to the node, the chip, the address width and last the range.
// Transfers work on a copy of the image in memory; a write stores the whole copy after its wait,
// so a tool killed while waiting leaves the contents as they were.
int eeprog(int argc, char **argv)
{
    const char *usage = "usage: eeprog [-fqxd] [-16|-8] [-r addr[:count] | -w addr] [-i file] [-o file] /dev/i2c-N i2c-address";
    bool sixteen = false, read = false, write = false, hex = false;
    // A range without a count means one byte: -r 0x10 reads one, -r 0x10:32 reads thirty-two.
    long address = 0, count = 1;
    std::string in_file, out_file;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so that the loop does not take it for an option or a place.
        // False means that the option was the last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-16") {
            sixteen = true;
        } else if (a == "-8") {
            sixteen = false;
        } else if (a == "-f" || a == "-q" || a == "-d") {
        } else if (a == "-x") {
            hex = true;
        } else if (a == "-r") {
            if (!value(v))
                return say("eeprog", usage);
            auto colon = v.find(':');
            // Without a colon substr(0, npos) is the whole text, and count is left alone.
            if (!parse_number(v.substr(0, colon), address) ||
                (colon != std::string::npos && !parse_number(v.substr(colon + 1), count)))
                return say("eeprog", "bad read range " + v);
            read = true;
        } else if (a == "-w") {
            if (!value(v) || !parse_number(v, address))
                return say("eeprog", "bad write address");
            write = true;
        } else if (a == "-i") {
            if (!value(in_file))
                return say("eeprog", usage);
        } else if (a == "-o") {
            if (!value(out_file))
                return say("eeprog", usage);
        } else if (!a.empty() && a[0] == '-') {
            return say("eeprog", usage);
        } else {
            places.push_back(a);
        }
    }
    // The two flags are equal when neither or both of -r and -w were given; exactly one is wanted.
    if (places.size() != 2 || read == write)
        return say("eeprog", usage);
    if (hex)
        return say("eeprog", "the bench does not model -x");
    const std::string &device = places[0];
    long chip = 0;
    if (!parse_number(places[1], chip))
        return say("eeprog", "bad i2c address " + places[1]);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return say("eeprog", "Unable to open eeprom device file (check that the file exists and that it's readable)");
    ::close(fd);
    // The nodes of buses 0 and 1 open as well, but only bus 2 with address 0x50 has a chip. The
    // address is compared as a number, so 80 serves too, while the device is compared as text.
    bool here = device == "/dev/i2c-" + std::to_string(kEepromBus) && chip == kEepromAddress;
    std::string mode = setting("eeprom");
    if (!here || mode == "absent") {
        trace("eeprom.log", std::string(read ? "read" : "write") + " " + device + " " + places[1] + ": no answer");
        return say("eeprog", "no device answers at " + places[1] + " on " + device);
    }
    // With one address byte a 64 KiB chip takes the next data byte as the
    // low address: nothing lands where it was meant to.
    if (!sixteen) {
        trace("eeprom.log", std::string(read ? "read" : "write") + " without 16-bit addressing: refused");
        return say("eeprog", "the EEPROM at " + places[1] + " takes 16-bit addresses (-16); the transfer went wrong");
    }
    std::string image;
    // The range checks below go by kEepromSize and not by the image's length, so the image must
    // have that size before anything is copied into or out of it.
    if (!read_file(eeprom_image(), image) || image.size() != static_cast<size_t>(kEepromSize))
        return say("eeprog", "the bench's EEPROM image " + eeprom_image() + " is missing or not 64 KiB");
    char range[48];
    if (write) {
        std::string data;
        bool ok = in_file.empty() ? read_file("/dev/stdin", data) : read_file(in_file, data);
        if (!ok)
            return say("eeprog", "cannot read " + (in_file.empty() ? std::string("standard input") : in_file) + ": " + std::strerror(errno));
        // An exact fit is allowed: 16 bytes at 0xfff0 end at 65536, while 17 are refused before
        // any wait.
        if (address + static_cast<long>(data.size()) > kEepromSize)
            return say("eeprog", "the data does not fit between the address and the end of the EEPROM");
        std::snprintf(range, sizeof range, "0x%04lx+%zu", address, data.size());
        pause_for(static_cast<double>(data.size()) * kWriteSecondsPerByte);
        // A write-protected chip acknowledges every byte and keeps none.
        if (mode == "stuck") {
            // The wait and the status 0 are those of a write that worked, so a caller notices only
            // by reading the data back.
            trace("eeprom.log", std::string("write ") + range + ": did not take");
            return 0;
        }
        // Takes out as many bytes as it puts in, so the image stays at 64 KiB.
        image.replace(static_cast<size_t>(address), data.size(), data);
        if (!store(eeprom_image(), image))
            return say("eeprog", "cannot keep the bench's EEPROM image");
        trace("eeprom.log", std::string("write ") + range + ": stored");
        return 0;
    }
    // parse_number lets 0 through, so a count of 0 is refused here. From 0xfff0, 16 bytes can be
    // read and 17 cannot.
    if (count < 1 || address + count > kEepromSize)
        return say("eeprog", "the read range goes past the end of the EEPROM");
    std::snprintf(range, sizeof range, "0x%04lx+%ld", address, count);
    pause_for(static_cast<double>(count) * kReadSecondsPerByte);
    // As the real tool opens its output: whatever the name leads to.
    int out = out_file.empty() ? STDOUT_FILENO : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return say("eeprog", "cannot open " + out_file + ": " + std::strerror(errno));
    bool ok = write_all(out, image.data() + address, static_cast<size_t>(count));
    // Standard output is left open. For a file the close is part of the result, because a write
    // error may not show before it.
    if (out != STDOUT_FILENO)
        ok = ::close(out) == 0 && ok;
    trace("eeprom.log", std::string("read ") + range + (ok ? "" : ": output failed"));
    return ok ? 0 : say("eeprog", "cannot write the data read: " + std::string(std::strerror(errno)));
}

// --- lspci ---

int lspci(int argc, char **argv)
{
    // Every function is first built as a line in the layout of -n; the filter and the longer
    // output then cut their parts out of that line by column.
    bool numeric = false;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" || a == "-nn")
            numeric = true;
        else if (a == "-d" && i + 1 < argc)
            filter = argv[++i];
        else
            return say("lspci", "the bench models -n and -d [VENDOR]:[DEVICE] only");
    }
    // The setup accepts digits of either case, so cards and filter are both lowered before they
    // are compared.
    auto lower = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    std::string want_vendor, want_device;
    if (!filter.empty()) {
        auto colon = filter.find(':');
        if (colon == std::string::npos)
            return say("lspci", "-d: wants [VENDOR]:[DEVICE]", 2);
        want_vendor = lower(filter.substr(0, colon));
        // A second colon ends the device part, so 168c:0034:0280 gives 168c and 0034. Without one
        // the length comes out huge, and substr cuts it to what is there. A part left empty
        // matches anything: 168c: finds every card of that vendor.
        want_device = lower(filter.substr(colon + 1, filter.find(':', colon + 1) - colon - 1));
    }
    // The SoC's root port is there with or without a card behind it.
    std::vector<std::string> functions = {"00:00.0 0604: 16c3:abcd (rev 01)"};
    std::string cards;
    read_file(part("pcie"), cards);
    // Bus 0 is the root port's. The cards follow from 1 in the order of the list:
    // 168c:0034,168c:002a become 01:00.0 and 02:00.0.
    int bus = 1;
    for (size_t at = 0; at < cards.size();) {
        size_t end = cards.find('\n', at);
        std::string card = lower(cards.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? cards.size() : end + 1;
        if (card.empty())
            continue;
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02x:00.0", bus++);
        functions.push_back(std::string(slot) + " 0280: " + card + " (rev 01)");
    }
    for (const auto &f : functions) {
        // The id starts at column 14, after seven characters of slot, a space, four of class, a
        // colon and a space. Within it the vendor is at 0 and the device at 5, which holds because
        // hex4 admits four digits only. A change to the layout above must be followed here.
        std::string id = f.substr(14, 9); // VVVV:DDDD
        if ((!want_vendor.empty() && id.substr(0, 4) != want_vendor) || (!want_device.empty() && id.substr(5, 4) != want_device))
            continue;
        if (numeric)
            std::printf("%s\n", f.c_str());
        else
            std::printf("%s %s: Device %s (rev 01)\n", f.substr(0, 7).c_str(),
                        f.substr(8, 4) == "0604" ? "PCI bridge" : "Network controller", id.c_str());
    }
    return 0;
}

// --- arecord and aplay ---

namespace {

// The defaults are what arecord records without -f: 8000 one-byte samples a second on one channel.
struct Format {
    unsigned rate = 8000;
    unsigned channels = 1;
    unsigned bits = 8;
};

// Low byte first, as WAVE files want it on any host; put32 does the same, so 44100 (0xac44) goes
// out as 44 ac 00 00.
void put16(std::string &s, std::uint16_t v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

void put32(std::string &s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The reverse of put32, from the highest byte down. The cast keeps bytes above 0x7f from being
// extended with their sign. Nothing checks the length here, so s must reach to at + 3.
std::uint32_t get32(const std::string &s, size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

std::string describe(const Format &f)
{
    std::string bits = f.bits == 16 ? "Signed 16 bit Little Endian" : "Unsigned 8 bit";
    std::string channels = f.channels == 2 ? "Stereo" : f.channels == 1 ? "Mono" : "Channels " + std::to_string(f.channels);
    return bits + ", Rate " + std::to_string(f.rate) + " Hz, " + channels;
}

// A missing setting counts as a card that is there; only the word absent takes it away.
bool sound_card() { return setting("audio") != "absent"; }

} // namespace

// The file is created empty at the start, the recording is made up in memory, and its data is
// written after the recorded time has passed. A reader that looks earlier finds nothing in the
// file.
int arecord(int argc, char **argv)
{
    Format format;
    // Stands for no -d given, and is refused after the loop together with 0.
    long seconds = -1;
    std::string type = "wav", file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Only a look ahead: each option that accepts the value steps over it itself. One with a
        // bad or missing value falls through to the branch that refuses unknown options.
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "-d" && parse_number(v, seconds)) {
            ++i;
        } else if (a == "-f" && (v == "cd" || v == "dat" || v == "S16_LE" || v == "U8")) {
            // cd and dat set the whole format, U8 and S16_LE just the sample size, so -f cd
            // followed by -f U8 keeps 44100 Hz and two channels.
            if (v == "cd")
                format = {44100, 2, 16};
            else if (v == "dat")
                format = {48000, 2, 16};
            else
                format.bits = v == "U8" ? 8 : 16;
            ++i;
        } else if (a == "-t" && (v == "wav" || v == "raw")) {
            type = v;
            ++i;
        } else if (a[0] == '-') {
            return say("arecord", "the bench models -d SECONDS, -f cd|dat|S16_LE|U8 and -t wav|raw only");
        } else if (file.empty()) {
            file = a;
        } else {
            return say("arecord", "one output file only");
        }
    }
    if (seconds <= 0 || file.empty())
        return say("arecord", "the bench records for a given time (-d SECONDS) into a file only");
    // Comes before the open, so without a sound card an existing file is not emptied.
    if (!sound_card()) {
        trace("audio.log", "record " + file + ": no sound card");
        return say("arecord", "main:831: audio open error: No such file or directory");
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Kept at once, because trace() makes system calls of its own that can change errno.
        std::string why = std::strerror(errno);
        trace("audio.log", "record " + file + ": cannot create it (" + why + ")");
        return say("arecord", "main:878: " + file + ": " + why);
    }
    std::fprintf(stderr, "Recording %s '%s' : %s\n", type == "wav" ? "WAVE" : "raw data", file.c_str(), describe(format).c_str());
    // Five seconds of cd come to 5 * 44100 * 2 * 2 = 882000 bytes.
    std::uint32_t bytes = static_cast<std::uint32_t>(seconds) * format.rate * format.channels * (format.bits / 8);
    std::string out;
    if (type == "wav") {
        // The bytes of one sample on all channels: 2 * 16 / 8 = 4 for cd, which makes 176400 bytes
        // a second further down.
        std::uint16_t block = static_cast<std::uint16_t>(format.channels * format.bits / 8);
        out += "RIFF";
        // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8, plus the
        // samples, so 882036 for the five seconds of cd.
        put32(out, 36 + bytes);
        out += "WAVEfmt ";
        put32(out, 16);
        // Format 1 is plain PCM.
        put16(out, 1);
        put16(out, static_cast<std::uint16_t>(format.channels));
        put32(out, format.rate);
        put32(out, format.rate * block);
        put16(out, block);
        put16(out, static_cast<std::uint16_t>(format.bits));
        out += "data";
        // Ends the 44-byte header. The silence after it is 0x80 for unsigned 8-bit samples, the
        // middle of their range, and 0 for signed 16-bit ones.
        put32(out, bytes);
    }
    // The room's quiet, as the microphone hears it.
    out.append(bytes, format.bits == 8 ? '\x80' : '\0');
    pause_for(static_cast<double>(seconds));
    bool ok = write_all(fd, out.data(), out.size());
    ok = ::close(fd) == 0 && ok;
    trace("audio.log", "record " + file + ": " + describe(format) + ", " + std::to_string(seconds) + " s" + (ok ? "" : ", write failed"));
    return ok ? 0 : say("arecord", file + ": write error");
}

// No sound is made; the tool checks the header and waits as long as the data would last. It takes
// the layout arecord writes, with the data chunk at byte 36, and refuses files that have other
// chunks before it.
int aplay(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-')
        return say("aplay", "the bench plays one WAVE file: aplay FILE");
    std::string file = argv[1];
    if (!sound_card()) {
        trace("audio.log", "play " + file + ": no sound card");
        return say("aplay", "main:831: audio open error: No such file or directory");
    }
    std::string data;
    if (!read_file(file, data)) {
        std::string why = std::strerror(errno);
        trace("audio.log", "play " + file + ": " + why);
        return say("aplay", "main:852: " + file + ": " + why);
    }
    // The length is tested first because compare() throws for an offset past the end, and the
    // reads below go up to byte 43.
    if (data.size() < 44 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 8, "WAVEfmt ") != 0 ||
        data.compare(36, 4, "data") != 0) {
        trace("audio.log", "play " + file + ": not a WAVE file");
        return say("aplay", "test_wavefile:1130: " + file + " is no WAVE file the bench can play");
    }
    Format format;
    // Offsets in the fixed header are 22 for channels, 24 for rate, 34 for bits and 40 for the
    // data's size. Channels and bits are two bytes wide there, and their low byte is read.
    format.channels = static_cast<unsigned char>(data[22]);
    format.rate = get32(data, 24);
    format.bits = static_cast<unsigned char>(data[34]);
    std::uint32_t bytes = get32(data, 40);
    std::uint32_t rate = format.rate * format.channels * (format.bits / 8);
    // The rate is divided by below, so 0 must not pass. The subtraction cannot wrap, as at least
    // 44 bytes are there. A file longer than its header says is accepted.
    if (rate == 0 || bytes > data.size() - 44) {
        trace("audio.log", "play " + file + ": broken WAVE header");
        return say("aplay", file + ": broken WAVE header");
    }
    std::fprintf(stderr, "Playing WAVE '%s' : %s\n", file.c_str(), describe(format).c_str());
    // The five seconds of cd again: 882000 / 176400 gives 5.000 s in the trace.
    double seconds = static_cast<double>(bytes) / rate;
    pause_for(seconds);
    char length[32];
    std::snprintf(length, sizeof length, "%.3f s", seconds);
    trace("audio.log", "play " + file + ": " + describe(format) + ", " + length);
    return 0;
}

} // namespace bench::shell_tools
