/*
 * Motion card: a two-axis pulse-output card with its own command processor,
 * fed through a byte FIFO in its register 1.
 *
 * Card numbers. The card number is the slot number. Only 0-8 are slots a
 * card can sit in (9 is the backplane's own device, 10-19 are records of the
 * card table that no slot backs, above 19 is past the table). A function
 * given any other card number sends no request and touches no card record;
 * MOT_REGISTRATION, MOT_LIMIT_X/Y and MOT_IS_X/Y_STOP then return 0 and the
 * waits return at once. The job-mode reset below still happens.
 *
 * Frames. Every command is one 28-byte frame: 00 55 AA, the command code,
 * eight data bytes d1-d8, a check byte (code XOR d1 ... XOR d8), the
 * sequence number, then 00 55 AA, the code and d1-d8 again, the check byte's
 * complement and the sequence number again. The sequence number runs 1, 2,
 * ..., 80, 1, ... and is taken at the start of each frame. Multi-byte numbers
 * go most significant byte first; a signed field is sign-magnitude (the
 * magnitude with the field's top bit set when negative). Axis selector: bit
 * 0 = X, bit 1 = Y. Direction: 0 positive, 1 negative. A direction-and-axis
 * byte is (direction * 16 & 0x10) | (axis & 3).
 *
 * Handshake. Each frame byte is written to register 1 only once bit 6 of
 * register 1 (room in the FIFO) has been seen set, and then set again on a
 * second pass. Every read that finds no room sets the library's fifo_full
 * flag (cleared at the start of each frame; the interpolator yields when it
 * is set), and from then on each byte of the frame is preceded by a
 * 5-microsecond pause. This pause and the 10 microseconds between the two
 * reads of an axis's moving bit are timed on the monotonic clock, the
 * calling thread spinning for them: a sleep would last the timer slack
 * (50 microseconds by default) instead. The polls
 * have no time limit: a card that never reports room blocks the caller
 * unless an abort flag is set (MOT_SetAbortFlag). A failed register read
 * (slot not open, device gone, driver refusing) looks like a full FIFO; after
 * each one the library sleeps one millisecond before it reads again, so such
 * a wait does not spin and signals are handled while it lasts.
 *
 * Software interpolation. Every command function except MOT_reset_fifo and
 * MOT_INTP_PULSE first ends a software interpolation in progress (job mode
 * 0, see slot_intp.h), also when the command is then refused and also for a
 * refused card number. A refused command sends nothing and reports nothing.
 * Commands do not ask whether the card was registered; the waits and the
 * interpolator's pumps do.
 *
 * Single-threaded: one thread drives the motion cards, and a frame must
 * not be interleaved with another one to the same card. None of these
 * functions may be called from a signal handler; a handler ends a wait
 * through the abort flag and leaves the stop to the main program.
 */
#ifndef KARVO_SLOT_MOT_H
#define KARVO_SLOT_MOT_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Registry, abort, status ---- */

/* 1 when register 0 of the card's slot reads 14 (a motion card answers
 * there): the card's record then takes value as its registration parameter
 * and the defaults var byte 10, acc step 1, low speed 10, high speed 100,
 * and is marked registered; the interpolator is reset for all cards (top
 * speed High_Speed 100, state 1, WorkFlag 0, no job). 0 otherwise, and the
 * record is marked not registered. A card number outside 0-8 returns 0
 * without a request and without touching any record. */
int MOT_REGISTRATION(uint8_t card_no, int32_t value);

/* Registers the caller's flag (NULL: none, the start value). While *flag is
 * non-zero, every wait of this interface returns at once: the FIFO handshake
 * before it writes the byte it waits for, MOT_WAIT_X and MOT_WAIT_Y before
 * their next read. Each such return clears WorkFlag, so that a move of the
 * interpolator ends at its next step. The frame being sent is abandoned:
 * the bytes before the one that waited have reached the card, none after
 * it is written, and a frame begun while the flag is set writes nothing and
 * takes no sequence number. The library never writes *flag; a signal handler
 * may set it at any time. Only reads of register 1 or 2 end early: writes
 * without handshake (the FIFO reset, the stop functions' zero bytes,
 * MOT_EMG_STOP's frame) always go out in full. The card may hold part of a
 * frame after an abort: clear the flag and send MOT_EMG_STOP, MOT_STOP_ALL
 * or MOT_reset_fifo, which reset the FIFO, before the next command. */
void MOT_SetAbortFlag(volatile sig_atomic_t *flag);

/* Status A (register 1) and status B (register 2), the whole byte; 0 when the
 * read failed. */
uint8_t MOT_LIMIT_X(uint8_t card_no);
uint8_t MOT_LIMIT_Y(uint8_t card_no);

/* 1 when the axis is at rest, else 0: the card is not busy (bit 5 of
 * register 1 clear) and two reads of the axis's moving bit (X: bit 6 of
 * register 2, Y: bit 7) 10 microseconds apart both show it clear. Failed
 * reads read as 0, so a card that does not answer looks at rest. */
int MOT_IS_X_STOP(uint8_t card_no);
int MOT_IS_Y_STOP(uint8_t card_no);

/* Return when the axis is at rest: at once when the card is not
 * registered, otherwise after polling register 1 until the card is not busy
 * and then the pair of reads of MOT_IS_X_STOP until both show the axis
 * still. No time limit: only the abort flag ends the wait of a card that
 * keeps moving (WorkFlag is then cleared). */
