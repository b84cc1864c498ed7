#include "card.h"

#include "shell_run.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace krim8qc {
namespace {

// The kernel writes a space, tab, line feed or backslash of a path as a
// backslash and three octal digits.
std::string unescaped(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal) {
                text += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

std::string_view next_field(std::string_view &line)
{
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

} // namespace

bool mounted_at(std::string_view mountinfo, std::string_view mount_point, std::string_view device, dev_t device_number)
{
    bool seen = false;
    while (!mountinfo.empty()) {
        size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // id, parent, major:minor, root, mount point, options, optional
        // fields up to "-", then the type and the source.
        std::string_view fields = line;
        next_field(fields);
        next_field(fields);
        std::string_view number = next_field(fields);
        next_field(fields);
        std::string point = unescaped(next_field(fields));
        if (point != mount_point)
            continue;
        std::string_view field;
        while (!(field = next_field(fields)).empty() && field != "-") {
        }
        next_field(fields); // the file-system type
        std::string source = unescaped(next_field(fields));
        bool same_number = false;
        if (device_number != 0) {
            size_t colon = number.find(':');
            std::string major_text(number.substr(0, colon)), minor_text(number.substr(colon + 1));
            same_number = colon != std::string_view::npos && !major_text.empty() && !minor_text.empty() &&
                          std::to_string(major(device_number)) == major_text &&
                          std::to_string(minor(device_number)) == minor_text;
        }
        // A later mount on the same point hides the earlier ones.
        seen = field == "-" && (source == device || same_number);
    }
    return seen;
}

bool mount_card(const char *line)
{
    if (shell_succeeds(line))
        return true;
    // mount fails as well when the card is mounted there already (the
    // system mounted it when it was put in): that is a card to use. A
    // controller's mount table is a few kilobytes.
    std::string table;
    if (!read_file("/proc/self/mountinfo", table, 1u << 20))
        return false;
    struct stat st {};
    dev_t number = ::stat(kCardDevice, &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    return mounted_at(table, kCardMountPoint, kCardDevice, number);
}

bool card_readable()
{
    DIR *dir = ::opendir(kCardMountPoint);
    if (!dir)
        return false;
    bool ok = true;
    for (;;) {
        errno = 0;
        if (::readdir(dir) != nullptr)
            continue;
        ok = errno == 0;
        break;
    }
    ::closedir(dir);
    return ok;
}

} // namespace krim8qc
