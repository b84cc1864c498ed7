// The kernel's evdev devices (/dev/input/eventN) and their names under
// /sys/class/input, as a FUSE file system. Relies on the devices' shared
// state and the serving loop of the GPIO file system.
#define FUSE_USE_VERSION 31
#include "inputfs.h"

#include "gpiofs.h"

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace bench {

bool write_input_names(const std::map<int, std::string> &inputs)
{
    const fs::path root = "/sys/class/input";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return false;
    for (int n = 1; n <= 5; ++n) {
        fs::path folder = root / ("input" + std::to_string(n));
        auto it = inputs.find(n);
        if (it == inputs.end()) {
            fs::remove_all(folder, ec);
            if (ec)
                return false;
            continue;
        }
        fs::create_directories(folder, ec);
        // Written aside and renamed in, so that a program reading the name
        // while it changes sees the old one or the new one, never half.
        fs::path scratch = root / (".name" + std::to_string(n));
        {
            std::ofstream out(scratch, std::ios::trunc | std::ios::binary);
            out << it->second << '\n';
            if (!out)
                return false;
        }
        fs::rename(scratch, folder / "name", ec);
        if (ec)
            return false;
    }
    return true;
}

namespace {

BenchState &state()
{
    return *static_cast<BenchState *>(fuse_get_context()->private_data);
}

// "/event2" -> 2 when input device 2 is present; 0 for the folder itself,
// -1 for anything else. Caller holds the lock.
int resolve(const GpioBoard &board, std::string_view path)
{
    if (path == "/")
        return 0;
    constexpr std::string_view prefix = "/event";
    if (path.substr(0, prefix.size()) != prefix || path.size() != prefix.size() + 1)
        return -1;
    int n = path.back() - '0';
    return board.model().inputs.count(n) ? n : -1;
}

// Little-endian, as on the controller and on the bench's host.
std::uint64_t take_le(const unsigned char *p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// One struct input_event of the writer's size: sec and usec are 32 bits in
// a 16-byte record, 64 in a 24-byte one; type, code and value follow them.
std::string describe(const unsigned char *record, std::size_t size)
{
    std::size_t at = size == 16 ? 8 : 16;
    auto type = static_cast<unsigned>(take_le(record + at, 2));
    auto code = static_cast<unsigned>(take_le(record + at + 2, 2));
    auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(take_le(record + at + 4, 4)));
    return "type=" + std::to_string(type) + " code=" + std::to_string(code) + " value=" + std::to_string(value) +
           " bytes=" + hex({reinterpret_cast<const char *>(record), size});
}

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // Nothing cached: a device that comes or goes is seen at once, and
    // every write(2) reaches us whole, with the size the program gave.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    int n = resolve(s.board, path);
    if (n < 0)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    if (n == 0) {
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
    auto &s = state();
    std::lock_guard guard(s.lock);
    int n = resolve(s.board, path);
    if (n != 0)
        return n < 0 ? -ENOENT : -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const auto &[number, name] : s.board.model().inputs)
        fill(buf, ("event" + std::to_string(number)).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    int n = resolve(s.board, path);
    if (n < 0)
        return -ENOENT;
    if (n == 0)
        return -EISDIR;
    fi->direct_io = 1;
    return 0;
}

// The product only writes; a reader finds nothing waiting.
int fs_read(const char *, char *, size_t, off_t, struct fuse_file_info *) { return 0; }

int fs_write(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    int n = resolve(s.board, path);
    // A device that went away while open, as evdev answers for it.
    if (n <= 0)
        return -ENODEV;
    std::string when = "event" + std::to_string(n) + " " + since_start(std::chrono::steady_clock::now());
    const std::size_t record = s.input_event_size;
    // evdev_write: a zero-length write is no request at all; anything short
    // of one record is refused; a partial record after whole ones is left.
    if (size == 0)
        return 0;
    if (size < record) {
        s.input_trace.line(when + " refused count=" + std::to_string(size) + " bytes=" + hex({buf, size}));
        return -EINVAL;
    }
    std::size_t taken = size / record;
    const auto *bytes = reinterpret_cast<const unsigned char *>(buf);
    for (std::size_t i = 0; i < taken; ++i)
        s.input_trace.line(when + " " + describe(bytes + i * record, record));
    return static_cast<int>(taken * record);
}

// A shell redirection truncates before it writes; a device ignores that.
int fs_truncate(const char *path, off_t, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    int n = resolve(s.board, path);
    if (n < 0)
        return -ENOENT;
    return n == 0 ? -EISDIR : 0;
}

// No node appears by being written to: an absent device stays absent.
int fs_create(const char *, mode_t, struct fuse_file_info *) { return -ENOENT; }
int fs_mkdir(const char *, mode_t) { return -EPERM; }
int fs_unlink(const char *) { return -EPERM; }

const struct fuse_operations inputfs_ops = [] {
    struct fuse_operations ops {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.create = fs_create;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    return ops;
}();

} // namespace

struct fuse *inputfs_mount(const char *mountpoint, BenchState *s)
{
    return fuse_instance_mount(mountpoint, inputfs_ops, "input", s);
}

} // namespace bench
