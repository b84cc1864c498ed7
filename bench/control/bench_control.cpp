// The client side of the control socket: what `karvo-bench ctl`, the tools
// inside the bench and the tests use to reach a running bench. Relies on
// nothing of the bench but the socket's one-line protocol.
#include "bench_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvo_bench {

bool unix_address(const std::string &path, sockaddr_un &addr, int &dir_fd)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dir_fd = -1;
    if (path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return false;
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd, base.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
        ::close(dir_fd);
        dir_fd = -1;
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

Reply control(const std::string &command, std::string socket_path)
{
    if (socket_path.empty()) {
        const char *env = std::getenv("KARVO_BENCH_CONTROL");
        if (!env)
            return {false, "not inside a bench (KARVO_BENCH_CONTROL is not set)"};
        socket_path = env;
    }
    if (command.find('\n') != std::string::npos)
        return {false, "a control command is one line"};
    if (command.size() > kControlLineMax)
        return {false, "a control command is at most " + std::to_string(kControlLineMax) + " bytes"};
    sockaddr_un addr;
    int dir_fd = -1;
    if (!unix_address(socket_path, addr, dir_fd))
        return {false, "bad control socket path " + socket_path + ": " + std::strerror(errno)};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (dir_fd >= 0)
            ::close(dir_fd);
        return {false, "no bench at " + socket_path + ": " + why};
    }
    if (dir_fd >= 0)
        ::close(dir_fd);

    std::string line = command + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A bench that went away meanwhile is an answer, not a SIGPIPE.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);

    std::string answer;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    if (answer == "ok")
        return {true, ""};
    if (answer.rfind("ok ", 0) == 0)
        return {true, answer.substr(3)};
    if (answer.rfind("error ", 0) == 0)
        return {false, answer.substr(6)};
    return {false, answer.empty() ? "no reply from the bench" : answer};
}

} // namespace karvo_bench
