// The encoder card: three 16-bit counters with a control register each and
// the index inputs.
//   READ_REG 0      the ID byte (registers[0], 13 for "enc")
//   WRITE_REG 0-2   control byte of axis 1-3
//   READ_REG 1-3    the count byte axis 1-3's control selects
//   READ_REG 4      index inputs, bit 0 = axis 1
//   READ_DO 0-2     the control byte last written
// Anything else behaves as a plain register.
#include "modules.h"

namespace bench {
namespace {

constexpr uint32_t kSelectMask = 0x03;
constexpr uint32_t kSelectLow = 0x00;
constexpr uint32_t kSelectHigh = 0x01;
constexpr uint32_t kRun = 0x04;
constexpr uint32_t kAxes = 3;
constexpr uint32_t kIndexRegister = 4;

// What the count register of an axis drives onto the bus. Select 3 is the
// idle setting and 2 is not one the card defines: neither drives a byte,
// and the register reads 0, so a driver that forgets to select sees a
// count of 0 rather than a plausible byte.
uint32_t count_byte(const ModuleState &s, uint32_t axis)
{
    const uint32_t ctrl = s.enc_ctrl[axis];
    // A counter held cleared is 0, whatever was poked into the state.
    const uint32_t count = (ctrl & kRun) ? s.enc_count[axis] & 0xFFFF : 0;
    switch (ctrl & kSelectMask) {
    case kSelectLow: return count & 0xFF;
    case kSelectHigh: return count >> 8;
    default: return 0;
    }
}

} // namespace

int encoder_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out)
{
    const uint32_t reg = r.offset;
    switch (n) {
    case WRITE_REG:
        if (reg < kAxes) {
            const uint32_t ctrl = r.data & 0xFF;
            const uint32_t was = s.enc_ctrl[reg].exchange(ctrl);
            // Run off holds the counter at 0; run coming on starts it from
            // 0, even if a turn was applied while it was held.
            if (!(ctrl & kRun) || !(was & kRun))
                s.enc_count[reg] = 0;
            return 0;
        }
        break;
    case READ_REG:
        if (reg >= 1 && reg <= kAxes) {
            r.data = count_byte(s, reg - 1);
            out = data_answer(r.data);
            return 0;
        }
        if (reg == kIndexRegister) {
            r.data = s.enc_index & 0x07;
            out = data_answer(r.data);
            return 0;
        }
        break; // register 0, the ID, is a plain register seeded by set_module
    case READ_DO:
        if (reg < kAxes) {
            r.data = s.enc_ctrl[reg];
            out = data_answer(r.data);
            return 0;
        }
        break;
    }
    return plain_register_request(m, n, r, out);
}

} // namespace bench
