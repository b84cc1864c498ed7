// Runs one line, circle or arc through the slot library's interpolator
// against the bench's in-process motion card model and prints what the card
// moved, step by step, for plot_motion.py:
//   motion_path line X Y SPEED [ACC_STEP]
//   motion_path circle CX CY DIR SPEED [ACC_STEP]
//   motion_path arc X Y R DIR SPEED [ACC_STEP]
// All coordinates are pulses relative to the start point; ACC_STEP (default
// 1, the registration's) is the profile's speed increment per period.
// Output: "# kind=... total=N" with the move's parameters, then
// "step,dx,dy,x,y" and one line per pulse step the card executed. Exit
// status 1 when the card executed no step or a setting was refused, 2 for a
// wrong command line (one line on stderr).
#include "backplane.h"
#include "interpolation_internal.h"
#include "slot.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KARVO_VERSION
#define KARVO_VERSION "unknown"
#endif

namespace {

constexpr int kCard = 2;

const char kUsage[] =
    "usage: motion_path line X Y SPEED [ACC_STEP]\n"
    "       motion_path circle CX CY DIR SPEED [ACC_STEP]\n"
    "       motion_path arc X Y R DIR SPEED [ACC_STEP]\n"
    "\n"
    "Runs one move through the slot library's interpolator against the in-process motion card model\n"
    "and prints what the card moved, step by step, for plot_motion.py. Coordinates are pulses from\n"
    "the start point; DIR 0 is clockwise, 1 counter-clockwise; a negative R is the longer arc; SPEED\n"
    "is the top speed (1-4294967295), ACC_STEP the speed increment per period (1-200, default 1).\n"
    "\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status 1 when the card executed no step, 2 for a wrong command line.\n";

[[noreturn]] void usage_error(const std::string &why)
{
    std::fprintf(stderr, "motion_path: %s (see --help)\n", why.c_str());
    std::exit(2);
}

// Argument i, named for the message, as a whole number min..max.
long long arg(char **argv, int i, const char *name, long long min = LLONG_MIN, long long max = LLONG_MAX)
{
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(argv[i], &end, 10);
    if (end == argv[i] || *end || errno == ERANGE || v < min || v > max) {
        // Built by appending only: GCC 12 at -O3 takes a prepend to a
        // temporary string for an overlapping copy (-Wrestrict).
        std::string why = name;
        why += " is a whole number";
        if (min != LLONG_MIN) {
            why += ' ';
            why += std::to_string(min);
            why += max == min + 1 ? " or " : "-";
            why += std::to_string(max);
        }
        why += ", not '";
        why += argv[i];
        why += "'";
        usage_error(why);
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage_error("no move given: line, circle or arc");
    const std::string kind = argv[1];
    if (kind == "--help" || kind == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (kind == "--version" || kind == "-V") {
        std::printf("motion_path %s\n", KARVO_VERSION);
        return 0;
    }
    const int fixed = kind == "line" ? 3 : kind == "circle" ? 4 : kind == "arc" ? 5 : 0;
    if (!fixed)
        usage_error(kind.starts_with("-") ? "unknown option " + kind : "the move is line, circle or arc, not '" + kind + "'");
    if (argc != fixed + 2 && argc != fixed + 3)
        usage_error(kind + (kind == "line" ? " wants X Y SPEED [ACC_STEP]" : kind == "circle" ? " wants CX CY DIR SPEED [ACC_STEP]"
                                                                                               : " wants X Y R DIR SPEED [ACC_STEP]"));
    // The card record holds the increment in a byte, and the profile needs one.
    const long long acc = argc == fixed + 3 ? arg(argv, fixed + 2, "ACC_STEP", 1, 200) : 1;
    // The library takes the speed as 32 bits and the direction as a byte: a
    // value past them would run another move than the one asked for.
    const long long speed = arg(argv, fixed + 1, "SPEED", 1, UINT32_MAX);
    const long long dir = kind == "line" ? 0 : arg(argv, fixed, "DIR", 0, 1);

    auto &bp = bench::backplane();
    bp.set_keep_log(false);
    std::string error;
    // A card slower than the interpolator, so that the FIFO fills and the
    // slices yield as on a controller.
    if (!bp.configure("module 2 motion\nmotion-fifo 2 256\nmotion-rate 2 8\nmotion-step-ticks 2 300", error)) {
        std::fprintf(stderr, "motion_path: %s\n", error.c_str());
        return 1;
    }
    if (Open_Slot(kCard) != 0 || MOT_REGISTRATION(kCard, 0) != 1) {
        std::fprintf(stderr, "motion_path: no motion card in slot %d\n", kCard);
        return 1;
    }
    if (acc != 1) {
        // The profile takes its increment from the card record, which only
        // MOT_SET_VAR changes (the card's own speeds keep their defaults).
        MOT_SET_VAR(kCard, 10, static_cast<uint8_t>(acc), 10, 100);
    }
    char params[160];
    if (kind == "line") {
        const long long x = arg(argv, 2, "X"), y = arg(argv, 3, "Y");
        std::snprintf(params, sizeof params, "kind=line x=%lld y=%lld speed=%lld acc=%lld", x, y, speed, acc);
        MOT_INTP_LINE02(kCard, x, y, static_cast<uint32_t>(speed), 0);
    } else if (kind == "circle") {
        const long long cx = arg(argv, 2, "CX"), cy = arg(argv, 3, "CY");
        std::snprintf(params, sizeof params, "kind=circle cx=%lld cy=%lld dir=%lld speed=%lld acc=%lld", cx, cy, dir, speed, acc);
        MOT_INTP_CIRCLE02(kCard, cx, cy, static_cast<uint8_t>(dir), static_cast<uint32_t>(speed), 0);
    } else {
        const long long x = arg(argv, 2, "X"), y = arg(argv, 3, "Y"), r = arg(argv, 4, "R");
        std::snprintf(params, sizeof params, "kind=arc x=%lld y=%lld r=%lld dir=%lld speed=%lld acc=%lld", x, y, r, dir, speed, acc);
        MOT_INTP_ARC02(kCard, x, y, r, static_cast<uint8_t>(dir), static_cast<uint32_t>(speed), 0);
    }
    long slices = 0;
    while (MOT_INTP_STOP())
        ++slices;
    // Let the card run what is still in its FIFO.
    MOT_WAIT_X(kCard);
    MOT_WAIT_Y(kCard);
    const bench::MotionCard *card = bp.motion(kCard);
    // The interpolator's own path length of the move it just ran.
    std::printf("# %s total=%" PRIu64 " slices=%ld\nstep,dx,dy,x,y\n", params, karvo_slot::total_pulse, slices);
    long n = 0;
    for (const auto &s : card->steps)
        if (s.command == 0x10)
            std::printf("%ld,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "\n", ++n, s.dx, s.dy, s.x, s.y);
    Close_Slot(kCard);
    if (n == 0) {
        std::fprintf(stderr, "motion_path: the card executed no step\n");
        return 1;
    }
    return 0;
}
