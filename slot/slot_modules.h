/*
 * Module identification and the digital I/O modules.
 *
 * Identification. Register 0 of every I/O module reads back a one-byte
 * module ID; the zb expansion board (the second I/O board family, always in
 * slot 1) has its board ID at register 129 instead. The library turns these
 * bytes into a type code or a model number through its catalogue (IdTable,
 * InvTable, IdTable_zb). Model numbers of the standard family are a number
 * within the family plus the family base: 5000, or 6000 on the KR-7x60 and
 * KRE-7x60 (board identities 25 and 26). An ID the catalogue does not assign,
 * also any ID past the end of a table, counts as "not assigned". A failed
 * register read yields ID 0, which is not assigned either.
 *
 * Digital I/O. One byte per register, moved least significant byte first,
 * one driver request per byte:
 *   register 0     written: outputs 0-7     read: the module ID
 *   registers 1-3  written: outputs 8-31    read: inputs 0-23
 *   register 4                              read: inputs 24-31
 *   read-back (SLOT_READ_DO) 0-3: the output latch, outputs 0-31
 * A combined input/output module (DIO_*) has the same layout: outputs at
 * registers 0-1, inputs at 1-2. The zb board has no ID at register 0: its
 * inputs 0-7 are there and 8-15 at register 1.
 *
 * The library keeps no copy of the outputs: a bit write reads the latch
 * back, changes one bit and writes every byte of the port again, one byte
 * after the other. Nothing is locked; callers that drive one module from
 * several threads serialise these calls themselves.
 *
 * Refused arguments: none but getdi_zb's count. The slot is not checked
 * (pass one opened with Open_Slot; a slot that is not open makes every
 * request fail, and a failed read yields 0). Bit numbers below 0 or above
 * 31 change no output and test as 0.
 */
#ifndef KARVO_SLOT_MODULES_H
#define KARVO_SLOT_MODULES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module identification ---- */

/* The type code of the module in the slot (high nibble the class: 0x1_
 * digital input, 0x2_ output, 0x3_ input/output, 0x4_ analog input, 0x5_
 * analog output, 0x6_ counter/encoder, 0x7_ motion, 0x8_ communication,
 * 0x9_ temperature, 0xA_ pulse output; low nibble the variant, for digital
 * modules the width: 1 = 8, 2 = 16, 3 = 32 points). 0 when the ID is not
 * assigned. -1, without a request, when the board identity cannot be read;
 * an identity the board code does not know counts as 0 (base 5000). */
int GetModuleType(int slot);

/* Family base + model number of the module in the slot: 5000 + n, or
 * 6000 + n on identities 25 and 26. The bare base when the ID is not
 * assigned. -1, without a request, when the board identity cannot be read;
 * an unknown identity counts as 0. */
int GetNameOfModule(int slot);

/* 6000 + model number, whatever the board; 6000 when the ID is not
 * assigned. Reads no identity. */
int GetNameOfModule_6K(int slot);

/* The zb board's complete model number (register 129 of slot 1; no base
 * added); 255 when its ID is not assigned; 520 for a number above 519. */
int GetNameOfModule_zb(void);

/* ---- Digital outputs ---- */

/* Write the port: register 0 (DO_8), 0 and 1 (DO_16: bits 0-7 of value,
 * then 8-15), 0 to 3 (DO_32: the low 32 bits of value, bits 0-7 first).
 * DIO_DO_8 and DIO_DO_16 are the same for a combined module. */
void DO_8(int slot, uint8_t value);
void DO_16(int slot, int value);
void DO_32(int slot, uint64_t value);
void DIO_DO_8(int slot, uint8_t value);
void DIO_DO_16(int slot, int value);

/* What the output latch holds: byte 0 (DO_8_RB), bytes 0-1 (16 bits),
 * bytes 0-3 (32 bits), each byte masked to 8 bits; 0 for a byte whose
 * read-back failed. */
uint8_t DO_8_RB(int slot);
uint32_t DO_16_RB(int slot);
uint64_t DO_32_RB(int slot);
uint8_t DIO_DO_8_RB(int slot);
uint32_t DIO_DO_16_RB(int slot);

/* Set (state non-zero) or clear (state 0) one output, bit 0 being output 0:
 * read the latch back, change the bit, write every byte of the port. A bit
 * number outside the port (8 or more for DO_8_BW, 16 or more for DO_16_BW,
 * also any below 0 or above 31) changes nothing, and the value read back is
 * still written. When any byte of the read-back fails, nothing is written:
 * the outputs stay as they are and errno holds the driver's error (EBADF
 * for a slot that is not open). A failed register write sets errno too.
 * errno is left as it was when every request succeeded, so a caller sets
 * it to 0 before the call and finds the failure there afterwards. */
void DO_8_BW(int slot, int bit, int state);
void DO_16_BW(int slot, int bit, int state);
void DO_32_BW(int slot, int bit, int state);
void DIO_DO_8_BW(int slot, int bit, int state);
void DIO_DO_16_BW(int slot, int bit, int state);

/* ---- Digital inputs ---- */

/* Register 1 as the driver delivers it, not masked (DI_8); masked to 8 bits
 * (DIO_DI_8). */
uint32_t DI_8(int slot);
uint32_t DIO_DI_8(int slot);

/* Inputs 0-15 from registers 1 and 2 (each masked to 8 bits). DIO_DI_16 is
 * the same for a combined module. */
uint32_t DI_16(int slot);
uint32_t DIO_DI_16(int slot);

/* Inputs 0-31 from registers 1 to 4 (each masked to 8 bits). */
uint64_t DI_32(int slot);

/* 1 when input `bit` of the value DI_8, DI_16 or DI_32 returns is set,
 * else 0 (so 0 for a bit beyond what the function reads, except what the
 * driver delivers above bit 7 for DI_8); 0 for a bit number below 0 or
 * above 31. */
int DI_8_BW(int slot, int bit);
int DI_16_BW(int slot, int bit);
int DI_32_BW(int slot, int bit);

/* The inputs of any input module at its own width: reads the module ID,
 * then what DI_8, DI_16 or DI_32 returns as the module's InvTable entry
 * says (8, 16, or otherwise 32 inputs), complemented within that width when
 * the module reports its inputs inverted. An ID the table does not assign,
 * and any ID from 104 up (past the table), reads as 32 inputs, not
 * inverted. */
uint64_t ReadDI(int slot);

/* The zb board's input port: inputs 0-7 from register 0, and with count 16
 * also inputs 8-15 from register 1 (counts 0-15 read register 0 alone).
 * A count above 16, negative ones included, prints "Out of range." on
 * standard output, sends nothing and returns 0. */
uint32_t getdi_zb(int slot, int count);

#ifdef __cplusplus
}
#endif

#endif
