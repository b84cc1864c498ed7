/*
 * Time of day in microseconds and deadlines, for timing serial exchanges.
 * The clock is the wall clock (gettimeofday): a clock step during an exchange
 * shows in the times measured with it.
 */
#ifndef KARVO_TIMER_H
#define KARVO_TIMER_H

#include <stdint.h>
#include <sys/time.h>

/* The deadlines are struct timeval with 64-bit seconds on every target, so
 * that they run on past January 2038. The library is built that way; a
 * 32-bit program that passes it a deadline builds the same way
 * (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64), or its record would not be the
 * library's. */
#ifdef __cplusplus
static_assert(sizeof(time_t) == 8 && sizeof(struct timeval) == 16,
              "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64: the serial deadlines have 64-bit seconds");
#else
_Static_assert(sizeof(time_t) == 8 && sizeof(struct timeval) == 16,
               "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64: the serial deadlines have 64-bit seconds");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds x 1,000,000 + microseconds of the time of day. */
int64_t _time_get_tod(void);

/* Stores now + interval (microseconds) in *deadline, microseconds carried
 * into seconds. A deadline beyond the range of time_t is stored as the last
 * representable second, so it never passes. NULL is ignored. */
void _time_set_deadline(uint64_t interval, struct timeval *deadline);

/* -1 when the deadline has passed (now is at or after it), 0 before it.
 * A NULL deadline counts as passed. */
int _time_out(const struct timeval *deadline);

#ifdef __cplusplus
}
#endif

#endif
