// What the module functions of the slot library cost over the driver
// requests they are made of, on the bench's in-process backplane model:
// each row times one library operation against a bare ioctl loop that
// issues the same requests, and counts the requests the library sent.
//   io_modules [OPERATIONS]   (default 100000)
// Exit status 1 when a library operation sent another number of requests
// than its module's register protocol needs, when a bare request failed,
// or when an operation took more than 1.2 times its bare requests.
#include "../command_line.h"
#include "backplane.h"
#include "slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kDo = 2, kAim = 3, kDi = 4, kEnc = 5;
constexpr double kBudget = 1.2;
constexpr int kBusyReads = 2;

const char kUsage[] =
    "usage: io_modules [OPERATIONS]\n"
    "\n"
    "Times the slot library's module functions (DO_32, DO_16_BW, DI_32, ReadDI, one AIM conversion,\n"
    "ENC_ENCODER32_ISR) against loops of bare driver requests that send the same requests, on the\n"
    "in-process backplane model: OPERATIONS a row (default 100000), best of 7 rounds, with the\n"
    "requests the library sent counted in the model's log.\n"
    "\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status 1 when an operation sent another number of requests than its module's register\n"
    "protocol needs, a bare request failed, or an operation took more than 1.2 times its bare\n"
    "requests; 2 for a wrong command line.\n";

struct Figure {
    double ns_per_op;
    double requests_per_op;
};

// Best of a few rounds with the model's log off (it formats every request
// as text), then the requests of a few calls counted with it on. The two
// sides of a row run interleaved round by round, so that a slow moment of
// the machine hits both.
std::pair<Figure, Figure> measure(long n, const std::function<void()> &lib, const std::function<void()> &bare)
{
    auto &bp = bench::backplane();
    bp.set_keep_log(false);
    double best_lib = 0, best_bare = 0;
    auto time = [n](const std::function<void()> &op) {
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i)
            op();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int round = 0; round < 7; ++round) {
        const double l = time(lib), b = time(bare);
        best_lib = round == 0 ? l : std::min(best_lib, l);
        best_bare = round == 0 ? b : std::min(best_bare, b);
    }
    auto count = [&bp](const std::function<void()> &op) {
        bp.set_keep_log(true);
        bp.clear_log();
        constexpr int kCounted = 16;
        for (int i = 0; i < kCounted; ++i)
            op();
        const double requests = static_cast<double>(bp.log().size()) / kCounted;
        bp.clear_log();
        bp.set_keep_log(false);
        return requests;
    };
    const double nd = static_cast<double>(n);
    return {{best_lib / nd, count(lib)}, {best_bare / nd, count(bare)}};
}

int fds[9] = {};
bool bare_failed = false;
unsigned sink = 0;

void bare_write(int slot, int offset, uint32_t value)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(offset);
    r.data = value;
    if (::ioctl(fds[slot], SLOT_WRITE_REG, &r) != 0)
        bare_failed = true;
}

uint32_t bare_read(int slot, int offset)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(offset);
    if (::ioctl(fds[slot], SLOT_READ_REG, &r) != 0)
        bare_failed = true;
    return r.data;
}

uint32_t bare_read_do(int slot, int offset)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(offset);
    if (::ioctl(fds[slot], SLOT_READ_DO, &r) != 0)
        bare_failed = true;
    return r.data;
}

