#ifndef KARVO_SLOT_INTP_H
#define KARVO_SLOT_INTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
