// Process-wide state and the one request function of the slot library.
// C++ only: applications use slot.h; the library's own parts and tests reach
// the tables here.
#pragma once

#include "slot_driver.h"

#include <cstdint>

namespace karvo_slot {

// Positions 0-8: module slots; 9: the backplane device.
constexpr int kModuleSlots = 9;
constexpr int kPositions = 10;
constexpr int kBackplane = 9;

// 0: not open; -1: the last open failed; otherwise the descriptor.
extern int32_t slot_fd[kPositions];

// Shadow of each module's EEPROM control register, and the instruction byte
// its next frame shifts out.
extern uint8_t Data93C46[kModuleSlots];
extern uint8_t _OPcode[kModuleSlots];

// The module catalogue (module_catalogue.cpp), indexed by the ID byte; two
// words per entry. IdTable: model number within the family (255: not
// assigned), type code. InvTable, digital input and output modules only:
// the same model number, input code (bits 0-3 width: 1 = 8, 2 = 16, else 32;
// bits 4-7 non-zero: inputs inverted). IdTable_zb: the zb board's complete
// model number (255: not assigned), class code.
constexpr int kIdTableSize = 116;
constexpr int kInvTableSize = 104;
constexpr int kIdTableZbSize = 48;
constexpr uint32_t kNotAssigned = 255;
extern const uint32_t IdTable[kIdTableSize][2];
extern const uint32_t InvTable[kInvTableSize][2];
extern const uint32_t IdTable_zb[kIdTableZbSize][2];

// Every driver request of the library goes through here: command with its
// record (a slot_request, or the slot_status_block of SLOT_SYS_STATUS) on the
// descriptor at position 0-9. Returns 0 when the driver accepted it, -1 when
// it refused it, with errno set; -1 and EBADF without sending anything when
// the position is outside the table or holds no descriptor (0 or -1). A
// request that succeeds leaves errno as it was.
int slot_ioctl(int position, unsigned long command, void *record);

} // namespace karvo_slot
