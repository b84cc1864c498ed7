// The digital I/O family: ports of 8, 16 and 32 points moved one register
// byte at a time, least significant byte first.
#include "slot.h"
#include "slot_internal.h"

#include <cstdio>

namespace karvo_slot {
namespace {

constexpr int kFirstOutputRegister = 0;
constexpr int kFirstInputRegister = 1; // register 0 reads the module ID
constexpr int kIdRegister = 0;
constexpr int kZbLowRegister = 0; // the zb board has no ID byte there
constexpr int kZbHighRegister = 1;

// Bit numbers outside 0-31 would shift by an undefined amount: such a bit is
// no output and no input of any module.
uint32_t bit_mask(int bit) { return bit >= 0 && bit <= 31 ? 1U << bit : 0U; }

void write_port(int slot, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        outb(slot, kFirstOutputRegister + i, static_cast<int>((value >> (8 * i)) & 0xFFU));
}

// One byte of the output latch; false when the read-back failed (errno says
// why) and the byte is not known.
bool latch_byte(int slot, int byte, uint32_t &value)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(byte);
    if (slot_ioctl(slot, SLOT_READ_DO, &r) != 0) {
        value = 0;
        return false;
    }
    value = r.data & 0xFFU;
    return true;
}

// The latch of the port; a byte whose read-back failed counts as 0 and
// makes the result false. Every byte is still asked for.
bool read_latch(int slot, int bytes, uint32_t &value)
{
    value = 0;
    bool known = true;
    for (int i = 0; i < bytes; ++i) {
        uint32_t byte;
        known &= latch_byte(slot, i, byte);
        value |= byte << (8 * i);
    }
    return known;
}

uint32_t read_latch(int slot, int bytes)
{
    uint32_t value;
    (void)read_latch(slot, bytes, value);
    return value;
}

uint32_t read_inputs(int slot, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= (inb(slot, kFirstInputRegister + i) & 0xFFU) << (8 * i);
    return value;
}

// Read-modify-write of the port. The mask of a bit beyond the port lands in
// bytes that are not written, so such a bit changes nothing while the rest
// of the port is still written back as the latch reported it. A latch that
// could not be read back is not known: writing a guess would switch off
// outputs that are on, so nothing is written and errno tells the caller.
void write_bit(int slot, int bytes, int bit, int state)
{
    const uint32_t mask = bit_mask(bit);
    uint32_t value;
    if (!read_latch(slot, bytes, value))
        return;
    value = state ? value | mask : value & ~mask;
    write_port(slot, value, bytes);
}

int test_bit(uint64_t value, int bit) { return (value & bit_mask(bit)) != 0 ? 1 : 0; }

// InvTable's input code; an ID the table does not reach is not assigned.
uint32_t input_code(uint32_t id) { return id < static_cast<uint32_t>(kInvTableSize) ? InvTable[id][1] : 0U; }

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

void DO_8(int slot, uint8_t value) { write_port(slot, value, 1); }

void DO_16(int slot, int value) { write_port(slot, static_cast<uint32_t>(value), 2); }

void DO_32(int slot, uint64_t value) { write_port(slot, static_cast<uint32_t>(value), 4); }

void DIO_DO_8(int slot, uint8_t value) { DO_8(slot, value); }

void DIO_DO_16(int slot, int value) { DO_16(slot, value); }

uint8_t DO_8_RB(int slot) { return static_cast<uint8_t>(read_latch(slot, 1)); }

uint32_t DO_16_RB(int slot) { return read_latch(slot, 2); }

uint64_t DO_32_RB(int slot) { return read_latch(slot, 4); }

uint8_t DIO_DO_8_RB(int slot) { return DO_8_RB(slot); }

uint32_t DIO_DO_16_RB(int slot) { return DO_16_RB(slot); }

void DO_8_BW(int slot, int bit, int state) { write_bit(slot, 1, bit, state); }

void DO_16_BW(int slot, int bit, int state) { write_bit(slot, 2, bit, state); }

void DO_32_BW(int slot, int bit, int state) { write_bit(slot, 4, bit, state); }

void DIO_DO_8_BW(int slot, int bit, int state) { DO_8_BW(slot, bit, state); }

void DIO_DO_16_BW(int slot, int bit, int state) { DO_16_BW(slot, bit, state); }

// Unmasked on purpose: callers of DI_8 have always seen the driver's word.
uint32_t DI_8(int slot) { return inb(slot, kFirstInputRegister); }

uint32_t DIO_DI_8(int slot) { return DI_8(slot) & 0xFFU; }

uint32_t DI_16(int slot) { return read_inputs(slot, 2); }

uint32_t DIO_DI_16(int slot) { return DI_16(slot); }

uint64_t DI_32(int slot) { return read_inputs(slot, 4); }

int DI_8_BW(int slot, int bit) { return test_bit(DI_8(slot), bit); }

int DI_16_BW(int slot, int bit) { return test_bit(DI_16(slot), bit); }

int DI_32_BW(int slot, int bit) { return test_bit(DI_32(slot), bit); }

uint64_t ReadDI(int slot)
{
    const uint32_t code = input_code(inb(slot, kIdRegister) & 0xFFU);
    uint64_t value = 0;
    uint64_t width_mask = 0;
    switch (code & 0x0FU) {
    case 1:
        value = DI_8(slot);
        width_mask = 0xFFU;
        break;
    case 2:
        value = DI_16(slot);
        width_mask = 0xFFFFU;
        break;
    default:
        value = DI_32(slot);
        width_mask = 0xFFFFFFFFU;
        break;
    }
    if ((code & 0xF0U) != 0)
        value = ~value & width_mask;
    return value;
}

uint32_t getdi_zb(int slot, int count)
{
    if (static_cast<unsigned>(count) > 16U) {
        std::puts("Out of range.");
        return 0;
    }
    uint32_t value = inb(slot, kZbLowRegister) & 0xFFU;
    if (count == 16)
        value |= (inb(slot, kZbHighRegister) & 0xFFU) << 8;
    return value;
}
