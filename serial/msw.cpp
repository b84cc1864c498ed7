#include "msw.h"
#include "armplat.h"
#include "rio.h"
#include "serial_internal.h"
#include "sio.h"
#include "timer.h"
#include "sys_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace karvo_serial {

// Indexed by port number minus 1; 0 marks a slot with no open port.
int32_t _fd[kPortSlots] = {};

namespace {

constexpr uint16_t kOk = 0;
constexpr uint16_t kFormat = 1;
constexpr uint16_t kBadPort = 2;
constexpr uint16_t kBadSpeed = 3;
constexpr uint16_t kTimeout = 15;
constexpr uint16_t kWriteFailed = 65535;

constexpr size_t kTextMax = 250;
constexpr int kReplyMax = 250;

// Numbers 51 to 59 are refused even though the table has entries for them.
bool has_slot(uint8_t port) { return (port >= 1 && port <= 50) || (port >= 60 && port <= kPortSlots); }

// The descriptor of an open port, or 0 for a port without a slot or a slot
// that holds none: 0 must never reach read or write (standard input).
int port_fd(uint8_t port) { return has_slot(port) ? _fd[port - 1] : 0; }

using DevicePath = char[16];

// Ports 1 to 5 per board; the columns follow the board identity.
constexpr const char *kFirstPorts[4][5] = {
    {"/dev/ttymxc2", "/dev/ttyUSB2", "/dev/ttymxc3", "/dev/ttyUSB0", "/dev/ttymxc1"}, // 29, 13
    {"/dev/ttymxc1", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"},        // 25
    {"/dev/ttymxc1", nullptr, "/dev/ttyS1", nullptr, nullptr},                      // 26
    {"/dev/ttyO0", nullptr, nullptr, nullptr, nullptr},                              // any other
};

// Picks the device path from port and board. Ports 6 to 50 are shifted by two, so 6 is /dev/ttyS4
// and 50 is /dev/ttyS48; ports 60 to 66 are /dev/ttyUSB0 to /dev/ttyUSB6. False means that the
// board has no device for the number.
bool device_for(uint8_t port, int identity, DevicePath &path)
{
    if (port >= 1 && port <= 5) {
        int column = 3;
        if (identity == KARVO_ID_3350 || identity == KARVO_ID_3350_4G)
            column = 0;
        else if (identity == KARVO_ID_7X60)
            column = 1;
        else if (identity == KARVO_ID_E7X60)
            column = 2;
        const char *device = kFirstPorts[column][port - 1];
        if (!device)
            return false;
        std::snprintf(path, sizeof path, "%s", device);
        return true;
    }
    if (port >= 6 && port <= 50) {
        std::snprintf(path, sizeof path, "/dev/ttyS%d", port - 2);
        return true;
    }
    if (port >= 60 && port <= 66) {
        std::snprintf(path, sizeof path, "/dev/ttyUSB%d", port - 60);
        return true;
    }
    return false;
}

// The termios B constants are codes that need not equal the rate, so the number is translated and
// an unlisted rate refused.
bool speed_code(uint32_t baud, uint32_t &code)
{
    switch (baud) {
    case 1200: code = B1200; return true;
    case 2400: code = B2400; return true;
    case 4800: code = B4800; return true;
    case 9600: code = B9600; return true;
    case 19200: code = B19200; return true;
    case 38400: code = B38400; return true;
    case 57600: code = B57600; return true;
    case 115200: code = B115200; return true;
    default: return false;
    }
}

bool size_bits(uint8_t data_bits, uint32_t &bits)
{
    switch (data_bits) {
    case 5: bits = CS5; return true;
    case 6: bits = CS6; return true;
    case 7: bits = CS7; return true;
    case 8: bits = CS8; return true;
    default: return false;
    }
}

// Turns a read result into a status: negative is an error, 0 means nothing came in time, and a
// positive value is success.
uint16_t status_of(int result)
{
    if (result < 0)
        return kFormat;
    return result == 0 ? kTimeout : kOk;
}

// Only the low byte fits the terminal's timer, so 255 is the longest timeout; 256 becomes 0 and
// 300 becomes 44.
uint8_t vtime_of(uint16_t timeout) { return static_cast<uint8_t>(timeout & 0xFFu); }

// Looks at no more than 251 characters, so text of 250 passes and a longer one is refused without
// a search for its end.
bool too_long(const char *text) { return ::strnlen(text, kTextMax + 1) > kTextMax; }

void drop_cr(char *text)
{
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\r')
        text[n - 1] = '\0';
}

uint16_t send_line(uint8_t port, const char *text, uint16_t chksum)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    if (!text || too_long(text))
        return kFormat;
    // Two bytes more than the longest accepted text, which is why the length check must come
    // first.
    char line[kTextMax + 2];
    _rio_gum_cr(line, text);
    const int r = chksum ? rio_send_cs(fd, line) : rio_send(fd, line);
    return r == 0 ? kOk : kWriteFailed;
}

// Shared by Receive_Cmd and Receive_String. With fresh_only the input is flushed first and one
// final CR is removed; without it, a line that arrived before the call is kept and its CR stays,
// as a caller that sends on one port and then reads another needs.
uint16_t receive_line(uint8_t port, char *result, uint16_t timeout, uint16_t chksum, bool fresh_only)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    if (!result)
        return kFormat;
    if (fresh_only)
        sio_set_timer(fd, 0, vtime_of(timeout));
    else
        sio_set_timer_no_flush(fd, 0, vtime_of(timeout));
    const int r = chksum ? rio_readt_cs(fd, result, kReplyMax, nullptr) : rio_readt(fd, result, kReplyMax, nullptr);
    // Runs after a timeout or an error as well, so result must hold a terminated string by then.
    if (fresh_only)
        drop_cr(result);
    return status_of(r);
}

