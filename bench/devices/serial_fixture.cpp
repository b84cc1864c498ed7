// The factory's serial fixture: pseudo-terminals at the board's COM device
// paths, wired as the loopback plug and RS-485 pair, or broken on purpose.
// Relies on the board model (the COM-port table), the modem model and the
// trace.
#include "serial_fixture.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace bench {
namespace {

// Bytes a device may have on the wire before the fixture stops taking more
// from it: a UART's transmit buffer. Past it the sender's writes fill the
// pseudo-terminal and then block, as they do on a real port.
constexpr size_t kWireBacklog = 4096;

// The GPS engine reports once a second.
constexpr long long kEpochNs = 1000000000LL;

// Bits per second of a speed code; 0 for B0 and for codes not in the table.
long long baud_of(speed_t code)
{
    switch (code) {
    case B50: return 50;
    case B75: return 75;
    case B110: return 110;
    case B134: return 134;
    case B150: return 150;
    case B200: return 200;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B1800: return 1800;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B2500000: return 2500000;
    case B3000000: return 3000000;
    case B3500000: return 3500000;
    case B4000000: return 4000000;
    default: return 0;
    }
}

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

long long character_ns(const termios &t)
{
    // The receiver's input speed decides when its UART has a character; an
    // input speed of 0 means "the same as the output speed".
    long long baud = baud_of(cfgetispeed(&t));
    if (baud == 0)
        baud = baud_of(cfgetospeed(&t));
    if (baud == 0)
        return 0;
    int data = 5;
    switch (t.c_cflag & CSIZE) {
    case CS6: data = 6; break;
    case CS7: data = 7; break;
    case CS8: data = 8; break;
    default: break;
    }
    // In half bits, so that one and a half stop bits stay exact.
    long long half_bits = 2 * (1 + data + ((t.c_cflag & PARENB) ? 1 : 0));
    half_bits += (t.c_cflag & CSTOPB) ? (data == 5 ? 3 : 4) : 2;
    return (half_bits * 500000000LL + baud - 1) / baud;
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
        port.modem = p.modem;
        if (p.modem == "nmea") {
            if (inotify_ < 0)
                inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // Only opens after the fixture's own count: a program that opens
            // the port is a reader of the sentences.
            port.watch = inotify_ < 0 ? -1 : ::inotify_add_watch(inotify_, slave_name, IN_OPEN | IN_CLOSE);
            if (port.watch < 0) {
                error = "cannot watch " + std::string(slave_name) + " for " + p.device + ": " + std::strerror(errno);
                ::close(port.master);
                if (port.slave >= 0)
                    ::close(port.slave);
                return false;
            }
        }
        log_.line("port " + p.device + " " +
                  (p.modem == "at"     ? std::string("modem AT commands")
                   : p.modem == "nmea" ? std::string("modem NMEA")
                   : p.peer.empty()    ? std::string("unplugged")
                   : p.peer == p.device ? std::string("loopback")
                                        : "wired to " + p.peer));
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
    if (inotify_ >= 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    // The modem powers up with its engine off; the sky stays as set.
    GpsSky sky = modem_.sky();
    modem_ = ModemModel();
    modem_.set_sky(sky);
    gps_on_ns_ = -1;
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
    std::string line = "fault ";
    line += device;
    line += ' ';
    line += fault_name(fault);
    if (fault.kind == SerialFault::slow) {
        line += ':';
        line += std::to_string(fault.delay_ms);
    }
    log_.line(line);
    (void)!::write(wake_[1], "f", 1);
    return 0;
}

void SerialFixture::set_pacing(bool on)
{
    std::lock_guard guard(lock_);
    pacing_ = on;
    log_.line(std::string("pace ") + (on ? "on" : "off"));
    (void)!::write(wake_[1], "p", 1);
}

void SerialFixture::set_gps_sky(GpsSky sky)
{
    std::lock_guard guard(lock_);
    modem_.set_sky(sky);
    log_.line(std::string("modem sky ") + gps_sky_name(sky));
}

std::string SerialFixture::modem_state()
{
    std::lock_guard guard(lock_);
    Port *nmea = nmea_port();
    if (!nmea)
        return "absent";
    return std::string("present gps ") + (modem_.gps_on() ? "on " : "off ") + gps_sky_name(modem_.sky()) +
           (nmea->readers > 0 ? " reader" : " no-reader");
}

void SerialFixture::set_time_scale(double scale)
{
    std::lock_guard guard(lock_);
    time_scale_ = scale > 0 && scale <= 1 ? scale : 1.0;
}

long long SerialFixture::next_epoch(long long now) const
{
    long long period = std::max(1LL, static_cast<long long>(static_cast<double>(kEpochNs) * time_scale_));
    long long since_on = std::max(0LL, now - gps_on_ns_);
    return gps_on_ns_ + (since_on / period + 1) * period;
}

SerialFixture::Port *SerialFixture::nmea_port()
{
    for (auto &[name, port] : ports_)
        if (port.modem == "nmea")
            return &port;
    return nullptr;
}

void SerialFixture::to_modem(Port &from, std::string_view bytes)
{
    bool was_on = modem_.gps_on();
    std::string reply = modem_.at_input(bytes);
    // The modem's answer comes back over USB at once; nobody may be reading
    // it, and a full terminal drops it as the driver would.
    if (!reply.empty())
        (void)!::write(from.master, reply.data(), reply.size());
    if (modem_.gps_on() != was_on) {
        log_.line(std::string("modem gps ") + (modem_.gps_on() ? "on" : "off"));
        gps_on_ns_ = modem_.gps_on() ? now_ns() : -1;
        if (Port *nmea = nmea_port())
            nmea->next_epoch_ns = modem_.gps_on() && nmea->readers > 0 ? next_epoch(now_ns()) : -1;
    }
}

void SerialFixture::follow_readers()
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            for (auto &[name, port] : ports_) {
                if (port.watch != event->wd)
                    continue;
                if (event->mask & IN_OPEN) {
                    if (port.readers++ == 0) {
                        log_.line("modem " + name + " opened");
                        port.next_epoch_ns = modem_.gps_on() ? next_epoch(now_ns()) : -1;
                    }
                }
                if ((event->mask & IN_CLOSE) && port.readers > 0 && --port.readers == 0) {
                    log_.line("modem " + name + " closed");
                    port.next_epoch_ns = -1;
                    // The last close drops what nobody read, as the tty
                    // layer does on a real port.
                    if (port.slave >= 0)
                        ::tcflush(port.slave, TCIFLUSH);
                }
            }
        }
    }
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
    std::string to = from.modem == "at" ? "modem" : from.peer.empty() ? "-" : from.peer;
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

