/*
 * Board support: sysfs GPIO access and board identity of Karvo controllers.
 *
 * GPIO numbers are the kernel's global numbers. Result codes shared by every
 * board-support function:
 *    0  success
 *    1  a sysfs or configuration file exists but cannot be opened
 *    2  a sysfs file does not exist (line not exported, chip absent), or a
 *       required configuration file cannot be opened
 *    3  model type not supported, or not a known board identity
 *    4  argument out of range (direction, level, time-out), or NULL where
 *       the function is to store its result: refused before anything is
 *       read or written
 *   -1  a preparation step this function depends on failed
 *
 * Model type: the board-support argument naming the board, one of
 * KARVO_TYPE_3350 (29, also passed for the 4G variant 13), KARVO_TYPE_28,
 * KARVO_TYPE_7X60 (25) and KARVO_TYPE_E7X60 (26).
 *
 * errno: a result 1 or 2 that comes from a file that could not be opened
 * leaves fopen's error in errno. Every other failure (3, 4, -1, a file
 * that opened but holds no level) is the library's own finding and sets no
 * errno of its own; and a call may change errno even when it succeeds, as
 * it tries files that may not be there. A caller reads errno only after a
 * 1 or 2.
 *
 * Nothing here keeps state or locks; lines exported stay exported.
 */
#ifndef KARVO_ARMPLAT_H
#define KARVO_ARMPLAT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KARVO_ID_3350 = 29,    /* KR-3350 */
    KARVO_ID_3350_4G = 13, /* KR-3350-4G; model type 29 */
    KARVO_ID_28 = 28,      /* further board of the 3350 family */
    KARVO_ID_7X60 = 25,    /* KR-7x60 */
    KARVO_ID_E7X60 = 26,   /* KRE-7x60 */
};

enum {
    KARVO_TYPE_3350 = 29,
    KARVO_TYPE_28 = 28,
    KARVO_TYPE_7X60 = 25,
    KARVO_TYPE_E7X60 = 26,
};

/* Stores 1 in *is_out when the line's direction file holds "out", 0 for
 * anything else. Returns 0, 2 when the direction file does not exist, 1 when
 * it cannot be opened, 4 for a NULL is_out. */
int gpio_direction_status(int gpio, char *is_out);

/* direction: 1 output, 0 input. Writes nothing when the line already has
 * that direction. Returns 0, 1 or 2 as above, or 4 for any other direction. */
int gpio_direction_set(int gpio, char direction);

/* Writes level 0 or 1. Returns 0, 2 (value file missing), 1 (cannot be
 * opened) or 4 (any other level; nothing written). */
int gpio_value_out(int gpio, char level);

/* Returns the level read, 2 when the value file does not exist and 1 when it
 * cannot be opened: callers either keep the lowest bit or take the result as
 * a level. An unreadable value reads as 0. */
int gpio_value_in(int gpio);

/* Makes the identity lines of one family available: 29 for lines 496-500
 * (direction left as it is), 25 for lines 504-508 (set to input). Exports
 * only lines that are not exported yet. Returns 0, or 3 for any other type. */
int pacid_init(int type);

/* Reads the board identity from /etc/PAC_NAME and the five identity lines.
 * Returns 0 when the code is 29, 13, 25, 26 or 28; 3 when the model number is
 * missing or not recognised (prints "unknown device!", *id untouched), when
 * an identity line gives no level 0 or 1 (value file missing or unreadable;
 * *id untouched), or the code is none of those five (*id holds the code
 * read); -1 when preparing the lines failed; 4 for a NULL id. Nothing is
 * cached: every call reads the hardware again. */
int karvo_read_pacid(int *id);

/* ---- On-board peripherals ------------------------------------------------
 * Model types accepted: 29, 25, 26 and 28 (read_sn: 29 and 28 only); any
 * other type returns 3 and touches nothing. */

/* Exports the model's LED lines that are not exported yet (no value file)
 * and makes each of them an output at level 1 (dark); an exported line keeps
 * its direction and level. Returns 0, 3, or the error of a direction change (1 or 2). */
int init_led(int type);

/* led is the model's LED index: type 29 0-3 (lines 96, 106, 107, 116), types
 * 25 and 26 0-2 (106, 107, 116), type 28 0 (96). state 1 lights the LED
 * (level 0), anything else darkens it. Returns 0, 3 for a type or index the
 * model lacks, or the error of gpio_value_out. */
int set_led(int type, int led, int state);

/* Sounds a 2000 Hz tone for duration milliseconds on every input device
 * among input1 to input5 named "pwm-beeper", one after another, blocking
 * meanwhile. Returns 0 (also when there is no beeper), -1 for a duration of
 * 4 or less (checked first) or when an event device cannot be opened, 3, or
 * 2 when a device's name file cannot be opened. */
int buzzer(int type, int duration);

/* Exports the rotary-switch lines 150-153 where needed, direction left as it
 * is. Returns 0 or 3. */
int rsw_init(int type);

/* Stores the rotary-switch position, 0 to 15 (the lines are active low).
 * Returns 0, -1 when rsw_init failed, 3, or 4 for a NULL position. */
int read_rsw(int type, unsigned int *position);

/* Exports the battery line 7 where needed. Returns 0 or 3. */
int battery_init(int type);

/* Stores the battery signal: 0 good, 1 bad. Returns 0, -1 when battery_init
 * failed, 3, 4 for a NULL status, or, with *status untouched, 2 when line
 * 7's value file does not exist and 1 when it cannot be opened or holds no
 * level 0 or 1. */
int read_battery(int type, int *status);

/* Copies the board's 8-byte silicon serial number from the cache
 * /etc/ds2401.conf. A cache that holds no valid number (all 0x00, all 0xAA,
 * or not eight bytes) is rewritten once by /usr/sbin/ds2401_read and read
 * again. Returns 0; 2 when the cache cannot be opened; 3 for an unsupported
 * type (serial all 0x00) or when still no valid number (serial all 0xAA); 4
 * for a NULL serial. */
int read_sn(int type, unsigned char *serial);

/* ---- Watchdog on the I/O expander (PCA9534 at GPIO base 504) --------------
 * Lines 504-510 carry the time-out code (bit 0 on 504), line 511 at 1 holds
 * the watchdog stopped and at 0 lets it run; 1 to 0 restarts its count.
 * Only types 29 and 28 have it. */

/* Checks the chip and stops the watchdog: lines 504-511 exported, outputs,
 * code 0 and 511 at 1. Returns 0 (also, untouched, for other types), 2 when
 * the chip's name file cannot be opened, 3 when the chip is not a PCA9534,
 * or the error of a direction change. */
int wdt_init(int type);

/* Starts the watchdog with a time-out code of 1 to 127. Returns 0, 3 for
 * another type, 4 for another code (nothing touched), or the error of
 * wdt_init or of a level write. */
int enable_wdt(int type, int code);

/* Stops the watchdog: the result of wdt_init, or 3 for another type. */
int disable_wdt(int type);

/* Restarts the count: line 511 to 1, then at once to 0, which also starts a
 * stopped watchdog. Returns 0, 3 for another type, or the error of a level
 * write. */
int refresh_wdt(int type);

#ifdef __cplusplus
}
#endif

#endif
