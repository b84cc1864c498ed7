#include "motion_internal.h"
#include "slot.h"

#include <cerrno>
#include <cstdint>
#include <time.h>

namespace karvo_slot {

intp_job sys = {};
uint8_t workno = 0;
// Set when a poll finds no room. It stays set after the frame, which makes the interpolation cores
// end their slice instead of sending another step.
uint8_t fifo_full = 0;
uint32_t High_Speed = 100;
// The cores set it to 1 when a move starts and check it before each step; 0 makes them finish
// without sending more.
uint8_t WorkFlag = 0;
uint8_t state = 1;

namespace {

constexpr uint32_t kMotionId = 14;
constexpr int kIdRegister = 0;
constexpr int kStatusA = 1; // reads status A, takes the FIFO's bytes
constexpr int kStatusB = 2; // reads status B, a 0 written resets the FIFO

// kRoom and kBusy belong to status A, the two moving bits to status B; kRoom and kXMoving share
// the value 0x40 but are never tested on the same register.
constexpr uint32_t kRoom = 0x40;
constexpr uint32_t kBusy = 0x20;
constexpr uint32_t kXMoving = 0x40;
constexpr uint32_t kYMoving = 0x80;

constexpr uint8_t kLastWorkno = 80;
constexpr int kFlushBytes = 15;

constexpr uint32_t kMaxStep = 2047;      // INTP_PULSE components, CSP_MOVE speed
constexpr uint32_t kMaxLine = 524287;    // INTP_LINE components
constexpr uint32_t kMaxSetup = 200;      // SET_VAR acc step and low speed
constexpr uint32_t kMaxHighSpeed = 2047; // SET_VAR high speed

// Owned by the caller and read again on each poll, so it must stay valid until another pointer, or
// null for no abort check, replaces it.
volatile sig_atomic_t *abort_flag = nullptr;

bool aborted() { return abort_flag != nullptr && *abort_flag != 0; }

// A frame cut short leaves the interpolator nothing sensible to continue.
bool abandon()
{
    WorkFlag = 0;
    return false;
}

// Linux stretches every sleep by the thread's timer slack, 50 microseconds
// unless the process set another: a 5-microsecond pause would last ten times
// as long and cap how fast a waiting FIFO is fed. Pauses shorter than that
// spin on the monotonic clock instead, which leaves the calling process's
// settings alone; longer ones sleep.
constexpr long kSpinBelowUs = 100;

int64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void pause_us(long us)
{
    if (us < kSpinBelowUs) {
        const int64_t end = monotonic_ns() + us * 1000L;
        while (monotonic_ns() < end) {
        }
        return;
    }
    timespec t{0, us * 1000L};
    // An interrupted pause is not resumed: the caller looks at the abort
    // flag next, and a signal is exactly what may have set it. errno keeps
    // the cause of the failure the pause follows.
    const int caller_errno = errno;
    (void)nanosleep(&t, nullptr);
    errno = caller_errno;
}

// One status read that tells a failed read from a 0 byte, so that a poll
// over a dead descriptor sleeps instead of spinning.
bool read_status(uint8_t card_no, int reg, uint32_t &value)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(reg);
    if (slot_ioctl(card_no, SLOT_READ_REG, &r) != 0) {
        // To wait_room a 0 means no room, so a failed read there leads to another poll, not to a
        // byte being written.
        value = 0;
        pause_us(1000);
        return false;
    }
    value = r.data;
    return true;
}

// Polls register 1 until it shows room; false when the abort flag ended the
// wait.
bool wait_room(uint8_t card_no)
{
    for (;;) {
        if (aborted())
            return abandon();
        uint32_t status;
        read_status(card_no, kStatusA, status);
        if ((status & kRoom) != 0)
            return true;
        fifo_full = 1;
    }
}

bool send_byte(uint8_t card_no, uint8_t value)
{
    // The card wants room seen twice in a row before it takes a byte.
    if (!wait_room(card_no) || !wait_room(card_no))
        return false;
    // Once one byte of a frame has met a full FIFO, each later byte of that frame is paced too,
    // since the flag is cleared only at the start of the next frame.
    if (fifo_full)
        pause_us(5);
    outb(card_no, kStatusA, value);
    return true;
}

// Numbers run from 1 to 80 and then start at 1 again; 0 is never handed out.
uint8_t next_workno()
{
    workno = static_cast<uint8_t>(workno + 1);
    if (workno > kLastWorkno)
        workno = 1;
    return workno;
}

struct Frame {
    uint8_t bytes[28];
};

// Builds the same 14 bytes twice, except that the second half carries the complement of the check
// byte. The check is the XOR of the code and all eight data bytes: code 0x31 with first data byte
// 1 gives 0x30, and 0xCF in the second half. The header and the work number n are not covered by
// it.
Frame make_frame(uint8_t code, const uint8_t (&d)[8], uint8_t n)
{
    uint8_t check = code;
    for (uint8_t b : d)
        check = static_cast<uint8_t>(check ^ b);
    Frame f{};
    for (int half = 0; half < 2; ++half) {
        uint8_t *p = f.bytes + half * 14;
        p[0] = 0x00;
        p[1] = 0x55;
        p[2] = 0xAA;
        p[3] = code;
        for (int i = 0; i < 8; ++i)
            p[4 + i] = d[i];
        p[12] = half == 0 ? check : static_cast<uint8_t>(~check);
        p[13] = n;
    }
    return f;
}

// False when the abort flag cut the frame short.
bool send_frame(uint8_t card_no, uint8_t code, const uint8_t (&d)[8])
{
    if (!is_card_slot(card_no))
        return false;
    if (aborted())
        return abandon();
    // Cleared here so that, after the return, the flag tells of this frame alone. The slot and
    // abort checks come earlier, so a refused frame uses up no work number.
    fifo_full = 0;
    const Frame f = make_frame(code, d, next_workno());
    for (uint8_t b : f.bytes)
        if (!send_byte(card_no, b))
            return false;
    return true;
}

bool send_frame(uint8_t card_no, uint8_t code) { return send_frame(card_no, code, {}); }

// Clearing the mode is enough: the next intp_state_machine call takes its default branch, sends
// nothing and puts state back to the start value.
void end_job() { sys.job_mode = kNoJob; }

// Only the lowest bit of direction counts and it lands in bit 4, with the axis in bits 0 and 1:
// direction 1, axis 2 gives 0x12.
uint8_t direction_axis(uint8_t direction, uint8_t axis)
{
    return static_cast<uint8_t>(((direction * 16) & 0x10) | (axis & 3));
}

uint8_t axis_pair(uint8_t x, uint8_t y) { return static_cast<uint8_t>((x & 1) | ((y * 2) & 2)); }

uint8_t byte_of(uint64_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0xFF); }

