/*
 * Builds a pseudo-terminal pair for each PtyLine: the test writes and reads on the master, while a
 * second descriptor on the slave side looks at settings and waiting input without consuming any.
 * The free functions look at the process and at the library's registry instead, to show what an
 * open or close left behind.
 */
#include "pty_line.h"
#include "serial_internal.h"
#include "sio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <pty.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr int kPatienceMs = 5000;
}

PtyLine::PtyLine()
{
    char name[128] = "";
    if (::openpty(&master_, &observer_, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
    }
    path_ = name;
}

PtyLine::~PtyLine()
{
    // A test that failed half-way must not leave its port registered for
    // the next test, which gets a new pseudo-terminal under another path.
    if (int fd = karvo_serial::_sio_device(path()))
        sio_close(fd);
    ::close(observer_);
    ::close(master_);
}

termios PtyLine::settings() const
{
    termios t{};
    EXPECT_EQ(::tcgetattr(observer_, &t), 0);
    return t;
}

void PtyLine::set_settings(const termios &t) const { EXPECT_EQ(::tcsetattr(observer_, TCSANOW, &t), 0); }

void PtyLine::send(std::string_view bytes) const
{
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

size_t PtyLine::pending() const
{
    int n = 0;
    EXPECT_EQ(::ioctl(observer_, FIONREAD, &n), 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyLine::wait_pending(size_t n) const
{
    for (int waited = 0; waited < kPatienceMs; ++waited) {
        if (pending() >= n)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << n << " bytes never reached the device";
}

std::string PtyLine::received_through(char last) const
{
    std::string got;
    pollfd p{master_, POLLIN, 0};
    // The patience starts anew for each byte, so a slow sender can take longer than kPatienceMs in
    // total.
    while (::poll(&p, 1, kPatienceMs) == 1) {
        char c;
        if (::read(master_, &c, 1) != 1)
            break;
        got += c;
        if (c == last)
            break;
    }
    return got;
}

std::string describe(const termios &t)
{
    char line[512];
    int n = std::snprintf(line, sizeof line, "i=%#x o=%#x c=%#x l=%#x ispeed=%u ospeed=%u cc=",
                          static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                          static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag),
                          static_cast<unsigned>(cfgetispeed(&t)), static_cast<unsigned>(cfgetospeed(&t)));
    std::string s(line, static_cast<size_t>(n));
    for (unsigned i = 0; i < NCCS; ++i)
        s += std::to_string(t.c_cc[i]) + ",";
    return s;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        // Counts "." and ".." and the descriptor of the directory being read as well, so only the
        // difference between two calls means anything.
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

int registry_entries(int fd)
{
    int n = 0;
    // Goes through the whole list, so a descriptor registered twice gives 2.
    for (auto *e = karvo_serial::sio_list; e; e = e->next)
        n += e->fd == fd;
    return n;
}

termios applied(int fd)
{
    for (auto *e = karvo_serial::sio_list; e; e = e->next) {
        // Returned as a copy, which stays valid after the entry is gone.
        if (e->fd == fd)
            return *e->settings;
    }
    ADD_FAILURE() << "descriptor " << fd << " is not registered";
    return {};
}
