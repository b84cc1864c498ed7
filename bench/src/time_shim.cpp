// Preloaded into a command under --fast: every sleep (sleep, usleep,
// nanosleep, clock_nanosleep, thrd_sleep) is shortened by
// KARVO_BENCH_TIME_SCALE and recorded in KARVO_BENCH_TIME_LOG with the
// length the program asked for, so tests check the waits a program makes
// without spending them. The same line goes to KARVO_BENCH_TOOLS_LOG too,
// where the fake tools record their calls, so that the waits between calls
// read from one file.
//
// Only sleeps: a wait for an event (select, poll, epoll_wait, a timerfd, an
// alarm, a serial read's VTIME) stays as long as the program asked, because
// what it waits for comes in real time (the fixture's bytes, a peer's
// answer), and a shortened time-out would fail a peer that is merely slow.
// The clocks stay real too: a program that measures a time-out on them
// must not see it pass before the peer had the time to answer.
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
    if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L)
        return EINVAL;
    struct timespec left = *req;
    if (flags & TIMER_ABSTIME) {
        // A deadline is the time left to it, shortened. The clock is not
        // moved, so a program that sleeps to deadline after deadline sees
        // each of them come later than it asked.
        struct timespec now;
        if (::clock_gettime(clock, &now) != 0)
            return errno;
        if (req->tv_sec < now.tv_sec || (req->tv_sec == now.tv_sec && req->tv_nsec <= now.tv_nsec))
            return fn(clock, flags, req, rem);
        // Later than now, which no clock has before 0: no overflow.
        left = {req->tv_sec - now.tv_sec, req->tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
    }
    record(&left);
    struct timespec shorter = shortened(&left);
    int rc = fn(clock, 0, &shorter, nullptr);
    if (rem && !(flags & TIMER_ABSTIME))
        *rem = {0, 0};
    return rc;
}

// C11's sleep; the C library calls its own clock_nanosleep, past ours.
int thrd_sleep(const struct timespec *duration, struct timespec *remaining)
{
    if (nanosleep(duration, remaining) == 0)
        return 0;
    return errno == EINTR ? -1 : -2;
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
