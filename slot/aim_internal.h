// Process-wide state of the analog-input part, inside the library; tests
// reach it here. Tables are indexed slot * 5 + range code.
#pragma once

#include "slot_internal.h"

#include <cstdint>

namespace karvo_slot {

constexpr int kAimRanges = 5;

extern uint16_t GainAIMH[kModuleSlots * kAimRanges];   // 13 fraction bits: 8192 = 1.0
extern int16_t OffsetAIMH[kModuleSlots * kAimRanges];  // in calibrated counts
extern uint16_t ActGain;                               // the pair of the last selection
extern int16_t ActOffset;
extern int16_t AIMH_CurGainMode;                       // range code of the last selection
extern int32_t AIMH_Input_Mode_SingleEnd[kModuleSlots]; // non-zero: single-ended wiring

// Passes of the settling pause counted so far, across all selections. Being
// volatile, every pass is a real store, so the pause cannot be optimised
// away.
extern volatile uint32_t aim_settle_passes;

} // namespace karvo_slot
