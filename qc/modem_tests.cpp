#include "krim8qc.h"
#include "shell_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests of the cellular modem and its GPS receiver on the KR-3350-4G.
//
// Both start a program that runs while the test waits (the NMEA capture, the
// dialer). Each is the console's own child, and the console stops exactly
// that process by its id and reaps it: stopping programs by name would end
// whatever else on the controller shares the name.

namespace krim8qc {

namespace {

constexpr const char *kCaptureFile = "/tmp/gps.log";

// How long the NMEA port is captured: long enough for a few of the GPS
// engine's once-a-second epochs, short enough that the test stays within
// the "about 5~10s" it announces after its 5-second start-up wait.
constexpr double kDefaultCaptureSeconds = 3.0;
constexpr double kMinCaptureSeconds = 0.5;
constexpr double kMaxCaptureSeconds = 5.0;

// How long a stopped child gets to finish (the dialer hangs its link up)
// before it is killed outright.
constexpr int kStopGraceMs = 5000;

// How long the capture may take to open the NMEA port before its window
// starts anyway.
constexpr int kOpenGraceMs = 2000;

// A capture that has taken nothing by the end of its window gets up to one
// more of the engine's epochs for its first sentence: on a busy controller
// the copy may not have run at all yet.
constexpr int kFirstDataGraceMs = 1000;

// KRIM8QC_GPS_CAPTURE_SECONDS, when it holds a number of seconds in range;
// the default otherwise.
double capture_seconds()
{
    const char *text = std::getenv("KRIM8QC_GPS_CAPTURE_SECONDS");
    if (!text || !*text)
        return kDefaultCaptureSeconds;
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds >= kMinCaptureSeconds && seconds <= kMaxCaptureSeconds))
        return kDefaultCaptureSeconds;
    return seconds;
}