void SerialFixture::hand_over(Port &from, const std::string &bytes)
{
    if (from.modem == "at")
        to_modem(from, bytes);
    else if (from.modem == "nmea")
        // What the GPS engine sends comes out at the host's end of the port.
        (void)!::write(from.master, bytes.data(), bytes.size());
    else
        for (char byte : bytes)
            deliver(from.peer, byte);
}

void SerialFixture::put(Port &from, char byte, long long character, long long now, std::string &at_once)
{
    const SerialFault &f = from.fault;
    bool end_of_line = byte == '\r';
    if (f.kind != SerialFault::dead) {
        std::string out;
        if (f.kind == SerialFault::extra && end_of_line)
            out += 'X';
        if (f.kind == SerialFault::garble && from.at_line_start)
            byte = static_cast<char>(byte ^ 1);
        out += byte;
        for (char c : out) {
            if (character == 0 && from.on_wire.empty()) {
                at_once += c;
                continue;
            }
            // Each character's arrival is reckoned from the one before
            // it, not from when the fixture got round to it, so the
            // schedule never drifts; an idle wire starts afresh.
            long long due = std::max(now, from.wire_free_ns) + character;
            from.wire_free_ns = due;
            from.on_wire.push_back({due, c});
        }
    }
    from.at_line_start = end_of_line;
}

