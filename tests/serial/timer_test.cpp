#include "serial_internal.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

using karvo_serial::deadline_after;
using karvo_serial::out_at;
using karvo_serial::tod_of;

namespace {

constexpr time_t kS = 1700000000;

timeval tv(time_t sec, suseconds_t usec)
{
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

std::string show(const timeval &t)
{
    char s[64];
    std::snprintf(s, sizeof s, "%" PRId64 ".%06ld", static_cast<int64_t>(t.tv_sec), static_cast<long>(t.tv_usec));
    return s;
}

} // namespace

TEST(Deadline, CarriesMicrosecondsIntoSeconds)
{
    constexpr time_t kLast = std::numeric_limits<time_t>::max();
    struct Case {
        timeval now;
        uint64_t interval;
        timeval deadline;
    } cases[] = {
        {tv(kS, 700000), 1500000, tv(kS + 2, 200000)},
        {tv(kS, 700000), 300000, tv(kS + 1, 0)},
        {tv(kS, 999999), 1, tv(kS + 1, 0)},
        {tv(kS, 999999), 999999, tv(kS + 1, 999998)},
        {tv(kS, 0), 999999, tv(kS, 999999)},
        {tv(kS, 250000), 0, tv(kS, 250000)},
        {tv(kS, 0), 86400ull * 1000000, tv(kS + 86400, 0)},
        // The longest interval: far off with a 64-bit time_t, past its end
        // with a 32-bit one, where it must saturate instead of wrapping.
        {tv(kS, 0), std::numeric_limits<uint64_t>::max(),
         sizeof(time_t) == 8 ? tv(static_cast<time_t>(kS + INT64_C(18446744073709)), 551615) : tv(kLast, 999999)},
        {tv(kLast - 1, 500000), 1500000, tv(kLast, 999999)},
        {tv(kLast - 1, 500000), 1499999, tv(kLast, 999999)},
        {tv(kLast - 1, 500000), 400000, tv(kLast - 1, 900000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.now) + " + " + std::to_string(c.interval));
        EXPECT_EQ(show(deadline_after(c.now, c.interval)), show(c.deadline));
    }
}

TEST(Deadline, PassesAtTheDeadlineItself)
{
    const timeval d = tv(kS, 200000);
    struct Case {
        timeval now;
        int result;
    } cases[] = {
        {tv(kS, 200000), -1}, {tv(kS, 199999), 0},  {tv(kS, 200001), -1},
        {tv(kS + 1, 0), -1},  {tv(kS - 1, 999999), 0}, {tv(kS - 1, 300000), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(out_at(c.now, d), c.result) << show(c.now);
}

TEST(Deadline, ClockReadings)
{
    // Seconds are widened before the multiplication: 32-bit time_t targets
    // would otherwise lose the high bits.
    EXPECT_EQ(tod_of(tv(2147483647, 999999)), INT64_C(2147483647999999));
    EXPECT_EQ(tod_of(tv(kS, 123456)), INT64_C(1700000000123456));

    timeval d{};
    _time_set_deadline(0, &d);
    EXPECT_EQ(_time_out(&d), -1);
    _time_set_deadline(3600ull * 1000000, &d);
    EXPECT_EQ(_time_out(&d), 0);
    EXPECT_EQ(_time_out(nullptr), -1);
    _time_set_deadline(1, nullptr);
}

// The wall clock as the serial timers read it. Run on the bench with the
// controller's clock set past January 2038 (KARVO_EXPECT_CLOCK_AFTER names
// the second it must read beyond), a 32-bit target shows whether its time_t
// still holds the date; anywhere else, today's clock must do the same.
TEST(Clock, TimeOfDayAndDeadlinesOnTheControllersClock)
{
    const char *after = std::getenv("KARVO_EXPECT_CLOCK_AFTER");
    const int64_t now_us = _time_get_tod();
    if (after) {
        ASSERT_GT(now_us / 1000000, std::strtoll(after, nullptr, 10)) << "the clock the timers read";
    }
    timeval d{};
    _time_set_deadline(20000, &d);
    EXPECT_GE(tod_of(d), now_us + 20000);
    if (after) {
        EXPECT_GT(static_cast<int64_t>(d.tv_sec), INT64_C(2147483647));
    }
    EXPECT_EQ(_time_out(&d), 0);
    // The deadline passes when its 20 ms have gone by; the monotonic clock
    // only guards against one that never passes.
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int out = 0;
    do {
        out = _time_out(&d);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (out == 0 && now.tv_sec - start.tv_sec < 10);
    EXPECT_EQ(out, -1) << "a 20 ms deadline had not passed after 10 s";
    EXPECT_GE((now.tv_sec - start.tv_sec) * INT64_C(1000000000) + (now.tv_nsec - start.tv_nsec), INT64_C(10000000));
}
