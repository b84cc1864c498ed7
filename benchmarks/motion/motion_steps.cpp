// What one interpolation step costs, on the bench's in-process motion card
// model. With a FIFO that never fills: the steps of a line through the
// library (MOT_INTP_LINE02, then MOT_INTP_STOP until the job ends) against
// a loop of bare ioctls that sends one 28-byte frame with the handshake's
// requests, and how the cost grows with the length of the line. With a
// FIFO that fills (the card's default depth, drain rate and step time): the
// library's steps against the same frames sent through bare ioctls with the
// handshake as the card's protocol describes it and its 5-microsecond
// pauses timed exactly, which is what the feeding rate should be.
//   motion_steps [ROUNDS]   (default 5)
// Exit status 1 when a line did not end on its target, a step sent another
// number of requests than one frame, a bare request failed, or a reference
// frame was not executed.
#include "../command_line.h"
#include "backplane.h"
#include "slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kCard = 2;

const char kUsage[] =
    "usage: motion_steps [ROUNDS]\n"
    "\n"
    "Times one interpolation step on the in-process motion card model: lines of 1000 to 1000000\n"
    "pulses through the library against the bare requests of one frame per step, with a FIFO that\n"
    "never fills, and the steps of a card whose FIFO fills against the same frames sent with the\n"
    "handshake timed as described; best of ROUNDS rounds (default 5).\n"
    "\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status 1 when a line did not end on its target, a step sent another number of requests\n"
    "than one frame, a bare request failed, or a reference frame was not executed; 2 for a wrong\n"
    "command line.\n";
// One frame: 28 bytes, each after two status reads that show room.
constexpr double kFrameRequests = 28 * 3;

int fd = -1;
bool bare_failed = false;
bool frame_requests_ok = true;

// A frame the card takes: MOT_INTP_PULSE(0, 0) with sequence number 1.
constexpr uint8_t kFrame[28] = {0x00, 0x55, 0xAA, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1,
                                0x00, 0x55, 0xAA, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 1};

// One byte into the card's FIFO, register 1, by a bare request.
bool write_fifo(int device, uint8_t byte)
{
    slot_request w{};
    w.offset = 1;
    w.data = byte;
    return ::ioctl(device, SLOT_WRITE_REG, &w) == 0;
}

void bare_frame()
{
    for (uint8_t byte : kFrame) {
        for (int look = 0; look < 2; ++look) {
            slot_request r{};
            r.offset = 1;
            if (::ioctl(fd, SLOT_READ_REG, &r) != 0 || !(r.data & 0x40))
                bare_failed = true;
        }
        if (!write_fifo(fd, byte))
            bare_failed = true;
    }
}

struct Run {
    long steps;
    double ns;
    double requests;
    bool on_target;
};

// One line of `length` pulses on X (and a third of it on Y) at top speed
// 2000, through the library; steps and requests counted in the model's
// motion log and request log.
Run line(long length, bool count)
{
    auto &bp = bench::backplane();
    bp.set_keep_log(count);
    bp.clear_log();
    const size_t steps_before = bp.motion(kCard)->steps.size();
    const auto t0 = std::chrono::steady_clock::now();
    MOT_INTP_LINE02(kCard, length, length / 3, 2000, 0);
    long pumps = 1;
    while (MOT_INTP_STOP())
        ++pumps;
    // The job's own time: the card's last bytes and the axis waits (each a
    // pair of reads 10 microseconds apart) are not the interpolator's work.
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // What the job sent: its frames, and one status read per pump call.
    const double job_requests = static_cast<double>(bp.log().size());
    // The card takes the last bytes on its next ticks.
    MOT_WAIT_X(kCard);
    MOT_WAIT_Y(kCard);
    // The pulse steps the card executed (not the settings frames).
    const auto &steps = bp.motion(kCard)->steps;
    long n = 0, sx = 0, sy = 0;
    for (size_t i = steps_before; i < steps.size(); ++i)
        if (steps[i].command == 0x10) {
            ++n;
            sx += steps[i].dx;
            sy += steps[i].dy;
        }
    const double requests = count && n ? job_requests / static_cast<double>(n) : 0;
    // Beyond its frames a job may send one status read per pump call.
    if (count)
        frame_requests_ok = (job_requests >= kFrameRequests * static_cast<double>(n) &&
                                   job_requests <= kFrameRequests * static_cast<double>(n) + static_cast<double>(pumps));
    bp.clear_log();
    bp.set_keep_log(false);
    return {n, ns, requests, sx == length && sy == length / 3};
}

// ---- A FIFO that fills ----

