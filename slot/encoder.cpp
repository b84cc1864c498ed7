#include "card.h"
#include "slot.h"

namespace karvo_slot {

card_record card[kCards] = {};

namespace {

constexpr uint32_t kEncoderId = 13;
constexpr int kIdRegister = 0;
constexpr int kIndexRegister = 4;
constexpr int kAxes = 3;

constexpr uint8_t kSelectMask = 0x03;
constexpr uint8_t kSelectHigh = 0x01;
constexpr uint8_t kSelectIdle = 0x03;
constexpr uint8_t kRun = 0x04;
constexpr uint8_t kModeMask = 0xF8;

bool is_axis(uint8_t axis) { return axis >= 1 && axis <= kAxes; }

// Axis n's control register is n - 1; its count byte reads from register n.
void write_control(uint8_t card_no, int index) { outb(card_no, index, card[card_no].enc_ctrl[index]); }

uint16_t read_count(uint8_t card_no, int index)
{
    uint8_t &ctrl = card[card_no].enc_ctrl[index];
    ctrl = static_cast<uint8_t>(ctrl & ~kSelectMask);
    write_control(card_no, index);
    const uint32_t low = inb(card_no, index + 1) & 0xFFU;
    ctrl = static_cast<uint8_t>((ctrl & ~kSelectMask) | kSelectHigh);
    write_control(card_no, index);
    const uint32_t high = inb(card_no, index + 1) & 0xFFU;
    ctrl = static_cast<uint8_t>(ctrl | kSelectIdle);
    write_control(card_no, index);
    return static_cast<uint16_t>(high << 8 | low);
}

// The step between two 16-bit counts, the short way round the wrap. The
// table is open to the application, so unsigned arithmetic keeps even a
// previous value outside 0-65535 from overflowing.
int32_t step(int32_t previous, int32_t current)
{
    const uint32_t d = (static_cast<uint32_t>(current) - static_cast<uint32_t>(previous)) & 0xFFFFU;
    return d >= 0x8000U ? static_cast<int32_t>(d) - 0x10000 : static_cast<int32_t>(d);
}

// Wraps instead of overflowing; 2^63 counts are decades of motion away.
int64_t advance(int64_t position, int32_t delta)
{
    return static_cast<int64_t>(static_cast<uint64_t>(position) + static_cast<uint64_t>(static_cast<int64_t>(delta)));
}

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

int ENC_REGISTRATION(uint8_t card_no, int32_t value)
{
    if (!is_card_slot(card_no) || inb(card_no, kIdRegister) != kEncoderId)
        return 0;
    card[card_no].reg_param = value;
    return 1;
}

void ENC_INIT_CARD(uint8_t card_no, uint8_t mode1, uint8_t mode2, uint8_t mode3)
{
    if (!is_card_slot(card_no))
        return;
    card_record &c = card[card_no];
    const uint8_t modes[kAxes] = {mode1, mode2, mode3};
    for (int i = 0; i < kAxes; ++i) {
        c.enc_ctrl[i] = static_cast<uint8_t>((modes[i] & kModeMask) | kSelectIdle);
        write_control(card_no, i);
    }
    for (int i = 0; i < kAxes; ++i) {
        c.enc_ctrl[i] = static_cast<uint8_t>(c.enc_ctrl[i] | kRun);
        write_control(card_no, i);
    }
}

uint16_t ENC_GET_ENCODER(uint8_t card_no, uint8_t axis)
{
    if (!is_card_slot(card_no) || !is_axis(axis))
        return 0;
    return read_count(card_no, axis - 1);
}

void ENC_RESET_ENCODER(uint8_t card_no, uint8_t axis)
{
    if (!is_card_slot(card_no) || !is_axis(axis))
        return;
    const int i = axis - 1;
    uint8_t &ctrl = card[card_no].enc_ctrl[i];
    ctrl = static_cast<uint8_t>(ctrl & ~kRun);
    write_control(card_no, i);
    ctrl = static_cast<uint8_t>(ctrl | kRun);
    write_control(card_no, i);
}

uint8_t ENC_GET_INDEX(uint8_t card_no)
{
    if (!is_card_slot(card_no))
        return 0;
    return static_cast<uint8_t>(inb(card_no, kIndexRegister) & 0x07U);
}

void ENC_ENCODER32_ISR(uint8_t card_no)
{
    if (!is_card_slot(card_no))
        return;
    card_record &c = card[card_no];
    // All three counts first, in axis order, then the arithmetic: the reads
    // are what the card sees, so their order is part of the behaviour.
    for (int i = 0; i < kAxes; ++i)
        c.enc_cur[i] = read_count(card_no, i);
    for (int i = 0; i < kAxes; ++i) {
        const int32_t delta = step(c.enc_prev[i], c.enc_cur[i]);
        c.enc_prev[i] = c.enc_cur[i];
        c.enc_acc[i] = advance(c.enc_acc[i], delta);
    }
}

void ENC_RESET_ENCODER32(uint8_t card_no, uint8_t axis)
{
    if (!is_card_slot(card_no))
        return;
    card_record &c = card[card_no];
    for (int i = 0; i < kAxes; ++i)
        c.enc_prev[i] = read_count(card_no, i);
    if (is_axis(axis))
        c.enc_acc[axis - 1] = 0;
}

int64_t ENC_GET_ENCODER32(uint8_t card_no, uint8_t axis)
{
    if (!is_card_slot(card_no))
        return 0;
    ENC_ENCODER32_ISR(card_no);
    return is_axis(axis) ? card[card_no].enc_acc[axis - 1] : 0;
}
