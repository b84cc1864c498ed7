#include "krim8qc.h"

#include <cstdio>

// Tests of the on-board peripherals reached through board support.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int karvo_battery_test(int n)
{
    std::printf("\n################  (%d)Battery  ################\n", n);
    return -1;
}

int karvo_buzzer_test(int n)
{
    std::printf("\n################  (%d)Buzzer  ################\n", n);
    return -1;
}

int karvo_led_test(int n)
{
    std::printf("\n################  (%d)LED  ################\n", n);
    return -1;
}

int karvo_rsw_test(int n)
{
    std::printf("\n################  (%d)Rotary Switch  ################\n", n);
    return -1;
}

int karvo_sn_test(int n)
{
    std::printf("\n################  (%d)Serial Number  ################\n", n);
    return -1;
}

} // namespace krim8qc
