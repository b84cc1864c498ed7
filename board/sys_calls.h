// The system-call habits every library of the controller keeps, in one
// place: a call a signal interrupted is made again, a write writes all, a
// descriptor never ends up as 0 (which the libraries' tables read as "not
// open") and never reaches a program the application starts. C++ only and
// not installed: the libraries' own code uses it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace karvo_sys {

// Makes the call again while a signal interrupts it; its result otherwise.
template <class Call>
auto again_on_eintr(Call call)
{
    decltype(call()) result;
    do
        result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

// Closes fd and leaves errno as it was: a clean-up after a failure must not
// hide the failure's cause.
inline void close_keeping_errno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// A descriptor the kernel gave as 0 (standard input was closed) moved up,
// close-on-exec as every descriptor of the libraries; -1 with errno set when
// that fails (fd is closed then).
inline int off_standard_input(int fd)
{
    if (fd != 0)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close_keeping_errno(fd);
    return moved;
}

// open(2) with O_CLOEXEC always, again on EINTR, never as descriptor 0.
inline int open_cloexec(const char *path, int flags)
{
    const int fd = again_on_eintr([&] { return ::open(path, flags | O_CLOEXEC); });
    return fd < 0 ? fd : off_standard_input(fd);
}

// Writes all n bytes, going on after a short write; 0, or -1 with errno set
// (a write of nothing counts as a failure, errno EIO).
inline int write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = again_on_eintr([&] { return ::write(fd, p, n); });
        if (w < 0)
            return -1;
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

} // namespace karvo_sys