void wait_seconds(double seconds)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Runs argv[0] from PATH with no input and standard output and error on
// out_fd and err_fd. The child gets a hang-up when the console goes, so a console that
// is killed leaves no capture reading the port and no dialer holding the
// link. Returns the child's id, or -1.
pid_t start_child(const char *const argv[], int out_fd, int err_fd)
{
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0 || getppid() != parent)
        _exit(127);
    // Nothing of the operator's typing goes to it, as a shell gives a
    // background command no input.
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0)
        _exit(127);
    execvp(argv[0], const_cast<char *const *>(argv));
    _exit(127);
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none.
int open_child_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Asks the child to end, gives it a moment, then kills it; reaps it either
// way. Only this child: nothing else on the controller is touched.
void stop_child(pid_t pid)
{
    // An unreaped child's id cannot be reused, so the descriptor is this child.
    int pidfd = open_child_pidfd(pid);
    kill(pid, SIGTERM);
    int status = 0;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, kStopGraceMs) < 0 && errno == EINTR) {
        }
        close(pidfd);
    } else {
        for (int waited = 0; waited < kStopGraceMs && waitpid(pid, &status, WNOHANG) == 0; waited += 10)
            wait_seconds(0.01);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Waits until something opens the watched port, the child ends (it could
// not open it) or the grace time is over.
void wait_for_open(int watch_fd, pid_t child)
{
    if (watch_fd < 0)
        return;
    int pidfd = open_child_pidfd(child);
    pollfd p[2] = {{watch_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    while (poll(p, pidfd >= 0 ? 2 : 1, kOpenGraceMs) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0)
        close(pidfd);
}

bool capture_empty(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size == 0;
}

// Waits until the capture writes its first bytes, the child ends or the
// grace time is over; at once when it has written some already.
void wait_for_first_data(int capture_fd, pid_t child)
{
    if (!capture_empty(capture_fd))
        return;
    int watch_fd = inotify_init1(IN_CLOEXEC);
    if (watch_fd < 0)
        return;
    // Looked at again once watched: the bytes may have come in between.
    if (inotify_add_watch(watch_fd, kCaptureFile, IN_MODIFY) >= 0 && capture_empty(capture_fd)) {
        int pidfd = open_child_pidfd(child);
        pollfd p[2] = {{watch_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        while (poll(p, pidfd >= 0 ? 2 : 1, kFirstDataGraceMs) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            close(pidfd);
    }
    close(watch_fd);
}

// Copies the NMEA port into the capture file for the capture window,
// counted from when the copy has the port open, so that a slow start does
// not eat into it. Returns false when the capture could not be started.
bool capture_nmea(double seconds)
{
    int fd = fresh_tmp_file(kCaptureFile);
    if (fd < 0)
        return false;
    // A port that is not there gives no watch; the copy then fails at once.
    int watch_fd = inotify_init1(IN_CLOEXEC);
    if (watch_fd >= 0 && inotify_add_watch(watch_fd, "/dev/ttyUSB4", IN_OPEN) < 0) {
        close(watch_fd);
        watch_fd = -1;
    }
    const char *const argv[] = {"cat", "/dev/ttyUSB4", nullptr};
    pid_t pid = start_child(argv, fd, STDERR_FILENO);
    if (pid > 0) {
        wait_for_open(watch_fd, pid);
        wait_seconds(seconds);
        wait_for_first_data(fd, pid);
        stop_child(pid);
    }
    close(fd);
    if (watch_fd >= 0)
        close(watch_fd);
    return pid > 0;
}

} // namespace

int qualcomm_gps_test(int n)
{
    std::printf("\n################  (%d)GPS Test  ################\n", n);
    std::printf("GPS test(about 5~10s) ... ");
    std::fflush(stdout);
    // The CR and LF stand inside the quotes of the command line itself: the
    // AT port gets "AT+QGPS=1 ", CR, LF and echo's own line feed.
    run_tool("echo \"AT+QGPS=1 \r\n\" > /dev/ttyUSB5");
    // The engine needs a moment after switching on before it reports.
    wait_seconds(5);
    bool captured = capture_nmea(capture_seconds());
    // No GPGGA sentence: the engine gave no position, or nothing came at all.
    bool failed = !captured || !shell_succeeds("cat /tmp/gps.log | grep GPGGA > /dev/null 2>&1");
    run_tool("rm -f /tmp/gps.log");
    show_test_result(failed ? -1 : 0);
    return failed ? -1 : 0;
}

int qualcomm_3g_test(int n)
{
    std::printf("\n################  (%d)3G/4G Test  ################\n", n);
    std::printf("3G/4G test(about 40~50s) ... ");
    std::fflush(stdout);
    // The kernel registers each of the modem's four ports as a GSM modem port.
    for (int k = 3; k <= 6; ++k) {
        char command[64];
        std::snprintf(command, sizeof command, "dmesg | grep GSM | grep ttyUSB%d > /dev/null 2>&1", k);
        if (!shell_succeeds(command)) {
            show_test_result(-1);
            return -1;
        }
    }
    // A link that some other dialer brought up would pass the test whether
    // or not this modem ever connects: only a ppp0 that comes up after the
    // test's own dialer started is the modem's.
    if (shell_succeeds("ifconfig ppp0 > /dev/null 2>&1")) {
        std::printf("\nppp0 is up before dialing! ... ");
        show_test_result(-1);
        return -1;
    }
    // The dialer's chatter stays off the console, as "> /dev/null 2>&1" did.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const char *const argv[] = {"wvdial", nullptr};
    pid_t dialer = null_fd < 0 ? -1 : start_child(argv, null_fd, null_fd);
    if (null_fd >= 0)
        close(null_fd);
    // Time for the modem to register and the link to come up.
    if (dialer > 0)
        wait_seconds(40);
    // A dialer that has ended holds no link, whatever ppp0 shows now.
    int status = 0;
    bool dialing = dialer > 0 && waitpid(dialer, &status, WNOHANG) == 0;
    bool linked = dialing && shell_succeeds("ifconfig ppp0 | grep 'inet' > /dev/null");
    show_test_result(linked ? 0 : -1);
    // Hung up whatever the outcome: a dialer left running would hold the
    // modem and keep redialing after the test.
    if (dialing)
        stop_child(dialer);
    return linked ? 0 : -1;
}

} // namespace krim8qc
