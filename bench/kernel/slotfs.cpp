// The slot devices (/dev/slotN) as the kernel would show them past the
// driver shim: a FUSE file system that refuses every request, loudly.
// Relies on the bench's trace and the serving loop of the GPIO file system.
#define FUSE_USE_VERSION 31
#include "slotfs.h"

#include "gpiofs.h"

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/mount.h>
#include <unistd.h>

namespace bench {
namespace {

enum class Kind { none, root, shim_dir, node, handle };

struct Node {
    Kind kind = Kind::none;
    int device = -1;
};

SlotNodes &nodes() { return *static_cast<SlotNodes *>(fuse_get_context()->private_data); }

// "slot3" -> 3 when the board has device 3; -1 otherwise.
int device_of(const SlotNodes &n, std::string_view name)
{
    if (name.size() != 5 || name.substr(0, 4) != "slot" || name[4] < '0' || name[4] > '9')
        return -1;
    int device = name[4] - '0';
    return n.devices.count(device) ? device : -1;
}

Node resolve(const SlotNodes &n, std::string_view path)
{
    if (path == "/")
        return {Kind::root};
    if (path == "/shim")
        return {Kind::shim_dir};
    constexpr std::string_view shim = "/shim/";
    if (path.substr(0, shim.size()) == shim) {
        int device = device_of(n, path.substr(shim.size()));
        return device < 0 ? Node{} : Node{Kind::handle, device};
    }
    int device = device_of(n, path.substr(1));
    return device < 0 ? Node{} : Node{Kind::node, device};
}

std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

struct Caller {
    std::string command; // its command name, as in /proc/PID/comm
    std::string pid;     // as it knows itself: the number in its own namespace
};

// The process behind a request, read while it waits for our answer.
Caller who()
{
    pid_t caller = fuse_get_context()->pid;
    std::ifstream status("/proc/" + std::to_string(caller) + "/status");
    std::string line, tgid = std::to_string(caller), own = tgid;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key;
        if (key == "Tgid:") {
            fields >> tgid;
            own = tgid;
        } else if (key == "NStgid:") {
            while (fields >> value)
                own = value;
        }
    }
    std::string comm = read_line("/proc/" + tgid + "/comm");
    return {comm.empty() ? std::string("?") : comm, own};
}

int refuse(const std::string &trace_line, const std::string &message, int error)
{
    auto &n = nodes();
    std::lock_guard guard(n.lock);
    n.trace.line(trace_line);
    std::fprintf(stderr, "karvo-bench: %s\n", message.c_str());
    return -error;
}

int refuse_open(int device)
{
    Caller caller = who();
    std::string name = "slot" + std::to_string(device);
    return refuse(name + " open failed ENXIO (" + caller.command + ", pid " + caller.pid + ", came past the driver shim)",
                  caller.command + " (pid " + caller.pid + ") opened /dev/" + name +
                      " past the driver shim and was refused (ENXIO); on the bench only the preloaded shim reaches the"
                      " slot driver",
                  ENXIO);
}

// A request on a slot descriptor that its program's shim did not answer.
int refuse_request(int device, const std::string &request)
{
    Caller caller = who();
    std::string name = "slot" + std::to_string(device);
    return refuse(name + " " + request + " failed EIO (" + caller.command + ", pid " + caller.pid +
                      ", on a descriptor its driver shim does not know)",
                  caller.command + " (pid " + caller.pid + ") sent " + request + " to /dev/" + name +
                      " on a descriptor its driver shim does not know (inherited across exec, passed from another"
                      " process, or used by a raw system call) and was refused (EIO)",
                  EIO);
}

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // The devices are fixed for the run, so their attributes may be cached
    // (the shim checks a descriptor's inode on every request). Opens and
    // requests always reach us.
    cfg->entry_timeout = 86400;
    cfg->attr_timeout = 86400;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    Node node = resolve(nodes(), path);
    if (node.kind == Kind::none)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    if (node.kind == Kind::root || node.kind == Kind::shim_dir) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0660;
        st->st_nlink = 1;
    }
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *, enum fuse_readdir_flags)
{
    auto &n = nodes();
    Node node = resolve(n, path);
    if (node.kind != Kind::root && node.kind != Kind::shim_dir)
        return node.kind == Kind::none ? -ENOENT : -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    if (node.kind == Kind::root)
        fill(buf, "shim", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (int device : n.devices)
        fill(buf, ("slot" + std::to_string(device)).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    Node node = resolve(nodes(), path);
    if (node.kind == Kind::none)
        return -ENOENT;
    if (node.kind == Kind::node)
        return refuse_open(node.device);
    if (node.kind != Kind::handle)
        return -EISDIR;
    fi->direct_io = 1;
    return 0;
}

// A shell's "> /dev/slot0" truncates before it opens, where the kernel
// does not pass the truncation along with the open.
int fs_truncate(const char *path, off_t, struct fuse_file_info *fi)
{
    Node node = resolve(nodes(), path);
    if (node.kind == Kind::node)
        return refuse_open(node.device);
    if (node.kind == Kind::handle)
        return fi ? refuse_request(node.device, "truncate") : -EPERM;
    return node.kind == Kind::none ? -ENOENT : -EISDIR;
}

int fs_read(const char *path, char *, size_t, off_t, struct fuse_file_info *)
{
    Node node = resolve(nodes(), path);
    return node.kind == Kind::handle ? refuse_request(node.device, "read") : -EIO;
}

int fs_write(const char *path, const char *, size_t, off_t, struct fuse_file_info *)
{
    Node node = resolve(nodes(), path);
    return node.kind == Kind::handle ? refuse_request(node.device, "write") : -EIO;
}

int fs_ioctl(const char *path, int cmd, void *, struct fuse_file_info *, unsigned int, void *)
{
    Node node = resolve(nodes(), path);
    if (node.kind != Kind::handle)
        return -ENOTTY;
    auto request = static_cast<unsigned int>(cmd);
    // What is no request of the slot driver ('W') gets the driver's answer
    // to it: the C library asks descriptors whether they are terminals
    // (isatty, tcgetattr) with system calls of its own, which no shim sees.
    if (((request >> 8) & 0xFF) != 'W')
        return -ENOTTY;
    char text[32];
    std::snprintf(text, sizeof text, "ioctl 0x%x", request);
    return refuse_request(node.device, text);
}

// No node appears or goes away by a program's doing.
int fs_create(const char *, mode_t, struct fuse_file_info *) { return -EPERM; }
int fs_mknod(const char *, mode_t, dev_t) { return -EPERM; }
int fs_mkdir(const char *, mode_t) { return -EPERM; }
int fs_unlink(const char *) { return -EPERM; }

const struct fuse_operations slotfs_ops = [] {
    struct fuse_operations ops {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.truncate = fs_truncate;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.ioctl = fs_ioctl;
    ops.create = fs_create;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    return ops;
}();

} // namespace

struct fuse *slotfs_mount(const char *folder, SlotNodes *n)
{
    return fuse_instance_mount(folder, slotfs_ops, "slot", n);
}

bool bind_slot_nodes(const std::string &folder, const std::set<int> &devices, std::string &error)
{
    for (int device : devices) {
        std::string node = "/dev/slot" + std::to_string(device);
        std::string source = folder + "/slot" + std::to_string(device);
        int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        if (::mount(source.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = "cannot bind " + source + " on " + node + " (" + std::strerror(errno) + ")";
            return false;
        }
    }
    return true;
}

void unbind_slot_nodes(const std::set<int> &devices)
{
    for (int device : devices)
        ::umount2(("/dev/slot" + std::to_string(device)).c_str(), MNT_DETACH);
}

} // namespace bench
