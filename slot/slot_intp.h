/*
 * Motion card: software interpolation of lines, full circles and arcs.
 *
 * The library turns a path into one relative X/Y step per interpolation
 * period and sends each step to the card with MOT_INTP_PULSE (slot_mot.h).
 * One job exists per process. A start function (MOT_INTP_LINE02,
 * MOT_INTP_CIRCLE02, MOT_INTP_ARC02) replaces any job in progress and only
 * prepares the move; the steps go out from the pumps. The application then
 * calls MOT_INTP_STOP (or MOT_GET_CARD) in a loop until MOT_INTP_STOP
 * returns 0:
 *
 *     MOT_INTP_LINE02(card, 100, -50, 100, 0);
 *     while (MOT_INTP_STOP())
 *         do_other_work();
 *
 * Each pump call sends steps back to back until the card's command FIFO had
 * to be waited for once (or the move ends), so a call never blocks for
 * long - but the byte handshake of each frame waits for room without a time
 * limit (slot_mot.h).
 *
 * Coordinates are in pulses, relative to the point where the move starts.
 * Speeds are pulses per period. In profile mode (constant-speed flag 0) the
 * steps ramp up by the card's acc_step per period from acc_step to the top
 * speed, cruise, and brake so as to stop exactly at the end; the top speed
 * is clamped to 2040. A move shorter than four times the card's low_speed
 * runs at low_speed throughout. In constant-speed mode (flag non-zero) every
 * step is the speed as given and the last one the rest; a constant speed
 * above 2047, more than one frame carries, is limited to 2047.
 *
 * Every job that is not refused ends on its target. The slowest motion is
 * one pulse per period on the major axis of a line, or along the path of a
 * circle or arc: a top speed of 0, or one that the line's projection onto
 * its major axis truncates to 0 (speed 1 on a diagonal), runs at a top speed
 * of 1, and a constant speed of 0 at 1. Every speed that moves at least one
 * pulse a period runs exactly as given.
 *
 * Refused jobs: a card number that is not a registered motion card
 * (MOT_REGISTRATION has not succeeded for it - never, or its last call
 * failed; numbers above 8 never are), a line to (0, 0),
 * a circle with centre offset (0, 0), an arc with radius 0 or with an end
 * point further than twice the radius. A refused job sends nothing and ends
 * at once: MOT_INTP_STOP then returns 0.
 *
 * The job ends early when a command of slot_mot.h other than MOT_INTP_PULSE
 * and MOT_reset_fifo is called (nothing more is sent), when a stop command
 * clears WorkFlag (the next slice sends nothing), and when MOT_INTP_STOP
 * finds bit 7 of the card's register 1 clear.
 *
 * Single-threaded: the job and the interpolator's state are process-wide
 * and not locked.
 */
#ifndef KARVO_SLOT_INTP_H
#define KARVO_SLOT_INTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Starting a job ---- */

/* A straight line to (x, y). speed is the vector speed along the line; in
 * profile mode the major axis (the longer of |x| and |y|, Y on a tie) runs
 * at the speed projected onto it. The minor axis carries its remainder from
 * step to step, so the steps add up exactly to (x, y). */
void MOT_INTP_LINE02(uint8_t card, int64_t x, int64_t y, uint32_t speed, uint8_t cspd);

/* A full circle about the centre (cx, cy), back to the start point.
 * dir 0: clockwise (angle decreasing, X right and Y up); any other value:
 * counter-clockwise. */
void MOT_INTP_CIRCLE02(uint8_t card, int64_t cx, int64_t cy, uint8_t dir, uint32_t speed, uint8_t cspd);

/* An arc of radius |r| to the end point (ex, ey): r > 0 the shorter of the
 * two arcs that the direction allows, r < 0 the longer one. dir 0:
 * clockwise; any other value counts as 1, counter-clockwise. The last step
 * lands exactly on the end point. An end point at exactly twice the radius
 * (a half circle) is accepted. */
void MOT_INTP_ARC02(uint8_t card, int64_t ex, int64_t ey, int64_t r, uint8_t dir, uint32_t speed, uint8_t cspd);

/* ---- Pumps ---- */

/* Runs one slice of the job, then, while a job is in progress, reads
 * register 1 of the job's card and ends the job when its bit 7 is clear.
 * Returns 1 while a job is in progress, 0 when none is (it has sent its last
 * step, was refused or was ended). */
int MOT_INTP_STOP(void);

/* Runs one slice of the job when card is a registered motion card; does
 * nothing for any other card number. */
void MOT_GET_CARD(uint8_t card);

/* ---- The parts of a job (for applications that drive a move
 * themselves; the pumps call them) ---- */

/* One slice of the job: the core of its kind; a core that returns 0 ends
 * the job. Without a job it only makes the next core call start a move. */
void intp_state_machine(void);

/* The cores: a call while no move is in progress (state 1) prepares the move
 * and sends nothing; later calls send steps until the FIFO had to be waited
 * for, the move ends or WorkFlag is cleared. Return 1 when the move goes on
 * (call again), 0 when it has ended or was refused (see the start functions
 * for what is refused). */
int MOT_LINE_CORE(uint8_t card, int64_t x, int64_t y, uint32_t speed, uint8_t cspd);
int MOT_CIRCLE_CORE(uint8_t card, int64_t cx, int64_t cy, uint8_t dir, uint32_t speed, uint8_t cspd);
int MOT_ARC_CORE(uint8_t card, int64_t ex, int64_t ey, int64_t r, uint8_t dir, uint32_t speed, uint8_t cspd);

/* The next step of the speed profile with card's acc_step and low_speed,
 * taken from the path still to go; sets the step and marks the last one.
 * A card without a usable acc_step (not registered: 0; or a number above
 * 19) makes a step of 0 and marks it the last. */
void MOT_INTP_PROFILE(uint8_t card);

/* The next step at constant speed: step, or the rest of the path when that
 * is not more (then it is the last). */
void MOT_INTP_PROFILE_CSPD(uint32_t step);

#ifdef __cplusplus
}
#endif

#endif