bool report(const char *what, long n, double expected_requests, const std::function<void()> &lib, const std::function<void()> &bare)
{
    const auto [l, b] = measure(n, lib, bare);
    const double ratio = l.ns_per_op / b.ns_per_op;
    const bool requests_ok = l.requests_per_op == expected_requests && b.requests_per_op == expected_requests;
    const bool ok = requests_ok && ratio <= kBudget && !bare_failed;
    std::printf("%-28s %9.1f %9.1f %8.2f %10.1f %10.1f   %s\n", what, l.ns_per_op, b.ns_per_op, ratio, l.requests_per_op, expected_requests,
                ok ? "ok" : !requests_ok ? "FAIL (requests)" : bare_failed ? "FAIL (bare request failed)" : "FAIL (over 1.2x)");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const long n = karvo_benchmarks::count_argument(argc, argv, "io_modules", kUsage, "OPERATIONS", 100000, 100000000);
    auto &bp = bench::backplane();
    bp.set_module(kDo, *bench::find_module_type("do32"));
    bp.set_module(kAim, *bench::find_module_type("aim"));
    bp.set_module(kDi, *bench::find_module_type("di16-inv"));
    bp.set_module(kEnc, *bench::find_module_type("enc"));
    bp.state(kDi).inputs = 0x5AA5;
    bp.state(kAim).aim_busy_reads = kBusyReads;
    bp.state(kAim).aim_reading[0] = 1234;
    for (int slot : {kDo, kAim, kDi, kEnc}) {
        const std::string path = "/dev/slot" + std::to_string(slot);
        fds[slot] = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (Open_Slot(slot) != 0 || fds[slot] < 0) {
            std::fprintf(stderr, "io_modules: %s did not open through the shim\n", path.c_str());
            return 1;
        }
    }
    AIM_SetChannelGainMode(kAim, 0, 0, 0);
    ENC_INIT_CARD(kEnc, 0, 0, 0);
    bp.state(kEnc).enc_count[0] = 100;

    std::printf("in-process backplane model, %ld operations a row, best of 7 rounds\n\n", n);
    std::printf("%-28s %9s %9s %8s %10s %10s\n", "", "lib ns", "bare ns", "ratio", "requests", "expected");
    bool ok = true;
    ok &= report("DO_32", n, 4, [] { DO_32(kDo, 0x12345678u); },
                 [] {
                     for (int reg = 0; reg < 4; ++reg)
                         bare_write(kDo, reg, (0x12345678u >> (8 * reg)) & 0xFF);
                 });
    ok &= report("DO_16_BW", n, 4, [] { DO_16_BW(kDo, 9, 1); },
                 [] {
                     const uint32_t v = (bare_read_do(kDo, 0) & 0xFF) | (bare_read_do(kDo, 1) & 0xFF) << 8 | 1u << 9;
                     bare_write(kDo, 0, v & 0xFF);
                     bare_write(kDo, 1, v >> 8 & 0xFF);
                 });
    ok &= report("DI_32", n, 4, [] { sink += static_cast<unsigned>(DI_32(kDi)); },
                 [] {
                     uint32_t v = 0;
                     for (int reg = 1; reg <= 4; ++reg)
                         v |= (bare_read(kDi, reg) & 0xFF) << (8 * (reg - 1));
                     sink += v;
                 });
    ok &= report("ReadDI (16 inverted)", n, 3, [] { sink += static_cast<unsigned>(ReadDI(kDi)); },
                 [] {
                     (void)bare_read(kDi, 0);
                     sink += ~((bare_read(kDi, 1) & 0xFF) | (bare_read(kDi, 2) & 0xFF) << 8) & 0xFFFF;
                 });
    // A conversion: the trigger pulse, the status reads until done (the
    // model shows busy for aim_busy_reads reads, then done), the two result
    // bytes.
    const double conversion = 2 + (kBusyReads + 1) + 2;
    ok &= report("AIM conversion", n, conversion, [] { sink += static_cast<unsigned>(AIM_GetCurAdChannel_Hex(kAim)); },
                 [] {
                     bare_write(kAim, 0, 0x80);
                     bare_write(kAim, 0, 0x00);
                     for (int i = 0; i < 20; ++i)
                         if (bare_read(kAim, 3) & 0x80) {
                             const uint32_t v = (bare_read(kAim, 1) & 0xFF) | (bare_read(kAim, 2) & 0xFF) << 8;
                             sink += static_cast<unsigned>(static_cast<int16_t>(v) >> 2);
                             break;
                         }
                 });
    ok &= report("ENC_ENCODER32_ISR", n, 15, [] { ENC_ENCODER32_ISR(kEnc); },
                 [] {
                     for (int axis = 1; axis <= 3; ++axis) {
                         bare_write(kEnc, axis - 1, 0x04);
                         const uint32_t low = bare_read(kEnc, axis);
                         bare_write(kEnc, axis - 1, 0x05);
                         const uint32_t high = bare_read(kEnc, axis);
                         bare_write(kEnc, axis - 1, 0x07);
                         sink += (high & 0xFF) << 8 | (low & 0xFF);
                     }
                 });
    for (int slot : {kDo, kAim, kDi, kEnc}) {
        ::close(fds[slot]);
        Close_Slot(slot);
    }
    std::printf("\nlib ns / bare ns: the library operation against a loop of bare ioctls that sends the\n"
                "same requests; requests: counted in the model's log (expected: what the module's\n"
                "register protocol needs; for the AIM, 4 + the %d status reads of one conversion)\n",
                kBusyReads + 1);
    std::printf("(checksum %u)\n", sink);
    return ok ? 0 : 1;
}
