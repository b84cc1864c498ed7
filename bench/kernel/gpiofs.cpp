// The kernel's sysfs GPIO interface (/sys/class/gpio) as a FUSE file system:
// export, direction, value and the gpiochip folders, answered from the board
// model. Relies on the devices' shared state (bench_state.h) and libfuse.
#define FUSE_USE_VERSION 31
#include "gpiofs.h"

#include <fuse.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {
namespace {

enum class Kind { none, root, export_file, unexport_file, chip_dir, chip_attr, chip_device_dir, chip_device_name, line_dir, line_direction, line_value };

struct Node {
    Kind kind;
    int number;            // chip base or line number
    std::string_view attr; // chip attribute name

    Node(Kind k = Kind::none, int n = 0, std::string_view a = {}) : kind(k), number(n), attr(a) {}
};

BenchState &state()
{
    return *static_cast<BenchState *>(fuse_get_context()->private_data);
}

bool take_number(std::string_view text, std::string_view prefix, int &number)
{
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    text.remove_prefix(prefix.size());
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size();
}

const GpioChip *find_chip(const GpioBoard &board, int base)
{
    for (const auto &chip : board.model().chips)
        if (chip.base == base)
            return &chip;
    return nullptr;
}

// Caller holds the lock.
Node resolve(const GpioBoard &board, std::string_view path)
{
    if (path == "/")
        return {Kind::root};
    if (path == "/export")
        return {Kind::export_file};
    if (path == "/unexport")
        return {Kind::unexport_file};
    path.remove_prefix(1);
    auto slash = path.find('/');
    std::string_view top = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

    int number = 0;
    if (take_number(top, "gpiochip", number)) {
        const GpioChip *chip = find_chip(board, number);
        if (!chip)
            return {};
        if (rest.empty())
            return {Kind::chip_dir, number};
        if (rest == "base" || rest == "ngpio" || rest == "label")
            return {Kind::chip_attr, number, rest};
        if (!chip->device_name.empty()) {
            if (rest == "device")
                return {Kind::chip_device_dir, number};
            if (rest == "device/name")
                return {Kind::chip_device_name, number};
        }
        return {};
    }
    if (take_number(top, "gpio", number)) {
        const GpioLine *l = board.line(number);
        if (!l || !l->exported)
            return {};
        if (rest.empty())
            return {Kind::line_dir, number};
        if (rest == "direction")
            return {Kind::line_direction, number};
        if (rest == "value" && !l->value_missing)
            return {Kind::line_value, number};
    }
    return {};
}

std::string show(const GpioBoard &board, const Node &n)
{
    switch (n.kind) {
    case Kind::chip_attr: {
        const GpioChip *chip = find_chip(board, n.number);
        if (n.attr == "base")
            return std::to_string(chip->base) + "\n";
        if (n.attr == "ngpio")
            return std::to_string(chip->ngpio) + "\n";
        return chip->label + "\n";
    }
    case Kind::chip_device_name:
        return find_chip(board, n.number)->device_name + "\n";
    case Kind::line_direction:
        return GpioBoard::show_direction(*board.line(n.number));
    case Kind::line_value:
        return GpioBoard::show_value(*board.line(n.number));
    default:
        return {};
    }
}

bool is_dir(Kind k) { return k == Kind::root || k == Kind::chip_dir || k == Kind::chip_device_dir || k == Kind::line_dir; }
bool readable(Kind k) { return k == Kind::chip_attr || k == Kind::chip_device_name || k == Kind::line_direction || k == Kind::line_value; }
bool writable(Kind k) { return k == Kind::export_file || k == Kind::unexport_file || k == Kind::line_direction || k == Kind::line_value; }

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // The kernel must ask for every lookup, attribute and byte: a level that
    // changed, or a line folder that appeared a moment ago, is seen at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    Node n = resolve(s.board, path);
    if (n.kind == Kind::none)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    if (is_dir(n.kind)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        // Sysfs shows every attribute as a page-sized file.
        st->st_mode = S_IFREG | (writable(n.kind) ? (readable(n.kind) ? 0644 : 0200) : 0444);
        st->st_nlink = 1;
        st->st_size = 4096;
    }
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *, enum fuse_readdir_flags)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    Node n = resolve(s.board, path);
    if (!is_dir(n.kind))
        return n.kind == Kind::none ? -ENOENT : -ENOTDIR;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    auto add = [&](const std::string &name) { fill(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS); };
    switch (n.kind) {
    case Kind::root:
        add("export");
        add("unexport");
        for (const auto &chip : s.board.model().chips)
            add("gpiochip" + std::to_string(chip.base));
        for (const auto &[gpio, l] : s.board.lines())
            if (l.exported)
                add("gpio" + std::to_string(gpio));
        break;
    case Kind::chip_dir:
        add("base");
        add("ngpio");
        add("label");
        if (!find_chip(s.board, n.number)->device_name.empty())
            add("device");
        break;
    case Kind::chip_device_dir:
        add("name");
        break;
    case Kind::line_dir:
        add("direction");
        if (!s.board.line(n.number)->value_missing)
            add("value");
        break;
    default:
        break;
    }
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    Node n = resolve(s.board, path);
    if (n.kind == Kind::none)
        return -ENOENT;
    if (is_dir(n.kind))
        return -EISDIR;
    int acc = fi->flags & O_ACCMODE;
    // Sysfs refuses to open an attribute in a way it has no handler for,
    // whoever asks.
    if ((acc != O_WRONLY && !readable(n.kind)) || (acc != O_RDONLY && !writable(n.kind)))
        return -EACCES;
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    Node n = resolve(s.board, path);
    if (n.kind == Kind::none)
        return -ENOENT;
    // Generated afresh on every read, as sysfs does after a seek.
    std::string text = show(s.board, n);
    if (off < 0 || static_cast<size_t>(off) >= text.size())
        return 0;
    size_t count = std::min(size, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, count);
    return static_cast<int>(count);
}

