// Preloaded into a command under --fast: every wait is shortened by
// KARVO_BENCH_TIME_SCALE and recorded in KARVO_BENCH_TIME_LOG with the
// length the program asked for, so tests check the waits a program makes
// without spending them. The same line goes to KARVO_BENCH_TOOLS_LOG too,
// where the fake tools record their calls, so that the waits between calls
// read from one file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);

double scale()
{
    const char *s = std::getenv("KARVO_BENCH_TIME_SCALE");
    double v = s ? std::strtod(s, nullptr) : 1.0;
    return v > 0 && v <= 1 ? v : 1.0;
}

void append(const char *variable, const char *line, size_t size)
{
    const char *path = std::getenv(variable);
    if (!path)
        return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!::write(fd, line, size);
    ::close(fd);
}

void record(const struct timespec *req)
{
    if (!req)
        return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "sleep %lld.%09ld\n", static_cast<long long>(req->tv_sec), static_cast<long>(req->tv_nsec));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line)
        return;
    append("KARVO_BENCH_TIME_LOG", line, static_cast<size_t>(n));
    append("KARVO_BENCH_TOOLS_LOG", line, static_cast<size_t>(n));
}

struct timespec shortened(const struct timespec *req)
{
    double ns = (static_cast<double>(req->tv_sec) * 1e9 + static_cast<double>(req->tv_nsec)) * scale();
    struct timespec out;
    out.tv_sec = static_cast<time_t>(ns / 1e9);
    out.tv_nsec = static_cast<long>(ns - static_cast<double>(out.tv_sec) * 1e9);
    return out;
}

int real_nanosleep(const struct timespec *req, struct timespec *rem)
{
    static auto fn = reinterpret_cast<nanosleep_fn>(::dlsym(RTLD_NEXT, "nanosleep"));
    return fn(req, rem);
}

} // namespace

extern "C" {

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    record(req);
    struct timespec shorter = shortened(req);
    int rc = real_nanosleep(&shorter, nullptr);
    if (rem)
        *rem = {0, 0};
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    static auto fn = reinterpret_cast<clock_nanosleep_fn>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
    // An absolute deadline cannot be shortened without moving the clock.
    if (flags & TIMER_ABSTIME || !req)
        return fn(clock, flags, req, rem);
    record(req);
    struct timespec shorter = shortened(req);
    int rc = fn(clock, flags, &shorter, nullptr);
    if (rem)
        *rem = {0, 0};
    return rc;
}

unsigned int sleep(unsigned int seconds)
{
    struct timespec req = {static_cast<time_t>(seconds), 0};
    nanosleep(&req, nullptr);
    return 0;
}

int usleep(useconds_t usec)
{
    struct timespec req = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    return nanosleep(&req, nullptr);
}

} // extern "C"