void MOT_WAIT_X(uint8_t card_no);
void MOT_WAIT_Y(uint8_t card_no);

/* ---- Framing ---- */

/* Builds and sends one frame with the handshake, see above. */
void output_fifo(uint8_t card_no, uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6,
                 uint8_t d7, uint8_t d8);

/* Sends one byte to register 1 with the handshake. It does not clear
 * fifo_full first: a byte sent on its own after a frame that waited still
 * gets the pause. */
void outportb_fifo(uint8_t card_no, uint8_t value);

/* ---- Commands ---- */

/* Resets the card's FIFO (register 2 written 0 twice) and sends command 0x00.
 * Leaves a software interpolation running. */
void MOT_reset_fifo(uint8_t card_no);

/* Homing (0x01 low speed, 0x02 high speed, 0x03 high speed with slow-down)
 * and endless moves (0x06 low speed, 0x07 high speed): d1 = direction and
 * axis. */
void MOT_LSP_ORG(uint8_t card_no, uint8_t direction, uint8_t axis);
void MOT_HSP_ORG(uint8_t card_no, uint8_t direction, uint8_t axis);
void MOT_HSD_ORG(uint8_t card_no, uint8_t direction, uint8_t axis);
void MOT_LSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis);
void MOT_HSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis);

/* A move of a number of pulses (0x04 low speed; 0x05 high speed with
 * d6-d7 = the low 16 bits of speed): d1 = direction and axis, direction 1
 * (negative) when pulses <= 0; d2-d5 = the magnitude of pulses, of which the
 * card takes 32 bits: a magnitude above 4294967295 is sent modulo 2^32. */
void MOT_LSP_PULSE_MOVE(uint8_t card_no, uint8_t axis, int64_t pulses);
void MOT_HSP_PULSE_MOVE(uint8_t card_no, uint8_t axis, int64_t pulses, uint32_t speed);

/* An endless move at a constant speed (0x08): d1 = direction and axis,
 * d2-d3 = speed. Refused when speed is above 2047. */
void MOT_CSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis, uint32_t speed);

/* Slow down, and slow down to a stop (0x09, 0x0A): d1 = axis & 3. */
void MOT_SLOW_DOWN(uint8_t card_no, uint8_t axis);
void MOT_SLOW_STOP(uint8_t card_no, uint8_t axis);

/* One relative X/Y step of the card's own pulse interpolation (command
 * 0x10): d1-d2 = x, d3-d4 = y, 16-bit sign-magnitude. Refused, nothing sent,
 * when |x| or |y| is above 2047. Leaves a software interpolation running:
 * it is the interpolator's own step. */
void MOT_INTP_PULSE(uint8_t card_no, int32_t x, int32_t y);

/* A straight line done by the card (0x11): d1-d4 = x, d5-d8 = y, 32-bit
 * sign-magnitude. Refused when both are 0, or |x| or |y| is above 524287. */
void MOT_INTP_LINE(uint8_t card_no, int64_t x, int64_t y);

/* The card's speed set-up (0x20): d1 = var byte, d2 = acc step, d3-d4 = low
 * speed, d5-d6 = high speed. Refused when var byte is 0 or 255, acc step 0 or
 * above 200, low speed 0 or above 200, high speed not above low speed or
 * above 2047. The four values are kept in the card's record (the
 * interpolator's profile uses acc step and low speed) before the frame is
 * sent, and only when nothing is refused. */
void MOT_SET_VAR(uint8_t card_no, uint8_t var_byte, uint8_t acc_step, uint32_t low_speed, uint32_t high_speed);

/* Per-axis settings, d1 = (x & 1) | (y * 2 & 2): default direction (0x21),
 * mode (0x22), servo on (0x23). */
void MOT_SET_DEFDIR(uint8_t card_no, uint8_t x, uint8_t y);
void MOT_SET_MODE(uint8_t card_no, uint8_t x, uint8_t y);
void MOT_SET_SERVO_ON(uint8_t card_no, uint8_t x, uint8_t y);

/* The inputs' normally-closed setting (0x25): d1 = setting. */
void MOT_SET_NC(uint8_t card_no, uint8_t setting);

/* Stop one axis (0x31, d1 = 1 for X, 2 for Y). */
void MOT_STOP_X(uint8_t card_no);
void MOT_STOP_Y(uint8_t card_no);

/* The three stops first end a software interpolation and clear WorkFlag,
 * reset the FIFO (register 2 written 0 twice) and flush the card's frame
 * assembly with fifteen 0 bytes to register 1, without the handshake. Then
 * MOT_STOP_ALL sends frame 0x32; MOT_RESET_SYSTEM frame 0x32 and then 0x30
 * (not when the first was abandoned); MOT_EMG_STOP takes the next sequence
 * number and writes a 0x32 frame straight to register 1, with no handshake
 * and without touching fifo_full, so it goes out in full even on a card
 * that reports no room and while the abort flag is set. */
void MOT_STOP_ALL(uint8_t card_no);
void MOT_EMG_STOP(uint8_t card_no);
void MOT_RESET_SYSTEM(uint8_t card_no);

#ifdef __cplusplus
}
#endif

#endif
