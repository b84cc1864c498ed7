#include "krim8qc.h"

#include <cstdio>

// Tests of the cellular modem and its GPS receiver.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int qualcomm_gps_test(int n)
{
    std::printf("\n################  (%d)GPS Test  ################\n", n);
    return -1;
}

int qualcomm_3g_test(int n)
{
    std::printf("\n################  (%d)3G/4G Test  ################\n", n);
    return -1;
}

} // namespace krim8qc
