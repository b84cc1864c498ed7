#include "shell_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krim8qc {

void run_tool(const char *line)
{
    std::fflush(stdout);
    (void)std::system(line);
}

bool shell_succeeds(const char *line)
{
    std::fflush(stdout);
    int status = std::system(line);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int fresh_tmp_file(const char *path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A name that is already gone counts as removed; another unlink error gives up at once.
        if (::unlink(path) != 0 && errno != ENOENT)
            return -1;
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Someone made the name again in between: clear it again.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool read_file(const char *path, std::string &text, size_t limit, int access, Past past)
{
    int fd = ::open(path, access | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        size_t room = past == Past::ignore ? std::min(sizeof buf, limit - text.size()) : sizeof buf;
        if (room == 0)
            break;
        ssize_t n = ::read(fd, buf, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > limit) {
            ok = false;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

} // namespace krim8qc