constexpr int kFillingCard = 3;
// Constant speed 10 on X: every step moves, so every frame holds the card
// for its step time and the FIFO fills.
constexpr long kFillingSteps = 300;
constexpr long kFillingStep = 10;

int filling_fd = -1;
bool reference_failed = false;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The described pause, exactly: spun out on the monotonic clock.
void exact_pause_us(int us)
{
    const int64_t end = now_ns() + us * 1000;
    while (now_ns() < end) {
    }
}

bool room()
{
    slot_request r{};
    r.offset = 1;
    if (::ioctl(filling_fd, SLOT_READ_REG, &r) != 0) {
        reference_failed = true;
        return true;
    }
    return (r.data & 0x40) != 0;
}

// One pulse frame (dx, 0) as the protocol sends it: the handshake sees room
// twice, every read without room marks the frame as having waited, and
// from then on each byte is preceded by 5 microseconds.
void reference_frame(uint8_t workno)
{
    const uint8_t code = 0x10, lo = static_cast<uint8_t>(kFillingStep);
    const uint8_t check = code ^ lo;
    const uint8_t frame[28] = {0x00, 0x55, 0xAA, code, 0, lo, 0, 0, 0, 0, 0, 0, check, workno,
                               0x00, 0x55, 0xAA, code, 0, lo, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(~check), workno};
    bool waited = false;
    for (uint8_t byte : frame) {
        for (int look = 0; look < 2; ++look)
            while (!room())
                waited = true;
        if (waited)
            exact_pause_us(5);
        if (!write_fifo(filling_fd, byte))
            reference_failed = true;
    }
}

struct Filling {
    double library_ns, reference_ns;
    bool library_on_target, reference_executed;
};

// The card's pulse steps since `from`, and where they took it.
long pulse_steps(size_t from, int64_t &x, int64_t &y)
{
    const auto &steps = bench::backplane().motion(kFillingCard)->steps;
    long n = 0;
    x = y = 0;
    for (size_t i = from; i < steps.size(); ++i)
        if (steps[i].command == 0x10) {
            ++n;
            x += steps[i].dx;
            y += steps[i].dy;
        }
    return n;
}

