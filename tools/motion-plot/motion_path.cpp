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
// status 1 when the card executed no step or a setting was refused.
#include "backplane.h"
#include "interpolation_internal.h"
#include "slot.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCard = 2;

[[noreturn]] void usage()
{
    std::fputs("usage: motion_path line X Y SPEED [ACC_STEP]\n"
               "       motion_path circle CX CY DIR SPEED [ACC_STEP]\n"
               "       motion_path arc X Y R DIR SPEED [ACC_STEP]\n",
               stderr);
    std::exit(2);
}

long long arg(char **argv, int i)
{
    char *end = nullptr;
    long long v = std::strtoll(argv[i], &end, 10);
    if (end == argv[i] || *end)
        usage();
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const std::string kind = argv[1];
    const int fixed = kind == "line" ? 3 : kind == "circle" ? 4 : kind == "arc" ? 5 : 0;
    if (!fixed || (argc != fixed + 2 && argc != fixed + 3))
        usage();
    const long long acc = argc == fixed + 3 ? arg(argv, fixed + 2) : 1;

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
        if (acc < 1 || acc > 200) {
            std::fprintf(stderr, "motion_path: ACC_STEP is 1-200\n");
            return 2;
        }
        MOT_SET_VAR(kCard, 10, static_cast<uint8_t>(acc), 10, 100);
    }
    char params[160];
    if (kind == "line") {
        const long long x = arg(argv, 2), y = arg(argv, 3), speed = arg(argv, 4);
        std::snprintf(params, sizeof params, "kind=line x=%lld y=%lld speed=%lld acc=%lld", x, y, speed, acc);
        MOT_INTP_LINE02(kCard, x, y, static_cast<uint32_t>(speed), 0);
    } else if (kind == "circle") {
        const long long cx = arg(argv, 2), cy = arg(argv, 3), dir = arg(argv, 4), speed = arg(argv, 5);
        std::snprintf(params, sizeof params, "kind=circle cx=%lld cy=%lld dir=%lld speed=%lld acc=%lld", cx, cy, dir, speed, acc);
        MOT_INTP_CIRCLE02(kCard, cx, cy, static_cast<uint8_t>(dir), static_cast<uint32_t>(speed), 0);
    } else {
        const long long x = arg(argv, 2), y = arg(argv, 3), r = arg(argv, 4), dir = arg(argv, 5), speed = arg(argv, 6);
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
