/* Compiled as C: the library's headers must stay usable from a C program,
 * and its functions must link under their plain names. */
#include "msw.h"
#include "rio.h"
#include "sio.h"
#include "timer.h"

#include <stddef.h>

/* 0 when every call gave its documented result, else the number of the
 * first one that did not. */
int c_calls_behave(void)
{
    char frame[8];
    struct timeval deadline;
    uint16_t elapsed = 0;

    _rio_gum_chksum(frame, "abc");
    if (_rio_chksum(frame) != 0)
        return 1;
    if (sio_open(NULL, 0, 0, 0, 0) != 0)
        return 2;
    if (rio_send(-1, frame) != -1)
        return 3;
    _time_set_deadline(0, &deadline);
    if (_time_out(&deadline) != -1)
        return 4;
    if (_time_get_todMS() <= 0)
        return 5;
    if (Close_Com(0) != 2)
        return 6;
    if (Send_Receive_Cmd(51, "x", frame, 1, 0, &elapsed) != 2)
        return 7;
    return 0;
}
