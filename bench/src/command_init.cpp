#include "command_init.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// As the bench's own status for a run it could not start.
constexpr int kInitFailed = 125;

volatile sig_atomic_t g_command = 0;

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

// Process 1 of the namespace. It never execs: the kernel ignores signals
// that process 1 has no handler for, which a command must not inherit (a
// shell's "kill -9 $$", Ctrl-C at the console).
[[noreturn]] void run_init(const std::function<void()> &exec_command, int bench_alive, const sigset_t &mask)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        init_failed("cannot tie the command's init to the bench");
    // The bench may have died before that took effect; its end of the pipe
    // closing says so.
    struct pollfd bench = {bench_alive, POLLIN, 0};
    if (::poll(&bench, 1, 0) != 0)
        ::_exit(kInitFailed);
    // A /proc of the namespace, where a program finds itself under the
    // number getpid() gives it. In a mount namespace of the command's, as
    // the bench reads /proc of its own processes.
    if (::unshare(CLONE_NEWNS) == 0)
        (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

    pid_t command = ::fork();
    if (command < 0)
        init_failed("cannot fork");
    if (command == 0) {
        ::close(bench_alive);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        exec_command();
        ::_exit(127);
    }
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
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            init_failed("lost the command");
        }
        if (pid == command)
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

} // namespace

pid_t start_command_init(const std::function<void()> &exec_command)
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
        run_init(exec_command, alive[0], mask);
    }
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(alive[0]);
    // alive[1] stays open as long as the bench lives.
    errno = saved;
    return init;
}

} // namespace bench
