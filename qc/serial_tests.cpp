#include "krim8qc.h"

#include <cstdio>

// Loopback tests of the serial ports through the factory plug.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int karvo_tty_test(int n)
{
    std::printf("\n################  (%d)Serial Port ################\n", n);
    return -1;
}

int karvo_io_test(int n)
{
    std::printf("\n################  (%d)I/O ################\n", n);
    return -1;
}

} // namespace krim8qc
