// Talking to a running virtual controller: set input levels, change the
// board, read a line's state, from a test inside the bench or from a second
// terminal. One command per connection, one reply line:
//   "ok[ DETAILS]" or "error MESSAGE".
#pragma once

#include <cstddef>
#include <string>
#include <sys/un.h>

namespace karvo_bench {

// The longest command line the bench takes, without its line feed. A
// longer one, or one with a line feed in it, is refused whole.
constexpr std::size_t kControlLineMax = 4096;

struct Reply {
    bool ok = false;
    std::string text; // details after "ok " or the message after "error "
};

// Sends one command to the control socket at socket_path; an empty path
// means the bench this process runs in ($KARVO_BENCH_CONTROL).
Reply control(const std::string &command, std::string socket_path = {});

// Fills addr for a socket path of any length: a path too long for sun_path
// is reached through its folder's descriptor, which dir_fd then holds (or -1)
// and the caller closes after bind or connect.
bool unix_address(const std::string &path, sockaddr_un &addr, int &dir_fd);

} // namespace karvo_bench
