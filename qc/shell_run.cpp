/*
 * Runs shell lines through std::system, either dropping the status or reducing it to yes or no,
 * and creates files exclusively under a given name.
 */
#include "shell_run.h"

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

} // namespace krim8qc
