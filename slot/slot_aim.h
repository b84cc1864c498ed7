/*
 * The analog-input module (AIM): a multiplexed converter with 14 significant
 * bits, 8 differential or 16 single-ended channels and five input ranges.
 *
 * Registers (through outb/inb on the slot's descriptor): 0 write = trigger
 * (bit 7) and mode flag (bit 6), shared with the 93C46's pins; 1 write = the
 * channel and range byte; 1 and 2 read = the converter word, low and high
 * byte; 3 read = status, bit 7 set when a conversion finished; 0 read = the
 * module ID, 3 for an AIM.
 *
 * Range codes (the "gain" of the names): 0 = +-10 V, 1 = +-5 V, 2 = +-2.5 V,
 * 3 = +-1.25 V, 4 = +-20 mA (sent to the module as hardware range 2). An
 * engineering value is a calibrated count times full scale / 32768.
 *
 * Counts: a raw count is the converter's value, -8192..8191. A calibrated
 * count is raw * gain / 8192 + offset (gain with 13 fraction bits, the
 * division rounding toward minus infinity), saturated to -32768..32767.
 *
 * Calibration: a gain and an offset per slot 0-8 and range 0-4, and a wiring
 * mode per slot (differential: channels 0-7; single-ended: 0-15), all zero
 * when the program starts, so that every calibrated count is then 0.
 * Selecting a channel (AIM_SetChannelGainMode) copies its slot's and range's
 * entry into the one active pair that AIM_Hex_Cal uses, for all slots
 * together: select again after changing a table entry. Fill the tables with
 * AIM_SetCalibration and AIM_SetInputMode, or from the module's own 93C46
 * with AIM_LoadCalibration.
 *
 * Refused arguments: BasicErrorCheck_AIM is the validation an application
 * runs first; the other functions do what they can with any input and never
 * read or write outside a table. A slot outside 0-8, a range outside 0-4
 * where a table entry is needed, or a NULL array is refused: no request is
 * sent, no table or output changes, and a function with a result returns 0
 * (0.0 for floats). Each function below says which of its inputs it takes
 * otherwise.
 *
 * Single-threaded: the active pair and the tables are process-wide and not
 * locked; a selection and the conversions that rely on it belong together.
 */
#ifndef KARVO_SLOT_AIM_H
#define KARVO_SLOT_AIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Conversions ---- */

/* Makes the slot's entry for range (0-4) the active pair and range, writes
 * the channel and range byte to register 1 - (channel & 7) | (hardware range
 * << 3) | channel bit 3 in bit 7; higher channel bits are dropped - pauses
 * for 500 empty loop passes while the input settles, then writes the mode
 * flag to register 0 (0x40 for any non-zero mode, else 0). */
void AIM_SetChannelGainMode(int slot, int channel, int range, int mode);

/* One conversion on the selected channel: a trigger pulse on register 0
 * (0x80, then 0), then at most 20 status reads. Returns the raw count
 * (-8192..8191), or 0 when none of the 20 reads showed the conversion
 * finished. */
int AIM_GetCurAdChannel_Hex(int slot);

/* raw calibrated with the active pair: the calibrated count. Any raw count
 * is taken; the result is always within -32768..32767. */
int AIM_Hex_Cal(int raw);

/* raw calibrated with the slot's entry for range (0-4), which also becomes
 * the active pair (the active range stays). */
int AIM_Hex_Cal_Slot_Gain(int slot, int range, int raw);

/* AIM_Hex_Cal of one fresh conversion; 0 for a refused slot. A conversion
 * that did not finish calibrates as raw 0 (giving the active offset). */
int AIM_GetCurAdChannel_Hex_Cal(int slot);

/* The engineering value of one fresh conversion, with the slot's entry and
 * scale of the range of the last AIM_SetChannelGainMode. */
float AIM_GetCurAdChannel_Float_Cal(int slot);

/* The engineering value of raw calibrated with the slot's entry for range;
 * a range above 4 counts as range 0, a negative range gives 0.0. The active
 * pair is not changed. The product is formed in double and rounded to float. */
float AIM_HEX_TO_FLOAT_Cal(int raw, int slot, int range);

