// What the backplane tests share: a model just switched on for every test,
// and requests made the way a program makes them, through the C library's
// entry points that the shim stands in for.
#pragma once

#include "backplane.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace cmd {
enum : unsigned {
    SYS_STATUS = 0x00, SET_SIGNAL = 0x01, READ_REG = 0x02, WRITE_REG = 0x03, SELECT = 0x04,
    EEP_READ = 0x05, EEP_WRITE = 0x06, EEP_ENABLE = 0x07, EEP_DISABLE = 0x08, READ_SN = 0x09,
    SRAM_READ = 0x1a, SRAM_WRITE = 0x1b, WDT_ENABLE = 0x1c, WDT_DISABLE = 0x1d, WDT_SW_EVENT = 0x1e,
    WDT_CLEAR_EVENT = 0x1f, TIMER_ENABLE = 0x20, TIMER_DISABLE = 0x21, READ_DO = 0x22, SET_LED = 0x24,
    WDT_REFRESH = 0x28,
};
} // namespace cmd

class BackplaneTest : public ::testing::Test {
protected:
    void SetUp() override { bench::backplane().reset(); }
    void TearDown() override
    {
        for (int fd : opened_)
            ::close(fd);
    }

    bench::Backplane &model() { return bench::backplane(); }

    // A descriptor of /dev/slotN, closed after the test.
    int open_slot(int n)
    {
        int fd = ::open(("/dev/slot" + std::to_string(n)).c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << "/dev/slot" << n << ": " << std::strerror(errno);
        if (fd >= 0)
            opened_.push_back(fd);
        return fd;
    }

    // One request; returns 0 or the errno it failed with.
    static int call(int fd, unsigned n, bench::SlotRequest &r)
    {
        return ::ioctl(fd, bench::slot_command(n), &r) == 0 ? 0 : errno;
    }

    // The log since the last call of this.
    std::vector<std::string> take_log()
    {
        auto lines = model().log();
        model().clear_log();
        return lines;
    }

private:
    std::vector<int> opened_;
};
