// The card table that the encoder and motion card drivers share: one record
// per card number, and the card number is the slot the card sits in. C++
// only, inside the library; tests reach the table here.
#pragma once

#include "slot_internal.h"

#include <cstdint>

namespace karvo_slot {

// Card numbers 0-19 have a record; only 0-8 are slots a card can sit in.
constexpr int kCards = 20;

struct card_record {
    // The value the last successful registration (encoder or motion) was
    // given; kept for the application, never used by the library.
    int32_t reg_param;

    // Motion card.
    uint8_t registered;  // 1 once the motion card's registration succeeded
    uint8_t var_byte;    // first parameter of the card's variable set-up
    uint8_t acc_step;    // speed increment per interpolation period
    uint32_t low_speed;  // start speed, pulses per period
    uint32_t high_speed; // top speed as last set

    // Encoder card, per axis 1-3 at index 0-2.
    uint8_t enc_ctrl[3]; // what the axis control register was last written with
    int32_t enc_prev[3]; // 16-bit count seen by the previous update
    int32_t enc_cur[3];  // 16-bit count read by the current update
    int64_t enc_acc[3];  // extended position
};

// All zero at start. Defined in encoder.cpp.
extern card_record card[kCards];

// The card numbers a driver may send requests for. 9 is the backplane's
// own device and 10-19 have no device at all, so those records exist but
// no card can ever answer there: the drivers refuse them like numbers above
// 19, without a request and without touching the table.
constexpr bool is_card_slot(int number) { return number >= 0 && number < kModuleSlots; }

} // namespace karvo_slot
