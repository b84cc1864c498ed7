// The encoder card.
#include "modules.h"

namespace bench {

int encoder_request(SlotModule &m, ModuleState &, unsigned n, SlotRequest &r, std::string &out)
{
    return plain_register_request(m, n, r, out);
}

} // namespace bench
