// The cellular modem's tools: dmesg (the kernel log that names its ports)
// and wvdial (the dialer that brings ppp0 up). They rely on the running
// bench for the modem's presence and on the time shim's record of the
// bench's clock under --fast.
#include "families.h"
#include "tool_support.h"
#include "control/bench_control.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace bench::tools {

namespace {

// --- the cellular modem: dmesg, wvdial ---

bool modem_present()
{
    auto reply = karvo_bench::control("modem");
    return reply.ok && reply.text.rfind("present", 0) == 0;
}

} // namespace

// The kernel's log as the board booted: the USB serial converters of its COM
// ports, and on a board with the modem its four ports, which the option
// driver registers as GSM modem ports.
int dmesg(int argc, char **)
{
    if (argc > 1)
        return refuse("usage: dmesg (prints the kernel log)");
    std::string log =
        "[    0.000000] Booting Linux on physical CPU 0x0\n"
        "[    0.000000] Linux version 4.14.98 (karvo@build) (gcc version 7.3.0) #1 SMP PREEMPT\n"
        "[    1.204311] usbcore: registered new interface driver usbserial_generic\n"
        "[    1.210557] usbserial: USB Serial support registered for generic\n"
        "[    1.286420] usbcore: registered new interface driver ftdi_sio\n"
        "[    1.292117] usbserial: USB Serial support registered for FTDI USB Serial Device\n"
        "[    1.402113] usbcore: registered new interface driver option\n"
        "[    1.407958] usbserial: USB Serial support registered for GSM modem (1-port)\n";
    for (const char *port : {"ttyUSB0", "ttyUSB1", "ttyUSB2"})
        if (::access((std::string("/dev/") + port).c_str(), F_OK) == 0)
            log += std::string("[    2.5") + port[6] + "1873] usb 1-1.1: FTDI USB Serial Device converter now attached to " +
                   port + "\n";
    if (modem_present()) {
        log += "[    2.913024] usb 1-1.2: new high-speed USB device number 4 using ci_hdrc\n"
               "[    3.121873] usb 1-1.2: New USB device found, idVendor=2c7c, idProduct=0125\n"
               "[    3.129935] usb 1-1.2: Product: LTE Module\n";
        for (int k = 3; k <= 6; ++k)
            log += "[    3.14" + std::to_string(k) + "021] option 1-1.2:1." + std::to_string(k - 3) +
                   ": GSM modem (1-port) converter detected\n"
                   "[    3.14" + std::to_string(k) + "342] usb 1-1.2: GSM modem (1-port) converter now attached to ttyUSB" +
                   std::to_string(k) + "\n";
    }
    std::fputs(log.c_str(), stdout);
    return 0;
}