// Magnitudes as unsigned, so that the most negative value has one too.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// High byte first, as in put32: 300 is stored as 0x01, 0x2C.
void put16(uint8_t *at, uint32_t v)
{
    at[0] = byte_of(v, 8);
    at[1] = byte_of(v, 0);
}

void put32(uint8_t *at, uint64_t v)
{
    at[0] = byte_of(v, 24);
    at[1] = byte_of(v, 16);
    at[2] = byte_of(v, 8);
    at[3] = byte_of(v, 0);
}

void direction_and_axis_command(uint8_t card_no, uint8_t code, uint8_t direction, uint8_t axis)
{
    // Ended before sending, so the job is gone even if the frame is then refused or cut short.
    end_job();
    send_frame(card_no, code, {direction_axis(direction, axis)});
}

void pulse_move(uint8_t card_no, uint8_t code, uint8_t axis, int64_t pulses, uint32_t speed)
{
    end_job();
    uint8_t d[8] = {direction_axis(pulses <= 0 ? 1 : 0, axis)};
    put32(d + 1, magnitude(pulses));
    if (code == kCmdHighSpeedPulseMove)
        put16(d + 5, speed);
    send_frame(card_no, code, d);
}

// Clears the way for a stop frame with plain writes that neither wait for room nor look at the
// abort flag, so a full FIFO cannot hold them up. Clearing WorkFlag as well as the job stops a
// core before its next step.
void stop_first_steps(uint8_t card_no)
{
    end_job();
    WorkFlag = 0;
    if (!is_card_slot(card_no))
        return;
    outb(card_no, kStatusB, 0);
    outb(card_no, kStatusB, 0);
    for (int i = 0; i < kFlushBytes; ++i)
        outb(card_no, kStatusA, 0);
}

// The pair of reads of an axis's moving bit, 10 microseconds apart; true
// when both show it clear.
bool still(uint8_t card_no, uint32_t moving)
{
    uint32_t first, second;
    read_status(card_no, kStatusB, first);
    pause_us(10);
    read_status(card_no, kStatusB, second);
    return (first & moving) == 0 && (second & moving) == 0;
}

