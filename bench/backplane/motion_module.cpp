// The motion card: a command FIFO at register 1 that the card drains into
// its frame assembler, two status registers, and two axes that the decoded
// frames move. The card's timing is in ticks of the bus (see MotionCard).
//   READ_REG 0    the ID byte (registers[0], 14 for "motion")
//   READ_REG 1    status A: 0x80 not stopped, 0x40 FIFO has room, 0x20 busy
//   READ_REG 2    status B: 0x40 X moving, 0x80 Y moving
//   WRITE_REG 1   one byte into the FIFO (lost when it is full)
//   WRITE_REG 2   0 resets the FIFO; other values do nothing
// Anything else behaves as a plain register.
#include "modules.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bench {
namespace {

constexpr uint32_t kStatusRun = 0x80, kStatusRoom = 0x40, kStatusBusy = 0x20;
constexpr uint32_t kMovingX = 0x40, kMovingY = 0x80;
constexpr uint32_t kAxisX = 1, kAxisY = 2;
constexpr uint8_t kHeader[3] = {0x00, 0x55, 0xAA};
constexpr size_t kFrame = MotionCard::kFrameBytes;
// Byte positions in a frame: the first copy's command, data and check
// byte, its sequence number; the second copy starts at kSecond.
constexpr size_t kCommand = 3, kData = 4, kCheck = 12, kWorkno = 13, kSecond = 14;

using Frame = std::array<uint8_t, kFrame>;
using Lines = std::vector<std::string>;

std::string hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v & 0xFF);
    return text;
}

std::string signed_text(int64_t v)
{
    // Appended rather than prefixed: g++ 12 at -O3 warns about the copy a
    // prefix makes.
    std::string text = v > 0 ? "+" : "";
    text += std::to_string(v);
    return text;
}

// Sign-magnitude as the library sends it: the top bit of the field is the sign.
int64_t sign_magnitude(uint64_t field, int bits)
{
    const uint64_t sign = uint64_t{1} << (bits - 1);
    const int64_t magnitude = static_cast<int64_t>(field & (sign - 1));
    return field & sign ? -magnitude : magnitude;
}

uint64_t big_endian(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

const char *axis_name(uint32_t axes)
{
    switch (axes & 3) {
    case kAxisX: return "X";
    case kAxisY: return "Y";
    case kAxisX | kAxisY: return "XY";
    default: return "none";
    }
}

// Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
// chains of "literal" + std::string.
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts)
        text += part;
    return text;
}

// Why a frame cannot be taken, or empty for a sound one.
std::string frame_fault(const Frame &f)
{
    for (size_t i = 0; i < 3; ++i)
        if (f[kSecond + i] != kHeader[i]) {
            char text[64];
            std::snprintf(text, sizeof text, "second header %02x %02x %02x, expected 00 55 aa", f[kSecond], f[kSecond + 1],
                          f[kSecond + 2]);
            return text;
        }
    if (f[kSecond + kCommand] != f[kCommand])
        return joined({"command copy ", hex2(f[kSecond + kCommand]), ", expected ", hex2(f[kCommand])});
    for (size_t i = 0; i < 8; ++i)
        if (f[kSecond + kData + i] != f[kData + i])
            return joined({"data copy d", std::to_string(i + 1), " ", hex2(f[kSecond + kData + i]), ", expected ",
                           hex2(f[kData + i])});
    uint8_t check = f[kCommand];
    for (size_t i = 0; i < 8; ++i)
        check ^= f[kData + i];
    if (f[kCheck] != check)
        return joined({"check byte ", hex2(f[kCheck]), ", expected ", hex2(check)});
    if (f[kSecond + kCheck] != static_cast<uint8_t>(~check))
        return joined({"check complement ", hex2(f[kSecond + kCheck]), ", expected ", hex2(static_cast<uint8_t>(~check))});
    if (f[kSecond + kWorkno] != f[kWorkno])
        return joined({"workno copy ", std::to_string(f[kSecond + kWorkno]), ", expected ", std::to_string(f[kWorkno])});
    return "";
}

bool acts_at_once(uint8_t command) { return command == 0x09 || command == 0x0A || command == 0x30 || command == 0x31 || command == 0x32; }

void start_step(MotionCard &c, uint32_t axes)
{
    c.moving = axes & 3;
    c.ticks_left = c.moving ? c.step_ticks : 0;
    if (c.ticks_left == 0)
        c.moving = 0;
}

void stop_axes(MotionCard &c, uint32_t axes)
{
    c.moving &= ~axes;
    if (!c.moving)
        c.ticks_left = 0;
}