uint16_t low16(uint64_t value) { return static_cast<uint16_t>(value & 0xFFFFu); }

} // namespace
} // namespace karvo_serial

using namespace karvo_serial;

extern "C" uint16_t Open_Com(uint8_t port, uint32_t baud, uint8_t data_bits, uint8_t parity, uint8_t stop)
{
    int identity = 0;
    // The identity comes from files the board code opens and tries; errno is
    // left for what the port's own open says.
    const int caller_errno = errno;
    const int rc = karvo_read_pacid(&identity);
    errno = caller_errno;
    if (rc == 3)
        identity = 0;
    else if (rc != 0)
        return kWriteFailed;

    DevicePath path;
    if (!has_slot(port) || !device_for(port, identity, path))
        return kBadPort;
    uint32_t speed = 0;
    if (!speed_code(baud, speed))
        return kBadSpeed;
    uint32_t bits = 0;
    if (!size_bits(data_bits, bits) || parity > 2 || (stop != 0 && stop != 2))
        return kFormat;

    const int fd = sio_open(path, speed, bits, parity, stop);
    if (fd == 0)
        return kBadPort;
    _fd[port - 1] = fd;
    return kOk;
}

extern "C" uint16_t Close_Com(uint8_t port)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    // When closing fails, the slots keep the descriptor and the port still counts as open.
    if (sio_close(fd) != 0)
        return kFormat;
    // Two port numbers can name one device (4 and 60 on a KR-3350) and so
    // hold one descriptor; neither may keep it once it is closed, or it
    // would reach whatever file gets that number next.
    for (int32_t &slot : _fd) {
        if (slot == fd)
            slot = 0;
    }
    return kOk;
}

extern "C" uint16_t Send_Cmd(uint8_t port, const char *cmd, uint16_t chksum) { return send_line(port, cmd, chksum); }

extern "C" uint16_t Receive_Cmd(uint8_t port, char *result, uint16_t timeout, uint16_t chksum)
{
    return receive_line(port, result, timeout, chksum, false);
}

// Sends a line and waits for its answer, which is returned without its final CR. The timer is set
// before sending, so that setting it cannot discard the answer.
extern "C" uint16_t Send_Receive_Cmd(uint8_t port, const char *cmd, char *result, uint16_t timeout, uint16_t chksum,
                                     uint16_t *elapsed)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    if (!cmd || !result || too_long(cmd))
        return kFormat;
    char line[kTextMax + 2];
    _rio_gum_cr(line, cmd);
    sio_set_timer(fd, 0, vtime_of(timeout));
    uint64_t us = 0;
    const int r = chksum ? rio_send_readt_cs(fd, line, result, kReplyMax, &us)
                         : rio_send_readt(fd, line, result, kReplyMax, &us);
    drop_cr(result);
    // Only the low 16 bits of the time are handed back, so a count of 70000 shows as 4464.
    if (elapsed)
        *elapsed = low16(us);
    return status_of(r);
}

extern "C" uint16_t Send_String(uint8_t port, const char *str, uint16_t chksum) { return send_line(port, str, chksum); }

extern "C" uint16_t Receive_String(uint8_t port, char *result, uint16_t timeout, uint16_t chksum)
{
    return receive_line(port, result, timeout, chksum, true);
}

extern "C" uint16_t Send_Binary(uint8_t port, const void *data, int length)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    if (length < 0 || (!data && length > 0))
        return kWriteFailed;
    const ssize_t w = karvo_sys::again_on_eintr([&] { return ::write(fd, data, static_cast<size_t>(length)); });
    return low16(static_cast<uint64_t>(w));
}

extern "C" uint16_t Receive_Binary(uint8_t port, char *buffer, uint16_t timeout, uint16_t size, void *unused)
{
    (void)unused;
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    if (!buffer)
        return kFormat;
    sio_set_timer(fd, 0, vtime_of(timeout));
    // The caller learns only whether bytes came, not how many.
    return status_of(rio_read(fd, buffer, size));
}

extern "C" uint16_t Send_Receive(uint8_t port, const void *data, uint16_t length, char *reply, uint16_t max,
                                 uint16_t timeout, uint16_t *elapsed)
{
    const int64_t start = _time_get_todMS();
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    // Milliseconds since start, modulo 65536: all a 16-bit elapsed holds.
    auto took = [start] { return low16(static_cast<uint64_t>(_time_get_todMS()) - static_cast<uint64_t>(start)); };
    auto report = [elapsed](uint16_t ms) {
        if (elapsed)
            *elapsed = ms;
    };
    if ((!data && length > 0) || (!reply && max > 0)) {
        report(took());
        return kWriteFailed;
    }
    sio_set_timer(fd, 0, 0);
    const ssize_t w = karvo_sys::again_on_eintr([&] { return ::write(fd, data, length); });
    if (w < 0) {
        report(took());
        return kWriteFailed;
    }
    uint16_t count = 0;
    while (count < max) {
        char c;
        const ssize_t r = ::read(fd, &c, 1);
        const uint16_t ms = took();
        report(ms);
        if (r < 0 && errno != EINTR)
            return count;
        if (r == 1)
            reply[count++] = c;
        if (ms > timeout)
            return count;
    }
    report(took());
    return max;
}

extern "C" uint16_t Disable_CTSRTS(uint8_t port)
{
    const int fd = port_fd(port);
    if (fd == 0)
        return kBadPort;
    sio_set_ctsrts(fd, 0);
    return kOk;
}

// The division drops the remainder, so 1999 microseconds count as 1 millisecond.
extern "C" int64_t _time_get_todMS(void) { return _time_get_tod() / 1000; }
