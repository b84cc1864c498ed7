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
//
// While a sleep is shortened, the bench's clock runs that much faster: each
// shortened sleep is noted in KARVO_BENCH_STATE/fast-clock as "START END"
// (CLOCK_MONOTONIC nanoseconds of its real span, put there before it starts
// and put right when it ends early), so that the bench's own timers (the
// dialer's delay) count the seconds the command believes have passed, not
// the milliseconds it really slept.
//
// Under --clock the real-time clock (clock_gettime of CLOCK_REALTIME and
// its coarse form, gettimeofday, time, timespec_get, and sleeps to a
// real-time deadline) reads KARVO_BENCH_CLOCK_OFFSET seconds later than the
// host's, as a controller whose clock was set to that date; it runs at the
// real rate, and the monotonic clocks are left alone.
//
// A 32-bit program built with 64-bit time_t calls the C library's 64-bit
// entry points (__clock_gettime64, __nanosleep64, ...): built that way, the
// definitions below are those symbols, and the 32-bit ones are added at the
// end for a program built the old way.
//
// It relies on no code of the bench's, only on the environment the runner
// gives the command (KARVO_BENCH_TIME_SCALE, KARVO_BENCH_CLOCK_OFFSET, ...).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits>
#include <sys/time.h>
#include <threads.h>
#include <unistd.h>

