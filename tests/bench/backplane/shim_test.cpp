// The driver shim as a program meets it: every way of making, copying and
// closing a slot descriptor, and that requests follow the descriptor.
#include "backplane_test.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/syscall.h>

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int __ioctl(int fd, unsigned long request, ...);
}

namespace {

class Shim : public BackplaneTest {
protected:
    // The device a descriptor reaches, read from the log of one request on
    // it: "slot2 ..." -> 2; -1 when the request reached no model.
    int device_of(int fd)
    {
        model().clear_log();
        bench::SlotRequest r{.offset = 0};
        ::ioctl(fd, bench::slot_command(cmd::READ_REG), &r);
        auto log = take_log();
        if (log.size() != 1 || log[0].rfind("slot", 0) != 0)
            return -1;
        return log[0][4] - '0';
    }
};

TEST_F(Shim, EveryOpenEntryPointReachesTheDevice)
{
    int dev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    const std::pair<const char *, std::function<int()>> opens[] = {
        {"open", [] { return ::open("/dev/slot2", O_RDWR); }},
        {"open64", [] { return ::open64("/dev/slot2", O_RDWR); }},
        {"openat", [] { return ::openat(AT_FDCWD, "/dev/slot2", O_RDWR); }},
        {"openat in /dev", [dev] { return ::openat(dev, "slot2", O_RDWR); }},
        {"openat64", [dev] { return ::openat64(dev, "slot2", O_RDWR); }},
        {"__open_2", [] { return __open_2("/dev/slot2", O_RDWR); }},
        {"__open64_2", [] { return __open64_2("/dev//slot2", O_RDWR); }},
        {"__openat_2", [dev] { return __openat_2(dev, "../dev/slot2", O_RDWR); }},
        {"__openat64_2", [] { return __openat64_2(AT_FDCWD, "/dev/slot2", O_RDWR); }},
        {"creat", [] { return ::creat("/dev/slot2", 0644); }},
    };
    for (const auto &[name, how] : opens) {
        int fd = how();
        ASSERT_GT(fd, 2) << name << ": " << std::strerror(errno);
        EXPECT_EQ(device_of(fd), 2) << name;
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << name;
        EXPECT_EQ(::close(fd), 0) << name;
    }
    ::close(dev);
}

// The C library opens a stream's descriptor itself, behind the shim's open.
// (That fclose is traced as a close, the bench's tests see in the trace.)
TEST_F(Shim, StreamsOfTheCLibraryReachTheDevice)
{
    const std::pair<const char *, FILE *(*)(const char *, const char *)> opens[] = {
        {"fopen", [](const char *path, const char *mode) { return std::fopen(path, mode); }},
        {"fopen64", [](const char *path, const char *mode) { return ::fopen64(path, mode); }},
    };
    for (const auto &[name, how] : opens) {
        FILE *stream = how("/dev/slot4", "r+");
        ASSERT_NE(stream, nullptr) << name << ": " << std::strerror(errno);
        EXPECT_EQ(device_of(::fileno(stream)), 4) << name;
        EXPECT_EQ(std::fclose(stream), 0) << name;
    }
    errno = 0;
    EXPECT_EQ(std::fopen("/dev/slot4", "q"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(model().log().empty());
}

TEST_F(Shim, MissingDevicesAndPathsThatAreNotSlots)
{
    model().set_devices({0, 1, 2, 3, 5, 6, 7, 8, 9});
    EXPECT_EQ(::open("/dev/slot4", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open("/dev/slot4", O_RDWR | O_CREAT, 0644), -1) << "never made on the host";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open("/dev/slot3", O_RDONLY | O_DIRECTORY), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Names that only look like slot devices go to the C library.
    for (const char *path : {"/dev/slot10", "/dev/slot", "/nonexistent/slot3", "/dev/slot3x"}) {
        errno = 0;
        EXPECT_EQ(::open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    EXPECT_TRUE(model().log().empty());
}

TEST_F(Shim, CopiesFollowTheDeviceAndClosesForgetIt)
{
    int fd = open_slot(5);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Each copy ends either closed or with another file duplicated onto it.
    struct Copy {
        const char *how;
        std::function<int(int)> make;
        bool replaced;
    };
    const Copy copies[] = {
        {"dup", [](int f) { return ::dup(f); }, false},
        {"dup2", [](int f) { return ::dup2(f, 40); }, true},
        {"dup3", [](int f) { return ::dup3(f, 41, O_CLOEXEC); }, false},
        {"F_DUPFD", [](int f) { return ::fcntl(f, F_DUPFD, 42); }, true},
        {"F_DUPFD_CLOEXEC", [](int f) { return ::fcntl(f, F_DUPFD_CLOEXEC, 43); }, false},
    };
    for (const auto &c : copies) {
        int copy = c.make(fd);
        ASSERT_GE(copy, 0) << c.how;
        EXPECT_EQ(device_of(copy), 5) << c.how;
        // The copy outlives the original.
        int original = ::dup(fd);
        ::close(fd);
        EXPECT_EQ(device_of(copy), 5) << c.how;
        fd = original;
        // Closed, or replaced by another file: the number is no slot any more.
        if (!c.replaced) {
            ::close(copy);
            EXPECT_EQ(device_of(copy), -1) << c.how;
        } else {
            ASSERT_EQ(::dup2(p[0], copy), copy);
            EXPECT_EQ(device_of(copy), -1) << c.how;
            int pending = -1;
            EXPECT_EQ(::ioctl(copy, FIONREAD, &pending), 0) << "the pipe's own ioctl, " << c.how;
            ::close(copy);
        }
    }
    ::close(fd);
    ::close(p[0]);
    ::close(p[1]);
}

// A descriptor closed where the shim cannot see it must not make a later
// file with the same number answer as a slot.
TEST_F(Shim, NumberReusedAfterAClosePastTheShim)
{
    int fd = ::open("/dev/slot1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::syscall(SYS_close, fd), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::dup2(p[0], fd), fd);
    ASSERT_EQ(::write(p[1], "abc", 3), 3);
    int pending = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    EXPECT_TRUE(model().log().empty());
    for (int f : {fd, p[0], p[1]})
        ::close(f);
}

TEST_F(Shim, ErrorsReachTheCallerThroughBothIoctlEntryPoints)
{
    int fd = open_slot(0);
    model().fail(bench::slot_command(cmd::READ_SN), EIO, 1);
    bench::SlotRequest r{};
    errno = 0;
    EXPECT_EQ(__ioctl(fd, bench::slot_command(cmd::READ_SN), &r), -1);
    EXPECT_EQ(errno, EIO);
    model().serial_number[0] = 0x4b;
    EXPECT_EQ(__ioctl(fd, bench::slot_command(cmd::READ_SN), &r), 0);
    EXPECT_EQ(r.high, 0x4b000000u);
    // A request number a caller passed through a sign-extending int reaches
    // the driver as the kernel gives it: 32 bits.
    int as_int = static_cast<int>(bench::slot_command(cmd::READ_SN));
    EXPECT_EQ(::ioctl(fd, static_cast<unsigned long>(as_int), &r), 0);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"slot0 READ_SN failed EIO", "slot0 READ_SN -> high=0x4b000000 low=0",
                                                    "slot0 READ_SN -> high=0x4b000000 low=0"}));
}

} // namespace
