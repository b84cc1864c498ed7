// One side of the serial loopback benchmark: the I/O test's exchange over
// COM port 1 and its loopback plug with our serial library. Run it inside
// the bench, through bench.py beside it (run.sh starts that).
//
// Every echo must match what was sent: the first one that does not ends the
// run with a message and exit status 1, for a figure of a broken exchange
// would mean nothing. The timed part is the exchanges alone, on the same
// clocks the reference reads: CLOCK_MONOTONIC for wall time and
// CLOCK_PROCESS_CPUTIME_ID for CPU time.
#include "../command_line.h"
#include "msw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

namespace {

const char kUsage[] = "usage: serial_loopback [--progress] [LINES]\n"
                      "\n"
                      "Exchanges LINES numbered lines (default 1000, counting down as the I/O test does) over\n"
                      "COM port 1 at 115200 8N1 and writes \"result lines=N wall_ns=W cpu_ns=C\" to standard\n"
                      "error. --progress prints the I/O test's progress line to standard output after each\n"
                      "exchange, as the console does.\n"
                      "\n"
                      "  -h, --help       this text\n"
                      "  -V, --version    the version\n"
                      "\n"
                      "Exit status 1 when COM port 1 does not open or at the first echo that does not match,\n"
                      "2 for a wrong command line.\n";

long long clock_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Bytes as a C literal, so that a mismatch shows what the line carried.
std::string shown(const char *text)
{
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r')
            out += "\\r";
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv)
{
    bool progress = false;
    int lines = 1000;
    bool lines_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        karvo_benchmarks::answer_help_or_version("serial_loopback", kUsage, a);
        if (a == "--progress") {
            progress = true;
            continue;
        }
        if (karvo_benchmarks::is_option(a))
            karvo_benchmarks::usage_error("serial_loopback", "unknown option " + a);
        if (lines_given)
            karvo_benchmarks::usage_error("serial_loopback", "takes one LINES, not also '" + a + "'");
        lines = static_cast<int>(karvo_benchmarks::count("serial_loopback", "LINES", argv[i], 0, 1000000));
        lines_given = true;
    }
    uint16_t status = Open_Com(1, 115200, 8, 0, 0);
    if (status != 0) {
        std::fprintf(stderr, "serial_loopback: cannot open COM port 1 (status %u)\n", unsigned{status});
        return 1;
    }
    long long cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    long long wall0 = clock_ns(CLOCK_MONOTONIC);
    for (int counter = lines; counter >= 1; --counter) {
        // What the I/O test does for each line, in its order.
        char command[32];
        char answer[251] = {};
        std::snprintf(command, sizeof command, "ttymxc2_test%d\r", counter);
        uint16_t elapsed = 0;
        status = Send_Receive_Cmd(1, command, answer, 1, 0, &elapsed);
        command[std::strcspn(command, "\r")] = '\0';
        if (progress) {
            std::printf("QB Port 'ttymxc2' test(%d) ...\r", counter);
            std::fflush(stdout);
        }
        if (std::strcmp(command, answer) != 0) {
            std::fprintf(stderr, "serial_loopback: line %d: sent %s, came back %s (status %u)\n", lines - counter + 1,
                         shown(command).c_str(), shown(answer).c_str(), unsigned{status});
            Close_Com(1);
            return 1;
        }
    }
    long long wall = clock_ns(CLOCK_MONOTONIC) - wall0;
    long long cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    Close_Com(1);
    std::fprintf(stderr, "result lines=%d wall_ns=%lld cpu_ns=%lld\n", lines, wall, cpu);
    return 0;
}
