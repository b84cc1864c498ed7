// Digital input and output modules, and the zb expansion board.
#include "modules.h"

namespace bench {

int digital_request(SlotModule &m, ModuleState &, unsigned n, SlotRequest &r, std::string &out)
{
    return plain_register_request(m, n, r, out);
}

int zb_request(SlotModule &m, ModuleState &, unsigned n, SlotRequest &r, std::string &out)
{
    return plain_register_request(m, n, r, out);
}

} // namespace bench
