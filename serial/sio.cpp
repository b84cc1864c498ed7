#include "sio.h"
#include "serial_internal.h"
#include "sys_calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <termios.h>
#include <unistd.h>

static_assert(sizeof(speed_t) <= sizeof(uint32_t) && sizeof(tcflag_t) <= sizeof(uint32_t),
              "termios codes must pass through the 32-bit arguments unchanged");

namespace karvo_serial {

sio_entry *sio_list = nullptr;

namespace {

sio_entry *find(int fd)
{
    for (sio_entry *e = sio_list; e; e = e->next) {
        if (e->fd == fd)
            return e;
    }
    return nullptr;
}

// The registry is allocated with the C library alone, so that a C program
// links this library without the C++ runtime.
void free_entry(sio_entry *e)
{
    std::free(e->settings);
    std::free(e->saved_settings);
    std::free(e->device);
    std::free(e);
}

// Close-on-exec: a port the application has open is no business of the
// programs it starts (the console's shell lines), and never descriptor 0,
// which every caller reads as "no port".
int open_device(const char *path) { return karvo_sys::open_cloexec(path, O_RDWR | O_NOCTTY); }

// A failed open leaves nothing behind: neither the entry nor the descriptor;
// errno still tells why it failed.
int give_up(int fd)
{
    karvo_sys::close_keeping_errno(fd);
    const int saved = errno;
    _sio_trim(fd);
    errno = saved;
    return 0;
}

void apply(int fd, int queue, const termios &t)
{
    if (queue >= 0)
        ::tcflush(fd, queue);
    ::tcsetattr(fd, TCSANOW, &t);
}

} // namespace

int _sio_device(const char *path)
{
    if (!path)
        return 0;
    for (sio_entry *e = sio_list; e; e = e->next) {
        if (e->device && std::strcmp(e->device, path) == 0)
            return e->fd;
    }
    return 0;
}

sio_entry *_sio_follow(int fd)
{
    if (sio_entry *e = find(fd))
        return e;
    auto *e = static_cast<sio_entry *>(std::calloc(1, sizeof(sio_entry)));
    if (!e)
        return nullptr;
    e->settings = static_cast<termios *>(std::calloc(1, sizeof(termios)));
    e->saved_settings = static_cast<termios *>(std::calloc(1, sizeof(termios)));
    if (!e->settings || !e->saved_settings) {
        free_entry(e);
        return nullptr;
    }
    e->fd = fd;
    sio_entry **tail = &sio_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return e;
}

int _sio_trim(int fd)
{
    for (sio_entry **link = &sio_list; *link; link = &(*link)->next) {
        if ((*link)->fd == fd) {
            sio_entry *e = *link;
            *link = e->next;
            free_entry(e);
            return 0;
        }
    }
    return -1;
}

} // namespace karvo_serial

using namespace karvo_serial;

extern "C" int sio_open(const char *device, uint32_t speed, uint32_t size_bits, int parity, int stop)
{
    if (!device)
        return 0;
    int fd = _sio_device(device);
    const bool fresh = fd == 0;
    if (fresh) {
        fd = open_device(device);
        if (fd <= 0)
            return 0;
    }
    sio_entry *e = _sio_follow(fd);
    if (!e) {
        karvo_sys::close_keeping_errno(fd);
        return 0;
    }
    if (fresh) {
        // An entry under this number can only be left over from a descriptor
        // closed behind our back; it now belongs to this path.
        char *copy = ::strdup(device);
        if (!copy)
            return give_up(fd);
        std::free(e->device);
        e->device = copy;
    }

    // Without the device's own settings there would be nothing sane to put
    // back at close (a zeroed record means speed 0: hang up), so such a
    // device is refused.
    if (::tcgetattr(fd, e->saved_settings) != 0 || ::tcgetattr(fd, e->settings) != 0)
        return give_up(fd);

    termios &t = *e->settings;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)
        return give_up(fd);

    // Bits outside the size field would land in other control flags.
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | (size_bits & CSIZE);

    bool framing_ok = true;
    switch (parity) {
    case 0: t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    default: framing_ok = false;
    }
    if (framing_ok) {
        switch (stop) {
        case 0: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
        case 2: t.c_cflag |= CSTOPB; break;
        default: framing_ok = false;
        }
    }
    if (!framing_ok) {
        ::tcsetattr(fd, TCSANOW, e->saved_settings);
        return give_up(fd);
    }

    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST | OLCUC | ONLCR | OCRNL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    for (int i : {VINTR, VQUIT, VERASE, VKILL, VSWTC, VSTART, VSTOP, VSUSP, VEOL, VREPRINT, VDISCARD, VWERASE, VLNEXT,
                  VEOL2})
        t.c_cc[i] = 0;
    t.c_cc[VEOF] = 4;
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;

    ::tcsetattr(fd, TCSAFLUSH, &t);
    return fd;
}

extern "C" int sio_close(int fd)
{
    // 0 is standard input, never a port of ours.
    if (fd <= 0)
        return -1;
    if (sio_entry *e = find(fd)) {
        ::tcsetattr(fd, TCSANOW, e->saved_settings);
        _sio_trim(fd);
    }
    return ::close(fd) == 0 ? 0 : -1;
}

extern "C" void sio_set_noncan(int fd)
{
    if (sio_entry *e = find(fd)) {
        e->settings->c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        e->settings->c_lflag &= ~static_cast<tcflag_t>(ICANON);
        apply(fd, TCIFLUSH, *e->settings);
    }
}

extern "C" void sio_set_canon(int fd)
{
    if (sio_entry *e = find(fd)) {
        e->settings->c_iflag |= ICRNL;
        e->settings->c_lflag |= ICANON;
        apply(fd, TCIFLUSH, *e->settings);
    }
}

extern "C" void sio_set_timer(int fd, uint8_t vmin, uint8_t vtime)
{
    if (sio_entry *e = find(fd)) {
        e->settings->c_cc[VMIN] = vmin;
        e->settings->c_cc[VTIME] = vtime;
        apply(fd, TCIFLUSH, *e->settings);
    }
}

extern "C" void sio_set_timer_no_flush(int fd, uint8_t vmin, uint8_t vtime)
{
    if (sio_entry *e = find(fd)) {
        e->settings->c_cc[VMIN] = vmin;
        e->settings->c_cc[VTIME] = vtime;
        apply(fd, -1, *e->settings);
    }
}

extern "C" int sio_set_baud(int fd, uint32_t speed)
{
    sio_entry *e = find(fd);
    if (!e)
        return -1;
    if (::cfsetispeed(e->settings, speed) != 0 || ::cfsetospeed(e->settings, speed) != 0) {
        give_up(fd);
        return -1;
    }
    ::tcflush(fd, TCIOFLUSH);
    ::tcsetattr(fd, TCSAFLUSH, e->settings);
    // A bare CR closes whatever the module gathered at the old speed as one
    // unusable line, so the next command starts clean.
    (void)!::write(fd, "\r", 1);
    return 0;
}

extern "C" void sio_set_ctsrts(int fd, int on)
{
    if (sio_entry *e = find(fd)) {
        if (on)
            e->settings->c_cflag |= CRTSCTS;
        else
            e->settings->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        apply(fd, TCIFLUSH, *e->settings);
    }
}
