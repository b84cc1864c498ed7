// The slot driver as a program reaches it: open, close and ioctl of
// /dev/slot0-9. Every entry point glibc offers for making, copying and
// closing a descriptor is defined here (fopen and fclose too, whose opens and
// closes the C library makes internally), so a slot descriptor cannot be made
// or lost behind the model's back; everything that is not a slot device goes
// to the C library's own function.
//
// Linked into a test executable, these definitions take the place of the C
// library's for the whole process. Preloaded, they do the same in a program
// that never heard of the bench, and in every program it starts (sh, cat,
// python), where they must cost nothing and change nothing.
//
// A slot descriptor is a real descriptor, so that fstat tells one from any
// other, that the table below maps to its device. Preloaded, it is an open
// file of the bench's (KARVO_BENCH_SLOT_HANDLES/slotN) that refuses, loudly,
// every request reaching the kernel: one the shim of the program holding it
// does not know (inherited across exec, passed on, used by a raw system
// call) cannot quietly miss the model. In a test executable it is a memfd.
// When a request cannot reach the model, the shim says so on stderr and the
// call fails with EIO: a run that silently missed the model would pass for
// one that used it.
//
// It relies on the backplane model (bench/backplane/) alone, so that the same
// object serves a test executable and a preloaded command.

// The definitions below must be the plain symbols, whatever the build asks
// of the headers (fortified inline wrappers, 64-bit offset or time
// redirections).
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "backplane.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

// Entry points the headers declare only for fortified or 64-bit-time builds.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int __ioctl(int fd, unsigned long request, ...);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define KARVO_SHIM_TIME64 1
extern "C" {
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
int __fcntl_time64(int fd, int cmd, ...) noexcept;
}
#endif

