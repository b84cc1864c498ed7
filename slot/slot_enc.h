/*
 * Encoder card: three 16-bit pulse counters (axes 1, 2, 3) with index
 * inputs, and their extension in software to signed 64-bit positions.
 *
 * The card number is the slot number. Every function refuses a card number
 * other than 0-8 (9 is the backplane's own device, 10-19 are records of the
 * card table that no slot backs, above 19 is past the table): it sends no
 * request, touches no state, and returns 0 where it returns a value. So
 * ENC_REGISTRATION of 9-19 returns 0 like that of a slot without an encoder
 * card. The other functions do not ask whether the card was registered; they
 * need the slot open (Open_Slot), and a slot that is not open reads as 0.
 *
 * Registers: 0 reads the module ID (13), registers 0, 1, 2 take the control
 * bytes of axes 1, 2, 3, registers 1, 2, 3 read the count byte the axis's
 * control byte selects, register 4 reads the index inputs. The library keeps
 * a shadow of each control byte in the card table and writes the whole byte
 * on every change. A control byte is the counting mode in bits 3-7, the
 * counter run bit 0x04 (clear: the counter is held at 0) and the byte
 * select in bits 0-1 (0 low, 1 high, 3 idle).
 *
 * Extended positions. The counters are 16 bits and wrap; ENC_ENCODER32_ISR
 * reads all three and adds each one's change since the previous update,
 * taken as a signed 16-bit step, so a wrap through 0 counts the short way.
 * It must run often enough that no axis moves 32768 counts or more between
 * two updates: such a move is counted with the wrong sign or size. Nothing
 * is reported: a failed read reads as 0, and that enters the position as
 * motion. The positions start at 0 against a previous count of 0, so the
 * first update takes the counters' present values as motion unless
 * ENC_RESET_ENCODER32 resynchronises first.
 *
 * Not reentrant: a count read is five register accesses that move the card's
 * shared byte select. Never run the update from a signal handler (or a
 * timer signal) that can interrupt a count read of the same card; call it
 * from the application's own loop. Single-threaded, nothing is locked.
 */
#ifndef KARVO_SLOT_ENC_H
#define KARVO_SLOT_ENC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when register 0 of the card's slot reads 13 (an encoder card answers
 * there); value is then kept as the card's registration parameter, and
 * nothing else changes. 0 otherwise, also for a refused card number. */
int ENC_REGISTRATION(uint8_t card_no, int32_t value);

/* Sets each axis's counting mode (bits 3-7 of its mode byte; bits 0-2 are
 * ignored) and starts its counter from 0: writes (mode & 0xF8) | 3 (idle,
 * counter held cleared) to registers 0, 1, 2, then the same bytes with the
 * run bit 0x04 set. */
void ENC_INIT_CARD(uint8_t card_no, uint8_t mode1, uint8_t mode2, uint8_t mode3);

/* The axis's 16-bit count, high byte * 256 + low byte, read as five
 * accesses: select low, read, select high, read, back to idle. An axis
 * other than 1-3 sends nothing and returns 0. */
uint16_t ENC_GET_ENCODER(uint8_t card_no, uint8_t axis);

/* Clears the axis's counter (run bit off, then on again). The extended
 * position is not touched: the next update counts the jump to 0 as motion
 * unless ENC_RESET_ENCODER32 resynchronises first. An axis other than 1-3
 * sends nothing. */
void ENC_RESET_ENCODER(uint8_t card_no, uint8_t axis);

/* The index inputs, bit 0 = axis 1 ... bit 2 = axis 3 (register 4 & 7). */
uint8_t ENC_GET_INDEX(uint8_t card_no);

/* The update: reads the counts of axes 1, 2, 3 in that order and adds each
 * one's signed 16-bit change since the previous update to its extended
 * position. See the notes above on how often, and from where, to call it. */
void ENC_ENCODER32_ISR(uint8_t card_no);

/* Takes the present counts of all three axes as the previous ones, so
 * that motion since the last update is dropped on every axis, and sets the
 * extended position of axis 1-3 to 0. With another axis number only the
 * resynchronisation happens. */
void ENC_RESET_ENCODER32(uint8_t card_no, uint8_t axis);

/* Runs the update, then returns the extended position of axis 1-3; 0 for
 * another axis number (the update has still run). */
int64_t ENC_GET_ENCODER32(uint8_t card_no, uint8_t axis);

#ifdef __cplusplus
}
#endif

#endif
