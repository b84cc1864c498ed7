// The state folder (DIR) as the runner keeps it: its path checked against
// the overlays, its lock (one bench at a time), and whole-file reads and
// writes of it. Relies on the sandbox's list of overlaid folders.
#include "state_folder.h"

#include "failure.h"
#include "sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench::runner {

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        fail("cannot write " + path);
}

void check_state_dir(const std::string &dir)
{
    // Overlay options are separated by commas and colons.
    if (dir.find_first_of(",:\\") != std::string::npos)
        fail("the state folder's path must not contain ',', ':' or '\\': " + dir);
    for (const char *folder : kOverlays) {
        std::string f = std::string(folder) + "/";
        if ((dir + "/").rfind(f, 0) == 0)
            fail("the state folder cannot lie inside " + std::string(folder) + ", which the bench overlays");
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One bench at a time on a state folder: two would share the overlays'
// upper layers, which the kernel leaves undefined, and one board. The lock
// lives as long as the bench and its command's init; ctl, a client, takes
// none. The file names the holder for the message of the one refused.
int lock_state_dir(const std::string &dir)
{
    std::string path = dir + "/bench.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot open " + path + " (" + errno_text() + ")");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            fail("cannot lock " + path + " (" + errno_text() + ")");
        std::string holder = read_file(path);
        while (!holder.empty() && holder.back() == '\n')
            holder.pop_back();
        fail("the state folder " + dir + " is in use by another bench" + (holder.empty() ? "" : " (" + holder + ")") +
             "; give this run a folder of its own, or reach that bench with karvo-bench ctl --state " + dir);
    }
    std::string holder = "pid " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::write(fd, holder.data(), holder.size()) != static_cast<ssize_t>(holder.size()))
        fail("cannot write " + path + " (" + errno_text() + ")");
    return fd;
}

} // namespace bench::runner
