#include "rio.h"
#include "serial_internal.h"
#include "sys_calls.h"
#include "timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace karvo_serial {
namespace {

// Framing and checking share this test, so both sum the same stretch of text.
bool ends_command(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// The mask keeps the index within 0-15, so callers may pass a whole sum.
char hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 0xFu]; }

// Copies the command characters of in to out and returns their count; sum
// gets their byte sum (unsigned, so that any length only wraps).
size_t copy_command(char *out, const char *in, unsigned &sum)
{
    size_t n = 0;
    sum = 0;
    if (in) {
        for (; !ends_command(in[n]); ++n) {
            out[n] = in[n];
            sum += static_cast<unsigned char>(in[n]);
        }
    }
    return n;
}

// A short write on a terminal is not an error of the line, so the rest is
// written too: reporting success for half a command would be worse.
int write_all(int fd, const char *data, size_t n) { return karvo_sys::write_all(fd, data, n); }

ssize_t read_some(int fd, void *buf, size_t n)
{
    return karvo_sys::again_on_eintr([&] { return ::read(fd, buf, n); });
}

void set_elapsed(uint64_t *elapsed, int64_t start)
{
    if (!elapsed)
        return;
    const int64_t now = _time_get_tod();
    // A clock stepped back would otherwise show as an exchange of ages.
    *elapsed = now > start ? static_cast<uint64_t>(now) - static_cast<uint64_t>(start) : 0;
}

// The bounded scan stops at 125 characters. Characters after a CR count as well, although they
// would not be sent.
bool too_long_for_checksum(const char *text) { return ::strnlen(text, RIO_CS_TEXT_MAX + 1) > RIO_CS_TEXT_MAX; }

int send_checksummed(int fd, const char *text)
{
    if (!text || too_long_for_checksum(text))
        return -1;
    // 124 characters without a CR, two digits, CR and NUL fill these 128 bytes exactly.
    char frame[RIO_CS_TEXT_MAX + 4];
    _rio_gum_chksum(frame, text);
    return write_all(fd, frame, std::strlen(frame));
}

int send_plain(int fd, const char *text)
{
    if (!text)
        return -1;
    return write_all(fd, text, std::strlen(text));
}

int read_once(int fd, char *buf, int size, bool checked)
{
    if (!buf || size < 0)
        return -1;
    ssize_t r = read_some(fd, buf, static_cast<size_t>(size));
    if (r < 0)
        return -1;
    // r can equal size, which is why buf needs one byte more.
    buf[r] = '\0';
    if (checked && _rio_chksum(buf) != 0)
        return -1;
    return static_cast<int>(r);
}

int read_line(int fd, char *buf, int max, int64_t start, uint64_t *elapsed, bool checked, bool report)
{
    int count = 0;
    while (count < max) {
        char c;
        ssize_t r = read_some(fd, &c, 1);
        // Bytes stored so far stay in buf, but their count is lost: a time-out after five bytes
        // returns 0, not 5.
        if (r <= 0) {
            buf[count] = '\0';
            set_elapsed(elapsed, start);
            return r == 0 ? 0 : -1;
        }
        buf[count++] = c;
        if (c == '\r')
            break;
    }
    buf[count] = '\0';
    if (checked && _rio_chksum(buf) != 0) {
        set_elapsed(elapsed, start);
        return -1;
    }
    if (report)
        std::printf("rio_readt_cs_r=%d \n", count);
    set_elapsed(elapsed, start);
    return count;
}

bool usable(const char *buf, int max) { return buf && max >= 0; }

int send_then_read_line(int fd, const char *text, char *buf, int max, uint64_t *elapsed, bool checked)
{
    const int64_t start = _time_get_tod();
    if (!usable(buf, max)) {
        set_elapsed(elapsed, start);
        return -1;
    }
    if ((checked ? send_checksummed(fd, text) : send_plain(fd, text)) != 0) {
        // Empties the buffer so that a failed send cannot leave an earlier reply to be taken for a
        // new one.
        buf[0] = '\0';
        set_elapsed(elapsed, start);
        return -1;
    }
    return read_line(fd, buf, max, start, elapsed, checked, false);
}

int timed_read(int fd, char *buf, int max, uint64_t *elapsed, bool checked)
{
    const int64_t start = _time_get_tod();
    if (!usable(buf, max)) {
        set_elapsed(elapsed, start);
        return -1;
    }
    // The second checked is the report flag, so the line is printed for the checksummed receive
    // but not for the plain one.
    return read_line(fd, buf, max, start, elapsed, checked, checked);
}

} // namespace
} // namespace karvo_serial

using namespace karvo_serial;

extern "C" void _rio_gum_cr(char *out, const char *in)
{
    if (!out)
        return;
    unsigned sum;
    size_t n = copy_command(out, in, sum);
    out[n] = '\r';
    out[n + 1] = '\0';
}

extern "C" void _rio_gum_chksum(char *out, const char *in)
{
    if (!out)
        return;
    unsigned sum;
    size_t n = copy_command(out, in, sum);
    // Higher bits drop out here: a sum of 0x183 gives the digits 83.
    out[n] = hex_digit(sum >> 4);
    out[n + 1] = hex_digit(sum);
    out[n + 2] = '\r';
    out[n + 3] = '\0';
}

extern "C" int _rio_chksum(const char *text)
{
    if (!text)
        return -1;
    size_t n = 0;
    unsigned sum = 0;
    for (; !ends_command(text[n]); ++n)
        sum += static_cast<unsigned char>(text[n]);
    // Keeps n - 2 below from wrapping round.
    if (n < 2)
        return -1;
    const char high = text[n - 2];
    const char low = text[n - 1];
    // The loop summed the two digits as well, so they are taken out again. For AB83 the total 238
    // less 56 and 51 leaves 131, which is 0x83 and matches.
    sum -= static_cast<unsigned char>(high) + static_cast<unsigned>(static_cast<unsigned char>(low));
    return hex_digit(sum >> 4) == high && hex_digit(sum) == low ? 0 : -1;
}

extern "C" int rio_send(int fd, const char *text) { return send_plain(fd, text); }

extern "C" int rio_send_cs(int fd, const char *text) { return send_checksummed(fd, text); }

extern "C" int rio_read(int fd, char *buf, int size) { return read_once(fd, buf, size, false); }

extern "C" int rio_read_cs(int fd, char *buf, int size) { return read_once(fd, buf, size, true); }

extern "C" int rio_readt(int fd, char *buf, int max, uint64_t *elapsed) { return timed_read(fd, buf, max, elapsed, false); }

extern "C" int rio_readt_cs(int fd, char *buf, int max, uint64_t *elapsed)
{
    return timed_read(fd, buf, max, elapsed, true);
}

extern "C" int rio_send_read(int fd, const char *text, char *buf, int size)
{
    // The buffer is checked first, so an unusable one means that nothing is sent.
    if (!usable(buf, size) || send_plain(fd, text) != 0)
        return -1;
    return read_once(fd, buf, size, false);
}

extern "C" int rio_send_read_cs(int fd, const char *text, char *buf, int size)
{
    if (!usable(buf, size) || send_checksummed(fd, text) != 0)
        return -1;
    return read_once(fd, buf, size, true);
}

extern "C" int rio_send_readt(int fd, const char *text, char *buf, int max, uint64_t *elapsed)
{
    return send_then_read_line(fd, text, buf, max, elapsed, false);
}

extern "C" int rio_send_readt_cs(int fd, const char *text, char *buf, int max, uint64_t *elapsed)
{
    return send_then_read_line(fd, text, buf, max, elapsed, true);
}
