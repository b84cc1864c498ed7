// The 93C46 of analog-input modules, driven pin by pin through the module's
// control register; one driver request per pin change and no delays, so the
// chip's timing is set by the request rate alone.
#include "slot.h"
#include "slot_internal.h"

namespace karvo_slot {

uint8_t Data93C46[kModuleSlots] = {0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12};
uint8_t _OPcode[kModuleSlots] = {};

namespace {

constexpr int kControl = 0;
constexpr int kStatus = 3;

constexpr uint8_t kCS = 0x02;
constexpr uint8_t kSK = 0x04;
constexpr uint8_t kDI = 0x08;
constexpr uint32_t kDO = 0x40;

// Bounds the busy wait of a programming cycle by reads, not by time: the
// chip needs a few milliseconds, far fewer reads than this at the driver's
// request rate.
constexpr int kReadyPolls = 2550;

enum : uint8_t { kRead = 1, kWrite = 2, kErase = 3, kWriteEnable = 0x0c, kWriteDisable = 0x00 };

bool is_module(int slot) { return slot >= 0 && slot < kModuleSlots; }

void pin(int slot, int offset, uint8_t mask, bool level)
{
    if (!is_module(slot))
        return;
    uint8_t &shadow = Data93C46[slot];
    shadow = level ? static_cast<uint8_t>(shadow | mask) : static_cast<uint8_t>(shadow & ~mask);
    outb(slot, offset, shadow);
}

uint8_t word_instruction(uint8_t operation, int address)
{
    return static_cast<uint8_t>(((static_cast<unsigned>(address) & 63U) << 2) | operation);
}

// One instruction frame with its opcode byte; the caller deselects.
void start(int slot, uint8_t opcode)
{
    _OPcode[slot] = opcode;
    AIM_OPcode(slot);
}

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

void SetCS(int slot, int offset) { pin(slot, offset, kCS, true); }
void ClrCS(int slot, int offset) { pin(slot, offset, kCS, false); }
void SetSK(int slot, int offset) { pin(slot, offset, kSK, true); }
void ClrSK(int slot, int offset) { pin(slot, offset, kSK, false); }
void SetDI(int slot, int offset) { pin(slot, offset, kDI, true); }
void ClrDI(int slot, int offset) { pin(slot, offset, kDI, false); }

int GetDO(int slot, int offset)
{
    if (!is_module(slot))
        return 0;
    return static_cast<int>(inb(slot, offset) & kDO);
}

void SetClock(int slot, int offset)
{
    SetSK(slot, offset);
    ClrSK(slot, offset);
}

namespace {

void shift_out(int slot, uint32_t bits, int count)
{
    for (int i = 0; i < count; ++i) {
        if ((bits >> i) & 1U)
            SetDI(slot, kControl);
        else
            ClrDI(slot, kControl);
        SetClock(slot, kControl);
    }
}

} // namespace

void AIM_WrData8(int slot)
{
    if (is_module(slot))
        shift_out(slot, _OPcode[slot], 8);
}

void AIM_WrData16(int slot, uint16_t data)
{
    if (is_module(slot))
        shift_out(slot, data, 16);
}

void AIM_OPcode(int slot)
{
    if (!is_module(slot))
        return;
    SetCS(slot, kControl);
    ClrDI(slot, kControl);
    SetClock(slot, kControl); // leading zero
    SetDI(slot, kControl);
    SetClock(slot, kControl); // start bit
    AIM_WrData8(slot);
}

uint16_t AIM_Read2Byte(int slot)
{
    if (!is_module(slot))
        return 0;
    uint16_t word = 0;
    for (int i = 0; i < 16; ++i) {
        SetClock(slot, kControl);
        if (GetDO(slot, kStatus))
            word = static_cast<uint16_t>(word | (1U << i));
    }
    return word;
}

int AIM_ReadEnd(int slot)
{
    if (!is_module(slot))
        return 0;
    // Deselecting and selecting again makes the chip show its busy/ready
    // state on DO.
    ClrCS(slot, kControl);
    SetClock(slot, kControl);
    SetCS(slot, kControl);
    // Ready counts only after busy: a chip that refused the instruction (no
    // write enable) runs no cycle and leaves DO at its idle pull-up level,
    // which must not pass for a finished write. A real cycle lasts far longer
    // than one request, so the first read of a write that was taken is busy.
    bool busy = false;
    for (int i = 0; i < kReadyPolls; ++i) {
        if (!GetDO(slot, kStatus))
            busy = true;
        else if (busy)
            return 1;
        else
            return 0;
    }
    return 0;
}

uint16_t AIM_EE_Read(int slot, int address)
{
    if (!is_module(slot))
        return 0;
    start(slot, word_instruction(kRead, address));
    // The chip answers with a zero before the data; a high line here means
    // nobody is driving DO.
    if (GetDO(slot, kStatus)) {
        ClrCS(slot, kControl);
        return 0;
    }
    const uint16_t word = AIM_Read2Byte(slot);
    ClrCS(slot, kControl);
    return word;
}

int AIM_EE_Write(int slot, int address, uint16_t data)
{
    if (!is_module(slot))
        return 0;
    start(slot, word_instruction(kWrite, address));
    AIM_WrData16(slot, data);
    const int ready = AIM_ReadEnd(slot);
    ClrCS(slot, kControl);
    return ready;
}

int AIM_EE_Erease(int slot, int, int address)
{
    if (!is_module(slot))
        return 0;
    start(slot, word_instruction(kErase, address));
    const int ready = AIM_ReadEnd(slot);
    ClrCS(slot, kControl);
    return ready;
}

void AIM_EE_WriteEnable(int slot)
{
    if (!is_module(slot))
        return;
    start(slot, kWriteEnable);
    ClrCS(slot, kControl);
}

void AIM_EE_WriteDisable(int slot, int)
{
    if (!is_module(slot))
        return;
    start(slot, kWriteDisable);
    ClrCS(slot, kControl);
}
