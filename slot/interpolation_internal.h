// The interpolator's process-wide state (interpolation.cpp): what the speed
// profile and the line, circle and arc cores keep between slices. C++ only,
// inside the library; tests reach it here. The job record and the state
// the card's commands share with it are in motion_internal.h.
#pragma once

#include "motion_internal.h"

#include <cstdint>

namespace karvo_slot {

// The speed profile.
extern uint64_t total_pulse;  // path length of the move: major axis (line), arc length (circle, arc)
extern uint64_t rem_pulse;    // of it still to send
extern uint32_t d_length;     // path step of the current period
extern uint8_t Dec_Flag;      // 1 once braking has begun
extern uint8_t profile_state; // 2 more steps follow, 1 the step just computed is the last

constexpr uint8_t kMoreSteps = 2, kLastStep = 1;
constexpr uint8_t kStartMove = 1, kMoving = 2; // values of `state`

// Line.
extern uint64_t total_pulseX, total_pulseY; // |x|, |y| of the target
extern int8_t x_dir, y_dir;                 // -1 or +1
extern uint64_t pulse_R;                    // minor-axis remainder carried to the next step
extern double total_length;                 // Euclidean length

// Step of the current period: magnitudes for a line, signed for circle and arc.
extern int32_t dx, dy;

// Circle and arc, relative to the start point unless said otherwise.
extern double radius, theta, d_theta;
extern double Xr, Yr;       // circle: start point seen from the centre
extern double Xn, Yn;       // circle: position reached
extern double xx1, yy1;     // circle: target of the current step; arc: end point
extern double th, th1, th2; // arc: angle of the chord's arc, centre beside the chord, chord direction
extern double xc, yc;       // arc: centre
extern double x_new, y_new; // arc: target of the current step
extern double x_old, y_old; // arc: position reached

// The top-speed clamp: below the pulse command's limit of 2047, so that a
// step rounded up on the minor axis or along a curve is still taken.
constexpr uint32_t kTopSpeed = 2040;
// The most one frame carries on an axis: the constant-speed limit. A
// constant step never rounds up on an axis, so it may go to the very limit.
constexpr uint32_t kFrameStep = 2047;
// The slowest motion: a job whose speed would move nothing in a period
// would never end.
constexpr uint32_t kSlowestStep = 1;

} // namespace karvo_slot