std::string position_text(const MotionCard &c) { return " pos=(" + std::to_string(c.x) + "," + std::to_string(c.y) + ")"; }

// Carries out a sound frame and says what it did.
void execute(MotionCard &c, const Frame &f, Lines &lines)
{
    const uint8_t command = f[kCommand];
    const uint8_t *d = &f[kData];
    const uint32_t axes = d[0] & 3;
    const bool negative = d[0] & 0x10;
    std::string what;
    int64_t dx = 0, dy = 0;
    bool moves = false;
    switch (command) {
    case 0x00: what = "RESET_FIFO"; break;
    case 0x01:
    case 0x02:
    case 0x03: {
        static const char *const names[] = {"LSP_ORG", "HSP_ORG", "HSD_ORG"};
        what = std::string(names[command - 1]) + " dir=" + (negative ? "-" : "+") + " axis=" + axis_name(axes);
        // The search ends where the origin switch is: 0 on its axes.
        if (axes & kAxisX)
            dx = -c.x;
        if (axes & kAxisY)
            dy = -c.y;
        start_step(c, axes);
        moves = true;
        break;
    }
    case 0x04:
    case 0x05: {
        const int64_t magnitude = static_cast<int64_t>(big_endian(d + 1, 4));
        const int64_t pulses = negative ? -magnitude : magnitude;
        what = std::string(command == 0x04 ? "LSP_PULSE_MOVE" : "HSP_PULSE_MOVE") + " axis=" + axis_name(axes) +
               " pulses=" + signed_text(pulses);
        if (command == 0x05)
            what += " speed=" + std::to_string(big_endian(d + 5, 2));
        if (axes & kAxisX)
            dx = pulses;
        if (axes & kAxisY)
            dy = pulses;
        start_step(c, pulses != 0 ? axes : 0);
        moves = true;
        break;
    }
    case 0x06:
    case 0x07:
    case 0x08: {
        static const char *const names[] = {"LSP_MOVE", "HSP_MOVE", "CSP_MOVE"};
        what = std::string(names[command - 6]) + " dir=" + (negative ? "-" : "+") + " axis=" + axis_name(axes);
        if (command == 0x08)
            what += " speed=" + std::to_string(big_endian(d + 1, 2));
        start_step(c, axes);
        break;
    }
    case 0x09:
    case 0x0A:
        what = std::string(command == 0x09 ? "SLOW_DOWN" : "SLOW_STOP") + " axis=" + axis_name(axes);
        stop_axes(c, axes);
        break;
    case 0x10:
    case 0x11: {
        const int width = command == 0x10 ? 2 : 4;
        dx = sign_magnitude(big_endian(d, width), 8 * width);
        dy = sign_magnitude(big_endian(d + width, width), 8 * width);
        what = std::string(command == 0x10 ? "INTP_PULSE" : "INTP_LINE") + " x=" + signed_text(dx) + " y=" + signed_text(dy);
        start_step(c, (dx ? kAxisX : 0) | (dy ? kAxisY : 0));
        moves = true;
        break;
    }
    case 0x20:
        what = "SET_VAR var=" + std::to_string(d[0]) + " acc=" + std::to_string(d[1]) + " low=" + std::to_string(big_endian(d + 2, 2)) +
               " high=" + std::to_string(big_endian(d + 4, 2));
        break;
    case 0x21:
    case 0x22:
    case 0x23: {
        static const char *const names[] = {"SET_DEFDIR", "SET_MODE", "SET_SERVO_ON"};
        what = std::string(names[command - 0x21]) + " x=" + std::to_string(d[0] & 1) + " y=" + std::to_string(d[0] >> 1 & 1);
        break;
    }
    case 0x25: what = "SET_NC setting=" + hex2(d[0]); break;
    case 0x30:
        what = "RESET";
        stop_axes(c, kAxisX | kAxisY);
        c.stopped = false;
        break;
    case 0x31:
        what = std::string("STOP_") + axis_name(axes);
        stop_axes(c, axes);
        break;
    case 0x32:
        what = "STOP_ALL";
        stop_axes(c, kAxisX | kAxisY);
        c.stopped = true;
        break;
    default:
        lines.push_back("frame " + std::to_string(f[kWorkno]) + " command " + hex2(command) + " unknown, not executed");
        return;
    }
    std::string line = "frame " + std::to_string(f[kWorkno]) + " " + what + " ok";
    if (moves) {
        // Unsigned, so that no sequence of moves can overflow the counters.
        c.x = static_cast<int64_t>(static_cast<uint64_t>(c.x) + static_cast<uint64_t>(dx));
        c.y = static_cast<int64_t>(static_cast<uint64_t>(c.y) + static_cast<uint64_t>(dy));
        line += position_text(c);
    }
    MotionCard::Step step{f[kWorkno], command, {}, dx, dy, c.x, c.y};
    for (size_t i = 0; i < 8; ++i)
        step.data[i] = d[i];
    c.steps.push_back(step);
    lines.push_back(line);
}