namespace {

struct SlotDescriptor {
    int device;
    dev_t dev;
    ino_t ino;
};

// Recursive: the model may itself open files (its trace, its configuration)
// while the shim holds the lock.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Lets programs that never open a slot device pass every call through
// without taking the lock (a forked child of a threaded program could find
// it held).
std::atomic<size_t> g_mapped{0};

struct Lock {
    Lock() { pthread_mutex_lock(&g_lock); }
    ~Lock() { pthread_mutex_unlock(&g_lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Never destroyed: programs close descriptors from atexit handlers and
// static destructors that run after ours would have.
std::unordered_map<int, SlotDescriptor> &table()
{
    static auto *t = new std::unordered_map<int, SlotDescriptor>;
    return *t;
}

void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

void complain(const char *format, ...)
{
    char text[512] = "karvo-bench shim: ";
    size_t used = std::strlen(text);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text + used, sizeof text - used - 1, format, ap);
    va_end(ap);
    used = std::strlen(text);
    text[used++] = '\n';
    (void)!::write(2, text, used);
}

int fail_eio()
{
    errno = EIO;
    return -1;
}

void *resolve(const char *name, const char *fallback = nullptr)
{
    void *fn = ::dlsym(RTLD_NEXT, name);
    if (!fn && fallback)
        fn = ::dlsym(RTLD_NEXT, fallback);
    if (!fn)
        complain("the C library has no %s", name);
    return fn;
}

// The C library's function of that name, looked up once.
#define REAL(name, type, ...)                                                                                          \
    static auto real_fn = reinterpret_cast<type>(resolve(name, ##__VA_ARGS__));                                       \
    if (!real_fn)                                                                                                      \
        return fail_eio();

// How the model came up in this process: empty when it is ready.
std::string &model_error()
{
    static auto *error = new std::string;
    return *error;
}

#ifdef KARVO_BENCH_PRELOAD
// The bench's runner says what this controller's backplane is, and where
// the module state that every program of the run shares lies. Read on the
// first slot open, so programs that never use the backplane never need it.
bench::Backplane *configured_model()
{
    auto *model = new bench::Backplane;
    model->set_keep_log(false);
    std::string &error = model_error();
    const char *path = std::getenv("KARVO_BENCH_BACKPLANE");
    const char *trace = std::getenv("KARVO_BENCH_BACKPLANE_TRACE");
    const char *motion_trace = std::getenv("KARVO_BENCH_MOTION_TRACE");
    if (!path || !*path) {
        error = "KARVO_BENCH_BACKPLANE names no backplane configuration (karvo-bench sets it)";
        return model;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = std::string("cannot read the backplane configuration ") + path + " (" + std::strerror(errno) + ")";
        return model;
    }
    std::string why;
    if (!model->configure(text.str(), why)) {
        error = std::string(path) + ": " + why;
        return model;
    }
    const char *handles = std::getenv("KARVO_BENCH_SLOT_HANDLES");
    const char *shared = std::getenv("KARVO_BENCH_BACKPLANE_STATE");
    if (!trace || !*trace)
        error = "KARVO_BENCH_BACKPLANE_TRACE names no trace file (karvo-bench sets it)";
    else if (!motion_trace || !*motion_trace)
        error = "KARVO_BENCH_MOTION_TRACE names no trace file (karvo-bench sets it)";
    else if (!handles || !*handles)
        error = "KARVO_BENCH_SLOT_HANDLES names no folder of slot descriptors (karvo-bench sets it)";
    else if (!shared || !*shared)
        error = "KARVO_BENCH_BACKPLANE_STATE names no module state file (karvo-bench sets it)";
    else if (!model->set_trace_file(trace))
        error = std::string("cannot write the trace ") + trace + " (" + std::strerror(errno) + ")";
    else if (!model->set_motion_trace_file(motion_trace))
        error = std::string("cannot write the trace ") + motion_trace + " (" + std::strerror(errno) + ")";
    // Attached only now, and never created here: the configuration's module
    // lines clear a slot's state, and the runner applied them to the shared
    // state once at power-up. A program started later configures its own
    // copy and then takes over what the earlier ones left.
    else if (!model->share_state(shared, false))
        error = std::string("cannot map the shared module state ") + shared + " (" +
                (errno == EINVAL ? "too short for nine slots" : std::strerror(errno)) + ")";
    return model;
}
#endif

bench::Backplane &model()
{
#ifdef KARVO_BENCH_PRELOAD
    static bench::Backplane *m = configured_model();
#else
    static auto *m = new bench::Backplane;
#endif
    return *m;
}

// The device a path names (0-9), or -1. Only a last component "slotN"
// costs more than a string compare: then the folder is resolved, so that
// "/dev/slot3", "slot3" in /dev and openat of a /dev descriptor all count.
int slot_device(int dirfd, const char *path)
{
    if (!path)
        return -1;
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    if (std::strncmp(name, "slot", 4) != 0 || name[4] < '0' || name[4] > '9' || name[5] != '\0')
        return -1;
    int device = name[4] - '0';
    if (name == path + 5 && std::strncmp(path, "/dev/", 5) == 0)
        return device;
    std::string folder = name == path ? std::string(".") : std::string(path, static_cast<size_t>(name - path));
    if (folder[0] != '/' && dirfd != AT_FDCWD)
        folder = "/proc/self/fd/" + std::to_string(dirfd) + "/" + folder;
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
        return -1;
    return std::strcmp(resolved, "/dev") == 0 ? device : -1;
}

int open_slot(int device, int flags)
{
    Lock lock;
    bench::Backplane &bp = model();
    if (!model_error().empty()) {
        complain("cannot open /dev/slot%d: %s", device, model_error().c_str());
        return fail_eio();
    }
    // Never the host's: a missing slot device is missing, whatever the host has.
    if (!bp.has_device(device)) {
        errno = ENOENT;
        return -1;
    }
    if (flags & O_DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    char name[16];
    std::snprintf(name, sizeof name, "slot%d", device);
#ifdef KARVO_BENCH_PRELOAD
    // Inherited as the caller asks: a program it runs that uses the
    // descriptor is refused by the bench and says so.
    std::string handle = std::string(std::getenv("KARVO_BENCH_SLOT_HANDLES")) + "/" + name;
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, handle.c_str(), O_RDWR | (flags & O_CLOEXEC)));
#else
    // Close-on-exec whatever the caller asked: the model lives in this
    // process, so the descriptor would mean nothing to a program it runs.
    int fd = ::memfd_create(name, MFD_CLOEXEC);
#endif
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        complain("cannot make a descriptor for /dev/slot%d (%s)", device, std::strerror(errno));
        if (fd >= 0)
            ::syscall(SYS_close, fd);
        return fail_eio();
    }
    table()[fd] = {device, st.st_dev, st.st_ino};
    g_mapped = table().size();
    bp.note(std::string(name) + " open");
    return fd;
}

// The slot descriptor fd is, with the lock held; nullptr when it is none.
// A descriptor closed behind the shim (close_range, fclose of an fdopen'ed
// stream, a raw system call) would leave a stale entry whose number the
// kernel hands out again; the inode check drops it instead of answering
// for a stranger's descriptor.
const SlotDescriptor *mapped(int fd)
{
    auto &t = table();
    auto it = t.find(fd);
    if (it == t.end())
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
        t.erase(it);
        g_mapped = t.size();
        return nullptr;
    }
    return &it->second;
}

// After a successful duplication onto copy: copy now is what fd is.
void follow_copy(int fd, int copy)
{
    if (g_mapped == 0 || copy < 0)
        return;
    Lock lock;
    auto &t = table();
    const SlotDescriptor *from = mapped(fd);
    if (from)
        t[copy] = *from;
    else
        t.erase(copy);
    g_mapped = t.size();
}

void forget(int fd)
{
    if (g_mapped == 0)
        return;
    Lock lock;
    table().erase(fd);
    g_mapped = table().size();
}

bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Real>
int slot_ioctl(Real real_fn, int fd, unsigned long request, void *arg)
{
    if (g_mapped != 0) {
        Lock lock;
        if (const SlotDescriptor *slot = mapped(fd)) {
            if (slot->device < 0 || slot->device > 9) {
                complain("descriptor %d stands for no slot device (%d)", fd, slot->device);
                return fail_eio();
            }
            int rc = model().request(slot->device, request, arg);
            if (rc < 0) {
                errno = -rc;
                return -1;
            }
            return rc;
        }
    }
    return real_fn(fd, request, arg);
}

template <typename Real>
int slot_fcntl(Real real_fn, int fd, int cmd, void *arg)
{
    int rc = real_fn(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
        follow_copy(fd, rc);
    return rc;
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using creat_fn = int (*)(const char *, mode_t);
using ioctl_fn = int (*)(int, unsigned long, ...);
using fcntl_fn = int (*)(int, int, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using fclose_fn = int (*)(FILE *);

// fopen's mode as open flags; false for a mode fopen refuses.
bool fopen_flags(const char *mode, int &flags)
{
    if (!mode)
        return false;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
    }
    if (std::strchr(mode, 'x'))
        flags |= O_EXCL;
    return true;
}

// A stream on a slot descriptor, as fopen gives one for the device.
FILE *fopen_slot(int device, const char *mode)
{
    int flags = 0;
    if (!fopen_flags(mode, flags)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_slot(device, flags);
    if (fd < 0)
        return nullptr;
    const char stream_mode[] = {mode[0], std::strchr(mode, '+') ? '+' : '\0', '\0'};
    FILE *stream = ::fdopen(fd, stream_mode);
    if (!stream) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

} // namespace

namespace bench {

// Here rather than beside the model, so that a test using the model pulls
// the shim out of the static library with it.
Backplane &backplane() { return model(); }

} // namespace bench

#define OPEN_MODE()                                                                                                    \
    mode_t mode = 0;                                                                                                   \
    if (needs_mode(flags)) {                                                                                           \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode = va_arg(ap, mode_t);                                                                                     \
        va_end(ap);                                                                                                    \
    }

extern "C" {

int open(const char *path, int flags, ...)
{
    OPEN_MODE();
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, flags);
    REAL("open", open_fn);
    return real_fn(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    OPEN_MODE();
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, flags);
    REAL("open64", open_fn);
    return real_fn(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE();
    if (int device = slot_device(dirfd, path); device >= 0)
        return open_slot(device, flags);
    REAL("openat", openat_fn);
    return real_fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE();
    if (int device = slot_device(dirfd, path); device >= 0)
        return open_slot(device, flags);
    REAL("openat64", openat_fn);
    return real_fn(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, flags);
    REAL("__open_2", open2_fn);
    return real_fn(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, flags);
    REAL("__open64_2", open2_fn);
    return real_fn(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (int device = slot_device(dirfd, path); device >= 0)
        return open_slot(device, flags);
    REAL("__openat_2", openat2_fn);
    return real_fn(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    if (int device = slot_device(dirfd, path); device >= 0)
        return open_slot(device, flags);
    REAL("__openat64_2", openat2_fn);
    return real_fn(dirfd, path, flags);
}

int creat(const char *path, mode_t mode)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, O_CREAT | O_WRONLY | O_TRUNC);
    REAL("creat", creat_fn);
    return real_fn(path, mode);
}

int creat64(const char *path, mode_t mode)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return open_slot(device, O_CREAT | O_WRONLY | O_TRUNC);
    REAL("creat64", creat_fn);
    return real_fn(path, mode);
}

FILE *fopen(const char *path, const char *mode)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return fopen_slot(device, mode);
    static auto real_fn = reinterpret_cast<fopen_fn>(resolve("fopen"));
    if (!real_fn) {
        errno = EIO;
        return nullptr;
    }
    return real_fn(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    if (int device = slot_device(AT_FDCWD, path); device >= 0)
        return fopen_slot(device, mode);
    static auto real_fn = reinterpret_cast<fopen_fn>(resolve("fopen64", "fopen"));
    if (!real_fn) {
        errno = EIO;
        return nullptr;
    }
    return real_fn(path, mode);
}

// The C library closes a stream's descriptor with a close of its own.
int fclose(FILE *stream)
{
    if (g_mapped != 0 && stream) {
        int fd = ::fileno(stream);
        {
            Lock lock;
            if (const SlotDescriptor *slot = mapped(fd))
                model().note("slot" + std::to_string(slot->device) + " close");
        }
        forget(fd);
    }
    REAL("fclose", fclose_fn);
    return real_fn(stream);
}

int dup(int fd) noexcept
{
    REAL("dup", int (*)(int));
    int copy = real_fn(fd);
    follow_copy(fd, copy);
    return copy;
}

int dup2(int fd, int copy) noexcept
{
    REAL("dup2", int (*)(int, int));
    int rc = real_fn(fd, copy);
    follow_copy(fd, rc);
    return rc;
}

int dup3(int fd, int copy, int flags) noexcept
{
    REAL("dup3", int (*)(int, int, int));
    int rc = real_fn(fd, copy, flags);
    follow_copy(fd, rc);
    return rc;
}

int close(int fd)
{
    if (g_mapped != 0) {
        Lock lock;
        if (const SlotDescriptor *slot = mapped(fd))
            model().note("slot" + std::to_string(slot->device) + " close");
    }
    forget(fd);
    REAL("close", int (*)(int));
    return real_fn(fd);
}

// fcntl's third argument is an int or a pointer; passing on a pointer-sized
// word carries either, as the C library's own wrappers do.
int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("fcntl", fcntl_fn);
    return slot_fcntl(real_fn, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("fcntl64", fcntl_fn);
    return slot_fcntl(real_fn, fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("ioctl", ioctl_fn);
    return slot_ioctl(real_fn, fd, request, arg);
}

// Not every C library exports __ioctl; where it does not, ioctl is the same call.
int __ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("__ioctl", ioctl_fn, "ioctl");
    return slot_ioctl(real_fn, fd, request, arg);
}

#ifdef KARVO_SHIM_TIME64
int __ioctl_time64(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("__ioctl_time64", ioctl_fn);
    return slot_ioctl(real_fn, fd, request, arg);
}

int __fcntl_time64(int fd, int cmd, ...) noexcept
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("__fcntl_time64", fcntl_fn);
    return slot_fcntl(real_fn, fd, cmd, arg);
}
#endif

} // extern "C"
