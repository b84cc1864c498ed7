#include "krim8qc.h"

#include <cstdio>

// Ethernet tests, which also set the controller up for delivery.
// Until each test's own work lands here it fails, so that no board passes
// on a test that never ran.

namespace krim8qc {

int ethernet_default(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1(Default IP) ################\n\r", n);
    return -1;
}

int ethernet_dhcp(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1(DHCP) ################\n\r", n);
    return -1;
}

int ethernet_factory_mac(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1 Factory MAC ################\n\r", n);
    return -1;
}

} // namespace krim8qc
