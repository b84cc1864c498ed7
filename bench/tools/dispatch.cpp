// karvo-bench-tool: the controller's system tools, acting as the board and
// the scenario say, through the same kernel interfaces the real tools use
// (the GPIO files, the beeper's event device). Every call is recorded in
// $KARVO_BENCH_STATE/trace/tools.log before the tool acts, so the order of
// calls and the waits between them read from one file.
//
// This file is the dispatcher: the table of tool names and the family
// function each runs (families.h, shell_tools.h), and the record of the call.
#include "tools.h"
#include "families.h"
#include "shell_tools.h"
#include "tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

#ifndef KARVO_VERSION
#define KARVO_VERSION "unknown"
#endif

using namespace bench::tools;

namespace {

// One line per call: the name as called and the arguments, as typed. A line
// feed inside an argument is written as \n so the trace stays one line per call.
bool record_call(int argc, char **argv)
{
    const char *state = std::getenv("KARVO_BENCH_STATE");
    if (!state || !*state) {
        refuse("not inside a bench (KARVO_BENCH_STATE is not set)");
        return false;
    }
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += ' ';
        for (const char *p = argv[i]; *p; ++p)
            line += *p == '\n' ? std::string_view("\\n") : std::string_view(p, 1);
    }
    line += '\n';
    std::string path = std::string(state) + "/trace/tools.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        refuse("cannot record the call in " + path + ": " + errno_text(errno));
        return false;
    }
    // One write(2), so that calls of tools running side by side never mix.
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        refuse("cannot record the call in " + path + ": " + (n < 0 ? errno_text(err) : std::string("short write")));
        return false;
    }
    return true;
}

struct Tool {
    std::string_view name;
    int (*run)(int argc, char **argv);
};

constexpr Tool kTools[] = {
    {"beep", beep},
    {"led", led},
    {"rsw", rsw},
    {"ds2401_read", ds2401_read},
    {"ifconfig", ifconfig},
    {"networking", networking},
    {"fw_setenv", fw_setenv},
    {"fw_printenv", fw_printenv},
    {"ax8817x_ioctl", ax8817x_ioctl},
    {"mount", bench::shell_tools::mount},
    {"umount", bench::shell_tools::umount},
    {"ntp", bench::shell_tools::ntp_service},
    {"ntpdate", bench::shell_tools::ntpdate},
    {"dpkg-reconfigure", bench::shell_tools::dpkg_reconfigure},
    {"hwclock", bench::shell_tools::hwclock},
    {"sync", bench::shell_tools::sync},
    {"eeprog", bench::shell_tools::eeprog},
    {"lspci", bench::shell_tools::lspci},
    {"arecord", bench::shell_tools::arecord},
    {"aplay", bench::shell_tools::aplay},
    {"dmesg", dmesg},
    {"wvdial", wvdial},
    {"pkill", pkill},
    {"killall", killall},
};

// The runner lays a link for every tool in its table; each must have its
// program here.
consteval bool every_place_has_a_tool()
{
    if (std::size(kTools) != std::size(bench::kToolPlaces))
        return false;
    for (size_t i = 0; i < std::size(kTools); ++i)
        if (kTools[i].name != bench::kToolPlaces[i].name)
            return false;
    return true;
}
static_assert(every_place_has_a_tool(), "kTools and bench::kToolPlaces must name the same tools in the same order");

} // namespace

int main(int argc, char **argv)
{
    std::string_view called = argc > 0 && argv[0] ? argv[0] : "";
    std::string_view base = called.substr(called.rfind('/') + 1);
    for (const auto &tool : kTools) {
        if (tool.name != base)
            continue;
        g_name = tool.name.data();
        if (!record_call(argc, argv))
            return 1;
        return tool.run(argc, argv);
    }
    std::string names;
    for (const auto &tool : kTools) {
        names += ' ';
        names += tool.name;
    }
    // Under its own name it is a program of the bench like the others.
    if (base == "karvo-bench-tool" && argc == 2) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h") {
            std::printf("usage: karvo-bench-tool --help | --version\n"
                        "       TOOL [ARGUMENTS...], through a link named TOOL to this program\n"
                        "The controller's system tools on the bench; the runner lays the links.\nTools:%s\n",
                        names.c_str());
            return 0;
        }
        if (option == "--version" || option == "-V") {
            std::printf("karvo-bench-tool %s\n", KARVO_VERSION);
            return 0;
        }
    }
    std::fprintf(stderr, "karvo-bench-tool: called as %.*s; run it through a link named after a tool:%s\n",
                 static_cast<int>(called.size()), called.data(), names.c_str());
    return 2;
}