const char *result_name(int rc)
{
    switch (rc) {
    case 0: return "ok";
    case -EINVAL: return "EINVAL";
    case -EBUSY: return "EBUSY";
    case -EPERM: return "EPERM";
    case -ENOENT: return "ENOENT";
    case -EACCES: return "EACCES";
    default: return "error";
    }
}

int fs_write(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    std::string_view data(buf, size);
    Node n = resolve(s.board, path);
    int rc;
    switch (n.kind) {
    case Kind::export_file: rc = s.board.store_export(data); break;
    case Kind::unexport_file: rc = s.board.store_unexport(data); break;
    case Kind::line_direction: rc = s.board.store_direction(n.number, data); break;
    case Kind::line_value: rc = s.board.store_value(n.number, data); break;
    case Kind::none: rc = -ENOENT; break;
    default: rc = -EACCES; break;
    }
    s.gpio_trace.line(std::string(path + 1) + " " + quoted(data) + " " + result_name(rc));
    return rc == 0 ? static_cast<int>(size) : rc;
}

// A shell redirection truncates before it writes; sysfs ignores that.
int fs_truncate(const char *path, off_t, struct fuse_file_info *)
{
    auto &s = state();
    std::lock_guard guard(s.lock);
    Node n = resolve(s.board, path);
    if (n.kind == Kind::none)
        return -ENOENT;
    return writable(n.kind) ? 0 : -EACCES;
}

int fs_create(const char *, mode_t, struct fuse_file_info *) { return -EACCES; }
int fs_mkdir(const char *, mode_t) { return -EPERM; }
int fs_unlink(const char *) { return -EPERM; }

const struct fuse_operations gpiofs_ops = [] {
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

struct fuse *fuse_instance_mount(const char *mountpoint, const struct fuse_operations &ops, const std::string &name,
                                 void *data)
{
    char prog[] = "karvo-bench";
    char opt[] = "-o";
    std::string fsname = "fsname=" + name + ",subtype=karvo-bench";
    char *argv[] = {prog, opt, fsname.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse *fs = fuse_new(&args, &ops, sizeof ops, data);
    fuse_opt_free_args(&args);
    if (!fs)
        return nullptr;
    if (fuse_mount(fs, mountpoint) != 0) {
        fuse_destroy(fs);
        return nullptr;
    }
    return fs;
}

struct fuse *gpiofs_mount(const char *mountpoint, BenchState *s)
{
    return fuse_instance_mount(mountpoint, gpiofs_ops, "gpio", s);
}

void gpiofs_serve(struct fuse *fs)
{
    fuse_loop(fs);
}

} // namespace bench

namespace bench {

void gpiofs_unmount(struct fuse *fs)
{
    fuse_exit(fs);
    fuse_unmount(fs);
}

void gpiofs_destroy(struct fuse *fs)
{
    fuse_destroy(fs);
}

} // namespace bench
