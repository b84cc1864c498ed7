// The analog-input module: channel selection, polled conversions,
// calibration and scaling, and the calibration record in the module's 93C46.
#include "aim_internal.h"
#include "slot.h"

namespace karvo_slot {

// All entries start at zero, and a gain of 0 turns every raw value into 0, so a slot's calibrated
// readings stay 0 until AIM_SetCalibration or AIM_LoadCalibration fills its entries.
uint16_t GainAIMH[kModuleSlots * kAimRanges] = {};
int16_t OffsetAIMH[kModuleSlots * kAimRanges] = {};
// One pair serves all slots. It is a copy, so a later change to the tables reaches it only at the
// next selection.
uint16_t ActGain = 0;
int16_t ActOffset = 0;
int16_t AIMH_CurGainMode = 0;
int32_t AIMH_Input_Mode_SingleEnd[kModuleSlots] = {};
volatile uint32_t aim_settle_passes = 0;

namespace {

constexpr int kControl = 0, kSelect = 1, kLow = 1, kHigh = 2, kStatus = 3, kId = 0;
constexpr uint32_t kAimId = 3;
constexpr int kTrigger = 0x80, kModeFlag = 0x40;
constexpr uint32_t kDone = 0x80;

// The converter finishes within a few status reads; a module that never
// says so must not hang the caller.
constexpr int kStatusPolls = 20;
constexpr int kSettlePasses = 500;
// Not 32768: the buffer size the polling functions have always assumed.
constexpr uint32_t kMaxSamples = AIM_MAX_SAMPLES;

// The 20 mA range shares the 2.5 V input stage.
constexpr uint32_t kHardwareRange[kAimRanges] = {0, 1, 2, 3, 2};
// Full scale / 32768: exact binary fractions, so float and double agree.
constexpr double kScale[kAimRanges] = {10.0 / 32768, 5.0 / 32768, 2.5 / 32768, 1.25 / 32768, 20.0 / 32768};

bool is_slot(int slot) { return slot >= 0 && slot < kModuleSlots; }
bool is_range(int range) { return range >= 0 && range < kAimRanges; }
int entry(int slot, int range) { return slot * kAimRanges + range; }

// Applies gain, then offset, then the clamp to 16 bits. With gain 8200 and offset 0, raw 1000
// gives 1000 (1000.98 rounded down) and raw -1000 gives -1001.
int calibrate(int raw, uint16_t gain, int16_t offset)
{
    // In 64 bits the product of any int and a 16-bit gain fits, and the
    // shift of a negative product rounds toward minus infinity.
    const int64_t v = ((static_cast<int64_t>(raw) * gain) >> 13) + offset;
    return v > 32767 ? 32767 : v < -32768 ? -32768 : static_cast<int>(v);
}

void settle()
{
    for (int i = 0; i < kSettlePasses; ++i)
        aim_settle_passes = aim_settle_passes + 1;
}

// Selects once, then converts up to kMaxSamples times; the buffer needs room for the smaller of
// count and that limit. The selection also loads the pair that the calibrated reads use.
int poll(int slot, int channel, int range, uint32_t count, int *buffer, bool calibrated)
{
    if (!is_slot(slot) || !is_range(range) || !buffer)
        return 0;
    AIM_SetChannelGainMode(slot, channel, range, 0);
    const uint32_t n = count < kMaxSamples ? count : kMaxSamples;
    for (uint32_t i = 0; i < n; ++i)
        buffer[i] = calibrated ? AIM_GetCurAdChannel_Hex_Cal(slot) : AIM_GetCurAdChannel_Hex(slot);
    return 0;
}

// ---- The calibration record ----

constexpr int kSignatureWord = AIM_CAL_FIRST_WORD;
// The record is the signature, a gain and offset pair per range, the wiring word and the check
// word. The bound of 64 matches the six address bits of a 93C46 instruction.
constexpr int kWiringWord = AIM_CAL_FIRST_WORD + 1 + 2 * kAimRanges;
constexpr int kCheckWord = kWiringWord + 1;
static_assert(kCheckWord == AIM_CAL_FIRST_WORD + AIM_CAL_WORDS - 1 && kCheckWord < 64);

// Words 48-59 as they go to the chip, in address order.
using Record = uint16_t[AIM_CAL_WORDS - 1];

// CRC-16 with polynomial 0x1021, starting at 0xFFFF, each word taken high byte first. It covers
// the signature and wiring words too; changing the order or start value would make stored records
// unreadable.
uint16_t check_word(const Record &words)
{
    uint16_t crc = 0xFFFF;
    for (uint16_t w : words)
        for (int shift = 8; shift >= 0; shift -= 8) {
            crc = static_cast<uint16_t>(crc ^ (((w >> shift) & 0xFFU) << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000U) ? (crc << 1) ^ 0x1021U : crc << 1);
        }
    return crc;
}

bool has_aim(int slot) { return inb(slot, kId) == kAimId; }

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

void AIM_SetChannelGainMode(int slot, int channel, int range, int mode)
{
    if (!is_slot(slot) || !is_range(range))
        return;
    ActGain = GainAIMH[entry(slot, range)];
    ActOffset = OffsetAIMH[entry(slot, range)];
    AIMH_CurGainMode = static_cast<int16_t>(range);
    const auto ch = static_cast<uint32_t>(channel);
    // Bits 0-2 hold the low channel bits, bits 3-4 the input stage, and bit 7 the channel's bit 3.
    // Channel 10 on range 4 gives 0x02 | 0x10 | 0x80 = 0x92. Higher channel bits are dropped, so
    // 16 selects channel 0.
    const uint32_t select = (ch & 7U) | ((kHardwareRange[range] << 3) & 0x18U) | ((ch << 4) & 0x80U);
    outb(slot, kSelect, static_cast<int>(select));
    settle();
    // This register also drives the 93C46 pins, and this write bypasses their shadow in Data93C46,
    // so a selection must not fall inside an EEPROM frame.
    outb(slot, kControl, mode ? kModeFlag : 0);
}

// Converts whatever channel was last selected on the slot; AIM_SetChannelGainMode has to come
// first. Results lie within -8192 to 8191.
int AIM_GetCurAdChannel_Hex(int slot)
{
    if (!is_slot(slot))
        return 0;
    // The trigger is a pulse of two writes. Both replace the whole register, so a mode flag set by
    // the selection does not outlast the first conversion.
    outb(slot, kControl, kTrigger);
    outb(slot, kControl, 0);
    for (int i = 0; i < kStatusPolls; ++i) {
        if (!(inb(slot, kStatus) & kDone))
            continue;
        // Register 1 takes the channel selection when written and gives the low result byte when
        // read. Low 0xFC with high 0xFF forms 0xFFFC, which is -4, and the shift makes it -1.
        const uint32_t low = inb(slot, kLow) & 0xFFU;
        const uint32_t high = inb(slot, kHigh) & 0xFFU;
        // The 14 significant bits sit at the top of the 16-bit word.
        return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8))) >> 2;
    }
    // A timeout returns the same 0 as a genuine zero reading.
    return 0;
}

