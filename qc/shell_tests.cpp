#include "krim8qc.h"

#include <cstdio>

// Board tests that judge the exit status of shell tools.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int karvo_sd_test(int n)
{
    std::printf("\n################  (%d)MicroSD Card  ################\n", n);
    return -1;
}

int karvo_rtc_test(int n)
{
    std::printf("\n################  (%d)RTC  ################\n", n);
    return -1;
}

int karvo_eeprom_test(int n)
{
    std::printf("\n################  (%d)EEPROM  ################\n", n);
    return -1;
}

int karvo_pcie_test(int n)
{
    std::printf("\n################  (%d)PCIE  ################\n", n);
    return -1;
}

int karvo_audio_test(int n)
{
    std::printf("\n################  (%d)Audio  ################\n", n);
    return -1;
}

} // namespace krim8qc
