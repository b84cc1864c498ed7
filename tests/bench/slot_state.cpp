// A program of a bench run that looks at a module's state the way its own
// preloaded driver shim holds it, and can leave a value there as a module's
// request handler would when a program writes the module's outputs:
//   slot_state SLOT [LATCH]
// Opens /dev/slotSLOT (the shim's model comes up on that first open), reads
// register 0 through it, stores LATCH into output register 0's latch if
// given, and prints "id=ID latch=0xLATCH inputs=0xINPUTS" as that model
// sees them. The model is reached through the shim's own bench::backplane(),
// so nothing of the model is linked in here: a shim that kept a state of its
// own would show it.
#include "backplane.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || argv[1][0] < '0' || argv[1][0] > '8' || argv[1][1] != '\0') {
        std::fprintf(stderr, "usage: slot_state SLOT(0-8) [LATCH]\n");
        return 2;
    }
    const int slot = argv[1][0] - '0';
    int fd = ::open(("/dev/slot" + std::string(argv[1])).c_str(), O_RDWR);
    if (fd < 0) {
        std::printf("open %s\n", strerrorname_np(errno));
        return 1;
    }
    bench::SlotRequest r{};
    if (::ioctl(fd, bench::slot_command(0x02), &r) != 0) { // READ_REG offset 0: the ID byte
        std::printf("ioctl %s\n", strerrorname_np(errno));
        return 1;
    }
    auto model = reinterpret_cast<bench::Backplane &(*)()>(::dlsym(RTLD_DEFAULT, "_ZN5bench9backplaneEv"));
    if (!model) {
        std::fprintf(stderr, "slot_state: no driver shim preloaded (%s)\n", ::dlerror());
        return 1;
    }
    bench::ModuleState &state = model().state(slot);
    if (argc == 3)
        state.latch[0] = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    std::printf("id=%u latch=0x%02x inputs=0x%02x\n", r.data, state.latch[0].load(), state.inputs.load());
    ::close(fd);
    return 0;
}
