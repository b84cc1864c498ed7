// A program of a bench run that drives a combined digital module through
// its slot device the way an application does:
//   slot_state SLOT [LATCH]
// Opens /dev/slotSLOT, reads the ID (register 0), writes LATCH to output
// register 0 if given, then reads back the output latch (READ_DO 0) and the
// first input byte (register 1), and prints "id=ID latch=0xLATCH
// inputs=0xINPUTS". Every request goes through the preloaded driver shim,
// so what a later program prints is what the run's shared module state
// kept.
#include "backplane.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool request(int fd, unsigned n, bench::SlotRequest &r)
{
    if (::ioctl(fd, bench::slot_command(n), &r) == 0)
        return true;
    std::printf("ioctl %s\n", strerrorname_np(errno));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || argv[1][0] < '0' || argv[1][0] > '8' || argv[1][1] != '\0') {
        std::fprintf(stderr, "usage: slot_state SLOT(0-8) [LATCH]\n");
        return 2;
    }
    int fd = ::open(("/dev/slot" + std::string(argv[1])).c_str(), O_RDWR);
    if (fd < 0) {
        std::printf("open %s\n", strerrorname_np(errno));
        return 1;
    }
    constexpr unsigned kReadReg = 0x02, kWriteReg = 0x03, kReadDo = 0x22;
    bench::SlotRequest id{}, latch{}, inputs{.offset = 1};
    if (!request(fd, kReadReg, id))
        return 1;
    if (argc == 3) {
        bench::SlotRequest w{.data = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0))};
        if (!request(fd, kWriteReg, w))
            return 1;
    }
    if (!request(fd, kReadDo, latch) || !request(fd, kReadReg, inputs))
        return 1;
    std::printf("id=%u latch=0x%02x inputs=0x%02x\n", id.data, latch.data, inputs.data);
    ::close(fd);
    return 0;
}
