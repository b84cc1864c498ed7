/*
 * Backplane slot library: slot access, controller services, the 93C46
 * serial EEPROM of analog-input modules, and the controller serial number.
 *
 * Slots. A slot's device is /dev/slotN, opened read-write. Positions 0-8 are
 * the module slots; position 9 is the backplane's own device, /dev/slot9,
 * which only Open_Slot(9) opens and which GetBackPlaneID, GetDIPswitch,
 * GetSlotCount and GetTimeTicks use. Slot 0's descriptor carries every other
 * controller service, so those need Open_Slot(0) first.
 *
 * The descriptor table slot_fd (see slot_internal.h, inside the library) has
 * ten positions: 0 = not open (never opened, or closed), -1 = the last open
 * failed, anything else = the descriptor. A position holding 0 or -1 is
 * never used for a request and never closed, so standard input is safe from
 * a slot that was never opened.
 *
 * Refused arguments: Open_Slot, Close_Slot, outb, inb and setSignal refuse
 * a slot outside 0-9; ChangeToSlot and every EEPROM function, which are
 * about a module slot, refuse one outside 0-8. A refused call sends no
 * request and touches no table; Open_Slot then returns 2, setSignal -1, and
 * every other function that returns a value 0.
 *
 * Failures: only Open_Slot, Open_SlotAll and setSignal report them. Every
 * other function ignores the driver's result, and a read that failed
 * returns 0.
 *
 * errno, for every function of the library's headers (slot.h, slot_modules.h,
 * slot_aim.h, slot_enc.h, slot_mot.h, slot_intp.h): a driver request that
 * fails leaves the driver's error in errno (EBADF for a slot that is not
 * open), and Open_Slot the error of open(2); a request that succeeds leaves
 * errno as it was, and so does every refused argument (none sends a
 * request). Nothing the library does after a failure (closing a
 * descriptor, further requests that succeed) overwrites it. So a caller
 * that needs to tell a failed read from a 0 sets errno to 0 before the call
 * and finds the cause there afterwards. A call of several requests keeps
 * the error of the last one that failed.
 *
 * The EEPROM functions drive the chip's pins through register 0 of the
 * module (control: CS 0x02, SK 0x04, DI 0x08, and 0x10 always set) and read
 * DO from register 3 (bit 0x40), one driver request per pin change. They
 * keep a shadow of the control register per slot (Data93C46, starting at
 * 0x12) and the instruction byte of the next frame (_OPcode); both are
 * process-wide, so one EEPROM operation per slot may run at a time and
 * nothing else may write register 0 of that module meanwhile. Addresses are
 * taken modulo 64. Addresses and words are shifted out and in least
 * significant bit first, so the chip itself numbers the words and stores
 * their bits in reverse: a word written here reads back the same here, and
 * an image written by another tool does not.
 *
 * Single-threaded: nothing here is locked.
 */
#ifndef KARVO_SLOT_H
#define KARVO_SLOT_H

#include "slot_driver.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opening and register access ---- */

/* Opens /dev/slotN (slot 0-9) and stores the descriptor, or -1 when the open
 * fails. A descriptor the position already held is closed once the new open
 * has been tried, so opening twice leaks nothing. Returns 0, or 2 when the
 * open fails or slot is outside 0-9. */
int Open_Slot(int slot);

/* Opens slots 0 to 8 in order (never the backplane position 9). Stops at the
 * first failure and returns 2, leaving the slots opened before it open and
 * the failed slot's position at -1. Returns 0 when all nine opened. */
int Open_SlotAll(void);

/* Closes the slot's descriptor if its position holds one, and sets the
 * position to 0. A slot outside 0-9 is ignored. */
void Close_Slot(int slot);

/* Close_Slot for positions 0 to 9, the backplane included. */
void Close_SlotAll(void);

/* Writes value to the module register at offset (SLOT_WRITE_REG). */
void outb(int slot, int offset, int value);

/* Reads the module register at offset (SLOT_READ_REG): the driver's data
 * word (module registers deliver one byte), 0 when the read failed. */
uint32_t inb(int slot, int offset);

/* Selects a module slot 0-8 on the backplane (SLOT_SELECT on slot 0 with
 * data = 1 << slot). */
void ChangeToSlot(int slot);

/* ---- Controller services ---- */

/* Register 0 of the backplane (position 9). */
uint32_t GetBackPlaneID(void);

/* Register 1 of the backplane (position 9). */
uint32_t GetDIPswitch(void);

/* Register 35 of the backplane (position 9): 0-4 as read, any other value
 * (5, 6, 7 and above) as 8. */
int GetSlotCount(void);

/* The 32-bit tick counter from the low bytes of backplane registers 20
 * (least significant) to 23. Four separate reads: a carry between two of
 * them is not detected. */
uint32_t GetTimeTicks(void);

/* Stores register 0 of slot 8 (type 2) or of slot 0 (any other type) in
 * *value. A NULL value is refused. */
void GetRotaryID(int type, int *value);

/* The driver's status word (SLOT_SYS_STATUS), 0 when the request failed. */
uint32_t getSystemStatus(void);

