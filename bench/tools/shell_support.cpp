// The helpers the shell-driven board tests' tools share (shell_support.h).
#include "shell_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bench::shell_tools {

int say(const char *tool, const std::string &message, int status)
{
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return status;
}

std::string state_dir()
{
    const char *state = std::getenv("KARVO_BENCH_STATE");
    return state ? state : "";
}

std::string part(const std::string &name) { return state_dir() + "/peripherals/" + name; }

bool read_file(const std::string &path, std::string &text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The first line of a setting, without its line feed; empty when missing.
std::string setting(const std::string &name)
{
    std::string text;
    if (!read_file(part(name), text))
        return {};
    return text.substr(0, text.find('\n'));
}

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces a state file whole, so a tool killed half-way leaves the old one.
bool store(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

void trace(const char *name, const std::string &line)
{
    std::string path = state_dir() + "/trace/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void pause_for(double seconds)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    ::nanosleep(&t, nullptr);
}

bool parse_number(std::string_view text, long &value, int base)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    value = std::strtol(copy.c_str(), &end, base);
    return errno == 0 && end && *end == '\0' && value >= 0;
}

} // namespace bench::shell_tools