// A decoded frame: executed now, or held until the running step ends.
void take_frame(MotionCard &c, const Frame &f, Lines &lines)
{
    if (c.moving && !acts_at_once(f[kCommand])) {
        c.held = true;
        c.held_frame = f;
        return;
    }
    execute(c, f, lines);
}

// One byte from the FIFO into the assembler.
void assemble(MotionCard &c, uint8_t byte, Lines &lines)
{
    auto &buf = c.assembling;
    buf.push_back(byte);
    for (;;) {
        // Hunt: the buffer must begin with (a beginning of) 00 55 AA.
        size_t drop = 0;
        while (drop < buf.size()) {
            size_t i = 0;
            while (i < 3 && drop + i < buf.size() && buf[drop + i] == kHeader[i])
                ++i;
            if (i == 3 || drop + i == buf.size())
                break;
            ++drop;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
        c.stream_pos += drop;
        if (buf.size() < kFrame)
            return;
        Frame f;
        for (size_t i = 0; i < kFrame; ++i)
            f[i] = buf[i];
        const std::string fault = frame_fault(f);
        if (fault.empty()) {
            buf.erase(buf.begin(), buf.begin() + kFrame);
            c.stream_pos += kFrame;
            take_frame(c, f, lines);
            if (c.held)
                return;
            continue;
        }
        // A byte lost or changed may have shifted the next frame into this
        // one: hunt again from the byte after this header. What that hunt
        // finds inside the broken frame's own bytes is part of the same
        // fault and is not reported again.
        if (c.stream_pos >= c.quiet_until) {
            lines.push_back("frame ? broken (" + fault + ")");
            c.quiet_until = c.stream_pos + kFrame;
        }
        buf.erase(buf.begin());
        ++c.stream_pos;
    }
}

// One tick of the card's clock.
void tick(MotionCard &c, Lines &lines)
{
    if (c.ticks_left > 0 && --c.ticks_left == 0)
        c.moving = 0;
    if (c.held && !c.moving) {
        c.held = false;
        execute(c, c.held_frame, lines);
    }
    for (uint32_t n = 0; n < c.rate && !c.held && !c.fifo.empty(); ++n) {
        const uint8_t byte = c.fifo.front();
        c.fifo.pop_front();
        assemble(c, byte, lines);
    }
}

void reset_fifo(MotionCard &c, Lines &lines)
{
    std::string line = "fifo reset (" + std::to_string(c.fifo.size()) + " bytes in the FIFO, " + std::to_string(c.assembling.size()) +
                       " of a frame" + (c.held ? ", a frame waiting" : "") + " dropped)";
    c.stream_pos += c.assembling.size();
    c.fifo.clear();
    c.assembling.clear();
    c.held = false;
    lines.push_back(line);
}

} // namespace

int motion_request(SlotModule &m, unsigned n, SlotRequest &r, std::string &out, Lines &lines)
{
    if (!m.card)
        m.card = std::make_unique<MotionCard>();
    MotionCard &c = *m.card;
    tick(c, lines);
    const uint32_t reg = r.offset;
    switch (n) {
    case READ_REG:
        if (reg == 1) {
            r.data = (c.stopped ? 0 : kStatusRun) | (c.fifo.size() < c.depth ? kStatusRoom : 0) | (c.busy() ? kStatusBusy : 0);
            out = data_answer(r.data);
            return 0;
        }
        if (reg == 2) {
            r.data = (c.moving & kAxisX ? kMovingX : 0) | (c.moving & kAxisY ? kMovingY : 0);
            out = data_answer(r.data);
            return 0;
        }
        break; // register 0, the ID, is a plain register seeded by set_module
    case WRITE_REG:
        if (reg == 1 || reg == 2) {
            const uint32_t byte = r.data & 0xFF;
            m.outputs[static_cast<int>(reg)] = byte;
            if (reg == 2) {
                if (byte == 0)
                    reset_fifo(c, lines);
                else
                    out = "ignored (only 0 resets the FIFO)";
            } else if (c.fifo.size() < c.depth) {
                c.fifo.push_back(static_cast<uint8_t>(byte));
            } else {
                out = "lost (FIFO full)";
                lines.push_back("byte " + hex2(byte) + " lost (FIFO full)");
            }
            return 0;
        }
        break;
    }
    return plain_register_request(m, n, r, out);
}

} // namespace bench
