#ifndef KARVO_SLOT_MOT_H
#define KARVO_SLOT_MOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One relative X/Y step of the card's own pulse interpolation (command
 * 0x10). Refused, nothing sent, when |x| or |y| is above 2047. */
void MOT_INTP_PULSE(uint8_t card, int32_t x, int32_t y);

#ifdef __cplusplus
}
#endif

#endif
