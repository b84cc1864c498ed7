#include "timer.h"
#include "serial_internal.h"

#include <limits>

namespace karvo_serial {

namespace {

constexpr int64_t kPerSecond = 1000000;

timeval clock_now()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv;
}

} // namespace

int64_t tod_of(const timeval &t)
{
    // In unsigned arithmetic so that no time_t value can overflow; the
    // seconds are widened first, as time_t is 32 bits on some targets.
    const uint64_t us = static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec)) * static_cast<uint64_t>(kPerSecond) +
                        static_cast<uint64_t>(static_cast<int64_t>(t.tv_usec));
    return static_cast<int64_t>(us);
}

// now.tv_usec is within 0..999,999, as the clock gives it.
timeval deadline_after(const timeval &now, uint64_t interval)
{
    const int64_t us = static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(interval % kPerSecond);
    // At most 2^64 / 10^6 + 1: fits in int64_t.
    const int64_t add = static_cast<int64_t>(interval / kPerSecond) + us / kPerSecond;
    timeval out{};
    time_t sec;
    if (__builtin_add_overflow(now.tv_sec, add, &sec)) {
        // Beyond what time_t holds: the deadline that never comes.
        out.tv_sec = std::numeric_limits<time_t>::max();
        out.tv_usec = kPerSecond - 1;
        return out;
    }
    out.tv_sec = sec;
    out.tv_usec = static_cast<suseconds_t>(us % kPerSecond);
    return out;
}

int out_at(const timeval &now, const timeval &deadline)
{
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_usec >= deadline.tv_usec))
        return -1;
    return 0;
}

} // namespace karvo_serial

extern "C" int64_t _time_get_tod(void) { return karvo_serial::tod_of(karvo_serial::clock_now()); }

extern "C" void _time_set_deadline(uint64_t interval, struct timeval *deadline)
{
    if (deadline)
        *deadline = karvo_serial::deadline_after(karvo_serial::clock_now(), interval);
}

extern "C" int _time_out(const struct timeval *deadline)
{
    return deadline ? karvo_serial::out_at(karvo_serial::clock_now(), *deadline) : -1;
}
