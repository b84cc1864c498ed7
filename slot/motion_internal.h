// Process-wide state of the motion card driver and of the interpolator that
// feeds it, shared by motion.cpp (the card's command interface) and
// interpolation.cpp (lines, circles and arcs). C++ only, inside the library;
// tests reach the state here.
#pragma once

#include "card.h"

#include <cstdint>

namespace karvo_slot {

// The one interpolation job of the process.
struct intp_job {
    uint8_t job_mode;   // 0 no job, 2 line, 3 circle, 4 arc
    uint8_t job_card;   // card number
    int64_t job_x;      // line: target X; circle: centre X; arc: end X (relative to the start, pulses)
    int64_t job_y;      // the same for Y
    int64_t job_r;      // arc radius: positive the shorter arc, negative the longer
    uint8_t job_dir;    // circle and arc direction: 0 angle decreasing (clockwise)
    uint32_t job_speed; // top speed (profile) or the constant step, pulses per period
    uint8_t job_cspd;   // 0 speed profile, non-zero constant speed
};

// Job modes.
constexpr uint8_t kNoJob = 0, kLineJob = 2, kCircleJob = 3, kArcJob = 4;

// The card's command codes, byte 3 (and 17) of a frame.
enum MotCommand : uint8_t {
    kCmdResetFifo = 0x00,
    kCmdLowSpeedOrigin = 0x01,     // MOT_LSP_ORG
    kCmdHighSpeedOrigin = 0x02,    // MOT_HSP_ORG
    kCmdHighSlowDownOrigin = 0x03, // MOT_HSD_ORG
    kCmdLowSpeedPulseMove = 0x04,
    kCmdHighSpeedPulseMove = 0x05,
    kCmdLowSpeedMove = 0x06,
    kCmdHighSpeedMove = 0x07,
    kCmdConstantSpeedMove = 0x08,
    kCmdSlowDown = 0x09,
    kCmdSlowStop = 0x0A,
    kCmdInterpolationPulse = 0x10,
    kCmdInterpolationLine = 0x11,
    kCmdSetVariables = 0x20,
    kCmdSetDefaultDirection = 0x21,
    kCmdSetMode = 0x22,
    kCmdSetServoOn = 0x23,
    kCmdSetNc = 0x25,
    kCmdResetSystem = 0x30,
    kCmdStopAxis = 0x31,
    kCmdStopAll = 0x32,
};

extern intp_job sys;

// Frame sequence number: 1, 2, ..., 80, 1, ... (0 before the first frame).
extern uint8_t workno;
// Set when the handshake of the current frame had to wait for room.
extern uint8_t fifo_full;

// Interpolator state that the card's commands set (registration, stops).
extern uint32_t High_Speed; // 100 at start
extern uint8_t WorkFlag;    // 1 while a move may continue
extern uint8_t state;       // 1 start a new move on the next slice, 2 move in progress; 1 at start

} // namespace karvo_slot