Filling filling_round()
{
    auto &bp = bench::backplane();
    Filling f{};
    // The library: one line of kFillingSteps constant steps, pumped to its end.
    size_t from = bp.motion(kFillingCard)->steps.size();
    int64_t t0 = now_ns();
    MOT_INTP_LINE02(kFillingCard, kFillingSteps * kFillingStep, 0, kFillingStep, 1);
    while (MOT_INTP_STOP()) {
    }
    f.library_ns = static_cast<double>(now_ns() - t0);
    MOT_WAIT_X(kFillingCard);
    MOT_WAIT_Y(kFillingCard);
    int64_t x, y;
    f.library_on_target = pulse_steps(from, x, y) == kFillingSteps && x == kFillingSteps * kFillingStep && y == 0;

    // The same frames through bare requests with the exact pauses.
    from = bp.motion(kFillingCard)->steps.size();
    t0 = now_ns();
    for (long i = 0; i < kFillingSteps; ++i)
        reference_frame(static_cast<uint8_t>(i % 80 + 1));
    f.reference_ns = static_cast<double>(now_ns() - t0);
    MOT_WAIT_X(kFillingCard);
    MOT_WAIT_Y(kFillingCard);
    f.reference_executed = pulse_steps(from, x, y) == kFillingSteps && x == kFillingSteps * kFillingStep && !reference_failed;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = static_cast<int>(karvo_benchmarks::count_argument(argc, argv, "motion_steps", kUsage, "ROUNDS", 5, 1000));
    auto &bp = bench::backplane();
    std::string error;
    // A card that takes every byte at once and finishes every step on the
    // spot: the handshake never waits, so a slice runs the whole line.
    if (!bp.configure("module 2 motion\nmotion-fifo 2 65536\nmotion-rate 2 65536\nmotion-step-ticks 2 0", error)) {
        std::fprintf(stderr, "motion_steps: %s\n", error.c_str());
        return 1;
    }
    fd = ::open("/dev/slot2", O_RDWR | O_CLOEXEC);
    if (Open_Slot(kCard) != 0 || fd < 0 || MOT_REGISTRATION(kCard, 0) != 1) {
        std::fprintf(stderr, "motion_steps: no motion card in slot %d through the shim\n", kCard);
        return 1;
    }
    // Top speed 2000 reached after a 100-step ramp.
    MOT_SET_VAR(kCard, 10, 20, 10, 2000);
    bool ok = true;
    std::printf("in-process motion card model, FIFO never full; lines at top speed 2000 with acc_step 20, best of %d rounds\n\n", rounds);
    std::printf("%10s %8s %12s %12s %8s %12s %10s %8s\n", "length", "steps", "ns/step", "frame ns", "ratio", "own ns/step", "req/step",
                "target");
    double base_steps = 0;
    for (long length : {1000L, 10000L, 100000L, 1000000L}) {
        const Run counted = line(length, true);
        double best = 0, best_frame = 0;
        for (int r = 0; r < rounds; ++r) {
            const Run t = line(length, false);
            const auto f0 = std::chrono::steady_clock::now();
            for (long i = 0; i < t.steps; ++i)
                bare_frame();
            const double frame = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - f0).count();
            // Let the card run the last bare frame, so that the next line
            // counts only its own steps.
            MOT_WAIT_X(kCard);
            MOT_WAIT_Y(kCard);
            best = r == 0 ? t.ns : std::min(best, t.ns);
            best_frame = r == 0 ? frame : std::min(best_frame, frame);
            ok &= t.on_target;
        }
        const double per_step = best / static_cast<double>(counted.steps);
        const double per_frame = best_frame / static_cast<double>(counted.steps);
        const bool row_ok = counted.on_target && frame_requests_ok && !bare_failed;
        ok &= row_ok;
        std::printf("%10ld %8ld %12.1f %12.1f %8.2f %12.1f %10.1f %8s%s\n", length, counted.steps, per_step, per_frame, per_step / per_frame,
                    per_step - per_frame, counted.requests, counted.on_target ? "exact" : "MISSED", row_ok ? "" : "   FAIL");
        if (base_steps == 0)
            base_steps = static_cast<double>(counted.steps);
        else
            std::printf("%10s %8s steps x%.2f of the 1000-pulse line for %ldx its length\n", "", "", static_cast<double>(counted.steps) / base_steps,
                        length / 1000);
    }
    ::close(fd);
    Close_Slot(kCard);

    // The card's defaults: a 256-byte FIFO, 4 bytes a tick, 100 ticks a step.
    if (!bp.configure("module 3 motion", error)) {
        std::fprintf(stderr, "motion_steps: %s\n", error.c_str());
        return 1;
    }
    filling_fd = ::open("/dev/slot3", O_RDWR | O_CLOEXEC);
    if (Open_Slot(kFillingCard) != 0 || filling_fd < 0 || MOT_REGISTRATION(kFillingCard, 0) != 1) {
        std::fprintf(stderr, "motion_steps: no motion card in slot %d through the shim\n", kFillingCard);
        return 1;
    }
    std::printf("\nmotion card model with a FIFO that fills (256 bytes, 4 bytes a tick, 100 ticks a step):\n"
                "%ld constant steps of %ld pulses, best of %d rounds\n\n",
                kFillingSteps, kFillingStep, rounds);
    std::printf("%10s %14s %16s %8s %8s\n", "", "library ns/step", "described ns/step", "ratio", "target");
    double best_library = 0, best_reference = 0;
    bool filling_ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Filling f = filling_round();
        filling_ok &= f.library_on_target && f.reference_executed;
        best_library = r == 0 ? f.library_ns : std::min(best_library, f.library_ns);
        best_reference = r == 0 ? f.reference_ns : std::min(best_reference, f.reference_ns);
    }
    const double library_step = best_library / kFillingSteps, reference_step = best_reference / kFillingSteps;
    std::printf("%10s %14.1f %16.1f %8.2f %8s%s\n", "filling", library_step, reference_step, library_step / reference_step,
                filling_ok ? "exact" : "MISSED", filling_ok ? "" : "   FAIL");
    ok &= filling_ok;
    ::close(filling_fd);
    Close_Slot(kFillingCard);
    std::printf("\nns/step: one step through the library (profile, line arithmetic, one frame with its\n"
                "handshake); frame ns: the bare requests of one frame; own ns/step, the difference,\n"
                "is the interpolator's own work (within the noise of the requests' time when small).\n"
                "req/step: the job's requests per step, counted with the model's log on: one frame with\n"
                "its handshake (%.0f) and at most one status read per pump call; anything else FAILs.\n"
                "The axis waits after a line are not timed.\n"
                "filling: the library's steps against the same frames sent by bare requests with the\n"
                "described handshake and its 5-microsecond pauses spun out exactly; a ratio near 1 means\n"
                "the library's pauses last what they say. A line off its target, or a reference frame\n"
                "the card did not execute, FAILs.\n",
                kFrameRequests);
    return ok ? 0 : 1;
}
