/* A C program on the slot library, as a controller application would be:
 * prints the controller's serial number as sixteen hex digits. Exit status 1
 * when slot 0 does not open. */
#include "slot.h"

#include <stdio.h>

int main(void)
{
    uint8_t sn[8] = {0};
    if (Open_Slot(0) != 0) {
        fprintf(stderr, "slot_probe: cannot open slot 0\n");
        return 1;
    }
    Read_SN(sn);
    Close_Slot(0);
    for (int i = 0; i < 8; ++i)
        printf("%02x", sn[i]);
    printf("\n");
    return 0;
}
