#include "card.h"
#include "interpolation_internal.h"
#include "motion_internal.h"
#include "slot.h"

#include <cmath>
#include <cstdint>

namespace karvo_slot {

uint64_t total_pulse = 0;
uint64_t rem_pulse = 0;
uint32_t d_length = 0;
uint8_t Dec_Flag = 0;
uint8_t profile_state = 0;

uint64_t total_pulseX = 0, total_pulseY = 0;
int8_t x_dir = 1, y_dir = 1;
uint64_t pulse_R = 0;
double total_length = 0;

int32_t dx = 0, dy = 0;

double radius = 0, theta = 0, d_theta = 0;
double Xr = 0, Yr = 0;
double Xn = 0, Yn = 0;
double xx1 = 0, yy1 = 0;
double th = 0, th1 = 0, th2 = 0;
double xc = 0, yc = 0;
double x_new = 0, y_new = 0;
double x_old = 0, y_old = 0;

namespace {

// These decimal figures, not the exact values of pi: start angles and the
// path lengths in pulses come from them, and applications written for the
// controller count on those numbers.
constexpr double kTwoPi = 6.283185308;
constexpr double kPi = 3.141592654;
constexpr double kHalfPi = 1.570796327;

constexpr int kStatusRegister = 1; // status A
constexpr uint32_t kInterpolationAllowed = 0x80;

// Only a registered motion card has an acc_step the profile can divide by.
bool usable_card(uint8_t number) { return is_card_slot(number) && card[number].registered != 0; }

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Conversions of results that can leave the target's range on absurd
// inputs (a radius near 2^63, a constant step of 4e9): out-of-range
// double-to-integer conversion is undefined, so they saturate. Such steps
// are refused by the pulse command anyway.
uint64_t to_u64(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

int32_t to_i32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v); // truncates toward zero
}

int32_t to_i32(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

uint32_t at_least_slowest(uint32_t v) { return v < kSlowestStep ? kSlowestStep : v; }

// The profile's top speed: between the slowest motion and the clamp.
uint32_t clamp_top(uint32_t v) { return at_least_slowest(v > kTopSpeed ? kTopSpeed : v); }

// The constant step as given, within what a period can move: at least one
// pulse, so that the move ends, and at most what one frame carries, so that
// no step is refused and the move reaches its target.
uint32_t constant_step(uint32_t v) { return at_least_slowest(v > kFrameStep ? kFrameStep : v); }

void next_step(uint8_t card_no, uint32_t speed, uint8_t cspd)
{
    if (cspd)
        MOT_INTP_PROFILE_CSPD(constant_step(speed));
    else
        MOT_INTP_PROFILE(card_no);
}

// Every core ends its slice the same way.
int end_slice()
{
    if (profile_state == kLastStep) {
        state = kStartMove;
        return 0;
    }
    state = kMoving;
    return 1;
}

void begin_profile(uint64_t length)
{
    total_pulse = length;
    rem_pulse = length;
    Dec_Flag = 0;
    d_length = 0;
    profile_state = kMoreSteps;
    state = kMoving;
}

// The angle of (x, y) as the card's software takes it: atan of the slope,
// turned half a circle for the left half-plane, and the vertical axis by
// the sign of y.
double angle_of(double x, double y)
{
    if (x != 0)
        return std::atan(y / x) + (x < 0 ? kPi : 0);
    return y > 0 ? kHalfPi : -kHalfPi;
}

// The angle step of the period, and the angle it leads to.
double advance(uint8_t dir)
{
    d_theta = d_length / radius;
    const double next = dir == 0 ? theta - d_theta : theta + d_theta;
    theta = next;
    return next;
}

void start_job(uint8_t mode, uint8_t card_no, int64_t x, int64_t y, int64_t r, uint8_t dir, uint32_t speed,
               uint8_t cspd)
{
    sys = intp_job{mode, card_no, x, y, r, dir, speed, cspd};
    state = kStartMove;
    intp_state_machine();
}

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

extern "C" {

void MOT_INTP_PROFILE_CSPD(uint32_t step)
{
    uint64_t s = step;
    if (s >= rem_pulse) {
        s = rem_pulse;
        profile_state = kLastStep;
    }
    rem_pulse -= s;
    d_length = static_cast<uint32_t>(s);
}

void MOT_INTP_PROFILE(uint8_t card_no)
{
    if (card_no >= kCards || card[card_no].acc_step == 0) {
        d_length = 0;
        profile_state = kLastStep;
        return;
    }
    const uint64_t a = card[card_no].acc_step;
    const uint64_t low = card[card_no].low_speed;
    const uint64_t d = d_length;
    uint64_t step;

    if (4 * low > total_pulse) {
        // Too short to ramp: low speed all the way.
        step = low;
        if (low > rem_pulse) {
            step = rem_pulse;
            profile_state = kLastStep;
        }
    } else {
        // Braking distance from the next speed up. (a + d) fits 33 bits; a
        // square past 64 bits only means "far more than any path".
        const uint64_t up = a + d;
        const uint64_t braking = up > UINT32_MAX ? UINT64_MAX : up * up / (2 * a);
        if (Dec_Flag == 0 && braking < rem_pulse) {
            step = d;
            if (d < High_Speed)
                step += a;
            if (step >= High_Speed)
                step = High_Speed;
            if (step >= rem_pulse) {
                step = rem_pulse;
                profile_state = kLastStep;
            }
        } else {
            Dec_Flag = 1;
            // d^2 / (2 rem) in two divisions: the same quotient, and 2 x rem
            // cannot wrap to 0. With nothing left the step is 0 whatever t is.
            const uint64_t t = rem_pulse == 0 ? 0 : d * d / 2 / rem_pulse;
            const int64_t slower = static_cast<int64_t>(d) - static_cast<int64_t>(t);
            step = slower < static_cast<int64_t>(a) ? a : static_cast<uint64_t>(slower);
            if (step >= rem_pulse) {
                step = rem_pulse;
                profile_state = kLastStep;
            }
        }
    }
    rem_pulse -= step;
    d_length = static_cast<uint32_t>(step);
}

int MOT_LINE_CORE(uint8_t card_no, int64_t x, int64_t y, uint32_t speed, uint8_t cspd)
{
    if (state != kMoving) {
        if (!usable_card(card_no))
            return 0;
        WorkFlag = 1;
        if (x == 0 && y == 0)
            return 0;
        const uint32_t v = clamp_top(speed);
        x_dir = x < 0 ? -1 : 1;
        y_dir = y < 0 ? -1 : 1;
        total_pulseX = magnitude(x);
        total_pulseY = magnitude(y);
        const uint64_t major = total_pulseX > total_pulseY ? total_pulseX : total_pulseY;
        const double fx = static_cast<double>(x), fy = static_cast<double>(y);
        // Not 0: x and y are not both 0.
        total_length = std::sqrt(fx * fx + fy * fy);
        // The vector speed projected onto the major axis: at most v, and
        // never below the slowest motion (1 x major / length truncates to 0
        // on a diagonal).
        High_Speed = at_least_slowest(static_cast<uint32_t>(to_u64(v * static_cast<double>(major) / total_length)));
        pulse_R = 0;
        begin_profile(major);
        return 1;
    }

    // The flag still tells of the frame that made the last slice yield;
    // left set, it would keep this slice and every later one from sending.
    fifo_full = 0;
    while (profile_state == kMoreSteps && fifo_full == 0) {
        if (WorkFlag == 0) {
            profile_state = kLastStep;
            break;
        }
        next_step(card_no, speed, cspd);
        // The major axis is never 0 here, so neither divisor is.
        if (total_pulseX > total_pulseY) {
            const uint64_t n = static_cast<uint64_t>(d_length) * total_pulseY + pulse_R;
            dx = to_i32(static_cast<uint64_t>(d_length));
            dy = to_i32(n / total_pulseX);
            pulse_R = n % total_pulseX;
        } else {
            const uint64_t n = static_cast<uint64_t>(d_length) * total_pulseX + pulse_R;
            dy = to_i32(static_cast<uint64_t>(d_length));
            dx = to_i32(n / total_pulseY);
            pulse_R = n % total_pulseY;
        }
        // dx, dy are at most INT32_MAX, so the signed steps fit.
        MOT_INTP_PULSE(card_no, x_dir * dx, y_dir * dy);
    }
    return end_slice();
}

int MOT_CIRCLE_CORE(uint8_t card_no, int64_t cx, int64_t cy, uint8_t dir, uint32_t speed, uint8_t cspd)
{
    const double fcx = static_cast<double>(cx), fcy = static_cast<double>(cy);
    if (state != kMoving) {
        if (!usable_card(card_no))
            return 0;
        WorkFlag = 1;
        if (cx == 0 && cy == 0)
            return 0;
        High_Speed = clamp_top(speed);
        // At least 1: the centre is not the start point.
        radius = std::sqrt(fcx * fcx + fcy * fcy);
        Xr = -fcx;
        Yr = -fcy;
        theta = angle_of(Xr, Yr);
        Xn = 0;
        Yn = 0;
        begin_profile(to_u64(radius * kTwoPi));
        return 1;
    }

    fifo_full = 0;
    while (profile_state == kMoreSteps && fifo_full == 0) {
        if (WorkFlag == 0) {
            profile_state = kLastStep;
            break;
        }
        next_step(card_no, speed, cspd);
        const double angle = advance(dir);
        xx1 = fcx + radius * std::cos(angle);
        yy1 = fcy + radius * std::sin(angle);
        if (profile_state == kLastStep) {
            xx1 = 0;
            yy1 = 0;
        }
        // Aimed from where the card really is, so truncation never adds up.
        dx = to_i32(xx1 - Xn);
        dy = to_i32(yy1 - Yn);
        Xn += dx;
        Yn += dy;
        MOT_INTP_PULSE(card_no, dx, dy);
    }
    return end_slice();
}

int MOT_ARC_CORE(uint8_t card_no, int64_t ex, int64_t ey, int64_t r, uint8_t dir, uint32_t speed, uint8_t cspd)
{
    if (state != kMoving) {
        if (!usable_card(card_no))
            return 0;
        WorkFlag = 1;
        if (r == 0)
            return 0;
        High_Speed = clamp_top(speed);
        radius = std::fabs(static_cast<double>(r));
        const double fx = static_cast<double>(ex), fy = static_cast<double>(ey);
        xx1 = fx;
        yy1 = fy;
        const double half_chord = std::sqrt(fx * fx + fy * fy) / 2;
        if (half_chord > radius)
            return 0;
        th = 2 * std::asin(half_chord / radius);
        // The centre lies on the chord's perpendicular bisector; which side
        // decides both the turning sense and whether the arc is the short
        // or the long one. Any direction but 0 turns counter-clockwise, as
        // for the circle.
        const bool shorter = r > 0;
        const bool clockwise = dir == 0;
        th1 = (shorter == clockwise ? 1 : -1) * (kPi - th) / 2;
        th2 = angle_of(fx, fy);
        xc = fx / 2 + std::sin(th1) * radius * std::sin(th2);
        yc = fy / 2 - std::sin(th1) * radius * std::cos(th2);
        // The start point seen from the centre.
        theta = angle_of(-xc, -yc);
        x_old = 0;
        y_old = 0;
        begin_profile(to_u64((shorter ? th : kTwoPi - th) * radius));
        return 1;
    }

    fifo_full = 0;
    while (profile_state == kMoreSteps && fifo_full == 0) {
        if (WorkFlag == 0) {
            profile_state = kLastStep;
            break;
        }
        next_step(card_no, speed, cspd);
        const double angle = advance(dir);
        x_new = std::cos(angle) * radius + xc;
        y_new = std::sin(angle) * radius + yc;
        if (profile_state == kLastStep) {
            x_new = xx1;
            y_new = yy1;
        }
        dx = to_i32(x_new - x_old);
        dy = to_i32(y_new - y_old);
        x_old += dx;
        y_old += dy;
        MOT_INTP_PULSE(card_no, dx, dy);
    }
    return end_slice();
}

void intp_state_machine(void)
{
    int more;
    switch (sys.job_mode) {
    case kLineJob: more = MOT_LINE_CORE(sys.job_card, sys.job_x, sys.job_y, sys.job_speed, sys.job_cspd); break;
    case kCircleJob:
        more = MOT_CIRCLE_CORE(sys.job_card, sys.job_x, sys.job_y, sys.job_dir, sys.job_speed, sys.job_cspd);
        break;
    case kArcJob:
        more = MOT_ARC_CORE(sys.job_card, sys.job_x, sys.job_y, sys.job_r, sys.job_dir, sys.job_speed, sys.job_cspd);
        break;
    default: state = kStartMove; return;
    }
    if (more == 0) {
        state = kStartMove;
        sys.job_mode = kNoJob;
    }
}

void MOT_INTP_LINE02(uint8_t card_no, int64_t x, int64_t y, uint32_t speed, uint8_t cspd)
{
    start_job(kLineJob, card_no, x, y, 0, 0, speed, cspd);
}

void MOT_INTP_CIRCLE02(uint8_t card_no, int64_t cx, int64_t cy, uint8_t dir, uint32_t speed, uint8_t cspd)
{
    start_job(kCircleJob, card_no, cx, cy, 0, dir, speed, cspd);
}

void MOT_INTP_ARC02(uint8_t card_no, int64_t ex, int64_t ey, int64_t r, uint8_t dir, uint32_t speed, uint8_t cspd)
{
    start_job(kArcJob, card_no, ex, ey, r, dir, speed, cspd);
}

int MOT_INTP_STOP(void)
{
    intp_state_machine();
    // A card that no longer allows interpolation ends the job. Without a job
    // there is nothing to ask the card, and a refused job's card number may
    // not be a card at all.
    if (sys.job_mode != kNoJob && (inb(sys.job_card, kStatusRegister) & kInterpolationAllowed) == 0)
        sys.job_mode = kNoJob;
    return sys.job_mode != kNoJob ? 1 : 0;
}

void MOT_GET_CARD(uint8_t card_no)
{
    if (card_no < kCards && card[card_no].registered != 0)
        intp_state_machine();
}

} // extern "C"