/* LED 1-5 (driver LEDs 14, 19, 50, 51, 84) set to state; the driver wants
 * bit 0 inverted, so data = state ^ 1. Any other LED sends nothing. */
void SetLED(int led, int state);

/* Controller SRAM, one byte at an address. */
uint8_t Read_SRAM(int address);
void Write_SRAM(int address, uint8_t value);

/* Controller EEPROM, one byte at a 16-bit address (offset = address,
 * high = bits 8-15, low = bits 0-7). The first argument is not used.
 * Writes land only between Enable_EEP and Disable_EEP. */
uint8_t Read_EEP(int unused, int address);
void Write_EEP(int unused, int address, uint8_t value);
void Enable_EEP(void);
void Disable_EEP(void);

/* The hardware watchdog. Both read the board identity on every call
 * (an unknown identity counts as 0; an unreadable one makes them do
 * nothing) and do nothing on identities 29 and 13, whose watchdog sits
 * behind the I/O expander. On 25 and 26 the driver counts in units of two
 * milliseconds and wants SLOT_WDT_CFG_KR7X60: data = timeout_ms / 2. On any
 * other identity data = timeout_ms and no configuration word. */
void EnableWDT(uint32_t timeout_ms);
void DisableWDT(void);
void RefreshWDT(void);

/* The watchdog's software-event word, and clearing it with a value. */
uint32_t WatchDogSWEven(void);
void ClearWDTSWEven(int value);

/* The driver's timer. */
void EnableTimer(int value);
void DisableTimer(void);

/* SLOT_SET_SIGNAL on the slot's descriptor with the two values. Returns 0
 * when the driver accepts, -1 when it refuses or the slot is refused. */
int setSignal(int slot, int first, int second);

/* The library version: 2.2. No request. */
float GetSDKversion(void);

/* System time in milliseconds (seconds * 1000 + microseconds / 1000). No
 * request. */
uint64_t GetTimeTicks_ms(void);

/* ---- 93C46 pin layer (slot 0-8; register: 0 for the setters, 3 for
 * GetDO) ---- */

/* Set or clear one pin in the slot's shadow, then write the whole shadow
 * byte to the register. */
void SetCS(int slot, int offset);
void ClrCS(int slot, int offset);
void SetSK(int slot, int offset);
void ClrSK(int slot, int offset);
void SetDI(int slot, int offset);
void ClrDI(int slot, int offset);

/* 0x40 when DO is high, else 0 (also when the read failed). */
int GetDO(int slot, int offset);

/* One clock pulse: SetSK, then ClrSK. */
void SetClock(int slot, int offset);

/* ---- 93C46 framing (slot 0-8) ---- */

/* Shifts out the slot's _OPcode byte, bit 0 first. */
void AIM_WrData8(int slot);

/* Shifts out data, bit 0 first. */
void AIM_WrData16(int slot, uint16_t data);

/* Starts an instruction: selects the chip, clocks a leading zero and the
 * start bit, then the _OPcode byte. */
void AIM_OPcode(int slot);

/* Clocks in 16 bits; the first one is bit 0 of the result. */
uint16_t AIM_Read2Byte(int slot);

/* Waits for the end of a programming cycle: 1 at the first of at most 2550
 * status reads that shows DO high after one that showed it low (busy), 0 when
 * none did, and 0 at once when the first read shows DO high: the chip ran no
 * cycle (it refused the instruction, or nothing drives DO). */
int AIM_ReadEnd(int slot);

/* ---- 93C46 operations (slot 0-8, address modulo 64) ---- */

/* The word at address, or 0 when the chip did not answer (its dummy zero bit
 * was high) - indistinguishable from a stored 0. */
uint16_t AIM_EE_Read(int slot, int address);

/* 1 when the write completed (busy, then ready within 2550 status reads), 0
 * when not, also when the chip refused it: it takes writes only after
 * AIM_EE_WriteEnable. */
int AIM_EE_Write(int slot, int address, uint16_t data);

/* Erases the word (the chip then reads all ones). 1 when it completed (busy,
 * then ready), 0 when not or when the chip refused it. The second argument
 * is not used. */
int AIM_EE_Erease(int slot, int unused, int address);

/* Allow, and forbid again, writes and erases until the chip powers down.
 * The second argument of AIM_EE_WriteDisable is not used. */
void AIM_EE_WriteEnable(int slot);
void AIM_EE_WriteDisable(int slot, int unused);

/* ---- Controller serial number ---- */

/* Stores the controller's 8-byte serial number (SLOT_READ_SN on slot 0) in
 * sn[0..7], most significant byte of the driver's high word first, least
 * significant byte of its low word last. All eight bytes are 0 when the
 * request failed. A NULL sn is refused. */
void Read_SN(uint8_t *sn);

#ifdef __cplusplus
}
#endif

/* The module parts: identification and digital I/O, the analog-input
 * module, the encoder card, the motion card and its interpolation. */
#include "slot_modules.h"
#include "slot_aim.h"
#include "slot_enc.h"
#include "slot_mot.h"
#include "slot_intp.h"

#endif
