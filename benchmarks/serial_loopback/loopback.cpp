// The I/O test's exchange, 1000 lines over COM port 1 and its loopback
// plug, timed: wall and CPU time per exchange. Run it inside the bench
// (see run.sh beside it), where COM port 1 has its plug.
#include "msw.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

} // namespace

int main(int argc, char **argv)
{
    int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (lines < 0)
        lines = 0;
    if (Open_Com(1, 115200, 8, 0, 0) != 0) {
        std::fprintf(stderr, "cannot open COM port 1\n");
        return 1;
    }
    int errors = 0;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int counter = lines; counter >= 1; --counter) {
        char command[32];
        char answer[251] = {};
        std::snprintf(command, sizeof command, "ttymxc2_test%d\r", counter);
        uint16_t elapsed = 0;
        Send_Receive_Cmd(1, command, answer, 1, 0, &elapsed);
        command[std::strcspn(command, "\r")] = '\0';
        errors += std::strcmp(command, answer) != 0;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    Close_Com(1);
    std::printf("lines=%d errors=%d wall_us_per_exchange=%.1f cpu_us_per_exchange=%.1f\n", lines, errors,
                wall / std::max(lines, 1) * 1e6, cpu / std::max(lines, 1) * 1e6);
    return errors != 0;
}