int AIM_Hex_Cal(int raw) { return calibrate(raw, ActGain, ActOffset); }

// Leaves its pair behind as the active one, so later AIM_Hex_Cal calls use it until the next
// selection. AIMH_CurGainMode stays as it was.
int AIM_Hex_Cal_Slot_Gain(int slot, int range, int raw)
{
    if (!is_slot(slot) || !is_range(range))
        return 0;
    ActGain = GainAIMH[entry(slot, range)];
    ActOffset = OffsetAIMH[entry(slot, range)];
    return AIM_Hex_Cal(raw);
}

int AIM_GetCurAdChannel_Hex_Cal(int slot)
{
    if (!is_slot(slot))
        return 0;
    return AIM_Hex_Cal(AIM_GetCurAdChannel_Hex(slot));
}

// Takes the range of the last selection on any slot, but reads gain and offset from this slot's
// table entry rather than from the active pair.
float AIM_GetCurAdChannel_Float_Cal(int slot)
{
    if (!is_slot(slot))
        return 0.0f;
    return AIM_HEX_TO_FLOAT_Cal(AIM_GetCurAdChannel_Hex(slot), slot, AIMH_CurGainMode);
}

float AIM_HEX_TO_FLOAT_Cal(int raw, int slot, int range)
{
    if (!is_slot(slot) || range < 0)
        return 0.0f;
    // Codes above the last range count as range 0, while negative ones were already answered with
    // 0.
    if (range >= kAimRanges)
        range = 0;
    const int e = entry(slot, range);
    return static_cast<float>(calibrate(raw, GainAIMH[e], OffsetAIMH[e]) * kScale[range]);
}

float AIM_CalHex_TO_FLOAT(int calibrated, int range)
{
    if (!is_range(range))
        return 0.0f;
    const int count = calibrated > 32767 ? 32767 : calibrated < -32768 ? -32768 : calibrated;
    return static_cast<float>(count * kScale[range]);
}

// An unknown range, negative ones included, uses range 0's calibration with a scale of 1, so the
// output is then calibrated counts.
void AIM_ARRAY_HEX_TO_FLOAT_cal(const int *raw, float *out, int slot, int range, int count)
{
    if (!raw || !out || !is_slot(slot))
        return;
    const int e = entry(slot, is_range(range) ? range : 0);
    const uint16_t gain = GainAIMH[e];
    const int16_t offset = OffsetAIMH[e];
    const float scale = is_range(range) ? static_cast<float>(kScale[range]) : 1.0f;
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<float>(calibrate(raw[i], gain, offset)) * scale;
}

