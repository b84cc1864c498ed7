// The analog-input module (AIM): its 93C46 on register 0's pins and register
// 3's bit 6.
#include "modules.h"

namespace bench {

int analog_request(SlotModule &m, ModuleState &, unsigned n, SlotRequest &r, std::string &out)
{
    const int reg = static_cast<int>(r.offset);
    switch (n) {
    case WRITE_REG:
        if (reg == 0 && m.eeprom) {
            const uint32_t byte = r.data & 0xFF;
            m.outputs[reg] = byte;
            m.eeprom->drive(byte & 0x02, byte & 0x04, byte & 0x08);
            return 0;
        }
        break;
    case READ_REG:
        if (reg == 3 && m.eeprom) {
            auto it = m.registers.find(reg);
            r.data = it == m.registers.end() ? 0 : it->second & 0xFF;
            r.data = (r.data & ~0x40U) | (m.eeprom->data_out() ? 0x40U : 0);
            m.eeprom->status_read();
            out = data_answer(r.data);
            return 0;
        }
        break;
    }
    return plain_register_request(m, n, r, out);
}

} // namespace bench
