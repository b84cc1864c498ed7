// Digital input and output modules, and the zb expansion board.
//
// The output latch and the input levels live in ModuleState, so that every
// process of a run and `karvo-bench ctl` see the same module. Registers a
// module does not have behave as on the real bus: a write is taken and
// changes nothing, a read gives 0 (or what a "register" line put there, so
// that a scenario can still fake one), a read-back beyond the output port
// gives 0.
#include "modules.h"

namespace bench {
namespace {

// Ports are at most 32 bits wide: four latch bytes, four input bytes.
constexpr uint32_t kLatchBytes = 4;

uint32_t input_byte(const SlotModule &m, const ModuleState &s, int byte)
{
    const uint32_t levels = (s.inputs.load() >> (8 * byte)) & 0xFF;
    return m.inverted ? ~levels & 0xFF : levels;
}

uint32_t plain_register(const SlotModule &m, int reg)
{
    auto it = m.registers.find(reg);
    return it == m.registers.end() ? 0 : it->second & 0xFF;
}

std::string ignored_write(int reg) { return "ignored (no output register " + std::to_string(reg) + ")"; }

} // namespace

// Outputs at registers 0..out_bytes-1, inputs at 1..in_bytes: on a combined
// module register 1 is both, written to the latch and read from the inputs.
int digital_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out)
{
    const uint32_t reg = r.offset;
    const uint32_t out_bytes = static_cast<uint32_t>(m.out_bytes);
    const uint32_t in_bytes = static_cast<uint32_t>(m.in_bytes);
    switch (n) {
    case WRITE_REG:
        if (reg < out_bytes && reg < kLatchBytes)
            s.latch[reg] = r.data & 0xFF;
        else
            out = ignored_write(static_cast<int>(reg));
        return 0;
    case READ_DO:
        r.data = reg < out_bytes && reg < kLatchBytes ? s.latch[reg] & 0xFF : 0;
        out = data_answer(r.data);
        return 0;
    case READ_REG:
        if (reg >= 1 && reg <= in_bytes && reg <= kLatchBytes)
            r.data = input_byte(m, s, static_cast<int>(reg - 1));
        else
            r.data = plain_register(m, static_cast<int>(reg)); // register 0: the ID byte
        out = data_answer(r.data);
        return 0;
    }
    return plain_register_request(m, n, r, out);
}

// Inputs only: bits 0-7 at register 0, 8-15 at register 1, the board ID at
// register 129.
int zb_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out)
{
    const uint32_t reg = r.offset;
    switch (n) {
    case WRITE_REG: out = ignored_write(static_cast<int>(reg)); return 0;
    case READ_DO:
        r.data = 0;
        out = data_answer(r.data);
        return 0;
    case READ_REG:
        if (reg < static_cast<uint32_t>(m.in_bytes) && reg < kLatchBytes)
            r.data = input_byte(m, s, static_cast<int>(reg));
        else
            r.data = plain_register(m, static_cast<int>(reg));
        out = data_answer(r.data);
        return 0;
    }
    return plain_register_request(m, n, r, out);
}

} // namespace bench