// A 0 covers more than movement: it is also the answer for a slot that is no card slot and while
// the card shows busy.
int is_stop(uint8_t card_no, uint32_t moving)
{
    if (!is_card_slot(card_no) || (inb(card_no, kStatusA) & kBusy) != 0)
        return 0;
    return still(card_no, moving) ? 1 : 0;
}

void wait_stop(uint8_t card_no, uint32_t moving)
{
    if (!is_card_slot(card_no) || !card[card_no].registered)
        return;
    // Busy has to clear first; only then is the axis's moving bit looked at.
    for (;;) {
        if (aborted()) {
            abandon();
            return;
        }
        uint32_t status;
        read_status(card_no, kStatusA, status);
        if ((status & kBusy) == 0)
            break;
    }
    for (;;) {
        if (aborted()) {
            abandon();
            return;
        }
        if (still(card_no, moving))
            return;
    }
}

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

int MOT_REGISTRATION(uint8_t card_no, int32_t value)
{
    if (!is_card_slot(card_no))
        return 0;
    card_record &c = card[card_no];
    // Dropped before the ID check, so a slot that no longer answers as a motion card does not keep
    // an old registration.
    c.registered = 0;
    if (inb(card_no, kIdRegister) != kMotionId)
        return 0;
    c.reg_param = value;
    c.var_byte = 10;
    // Must not be 0, because the speed profile divides by it.
    c.acc_step = 1;
    c.low_speed = 10;
    c.high_speed = 100;
    High_Speed = 100;
    c.registered = 1;
    WorkFlag = 0;
    state = 1;
    sys.job_mode = kNoJob;
    return 1;
}

void MOT_SetAbortFlag(volatile sig_atomic_t *flag) { abort_flag = flag; }

uint8_t MOT_LIMIT_X(uint8_t card_no)
{
    // The whole status byte is returned, room and busy bits included, not a single limit bit.
    return is_card_slot(card_no) ? static_cast<uint8_t>(inb(card_no, kStatusA) & 0xFF) : 0;
}

uint8_t MOT_LIMIT_Y(uint8_t card_no)
{
    return is_card_slot(card_no) ? static_cast<uint8_t>(inb(card_no, kStatusB) & 0xFF) : 0;
}

int MOT_IS_X_STOP(uint8_t card_no) { return is_stop(card_no, kXMoving); }
int MOT_IS_Y_STOP(uint8_t card_no) { return is_stop(card_no, kYMoving); }
void MOT_WAIT_X(uint8_t card_no) { wait_stop(card_no, kXMoving); }
void MOT_WAIT_Y(uint8_t card_no) { wait_stop(card_no, kYMoving); }

void output_fifo(uint8_t card_no, uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6,
                 uint8_t d7, uint8_t d8)
{
    // No end_job here, so a frame sent this way leaves a running job in place.
    send_frame(card_no, code, {d1, d2, d3, d4, d5, d6, d7, d8});
}

void outportb_fifo(uint8_t card_no, uint8_t value)
{
    if (is_card_slot(card_no))
        send_byte(card_no, value);
}

void MOT_reset_fifo(uint8_t card_no)
{
    if (!is_card_slot(card_no))
        return;
    outb(card_no, kStatusB, 0);
    outb(card_no, kStatusB, 0);
    send_frame(card_no, kCmdResetFifo);
}

void MOT_LSP_ORG(uint8_t card_no, uint8_t direction, uint8_t axis)
{
    direction_and_axis_command(card_no, kCmdLowSpeedOrigin, direction, axis);
}

void MOT_HSP_ORG(uint8_t card_no, uint8_t direction, uint8_t axis)
{
    direction_and_axis_command(card_no, kCmdHighSpeedOrigin, direction, axis);
}

void MOT_HSD_ORG(uint8_t card_no, uint8_t direction, uint8_t axis)
{
    direction_and_axis_command(card_no, kCmdHighSlowDownOrigin, direction, axis);
}

void MOT_LSP_PULSE_MOVE(uint8_t card_no, uint8_t axis, int64_t pulses) { pulse_move(card_no, kCmdLowSpeedPulseMove, axis, pulses, 0); }

void MOT_HSP_PULSE_MOVE(uint8_t card_no, uint8_t axis, int64_t pulses, uint32_t speed)
{
    pulse_move(card_no, kCmdHighSpeedPulseMove, axis, pulses, speed);
}

void MOT_LSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis)
{
    direction_and_axis_command(card_no, kCmdLowSpeedMove, direction, axis);
}

void MOT_HSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis)
{
    direction_and_axis_command(card_no, kCmdHighSpeedMove, direction, axis);
}