namespace {

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
using clock_gettime_fn = int (*)(clockid_t, struct timespec *);
using gettimeofday_fn = int (*)(struct timeval *, void *);

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr bool kTime64On32 = true;
#else
constexpr bool kTime64On32 = false;
#endif

// The C library's own function of that name, as this build's headers call it.
void *real(const char *name, const char *name64)
{
    return ::dlsym(RTLD_NEXT, kTime64On32 ? name64 : name);
}

int64_t parse_offset()
{
    const char *s = std::getenv("KARVO_BENCH_CLOCK_OFFSET");
    if (!s || !*s)
        return 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    return end && *end == '\0' ? static_cast<int64_t>(v) : 0;
}

int64_t clock_offset()
{
    static const int64_t offset = parse_offset();
    return offset;
}

bool realtime(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

// Moves a real-time reading by the offset: 0, or -1 with EOVERFLOW where the
// program's time_t cannot hold the moved second, as the C library answers
// a 32-bit time_t past January 2038.
int moved(time_t &sec)
{
    const int64_t v = static_cast<int64_t>(sec) + clock_offset();
    if (v > std::numeric_limits<time_t>::max() || v < std::numeric_limits<time_t>::min()) {
        errno = EOVERFLOW;
        return -1;
    }
    sec = static_cast<time_t>(v);
    return 0;
}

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

long long monotonic_ns()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void note_span(long long start, long long end)
{
    const char *state = std::getenv("KARVO_BENCH_STATE");
    if (!state || !*state || scale() >= 1.0)
        return;
    char path[4096];
    char line[64];
    int p = std::snprintf(path, sizeof path, "%s/fast-clock", state);
    int n = std::snprintf(line, sizeof line, "%lld %lld\n", start, end);
    if (p <= 0 || static_cast<size_t>(p) >= sizeof path || n <= 0 || static_cast<size_t>(n) >= sizeof line)
        return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write(2): sleepers side by side never mix their lines.
    (void)!::write(fd, line, static_cast<size_t>(n));
    ::close(fd);
}

// A shortened sleep of the given real length, noted for the bench's clock.
template <typename Sleep> int noted_sleep(const struct timespec &shorter, Sleep sleep)
{
    long long start = monotonic_ns();
    long long planned = start + static_cast<long long>(shorter.tv_sec) * 1000000000LL + shorter.tv_nsec;
    note_span(start, planned);
    int rc = sleep();
    // The caller reads why the sleep ended (EINTR) in errno, not the note's.
    int err = errno;
    long long end = monotonic_ns();
    if (end < planned)
        note_span(start, end);
    errno = err;
    return rc;
}

int real_nanosleep(const struct timespec *req, struct timespec *rem)
{
    static auto fn = reinterpret_cast<nanosleep_fn>(real("nanosleep", "__nanosleep64"));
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
    int rc = noted_sleep(shorter, [&] { return real_nanosleep(&shorter, nullptr); });
    if (rem)
        *rem = {0, 0};
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    static auto fn = reinterpret_cast<clock_nanosleep_fn>(real("clock_nanosleep", "__clock_nanosleep_time64"));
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
        // A deadline passed: on a moved clock the real one is not the same.
        if (req->tv_sec < now.tv_sec || (req->tv_sec == now.tv_sec && req->tv_nsec <= now.tv_nsec))
            return 0;
        // Later than now, which no clock has before 0: no overflow.
        left = {req->tv_sec - now.tv_sec, req->tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
    }
    record(&left);
    struct timespec shorter = shortened(&left);
    int rc = noted_sleep(shorter, [&] { return fn(clock, 0, &shorter, nullptr); });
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

int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    static auto fn = reinterpret_cast<clock_gettime_fn>(real("clock_gettime", "__clock_gettime64"));
    if (!realtime(clock))
        return fn(clock, ts);
    // The caller's record is left as it was when the moved clock does not fit.
    struct timespec now {};
    if (fn(clock, &now) != 0 || moved(now.tv_sec) != 0)
        return -1;
    *ts = now;
    return 0;
}

// The time zone argument is obsolete; it goes on to the C library as given.
int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    static auto fn = reinterpret_cast<gettimeofday_fn>(real("gettimeofday", "__gettimeofday64"));
    struct timeval now {};
    if (fn(&now, tz) != 0 || moved(now.tv_sec) != 0)
        return -1;
    *tv = now;
    return 0;
}

time_t time(time_t *t) noexcept
{
    struct timespec now {};
    time_t v = clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : static_cast<time_t>(-1);
    if (t)
        *t = v;
    return v;
}

int timespec_get(struct timespec *ts, int base) noexcept
{
    if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0)
        return 0;
    return base;
}

} // extern "C"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// The C library's 32-bit entry points, for a program built with 32-bit
// time_t: the same waits and the same clock in its records. A clock past
// what 32 bits hold fails with EOVERFLOW there, as the C library's does.
namespace {

struct timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
struct timeval32 {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct timespec widen(const timespec32 *t) { return {static_cast<time_t>(t->tv_sec), static_cast<long>(t->tv_nsec)}; }

void narrow(const struct timespec &t, timespec32 *out)
{
    if (out)
        *out = {static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

bool fits(time_t sec) { return sec >= INT32_MIN && sec <= INT32_MAX; }

} // namespace

extern "C" {

int nanosleep32(const timespec32 *req, timespec32 *rem) __asm__("nanosleep");
int clock_nanosleep32(clockid_t clock, int flags, const timespec32 *req, timespec32 *rem) __asm__("clock_nanosleep");
int thrd_sleep32(const timespec32 *duration, timespec32 *remaining) __asm__("thrd_sleep");
int clock_gettime32(clockid_t clock, timespec32 *ts) __asm__("clock_gettime");
int gettimeofday32(timeval32 *tv, void *tz) __asm__("gettimeofday");
int32_t time32(int32_t *t) __asm__("time");
int timespec_get32(timespec32 *ts, int base) __asm__("timespec_get");

int nanosleep32(const timespec32 *req, timespec32 *rem)
{
    if (!req) {
        errno = EINVAL;
        return -1;
    }
    struct timespec r = widen(req);
    narrow({0, 0}, rem);
    return nanosleep(&r, nullptr);
}

int clock_nanosleep32(clockid_t clock, int flags, const timespec32 *req, timespec32 *rem)
{
    if (!req)
        return EINVAL;
    struct timespec r = widen(req);
    narrow({0, 0}, rem);
    return clock_nanosleep(clock, flags, &r, nullptr);
}

int thrd_sleep32(const timespec32 *duration, timespec32 *remaining)
{
    if (!duration)
        return -2;
    struct timespec d = widen(duration);
    narrow({0, 0}, remaining);
    return thrd_sleep(&d, nullptr);
}

int clock_gettime32(clockid_t clock, timespec32 *ts)
{
    struct timespec now {};
    int rc = clock_gettime(clock, &now);
    if (rc == 0 && !fits(now.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (rc == 0)
        narrow(now, ts);
    return rc;
}

int gettimeofday32(timeval32 *tv, void *tz)
{
    struct timeval now {};
    int rc = gettimeofday(&now, tz);
    if (rc == 0)
        *tv = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
    return rc;
}

int32_t time32(int32_t *t)
{
    time_t now = time(nullptr);
    if (!fits(now)) {
        errno = EOVERFLOW;
        return -1;
    }
    auto v = static_cast<int32_t>(now);
    if (t)
        *t = v;
    return v;
}

int timespec_get32(timespec32 *ts, int base)
{
    struct timespec now {};
    int rc = timespec_get(&now, base);
    if (rc && !fits(now.tv_sec))
        return 0;
    if (rc)
        narrow(now, ts);
    return rc;
}

} // extern "C"
#endif

