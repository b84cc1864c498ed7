// The analog-input module (AIM): its 93C46 on register 0's pins and register
// 3's bit 6, and the converter beside it on the same registers.
//
// Register 0 is shared: the EEPROM's CS, SK and DI are bits 1-3 of every
// write, the converter's trigger bit 7 and mode flag bit 6 of the same byte.
// A conversion takes a number of status reads (aim_busy_reads), the only
// clock the library gives the module; its result is the selected channel's
// reading at the moment it finishes, as the converter's 16-bit word with the
// 14 significant bits at the top.
#include "modules.h"

namespace bench {
namespace {

constexpr int kControl = 0, kSelectOrLow = 1, kHigh = 2, kStatus = 3;
constexpr uint32_t kTrigger = 0x80, kDone = 0x80, kDataOut = 0x40;

// Channel bits 0-2 sit in bits 0-2 of the select byte, channel bit 3 in bit 7.
int selected_channel(uint32_t select) { return static_cast<int>((select & 0x07U) | ((select & 0x80U) >> 4)); }

void finish_conversion(ModuleState &s)
{
    const int32_t raw = s.aim_reading[selected_channel(s.aim_select)];
    s.aim_result = (static_cast<uint32_t>(raw) << 2) & 0xFFFFU;
    s.aim_left = -1;
    s.aim_done = 1;
}

void start_conversion(ModuleState &s)
{
    s.aim_done = 0;
    const int32_t busy = s.aim_busy_reads;
    if (busy == 0)
        finish_conversion(s);
    else
        // A converter that never finishes looks like one with nothing running:
        // its done bit stays 0 until the next trigger.
        s.aim_left = busy < 0 ? -1 : busy;
}

// One status read as the converter counts it.
void converter_status_read(ModuleState &s)
{
    const int32_t left = s.aim_left;
    if (left <= 0)
        return;
    if (left == 1)
        finish_conversion(s);
    else
        s.aim_left = left - 1;
}

} // namespace

int analog_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out)
{
    const int reg = static_cast<int>(r.offset);
    const uint32_t byte = r.data & 0xFF;
    switch (n) {
    case WRITE_REG:
        if (reg == kControl) {
            m.outputs[reg] = byte;
            if (m.eeprom)
                m.eeprom->drive(byte & 0x02, byte & 0x04, byte & 0x08);
            const uint32_t before = s.aim_control.exchange(byte);
            if ((byte & kTrigger) && !(before & kTrigger))
                start_conversion(s);
            return 0;
        }
        if (reg == kSelectOrLow) {
            // Register 1 reads the result's low byte: the select byte is not
            // read back there.
            m.outputs[reg] = byte;
            s.aim_select = byte;
            return 0;
        }
        break;
    case READ_REG:
        if (reg == kSelectOrLow || reg == kHigh) {
            r.data = (s.aim_result >> (reg == kHigh ? 8 : 0)) & 0xFF;
            out = data_answer(r.data);
            return 0;
        }
        if (reg == kStatus) {
            auto it = m.registers.find(reg);
            r.data = it == m.registers.end() ? 0 : it->second & 0xFF;
            r.data &= ~(kDone | kDataOut);
            if (s.aim_done)
                r.data |= kDone;
            if (!m.eeprom || m.eeprom->data_out())
                r.data |= kDataOut;
            if (m.eeprom)
                m.eeprom->status_read();
            converter_status_read(s);
            out = data_answer(r.data);
            return 0;
        }
        break;
    }
    return plain_register_request(m, n, r, out);
}

} // namespace bench
