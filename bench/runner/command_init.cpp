// The command's init (see command_init.h): the process namespace the command
// runs in, its network and names, and the end of everything in it with the
// bench. Relies on the runner for what runs first in it (seal_host).
#include "command_init.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

namespace bench {
namespace {

// As the bench's own status for a run it could not start.
constexpr int kInitFailed = 125;

volatile sig_atomic_t g_command = 0;
volatile sig_atomic_t g_bench_gone = 0;

// The bench's death, as the kernel tells its init.
constexpr int kBenchGone = SIGUSR1;

// Nobody serves the controller's file systems any more: everything of the
// namespace ends at once, so the wait below cannot miss it.
void bench_gone(int)
{
    g_bench_gone = 1;
    ::kill(-1, SIGKILL);
}

void pass_on(int sig)
{
    if (g_command > 0)
        ::kill(g_command, sig);
}

[[noreturn]] void init_failed(const char *what)
{
    std::fprintf(stderr, "karvo-bench: %s (%s)\n", what, std::strerror(errno));
    ::_exit(kInitFailed);
}

// Kernel knobs of the host that the command's /proc shows: a controller's
// program has no business with them, and root's writes there would reach
// the host (most of them are not the namespace's own).
const char *const kHostKnobs[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus", "/proc/fs"};

void make_read_only(const char *path)
{
    if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return; // not on this kernel
    if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
        init_failed("cannot make the host's kernel knobs read-only");
}

// The network, host name and IPC of the command are its own: loopback is
// up, as on any controller; eth0 and eth1 are the bench's tools' models.
void own_network_and_names()
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0)
        init_failed("cannot give the command a network, host name and IPC of its own");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq lo {};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0 ||
        (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo)) != 0)
        init_failed("cannot bring the command's loopback up");
    ::close(fd);
}

// The identity of this namespace's ids, to lend the command's user
// namespace: its root is the bench's root by id, with no power beyond its
// own namespaces (no mount of the bench's to undo, no device to make, no
// module, clock or host setting to change).
std::string identity_map(const char *file)
{
    std::ifstream in(file);
    std::ostringstream map;
    unsigned long inside = 0, outside = 0, count = 0;
    while (in >> inside >> outside >> count)
        map << inside << ' ' << inside << ' ' << count << '\n';
    return map.str();
}

bool write_map(pid_t pid, const char *name, const std::string &text)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The bench's FUSE connections live as long as one descriptor of theirs is
// open. The init, a copy of the bench, would keep them open after the
// bench died: a program of the command caught in a request then waits for
// an answer nobody sends, and it cannot even finish exiting (closing a file
// asks the server too), so neither could the init. Without the copies the
// kernel aborts the connections the moment the bench is gone.
void close_fuse_connections()
{
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        init_failed("cannot list the init's descriptors");
    std::vector<int> fuse;
    while (const dirent *entry = ::readdir(fds)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds))
            continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/fuse")
            fuse.push_back(static_cast<int>(fd));
    }
    ::closedir(fds);
    for (int fd : fuse)
        ::close(fd);
}

// Process 1 of the namespace. It never execs: the kernel ignores signals
// that process 1 has no handler for, which a command must not inherit (a
// shell's "kill -9 $$", Ctrl-C at the console).
[[noreturn]] void run_init(const std::function<std::string()> &seal, const std::function<void()> &exec_command,
                           const std::function<void()> &orphaned, int bench_alive, const sigset_t &mask)
{
    // Blocked until the init waits: then it ends the namespace's processes
    // and clears up after the bench.
    struct sigaction gone {};
    gone.sa_handler = bench_gone;
    sigemptyset(&gone.sa_mask);
    ::sigaction(kBenchGone, &gone, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, kBenchGone) != 0)
        init_failed("cannot tie the command's init to the bench");
    close_fuse_connections();
    // The bench may have died before that took effect; its end of the pipe
    // closing says so.
    struct pollfd bench = {bench_alive, POLLIN, 0};
    if (::poll(&bench, 1, 0) != 0)
        ::_exit(kInitFailed);
    // A /proc of the namespace, where a program finds itself under the
    // number getpid() gives it. In a mount namespace of the command's, as
    // the bench reads /proc of its own processes.
    if (::unshare(CLONE_NEWNS) != 0)
        init_failed("cannot give the command a mount namespace of its own");
    if (std::string error = seal(); !error.empty()) {
        std::fprintf(stderr, "karvo-bench: %s\n", error.c_str());
        ::_exit(kInitFailed);
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0)
        for (const char *knob : kHostKnobs)
            make_read_only(knob);
    own_network_and_names();
    // Its clocks too, once a kernel has them: the next child is the first
    // in it, and nothing in it may move them.
    if (::unshare(CLONE_NEWTIME) != 0 && errno != EINVAL)
        init_failed("cannot give the command clocks of its own");
    const std::string uid_map = identity_map("/proc/self/uid_map");
    const std::string gid_map = identity_map("/proc/self/gid_map");

    // The command asks for its ids once it has its user namespace; the
    // init, outside it, is who may give them.
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
        init_failed("cannot make a pipe");
    pid_t command = ::fork();
    if (command < 0)
        init_failed("cannot fork");
    if (command == 0) {
        ::close(bench_alive);
        ::close(ready[0]);
        ::close(go[1]);
        // Copied into a namespace of a user namespace of its own, the
        // bench's mounts are locked together: none can be taken off or
        // made writable again.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            init_failed("cannot give the command a user namespace of its own");
        char c = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1 || c != 'g')
            ::_exit(kInitFailed);
        ::close(ready[1]);
        ::close(go[0]);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        exec_command();
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    if (::read(ready[0], &c, 1) == 1) {
        if (!write_map(command, "uid_map", uid_map) || !write_map(command, "gid_map", gid_map))
            init_failed("cannot map the command's ids");
        (void)!::write(go[1], "g", 1);
    }
    ::close(ready[0]);
    ::close(go[1]);
    g_command = command;
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGHUP, &forward, nullptr);
    // The terminal's signals reach the command itself.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);

    // Orphans of the command come here too; only the command's end counts.
    for (;;) {
        int status = 0;
        pid_t pid = ::wait(&status);
        if (pid < 0 && errno == EINTR)
            continue;
        if (g_bench_gone) {
            while (::wait(nullptr) > 0 || errno == EINTR) {
            }
            orphaned();
            ::_exit(128 + SIGKILL);
        }
        if (pid < 0)
            init_failed("lost the command");
        if (pid == command)
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

} // namespace

pid_t start_command_init(const std::function<std::string()> &seal, const std::function<void()> &exec_command,
                         const std::function<void()> &orphaned)
{
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0)
        return -1;
    // The next child of this thread is process 1 of the new namespace.
    if (::unshare(CLONE_NEWPID) != 0) {
        int saved = errno;
        ::close(alive[0]);
        ::close(alive[1]);
        errno = saved;
        return -1;
    }
    // Signals wait until the init can pass them on.
    sigset_t all, mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &mask);
    pid_t init = ::fork();
    if (init == 0) {
        ::close(alive[1]);
        run_init(seal, exec_command, orphaned, alive[0], mask);
    }
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(alive[0]);
    // alive[1] stays open as long as the bench lives.
    errno = saved;
    return init;
}

} // namespace bench
