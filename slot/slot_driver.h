/*
 * The backplane slot driver as the library sees it: one character device per
 * slot, one ioctl per request, a request record of eight 32-bit words.
 *
 * Request numbers are the Linux ioctl encoding of direction read, size 8,
 * type 'W' and the command number n: 0x80085700 + n. They fit 32 bits, so
 * they are the same on 32- and 64-bit targets.
 *
 * A request uses only the words its command names; every request starts
 * from a zero-filled record.
 */
#ifndef KARVO_SLOT_DRIVER_H
#define KARVO_SLOT_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct slot_request {
    uint32_t param;   /* signal: first value */
    uint32_t data;    /* value written, or value returned */
    uint32_t mode;    /* controller EEPROM read and write: 0 */
    uint32_t spare;   /* no command uses it */
    uint32_t high;    /* EEPROM address bits 8-15; serial bytes 0-3; signal: 1 */
    uint32_t low;     /* EEPROM address bits 0-7; serial bytes 4-7 */
    uint32_t offset;  /* register, SRAM address, EEPROM address, LED; signal: 1 */
    uint32_t wdt_cfg; /* watchdog configuration word (identities 25 and 26) */
} slot_request;

/* The record of SLOT_SYS_STATUS; the driver fills the whole block, the
 * library reads only the status word. */
typedef struct slot_status_block {
    uint8_t head[36];
    uint32_t status;
    uint8_t tail[128];
} slot_status_block;

#define SLOT_COMMAND(n) (0x80085700UL + (unsigned long)(n))

/* Fd column: "slot" = that slot's descriptor, "0" = slot 0's. */
#define SLOT_SYS_STATUS      SLOT_COMMAND(0x00) /* 0: out status word (slot_status_block) */
#define SLOT_SET_SIGNAL      SLOT_COMMAND(0x01) /* slot: param, data, high = 1, offset = 1 */
#define SLOT_READ_REG        SLOT_COMMAND(0x02) /* slot: offset -> data */
#define SLOT_WRITE_REG       SLOT_COMMAND(0x03) /* slot: offset, data */
#define SLOT_SELECT          SLOT_COMMAND(0x04) /* 0: data = 1 << slot, offset = 0 */
#define SLOT_EEP_READ        SLOT_COMMAND(0x05) /* 0: offset, mode, high, low -> data (byte) */
#define SLOT_EEP_WRITE       SLOT_COMMAND(0x06) /* 0: as SLOT_EEP_READ, plus data */
#define SLOT_EEP_ENABLE      SLOT_COMMAND(0x07) /* 0 */
#define SLOT_EEP_DISABLE     SLOT_COMMAND(0x08) /* 0 */
#define SLOT_READ_SN         SLOT_COMMAND(0x09) /* 0: -> high, low (most significant byte first) */
#define SLOT_SRAM_READ       SLOT_COMMAND(0x1a) /* 0: offset -> data (byte) */
#define SLOT_SRAM_WRITE      SLOT_COMMAND(0x1b) /* 0: offset, data */
#define SLOT_WDT_ENABLE      SLOT_COMMAND(0x1c) /* 0: data = time-out, wdt_cfg */
#define SLOT_WDT_DISABLE     SLOT_COMMAND(0x1d) /* 0: wdt_cfg */
#define SLOT_WDT_SW_EVENT    SLOT_COMMAND(0x1e) /* 0: -> data */
#define SLOT_WDT_CLEAR_EVENT SLOT_COMMAND(0x1f) /* 0: data */
#define SLOT_TIMER_ENABLE    SLOT_COMMAND(0x20) /* 0: data */
#define SLOT_TIMER_DISABLE   SLOT_COMMAND(0x21) /* 0 */
#define SLOT_READ_DO         SLOT_COMMAND(0x22) /* slot: offset -> data (output latch) */
#define SLOT_SET_LED         SLOT_COMMAND(0x24) /* 0: offset = driver LED number, data */
#define SLOT_WDT_REFRESH     SLOT_COMMAND(0x28) /* 0: data = 0 */

/* The configuration word the watchdog driver of the KR-7x60 and KRE-7x60
 * (identities 25 and 26) expects in wdt_cfg with every enable and disable.
 * Our own setting: the driver refuses any other value. */
#define SLOT_WDT_CFG_KR7X60 0x5A3CU

#ifdef __cplusplus
}
#endif

#endif
