// How the runner gives up: one message, the temporary state folder gone,
// status 125. Relies on the peripherals' set-up to let go of the
// controller's /tmp first.
#include "failure.h"

#include "devices/peripherals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace bench::runner {

// A temporary state folder goes away however the run ends.
std::string g_temporary_dir;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "karvo-bench: %s\n", message.c_str());
    release_private_tmp();
    if (!g_temporary_dir.empty()) {
        // Made a mount of its own once the host was sealed.
        ::umount2(g_temporary_dir.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(g_temporary_dir, ec);
    }
    std::exit(kBenchFailed);
}

std::string errno_text() { return std::strerror(errno); }

} // namespace bench::runner
