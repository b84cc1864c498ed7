/* Says which Karvo controller it runs on and, where there is a backplane,
 * the controller's serial number and how many slots it has. */
#include <armplat.h>
#include <slot.h>
#include <stdio.h>

int main(void)
{
    int id = 0;
    if (karvo_read_pacid(&id) != 0) {
        fprintf(stderr, "karvo-hello: not a Karvo controller\n");
        return 1;
    }
    printf("model code %d\n", id);
    if (Open_Slot(0) == 0 && Open_Slot(9) == 0) {
        uint8_t sn[8];
        Read_SN(sn);
        printf("serial number ");
        for (int i = 0; i < 8; i++)
            printf("%02X", sn[i]);
        printf(", %d slots\n", GetSlotCount());
    }
    Close_SlotAll();
    return 0;
}
