/* A controller application as a customer writes it: plain C, every library
 * header, linked by the C compiler without the C++ runtime. Run on a virtual
 * KR-3350, so each call has a result it must give. Exit status: 0, or the
 * number of the first call that gave another result. */
#include "armplat.h"
#include "msw.h"
#include "rio.h"
#include "sio.h"
#include "slot.h"
#include "timer.h"

#include <stdio.h>

int main(void)
{
    int id = -1;
    char frame[16];

    if (karvo_read_pacid(&id) != 0 || id != KARVO_ID_3350)
        return 1;
    /* The KR-3350 has no backplane: no slot device opens. */
    if (Open_Slot(0) <= 0)
        return 2;
    /* The port registry allocates an entry for every port it follows; a
     * port that does not exist leaves nothing behind. */
    if (Open_Com(1, 115200, 8, 0, 0) != 0 || Close_Com(1) != 0)
        return 3;
    if (Open_Com(99, 115200, 8, 0, 0) != 2)
        return 4;
    _rio_gum_chksum(frame, "abc");
    if (_rio_chksum(frame) != 0)
        return 5;
    if (_time_get_todMS() <= 0)
        return 6;
    /* A NULL where a result goes is a mistake the libraries refuse, never a
     * crash. */
    if (read_sn(KARVO_TYPE_3350, NULL) != 4 || karvo_read_pacid(NULL) != 4 || read_rsw(KARVO_TYPE_3350, NULL) != 4 ||
        read_battery(KARVO_TYPE_3350, NULL) != 4 || gpio_direction_status(96, NULL) != 4)
        return 7;
    puts("ok");
    return 0;
}