namespace {

// A network interface's state as the bench keeps it: DIR/net/IFACE exists
// while the interface does, with "key value" lines.
std::string net_file(const std::string &iface) { return bench_state() + "/net/" + iface; }

// Written whole or not at all: ifconfig never reads half a file.
bool write_atomically(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

// One line of the dialer's story in trace/modem.log, with its process id, so
// that a test can tell which dialer did what and stop a stray one by pid.
void modem_trace(const std::string &text)
{
    std::string line = "wvdial " + std::to_string(::getpid()) + " " + text + "\n";
    int fd = ::open((bench_state() + "/trace/modem.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// How much shorter the bench makes sleeps (KARVO_BENCH_TIME_SCALE, under
// --fast).
double time_scale()
{
    const char *text = std::getenv("KARVO_BENCH_TIME_SCALE");
    double scale = text ? std::strtod(text, nullptr) : 1.0;
    return scale > 0 && scale <= 1 ? scale : 1.0;
}

long long monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The bench's clock, on which the dialer counts its waits. Under --fast it
// runs 1/scale times faster while some program of the bench sleeps a
// shortened sleep (the time shim notes each in DIR/fast-clock) and at the
// real rate otherwise. So a dialer that connects 41 s after it started does
// so after the console's 40-second sleep, whatever the host's scheduling
// adds around it, as on a controller; counting the delay in real
// milliseconds instead would let the shell's few milliseconds after the
// sleep pass for seconds.
class BenchClock {
public:
    BenchClock() : scale_(time_scale()), path_(bench_state() + "/fast-clock") {}

    bool fast() const { return scale_ < 1.0; }
    const std::string &path() const { return path_; }

    // The real instant at which `seconds` of bench time have passed since
    // the real instant `from`.
    long long due(long long from, double seconds) const
    {
        double left = seconds * 1e9;
        if (!fast())
            return from + static_cast<long long>(left);
        long long t = from;
        for (auto [start, end] : spans()) {
            if (end <= t)
                continue;
            if (start > t) {
                if (left <= static_cast<double>(start - t))
                    return t + static_cast<long long>(left);
                left -= static_cast<double>(start - t);
                t = start;
            }
            double fast_span = static_cast<double>(end - t) / scale_;
            if (left <= fast_span)
                return t + static_cast<long long>(left * scale_);
            left -= fast_span;
            t = end;
        }
        return t + static_cast<long long>(left);
    }

private:
    // The noted sleeps, overlapping ones merged: while any of them runs the
    // clock runs fast, once.
    std::vector<std::pair<long long, long long>> spans() const
    {
        std::string text;
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, static_cast<size_t>(n));
            ::close(fd);
        }
        // A sleep that ended early is noted again with its real end.
        std::map<long long, long long> ends;
        std::istringstream lines(text);
        for (long long start, end; lines >> start >> end;)
            ends[start] = end;
        std::vector<std::pair<long long, long long>> merged;
        for (auto [start, end] : ends) {
            if (!merged.empty() && start <= merged.back().second)
                merged.back().second = std::max(merged.back().second, end);
            else
                merged.emplace_back(start, end);
        }
        return merged;
    }

    double scale_;
    std::string path_;
};

constexpr const char *kPppAddress = "10.64.64.64";

// How long the dialer waits for the modem's answer to a command, in bench
// seconds.
constexpr double kAnswerSeconds = 3.0;

// The dialer's configuration: /etc/wvdial.conf's [Dialer Defaults] where the
// controller has one, else the controller's own settings.
struct DialerConfig {
    std::string modem = "/dev/ttyUSB5";
    std::vector<std::string> inits = {"ATZ", "AT+CGDCONT=1,\"IP\",\"internet\""};
    std::string dial_command = "ATDT";
    std::string phone = "*99#";
};

DialerConfig dialer_config()
{
    DialerConfig config;
    std::string text;
    int fd = ::open("/etc/wvdial.conf", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return config;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto trim = [](std::string t) {
        t.erase(0, t.find_first_not_of(" \t\r"));
        t.erase(t.find_last_not_of(" \t\r") + 1);
        return t;
    };
    std::map<int, std::string> inits;
    bool defaults = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            defaults = line == "[Dialer Defaults]";
            continue;
        }
        auto eq = line.find('=');
        if (!defaults || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "modem")
            config.modem = value;
        else if (lower == "phone")
            config.phone = value;
        else if (lower == "dial command")
            config.dial_command = value;
        else if (lower.size() == 5 && lower.rfind("init", 0) == 0 && lower[4] >= '1' && lower[4] <= '9')
            inits[lower[4] - '0'] = value;
    }
    if (!inits.empty()) {
        config.inits.clear();
        for (auto &[k, v] : inits)
            config.inits.push_back(v);
    }
    return config;
}

// The dialer: opens the modem with its configuration, sends its init
// strings and the dial command on the modem's AT port and waits for each
// answer; once the modem says CONNECT, ppp0 comes up after the bench's dial
// delay (counted from the dialer's start, or never). It keeps the link until
// it is told to stop (SIGTERM, SIGINT, SIGHUP), when it hangs up and takes
// ppp0 down, as pppd does, if the link is its own: a link another dialer
// made stays. It also gives up when its bench has gone, so that no dialer
// outlives the controller it dialed on.
class Dialer {
public:
    int run();

private:
    // clock: a sleep began, and the bench's clock runs faster from then on.
    enum class Wait { answer, signal, timeout, clock, gone };

    // Waits until the modem gives a final result code (in answer_), a stop
    // signal comes, the real instant `until` passes (-1: no end), the
    // bench's clock changes pace or the bench goes.
    Wait wait(long long until);
    // 0, EEXIST for a ppp0 that is another dialer's, or the errno.
    int bring_up();
    bool send(const std::string &command);
    int stopped();
    void take_down();

    BenchClock clock_;
    int port_ = -1;
    int signals_ = -1;
    int clock_watch_ = -1;
    int stop_signal_ = 0;
    std::string received_;
    std::string sent_;
    std::string answer_;
    bool up_ = false;
    bool connected_ = false; // the modem said CONNECT
    ino_t link_ = 0;         // the inode of the ppp0 this dialer made
};

bool Dialer::send(const std::string &command)
{
    std::fprintf(stderr, "--> Sending: %s\n", command.c_str());
    sent_ = command;
    answer_.clear();
    std::string line = command + "\r";
    return ::write(port_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

Dialer::Wait Dialer::wait(long long until)
{
    for (;;) {
        long long now = monotonic_ns();
        if (until >= 0 && now >= until)
            return Wait::timeout;
        // How often it looks whether the bench is still there.
        long long left = 1000000000LL;
        if (until >= 0)
            left = std::min(left, until - now);
        timespec timeout{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        // Once connected the AT port carries the link, not answers: a second
        // dialer on the same port must get its own answers, so this one no
        // longer reads there (poll skips a negative descriptor).
        pollfd p[3] = {{signals_, POLLIN, 0}, {connected_ ? -1 : port_, POLLIN, 0}, {clock_watch_, POLLIN, 0}};
        int n = ::ppoll(p, clock_watch_ >= 0 ? 3 : 2, &timeout, nullptr);
        if (n < 0 && errno != EINTR)
            return Wait::gone;
        if (n > 0 && (p[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            (void)!::read(signals_, &info, sizeof info);
            stop_signal_ = static_cast<int>(info.ssi_signo);
            return Wait::signal;
        }
        if (n > 0 && (p[2].revents & POLLIN)) {
            // The caller reckons its end afresh.
            char drain[4096];
            while (::read(clock_watch_, drain, sizeof drain) > 0) {
            }
            return Wait::clock;
        }
        if (n > 0 && (p[1].revents & POLLIN)) {
            char buf[512];
            ssize_t got = ::read(port_, buf, sizeof buf);
            if (got > 0)
                received_.append(buf, static_cast<size_t>(got));
            for (size_t end; (end = received_.find_first_of("\r\n")) != std::string::npos;) {
                std::string line = received_.substr(0, end);
                received_.erase(0, end + 1);
                if (line.empty() || line == sent_)
                    continue;
                std::fprintf(stderr, "%s\n", line.c_str());
                if (line == "OK" || line == "ERROR" || line == "NO CARRIER" || line == "BUSY" || line == "NO DIALTONE" ||
                    line == "NO ANSWER" || line.rfind("CONNECT", 0) == 0 || line.rfind("+CME ERROR", 0) == 0) {
                    answer_ = line;
                    return Wait::answer;
                }
            }
        }
        if (n == 0 && !karvo_bench::control("model").ok)
            return Wait::gone;
    }
}

int Dialer::stopped()
{
    int sig = stop_signal_;
    std::fprintf(stderr, "Caught signal %d:  Attempting to exit gracefully...\n--> Disconnecting.\n", sig);
    bool had = up_;
    take_down();
    std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    modem_trace("stopped by " + name + (had ? ", ppp0 down" : ", no link"));
    return 0;
}

int Dialer::bring_up()
{
    // Linked in, not renamed over: a ppp0 that is there already is another
    // dialer's link, and stays as it is.
    std::string path = net_file("ppp0");
    std::string temporary = path + ".new." + std::to_string(::getpid());
    if (!write_atomically(temporary, std::string("inet ") + kPppAddress + "\n")) {
        int err = errno;
        modem_trace("cannot bring ppp0 up: " + errno_text(err));
        return err ? err : EIO;
    }
    int rc = ::link(temporary.c_str(), path.c_str());
    int err = errno;
    struct stat st{};
    if (rc == 0 && ::stat(temporary.c_str(), &st) == 0)
        link_ = st.st_ino;
    ::unlink(temporary.c_str());
    if (rc != 0) {
        modem_trace(err == EEXIST ? "ppp0 is another dialer's link, none of its own" : "cannot bring ppp0 up: " + errno_text(err));
        return err;
    }
    up_ = true;
    modem_trace(std::string("ppp0 up inet ") + kPppAddress);
    std::fprintf(stderr, "--> Using interface ppp0\n--> local  IP address %s\n", kPppAddress);
    return 0;
}

void Dialer::take_down()
{
    if (!up_)
        return;
    struct stat st{};
    std::string path = net_file("ppp0");
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == link_)
        ::unlink(path.c_str());
    up_ = false;
}

int Dialer::run()
{
    const long long started = monotonic_ns();
    std::fputs("--> WvDial: Internet dialer version 1.61\n", stderr);
    DialerConfig config = dialer_config();
    port_ = ::open(config.modem.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port_ < 0) {
        int err = errno;
        modem_trace(err == ENOENT ? "no modem" : "cannot open " + config.modem + ": " + errno_text(err));
        std::fprintf(stderr, "--> Cannot open %s: %s\n", config.modem.c_str(), errno_text(err).c_str());
        return 1;
    }
    termios t;
    if (::tcgetattr(port_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(port_, TCSANOW, &t);
    }
    // What the modem answered to others before is no answer to this dialer.
    ::tcflush(port_, TCIFLUSH);

    auto delay_reply = karvo_bench::control("dial-delay");
    if (!delay_reply.ok)
        return refuse("cannot ask the bench for the dial delay: " + delay_reply.text);
    bool never = delay_reply.text == "never";
    double delay = never ? 0 : std::strtod(delay_reply.text.c_str(), nullptr);

    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signals_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals_ < 0)
        return refuse("signalfd: " + errno_text(errno));
    if (clock_.fast()) {
        // There from the start, so that the first sleep noted wakes the dialer.
        int fd = ::open(clock_.path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        clock_watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (clock_watch_ >= 0 && ::inotify_add_watch(clock_watch_, clock_.path().c_str(), IN_MODIFY) < 0) {
            ::close(clock_watch_);
            clock_watch_ = -1;
        }
    }

    modem_trace(never ? "dialing, no carrier will come" : "dialing, ppp0 after " + delay_reply.text + " s");
    std::fputs("--> Initializing modem.\n", stderr);
    std::vector<std::string> commands = config.inits;
    commands.push_back(config.dial_command + config.phone);
    for (size_t i = 0; i < commands.size(); ++i) {
        bool dial = i + 1 == commands.size();
        if (dial)
            std::fputs("--> Modem initialized.\n", stderr);
        if (!send(commands[i])) {
            modem_trace("gave up: cannot write to " + config.modem + ": " + errno_text(errno));
            return 1;
        }
        if (dial)
            std::fputs("--> Waiting for carrier.\n", stderr);
        const long long asked = monotonic_ns();
        Wait w;
        do
            w = wait(clock_.due(asked, kAnswerSeconds));
        while (w == Wait::clock || (w == Wait::answer && answer_.empty()));
        if (w == Wait::signal)
            return stopped();
        if (w == Wait::gone) {
            modem_trace("gave up: the bench has gone");
            return 1;
        }
        bool good = dial ? answer_.rfind("CONNECT", 0) == 0 : answer_ == "OK";
        if (!good) {
            std::fputs(w == Wait::timeout ? "--> Modem not responding.\n" : "--> Bad init string.\n", stderr);
            modem_trace("gave up: " + commands[i] + (w == Wait::timeout ? " got no answer" : " answered " + answer_));
            return 1;
        }
    }
    std::fputs("--> Carrier detected.  Starting PPP immediately.\n", stderr);
    connected_ = true;
    bool settled = never; // up, or never to be
    for (;;) {
        long long until = settled ? -1 : clock_.due(started, delay);
        Wait w = wait(until);
        if (w == Wait::signal)
            return stopped();
        if (w == Wait::gone) {
            take_down();
            modem_trace("gave up: the bench has gone");
            return 1;
        }
        if (!settled && monotonic_ns() >= clock_.due(started, delay)) {
            settled = true;
            if (int err = bring_up(); err != 0 && err != EEXIST)
                return refuse("cannot write " + net_file("ppp0") + ": " + errno_text(err));
        }
    }
}

} // namespace

int wvdial(int, char **) { return Dialer().run(); }

} // namespace bench::tools
