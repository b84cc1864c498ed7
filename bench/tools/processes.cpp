// pkill and killall as the controller's programs call them, kept to the
// processes of this bench. They rely on /proc and on the state folder the
// bench names in its programs' environment.
#include "families.h"
#include "tool_support.h"
#include "control/bench_control.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace bench::tools {

namespace {

// --- pkill, killall: only ever within this bench ---

// The bench has no process namespace of its own, so a program's pkill or
// killall would reach every process of the host. These reach only the
// processes of this bench (those whose environment names its state folder),
// so that a product which stops programs by name can be run, and its fault
// shown, without ending anything outside.
struct Process {
    pid_t pid;
    std::string comm;    // the kernel's process name, at most 15 characters
    std::string cmdline; // the arguments joined by spaces
};

std::string read_proc(pid_t pid, const char *what)
{
    int fd = ::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::vector<Process> bench_processes()
{
    std::vector<Process> found;
    std::string mark = "KARVO_BENCH_STATE=" + bench_state();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent *entry = ::readdir(proc)) {
        int pid = 0;
        if (!to_int(entry->d_name, pid) || pid <= 0 || pid == ::getpid())
            continue;
        std::string environ = read_proc(pid, "environ");
        bool ours = false;
        for (size_t at = 0; at < environ.size() && !ours;) {
            size_t end = std::min(environ.find('\0', at), environ.size());
            ours = environ.compare(at, end - at, mark) == 0;
            at = end + 1;
        }
        if (!ours)
            continue;
        std::string comm = read_proc(pid, "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        std::string cmdline = read_proc(pid, "cmdline");
        while (!cmdline.empty() && cmdline.back() == '\0')
            cmdline.pop_back();
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found.push_back({pid, comm, cmdline});
    }
    ::closedir(proc);
    return found;
}

// "-9", "-KILL", "-SIGTERM": a signal option; 0 when text is none.
int signal_option(const char *text)
{
    if (text[0] != '-' || !text[1])
        return 0;
    int number = 0;
    if (to_int(text + 1, number))
        return number > 0 && number < 65 ? number : 0;
    std::string_view name(text + 1);
    if (name.rfind("SIG", 0) == 0)
        name.remove_prefix(3);
    const std::pair<std::string_view, int> names[] = {{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT},
                                                      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
                                                      {"USR2", SIGUSR2}};
    for (const auto &[n, sig] : names)
        if (n == name)
            return sig;
    return 0;
}

} // namespace

int pkill(int argc, char **argv)
{
    const std::string usage = "usage: pkill [-SIGNAL] [-f] PATTERN (processes of this bench only)";
    bool full = false;
    int sig = SIGTERM;
    const char *pattern = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-f")
            full = true;
        else if (int s = signal_option(argv[i]))
            sig = s;
        else if (argv[i][0] != '-' && !pattern)
            pattern = argv[i];
        else
            return refuse(usage);
    }
    if (!pattern)
        return refuse(usage);
    regex_t re;
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return refuse(std::string("bad pattern ") + pattern);
    int matched = 0;
    for (const auto &p : bench_processes())
        if (::regexec(&re, (full ? p.cmdline : p.comm).c_str(), 0, nullptr, 0) == 0 && ::kill(p.pid, sig) == 0)
            ++matched;
    ::regfree(&re);
    return matched > 0 ? 0 : 1;
}

int killall(int argc, char **argv)
{
    const std::string usage = "usage: killall [-q] [-SIGNAL] NAME... (processes of this bench only)";
    bool quiet = false;
    int sig = SIGTERM;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-q")
            quiet = true;
        else if (int s = signal_option(argv[i]))
            sig = s;
        else if (argv[i][0] != '-')
            names.push_back(argv[i]);
        else
            return refuse(usage);
    }
    if (names.empty())
        return refuse(usage);
    auto processes = bench_processes();
    int status = 0;
    for (const auto &name : names) {
        // The kernel keeps 15 characters of a name.
        std::string comm = name.substr(0, 15);
        int killed = 0;
        for (const auto &p : processes)
            if (p.comm == comm && ::kill(p.pid, sig) == 0)
                ++killed;
        if (killed == 0) {
            if (!quiet)
                std::fprintf(stderr, "%s: no process found\n", name.c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace bench::tools
