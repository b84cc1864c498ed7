// What the library adds to a driver request, on the bench's in-process
// backplane model: one outb and one inb against the same request issued by a
// bare ioctl loop, and the time and number of requests to read and to write
// one word of an analog-input module's 93C46. No controller or bench run is
// needed: the model and its driver shim are linked in.
//   slot_requests [REQUESTS]   (default 200000; a hundredth as many EEPROM words)
#include "../command_line.h"
#include "backplane.h"
#include "slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: slot_requests [REQUESTS]\n"
    "\n"
    "Times outb and inb through the slot library against the same driver request issued by a bare\n"
    "ioctl loop, and the time and number of requests one EEPROM word of an analog-input module takes\n"
    "to read and to write, on the in-process backplane model: REQUESTS register requests (default\n"
    "200000) and a hundredth as many EEPROM words.\n"
    "\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status 1 when the model's slot did not open, 2 for a wrong command line.\n";

constexpr int kSlot = 3;

struct Figure {
    double ns_per_op;
    double requests_per_op;
};

// Times op over n calls with the model's log off (it formats every request
// as text, which would swamp the figure), best of a few rounds so that a
// stray scheduling hiccup does not decide a ratio; then counts the requests
// of a few calls with the log on.
Figure measure(long n, const std::function<void(long)> &op)
{
    auto &bp = bench::backplane();
    bp.set_keep_log(false);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i)
            op(i);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = round == 0 ? ns : std::min(best, ns);
    }
    bp.set_keep_log(true);
    bp.clear_log();
    constexpr long kCounted = 16;
    for (long i = 0; i < kCounted; ++i)
        op(i);
    const double requests = static_cast<double>(bp.log().size()) / kCounted;
    bp.clear_log();
    return {best / static_cast<double>(n), requests};
}

void row(const char *what, const Figure &f, const Figure *base)
{
    std::printf("%-34s %10.1f %12.1f", what, f.ns_per_op, f.requests_per_op);
    if (base)
        std::printf(" %8.2f", f.ns_per_op / base->ns_per_op);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    const long n = karvo_benchmarks::count_argument(argc, argv, "slot_requests", kUsage, "REQUESTS", 200000, 100000000);
    auto &bp = bench::backplane();
    bp.set_devices({0, kSlot});
    bp.slots[kSlot].kind = bench::SlotModule::analog_input;
    bp.slots[kSlot].eeprom = std::make_unique<bench::Eeprom93C46>();
    if (Open_Slot(kSlot) != 0) {
        std::fprintf(stderr, "slot_requests: /dev/slot%d did not open through the shim\n", kSlot);
        return 1;
    }
    const int fd = ::open("/dev/slot3", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "slot_requests: bare open of /dev/slot3 failed\n");
        return 1;
    }

    unsigned sink = 0;
    const Figure bare_write = measure(n, [&](long i) {
        slot_request r{};
        r.offset = 5;
        r.data = static_cast<uint32_t>(i);
        (void)::ioctl(fd, SLOT_WRITE_REG, &r);
    });
    const Figure lib_write = measure(n, [](long i) { outb(kSlot, 5, static_cast<int>(i & 0xFF)); });
    const Figure bare_read = measure(n, [&](long) {
        slot_request r{};
        r.offset = 5;
        if (::ioctl(fd, SLOT_READ_REG, &r) == 0)
            sink += r.data;
    });
    const Figure lib_read = measure(n, [&](long) { sink += inb(kSlot, 5); });

    // Each EEPROM operation is some eighty to a hundred and fifty requests.
    const long words = std::max(1L, n / 100);
    const Figure ee_read = measure(words, [&](long i) { sink += AIM_EE_Read(kSlot, static_cast<int>(i)); });
    const Figure ee_write = measure(words, [](long i) {
        AIM_EE_WriteEnable(kSlot);
        (void)AIM_EE_Write(kSlot, static_cast<int>(i), static_cast<uint16_t>(i));
        AIM_EE_WriteDisable(kSlot, 0);
    });
    ::close(fd);
    Close_Slot(kSlot);

    std::printf("in-process backplane model, %ld register requests, %ld EEPROM words\n\n", n, words);
    std::printf("%-34s %10s %12s %8s\n", "", "ns/op", "requests/op", "ratio");
    row("bare ioctl WRITE_REG", bare_write, nullptr);
    row("outb", lib_write, &bare_write);
    row("bare ioctl READ_REG", bare_read, nullptr);
    row("inb", lib_read, &bare_read);
    row("AIM_EE_Read (one word)", ee_read, &bare_read);
    row("AIM_EE_Write + enable/disable", ee_write, &bare_write);
    std::printf("\nratio: library op / bare request; for the EEPROM rows, one operation\n"
                "against one bare request (time per request: %.1f and %.1f ns)\n",
                ee_read.ns_per_op / ee_read.requests_per_op, ee_write.ns_per_op / ee_write.requests_per_op);
    std::printf("(checksum %u)\n", sink);
    return 0;
}