// Does not clamp, unlike AIM_CalHex_TO_FLOAT: 40000 on range 0 gives about 12.2 here, but just
// under 10 there.
void AIM_ARRAY_CalHex_TO_FLOAT(const int *calibrated, float *out, int range, int count)
{
    if (!calibrated || !out)
        return;
    const float scale = is_range(range) ? static_cast<float>(kScale[range]) : 1.0f;
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<float>(calibrated[i]) * scale;
}

int AIM_AD_POLLING(int slot, int channel, int range, uint32_t count, int *buffer)
{
    return poll(slot, channel, range, count, buffer, false);
}

int AIM_AD_POLLING_Cal(int slot, int channel, int range, uint32_t count, int *buffer)
{
    return poll(slot, channel, range, count, buffer, true);
}

// The slot is checked first because the ID read and the wiring lookup both depend on it. The first
// failing check decides the code.
int BasicErrorCheck_AIM(int slot, int channel, int range, int mode)
{
    if (!is_slot(slot))
        return -2;
    if (!has_aim(slot))
        return -1;
    const int last_channel = AIMH_Input_Mode_SingleEnd[slot] ? 15 : 7;
    if (channel < 0 || channel > last_channel)
        return -3;
    if (!is_range(range))
        return -4;
    if (mode < 0 || mode > 1)
        return -5;
    return 0;
}

int AIM_SetCalibration(int slot, int range, uint16_t gain, int16_t offset)
{
    if (!is_slot(slot))
        return -2;
    if (!is_range(range))
        return -4;
    GainAIMH[entry(slot, range)] = gain;
    OffsetAIMH[entry(slot, range)] = offset;
    return 0;
}

int AIM_SetInputMode(int slot, int single_ended)
{
    if (!is_slot(slot))
        return -2;
    AIMH_Input_Mode_SingleEnd[slot] = single_ended ? 1 : 0;
    return 0;
}

int AIM_LoadCalibration(int slot)
{
    if (!is_slot(slot))
        return -2;
    if (!has_aim(slot))
        return -1;
    Record words{};
    for (int i = 0; i < AIM_CAL_WORDS - 1; ++i)
        words[i] = AIM_EE_Read(slot, kSignatureWord + i);
    if (words[0] != AIM_CAL_SIGNATURE)
        return -6;
    // Nothing is copied to the tables until signature, check word and wiring have all passed, so a
    // refused record leaves the previous calibration in force.
    const uint16_t wiring = words[kWiringWord - kSignatureWord];
    if (AIM_EE_Read(slot, kCheckWord) != check_word(words) || wiring > 1)
        return -7;
    for (int r = 0; r < kAimRanges; ++r) {
        GainAIMH[entry(slot, r)] = words[1 + 2 * r];
        OffsetAIMH[entry(slot, r)] = static_cast<int16_t>(words[2 + 2 * r]);
    }
    AIMH_Input_Mode_SingleEnd[slot] = wiring;
    return 0;
}

int AIM_StoreCalibration(int slot)
{
    if (!is_slot(slot) || !has_aim(slot))
        return 0;
    Record words{};
    words[0] = AIM_CAL_SIGNATURE;
    for (int r = 0; r < kAimRanges; ++r) {
        words[1 + 2 * r] = GainAIMH[entry(slot, r)];
        words[2 + 2 * r] = static_cast<uint16_t>(OffsetAIMH[entry(slot, r)]);
    }
    words[kWiringWord - kSignatureWord] = AIMH_Input_Mode_SingleEnd[slot] ? 1 : 0;
    // Computed over the final signature, not the 0xFFFF that stands in its place during the store.
    const uint16_t check = check_word(words);

    // A write counts only if the chip went busy and then ready, and the word reads back unchanged.
    auto put = [slot](int address, uint16_t value) {
        return AIM_EE_Write(slot, address, value) == 1 && AIM_EE_Read(slot, address) == value;
    };
    AIM_EE_WriteEnable(slot);
    // The old signature goes first and the new one last: a store cut short
    // leaves a record that the loader refuses, never a mixed one.
    bool ok = put(kSignatureWord, 0xFFFF);
    for (int i = 1; ok && i < AIM_CAL_WORDS - 1; ++i)
        ok = put(kSignatureWord + i, words[i]);
    // The short-circuit keeps the signature from being written unless every earlier word was
    // verified. Write protection is restored on failure as well.
    ok = ok && put(kCheckWord, check) && put(kSignatureWord, AIM_CAL_SIGNATURE);
    AIM_EE_WriteDisable(slot, 0);
    return ok ? 1 : 0;
}
