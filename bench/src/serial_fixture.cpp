#include "serial_fixture.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace bench {
namespace {

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

const char *fault_name(const SerialFault &f)
{
    switch (f.kind) {
    case SerialFault::dead: return "dead";
    case SerialFault::extra: return "extra";
    case SerialFault::garble: return "garble";
    case SerialFault::slow: return "slow";
    default: return "ok";
    }
}

} // namespace

bool parse_fault(const std::string &text, SerialFault &fault)
{
    fault = {};
    if (text == "ok")
        fault.kind = SerialFault::ok;
    else if (text == "dead")
        fault.kind = SerialFault::dead;
    else if (text == "extra")
        fault.kind = SerialFault::extra;
    else if (text == "garble")
        fault.kind = SerialFault::garble;
    else if (text.rfind("slow:", 0) == 0) {
        const char *begin = text.data() + 5, *end = text.data() + text.size();
        auto [p, ec] = std::from_chars(begin, end, fault.delay_ms);
        if (ec != std::errc() || p != end || fault.delay_ms < 0 || fault.delay_ms > 10000)
            return false;
        fault.kind = SerialFault::slow;
    } else
        return false;
    return true;
}

SerialFixture::~SerialFixture() { stop(); }

bool SerialFixture::start(const std::string &dev_dir, const std::string &ptmx, const std::vector<SerialPort> &ports,
                          const std::string &log_path, std::string &error)
{
    dev_dir_ = dev_dir;
    ptmx_ = ptmx;
    if (!log_.open(log_path)) {
        error = "cannot write " + log_path;
        return false;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (!build(ports, error))
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool SerialFixture::build(const std::vector<SerialPort> &ports, std::string &error)
{
    for (const auto &p : ports) {
        Port port;
        port.device = p.device;
        port.peer = p.peer;
        port.master = ::open(ptmx_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char slave_name[64] = "";
        const char *step = port.master < 0                                        ? "open ptmx"
                           : ::grantpt(port.master) != 0                          ? "grantpt"
                           : ::unlockpt(port.master) != 0                         ? "unlockpt"
                           : ::ptsname_r(port.master, slave_name, sizeof slave_name) != 0 ? "ptsname"
                                                                                  : nullptr;
        if (step) {
            error = "cannot make a pseudo-terminal for " + p.device + " (" + step + ": " + std::strerror(errno) + ")";
            if (port.master >= 0)
                ::close(port.master);
            return false;
        }
        port.slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // A serial port that nobody configured yet: 9600 bit/s, raw.
        termios t;
        if (port.slave >= 0 && ::tcgetattr(port.slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::cfsetspeed(&t, B9600);
            t.c_cflag |= CLOCAL | CREAD;
            ::tcsetattr(port.slave, TCSANOW, &t);
        }
        std::string link = dev_dir_ + "/" + p.device;
        ::unlink(link.c_str());
        if (::symlink(slave_name, link.c_str()) != 0) {
            error = "cannot link " + link + ": " + std::strerror(errno);
            ::close(port.master);
            if (port.slave >= 0)
                ::close(port.slave);
            return false;
        }
        log_.line("port " + p.device + " " + (p.peer.empty() ? "unplugged" : p.peer == p.device ? "loopback" : "wired to " + p.peer));
        ports_[p.device] = std::move(port);
    }
    return true;
}

void SerialFixture::tear_down()
{
    for (auto &[name, port] : ports_) {
        ::unlink((dev_dir_ + "/" + name).c_str());
        ::close(port.master);
        if (port.slave >= 0)
            ::close(port.slave);
    }
    ports_.clear();
    queue_.clear();
}

bool SerialFixture::rebuild(const std::vector<SerialPort> &ports, std::string &error)
{
    std::unique_lock guard(lock_);
    if (!thread_.joinable())
        return false;
    // The carrying thread owns the descriptors; it swaps the ports itself
    // so that it never polls a closed one.
    next_ports_ = ports;
    rebuild_pending_ = true;
    (void)!::write(wake_[1], "r", 1);
    rebuilt_.wait(guard, [this] { return !rebuild_pending_; });
    error = rebuild_error_;
    return error.empty();
}

int SerialFixture::set_fault(const std::string &device, const SerialFault &fault)
{
    std::lock_guard guard(lock_);
    auto it = ports_.find(device);
    if (it == ports_.end())
        return -ENOENT;
    it->second.fault = fault;
    log_.line("fault " + device + " " + fault_name(fault) +
              (fault.kind == SerialFault::slow ? ":" + std::to_string(fault.delay_ms) : ""));
    (void)!::write(wake_[1], "f", 1);
    return 0;
}

void SerialFixture::stop()
{
    if (thread_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        (void)!::write(wake_[1], "s", 1);
        thread_.join();
    }
    tear_down();
    for (int &fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

void SerialFixture::trace_line(Port &from, const char *outcome)
{
    std::string to = from.peer.empty() ? "-" : from.peer;
    log_.line(from.device + " > " + to + " " + quoted(from.line) + " " + outcome);
    from.line.clear();
}

void SerialFixture::deliver(const std::string &to, char byte)
{
    auto it = ports_.find(to);
    if (it == ports_.end())
        return;
    // Nobody reads the far end and its buffer is full: the byte is lost, as
    // on a real line.
    (void)!::write(it->second.master, &byte, 1);
}

void SerialFixture::carry(Port &from, const char *data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char byte = data[i];
        from.line += byte;
        bool end_of_line = byte == '\r';
        const SerialFault &f = from.fault;
        bool lost = from.peer.empty() || f.kind == SerialFault::dead;
        if (!lost) {
            std::string out;
            if (f.kind == SerialFault::extra && end_of_line)
                out += 'X';
            if (f.kind == SerialFault::garble && from.at_line_start)
                byte = static_cast<char>(byte ^ 1);
            out += byte;
            for (char c : out) {
                if (f.kind == SerialFault::slow) {
                    long long due = std::max(now_ns(), from.next_free_ns) + f.delay_ms * 1000000LL;
                    from.next_free_ns = due;
                    queue_.push_back({due, from.peer, c});
                } else {
                    deliver(from.peer, c);
                }
            }
        }
        from.at_line_start = end_of_line;
        if (end_of_line || from.line.size() >= 256)
            trace_line(from, from.peer.empty() ? "unplugged" : fault_name(f));
    }
}

void SerialFixture::flush_due()
{
    long long now = now_ns();
    auto due = std::stable_partition(queue_.begin(), queue_.end(), [now](const Delivery &d) { return d.due_ns <= now; });
    std::vector<Delivery> ready(queue_.begin(), due);
    queue_.erase(queue_.begin(), due);
    for (const auto &d : ready)
        deliver(d.to, d.byte);
}

void SerialFixture::run()
{
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard guard(lock_);
            if (stopping_)
                return;
            if (rebuild_pending_) {
                tear_down();
                rebuild_error_.clear();
                build(next_ports_, rebuild_error_);
                rebuild_pending_ = false;
                rebuilt_.notify_all();
            }
            flush_due();
            fds.assign(1, {wake_[0], POLLIN, 0});
            names.assign(1, "");
            for (auto &[name, port] : ports_) {
                fds.push_back({port.master, POLLIN, 0});
                names.push_back(name);
            }
            if (!queue_.empty()) {
                long long first = std::min_element(queue_.begin(), queue_.end(), [](auto &a, auto &b) { return a.due_ns < b.due_ns; })->due_ns;
                timeout = static_cast<int>(std::max(0LL, (first - now_ns()) / 1000000 + 1));
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;
        std::lock_guard guard(lock_);
        if (fds[0].revents) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            auto it = ports_.find(names[i]);
            if (it == ports_.end() || it->second.master != fds[i].fd)
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                carry(it->second, buf, static_cast<size_t>(n));
        }
    }
}

} // namespace bench
