/*
 * Time of day in microseconds and deadlines, for timing serial exchanges.
 * The clock is the wall clock (gettimeofday): a clock step during an exchange
 * shows in the times measured with it.
 */
#ifndef KARVO_TIMER_H
#define KARVO_TIMER_H

#include <stdint.h>
#include <sys/time.h>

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
