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
 *    4  argument out of range (direction, level, time-out)
 *   -1  a preparation step this function depends on failed
 *
 * Model type: the board-support argument naming the board, one of
 * KARVO_TYPE_3350 (29, also passed for the 4G variant 13), KARVO_TYPE_28,
 * KARVO_TYPE_7X60 (25) and KARVO_TYPE_E7X60 (26).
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
 * it cannot be opened. */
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
 * missing or not recognised (prints "unknown device!", *id untouched) or the
 * code is none of those five (*id holds the code read); -1 when preparing the
 * lines failed. Nothing is cached: every call reads the hardware again. */
int karvo_read_pacid(int *id);

#ifdef __cplusplus
}
#endif

#endif
