#include "krim8qc.h"

#include <cstdio>

// The hardware watchdog test, which the operator paces from the keyboard.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int karvo_hw_wdt_test(int n)
{
    std::printf("\n################  (%d)Watchdog  ################\n", n);
    return -1;
}

} // namespace krim8qc