void SerialFixture::carry(Port &from, const char *data, size_t n)
{
    // The wire runs at what the receiving side has set: a UART takes a
    // character only once all its bits are in. Linux answers tcgetattr on a
    // master with its slave's settings; a pseudo-terminal keeps speed and
    // CSTOPB as set, but always reports CS8 and no parity, so 7-bit and
    // parity framings are timed as 8 bits without parity. The modem's USB
    // ports have no line to pace.
    long long character = 0;
    auto peer = ports_.find(from.peer);
    termios t;
    if (pacing_ && from.modem.empty() && peer != ports_.end() && ::tcgetattr(peer->second.master, &t) == 0)
        character = character_ns(t);
    if (from.fault.kind == SerialFault::slow)
        character = std::max(character, from.fault.delay_ms * 1000000LL);
    // The NMEA port takes nothing from the host: its wire runs the other way.
    const bool nowhere = from.modem == "nmea" || (from.modem.empty() && from.peer.empty());
    const long long now = now_ns();
    std::string at_once;
    for (size_t i = 0; i < n; ++i) {
        char byte = data[i];
        from.line += byte;
        bool end_of_line = byte == '\r';
        if (!nowhere)
            put(from, byte, character, now, at_once);
        if (end_of_line || from.line.size() >= 256)
            trace_line(from, nowhere ? "unplugged" : fault_name(from.fault));
    }
    if (!at_once.empty())
        hand_over(from, at_once);
}

void SerialFixture::from_modem(Port &port, const std::string &bytes)
{
    long long character = port.fault.kind == SerialFault::slow ? port.fault.delay_ms * 1000000LL : 0;
    const long long now = now_ns();
    std::string at_once;
    for (char byte : bytes)
        put(port, byte, character, now, at_once);
    if (!at_once.empty())
        hand_over(port, at_once);
}

long long SerialFixture::flush_due()
{
    const long long now = now_ns();
    long long next = -1;
    for (auto &[name, port] : ports_) {
        std::string due;
        while (!port.on_wire.empty() && port.on_wire.front().due_ns <= now) {
            due += port.on_wire.front().byte;
            port.on_wire.pop_front();
        }
        if (!due.empty())
            hand_over(port, due);
        if (!port.on_wire.empty() && (next < 0 || port.on_wire.front().due_ns < next))
            next = port.on_wire.front().due_ns;
        if (port.modem == "nmea" && port.next_epoch_ns >= 0 && modem_.gps_on()) {
            if (port.next_epoch_ns <= now) {
                from_modem(port, modem_.epoch(std::time(nullptr)));
                const SerialFault &f = port.fault;
                log_.line("modem " + name + " epoch " + gps_sky_name(modem_.sky()) +
                          (f.kind == SerialFault::dead ? std::string(" dead")
                           : f.kind == SerialFault::ok ? std::string(" to reader")
                                                       : std::string(" to reader ") + fault_name(f)));
                port.next_epoch_ns = next_epoch(now);
            }
            if (next < 0 || port.next_epoch_ns < next)
                next = port.next_epoch_ns;
        }
    }
    return next;
}

void SerialFixture::run()
{
    // The kernel may let a timed wait run 50 us long by default, more than
    // half a character at 115200 bit/s; a character must arrive when due.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    for (;;) {
        long long next_due = -1;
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
            next_due = flush_due();
            fds.assign(1, {wake_[0], POLLIN, 0});
            names.assign(1, "");
            if (inotify_ >= 0) {
                fds.push_back({inotify_, POLLIN, 0});
                names.push_back("");
            }
            for (auto &[name, port] : ports_) {
                // A full wire takes nothing more until it drains.
                fds.push_back({port.master, static_cast<short>(port.on_wire.size() < kWireBacklog ? POLLIN : 0), 0});
                names.push_back(name);
            }
        }
        // Nanosecond waits: at 115200 bit/s a character takes 87 us, and a
        // millisecond timer would hand them over in bursts.
        timespec wait{};
        if (next_due >= 0) {
            long long left = std::max(0LL, next_due - now_ns());
            wait.tv_sec = static_cast<time_t>(left / 1000000000LL);
            wait.tv_nsec = static_cast<long>(left % 1000000000LL);
        }
        if (::ppoll(fds.data(), fds.size(), next_due >= 0 ? &wait : nullptr, nullptr) < 0 && errno != EINTR)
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
            if (names[i].empty()) {
                if (fds[i].fd == inotify_)
                    follow_readers();
                continue;
            }
            auto it = ports_.find(names[i]);
            if (it == ports_.end() || it->second.master != fds[i].fd)
                continue;
            char buf[kWireBacklog];
            ssize_t n = ::read(fds[i].fd, buf, kWireBacklog - std::min(kWireBacklog - 1, it->second.on_wire.size()));
            if (n > 0)
                carry(it->second, buf, static_cast<size_t>(n));
        }
    }
}

} // namespace bench