/* The engineering value of a calibrated count, saturated to -32768..32767
 * first; a range outside 0-4 gives 0.0. */
float AIM_CalHex_TO_FLOAT(int calibrated, int range);

/* AIM_HEX_TO_FLOAT_Cal for count elements of raw into out, with the
 * calibration fetched once and the scaling done in single precision. A range
 * outside 0-4 calibrates with the slot's range-0 entry and scales by 1.0
 * (giving the calibrated count itself). A count of 0 or below writes
 * nothing. */
void AIM_ARRAY_HEX_TO_FLOAT_cal(const int *raw, float *out, int slot, int range, int count);

/* Each of count calibrated counts times the range's scale, in single
 * precision and not saturated (40000 in range 0 gives 12.20703125); a range
 * outside 0-4 scales by 1.0. A count of 0 or below writes nothing. */
void AIM_ARRAY_CalHex_TO_FLOAT(const int *calibrated, float *out, int range, int count);

/* The most conversions one AIM_AD_POLLING call makes. */
#define AIM_MAX_SAMPLES 32786

/* Selects channel and range (mode 0), then stores count raw conversions
 * into buffer, back to back, one trigger each; count is limited to
 * AIM_MAX_SAMPLES, so the buffer needs min(count, AIM_MAX_SAMPLES) elements. Returns 0; a refused slot,
 * range (0-4) or buffer stores nothing. */
int AIM_AD_POLLING(int slot, int channel, int range, uint32_t count, int *buffer);

/* The same, each element calibrated with the entry the selection made
 * active. */
int AIM_AD_POLLING_Cal(int slot, int channel, int range, uint32_t count, int *buffer);

/* Checks, in this order: slot 0-8 (else -2, sending nothing), register 0 of
 * the slot reads 3 (else -1: no AIM there), channel 0-7, or 0-15 on a slot
 * wired single-ended (else -3), range 0-4 (else -4), mode 0 or 1 (else -5).
 * Returns 0 when all pass. */
int BasicErrorCheck_AIM(int slot, int channel, int range, int mode);

/* ---- Filling the calibration ---- */

/* Sets the slot's gain (8192 = 1.0) and offset (in calibrated counts) for
 * range 0-4. Returns 0, -2 for a slot outside 0-8, -4 for a range outside
 * 0-4. */
int AIM_SetCalibration(int slot, int range, uint16_t gain, int16_t offset);

/* Sets the slot's wiring: non-zero = single-ended. Returns 0, or -2 for a
 * slot outside 0-8. */
int AIM_SetInputMode(int slot, int single_ended);

/* The calibration record in the module's 93C46, by word address as
 * AIM_EE_Read and AIM_EE_Write see it (words 0-47 stay free for the
 * module's other data):
 *   48       AIM_CAL_SIGNATURE
 *   49 + 2r  gain of range r (0-4)
 *   50 + 2r  offset of range r, two's complement
 *   59       wiring: 0 differential, 1 single-ended
 *   60       check word: CRC-16 (polynomial 0x1021, start 0xFFFF) over the
 *            words 48-59, each high byte first
 * The record is written signature last, so that a store cut short leaves no
 * valid record behind. */
#define AIM_CAL_FIRST_WORD 48
#define AIM_CAL_WORDS 13
#define AIM_CAL_SIGNATURE 0x4149

/* Loads the slot's gains, offsets and wiring from its module's record.
 * Returns 0; -2 for a slot outside 0-8; -1 when register 0 does not read 3
 * (no AIM); -6 when word 48 is not the signature (a blank chip reads
 * 0xFFFF there); -7 when the check word does not match or the wiring word
 * is neither 0 nor 1. On every negative result the tables are untouched.
 * The active pair changes only at the next selection. */
int AIM_LoadCalibration(int slot);

/* Writes the slot's present table entries and wiring as that record,
 * between a write enable and a write disable, and reads every word back.
 * Returns 1 when every word was written and reads back as written, 0 when
 * not (also for a slot outside 0-8 or no AIM in the slot). */
int AIM_StoreCalibration(int slot);

#ifdef __cplusplus
}
#endif

#endif