void MOT_CSP_MOVE(uint8_t card_no, uint8_t direction, uint8_t axis, uint32_t speed)
{
    end_job();
    if (speed > kMaxStep)
        return;
    uint8_t d[8] = {direction_axis(direction, axis)};
    put16(d + 1, speed);
    send_frame(card_no, kCmdConstantSpeedMove, d);
}

void MOT_SLOW_DOWN(uint8_t card_no, uint8_t axis)
{
    end_job();
    send_frame(card_no, kCmdSlowDown, {static_cast<uint8_t>(axis & 3)});
}

void MOT_SLOW_STOP(uint8_t card_no, uint8_t axis)
{
    end_job();
    send_frame(card_no, kCmdSlowStop, {static_cast<uint8_t>(axis & 3)});
}

void MOT_INTP_PULSE(uint8_t card_no, int32_t x, int32_t y)
{
    const uint64_t mx = magnitude(x), my = magnitude(y);
    if (mx > kMaxStep || my > kMaxStep)
        return;
    uint8_t d[8] = {};
    put16(d, static_cast<uint32_t>(mx) | (x < 0 ? 0x8000U : 0U));
    put16(d + 2, static_cast<uint32_t>(my) | (y < 0 ? 0x8000U : 0U));
    send_frame(card_no, kCmdInterpolationPulse, d);
}

void MOT_INTP_LINE(uint8_t card_no, int64_t x, int64_t y)
{
    end_job();
    const uint64_t mx = magnitude(x), my = magnitude(y);
    if ((x == 0 && y == 0) || mx > kMaxLine || my > kMaxLine)
        return;
    uint8_t d[8] = {};
    put32(d, mx | (x < 0 ? 0x80000000U : 0U));
    put32(d + 4, my | (y < 0 ? 0x80000000U : 0U));
    send_frame(card_no, kCmdInterpolationLine, d);
}

void MOT_SET_VAR(uint8_t card_no, uint8_t var_byte, uint8_t acc_step, uint32_t low_speed, uint32_t high_speed)
{
    end_job();
    if (!is_card_slot(card_no) || var_byte == 0 || var_byte == 255 || acc_step == 0 || acc_step > kMaxSetup ||
        low_speed == 0 || low_speed > kMaxSetup || high_speed <= low_speed || high_speed > kMaxHighSpeed)
        return;
    card_record &c = card[card_no];
    c.var_byte = var_byte;
    c.acc_step = acc_step;
    c.low_speed = low_speed;
    c.high_speed = high_speed;
    uint8_t d[8] = {var_byte, acc_step};
    put16(d + 2, low_speed);
    put16(d + 4, high_speed);
    send_frame(card_no, kCmdSetVariables, d);
}

void MOT_SET_DEFDIR(uint8_t card_no, uint8_t x, uint8_t y)
{
    end_job();
    send_frame(card_no, kCmdSetDefaultDirection, {axis_pair(x, y)});
}

void MOT_SET_MODE(uint8_t card_no, uint8_t x, uint8_t y)
{
    end_job();
    send_frame(card_no, kCmdSetMode, {axis_pair(x, y)});
}

void MOT_SET_SERVO_ON(uint8_t card_no, uint8_t x, uint8_t y)
{
    end_job();
    send_frame(card_no, kCmdSetServoOn, {axis_pair(x, y)});
}

void MOT_SET_NC(uint8_t card_no, uint8_t setting)
{
    end_job();
    send_frame(card_no, kCmdSetNc, {setting});
}

void MOT_STOP_X(uint8_t card_no)
{
    end_job();
    send_frame(card_no, kCmdStopAxis, {1});
}

void MOT_STOP_Y(uint8_t card_no)
{
    end_job();
    send_frame(card_no, kCmdStopAxis, {2});
}

void MOT_STOP_ALL(uint8_t card_no)
{
    stop_first_steps(card_no);
    send_frame(card_no, kCmdStopAll);
}

void MOT_EMG_STOP(uint8_t card_no)
{
    stop_first_steps(card_no);
    if (!is_card_slot(card_no))
        return;
    const Frame f = make_frame(kCmdStopAll, {}, next_workno());
    for (uint8_t b : f.bytes)
        outb(card_no, kStatusA, b);
}

void MOT_RESET_SYSTEM(uint8_t card_no)
{
    stop_first_steps(card_no);
    if (send_frame(card_no, kCmdStopAll))
        send_frame(card_no, kCmdResetSystem);
}
