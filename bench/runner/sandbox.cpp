// The sandbox: the namespaces the command runs in, the overlays on the
// folders it writes, the /dev the bench builds, the file systems mounted
// there, and the host sealed read-only (seal_host). Relies on the kernel
// room's file systems and the devices' shared state.
#include "sandbox.h"

#include "failure.h"
#include "kernel/inputfs.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace bench::runner {

namespace {

void write_id_map(const char *file, const std::string &line)
{
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail(std::string("cannot write ") + file + ": " + errno_text());
    ::close(fd);
}

} // namespace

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

} // namespace bench::runner
