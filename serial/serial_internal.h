// Process-wide state and internal helpers of the serial library. C++ only:
// applications use sio.h, timer.h, rio.h and msw.h; the library's own tests
// reach the registry, the port table and the clock-free timer arithmetic here.
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <termios.h>

namespace karvo_serial {

struct sio_entry {
    sio_entry *next;
    int32_t fd;
    char *device; // owned copy of the path given to sio_open, or nullptr
    termios *settings;
    termios *saved_settings;
};

// Head of the port registry; entries are appended at the tail.
extern sio_entry *sio_list;

// Descriptor of the first entry registered under path (byte-wise equal), or 0.
int _sio_device(const char *path);
// The entry for fd, appended as a new zero-filled entry if there is none;
// nullptr only when memory runs out.
sio_entry *_sio_follow(int fd);
// Unlinks and frees the entry for fd: 0, or -1 when there is none.
int _sio_trim(int fd);

// The timer functions with "now" given, so that their arithmetic can be
// checked against chosen times.
int64_t tod_of(const timeval &now);
timeval deadline_after(const timeval &now, uint64_t interval);
int out_at(const timeval &now, const timeval &deadline);

// COM-port table: the descriptor of port p at position p - 1, 0 when closed.
// 51-59 never hold one (those ports have no device).
constexpr int kPortSlots = 66;
extern int32_t _fd[kPortSlots];

} // namespace karvo_serial
