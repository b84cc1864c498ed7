#include "net_config.h"

#include <cstdio>
#include <initializer_list>

namespace krim8qc {
namespace {

bool contains_any(std::string_view line, std::initializer_list<std::string_view> words)
{
    for (auto word : words)
        if (line.find(word) != std::string_view::npos)
            return true;
    return false;
}

constexpr std::string_view kPrefix = "02:A7:3D:C0:";

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The block index of one counter line, or -1 for anything else. Lower-case
// digits are refused with the rest: the file is ours and always written in
// upper case, so such a line was typed by hand and is not to be trusted.
int block_index(std::string_view line)
{
    if (line.size() != 17)
        return -1;
    int bytes[6];
    for (int i = 0; i < 6; ++i) {
        if (i < 5 && line[static_cast<size_t>(i * 3 + 2)] != ':')
            return -1;
        int high = hex_digit(line[static_cast<size_t>(i * 3)]);
        int low = hex_digit(line[static_cast<size_t>(i * 3 + 1)]);
        if (high < 0 || low < 0)
            return -1;
        bytes[i] = high * 16 + low;
    }
    if (line.substr(0, kPrefix.size()) != kPrefix)
        return -1;
    unsigned index = static_cast<unsigned>(bytes[4]) * 256 + static_cast<unsigned>(bytes[5]);
    return index < kMacBlockSize ? static_cast<int>(index) : -1;
}

} // namespace

std::string add_mark(std::string_view line)
{
    std::string marked;
    marked.reserve(line.size() + 1);
    marked += '#';
    marked += line;
    return marked;
}

std::string clear_mark(std::string_view line) { return std::string(line.empty() ? line : line.substr(1)); }

bool is_commented(std::string_view line) { return !line.empty() && line[0] == '#'; }

std::string mark_line(std::string_view line, Addressing to)
{
    bool commented = is_commented(line);
    if (to == Addressing::static_default) {
        if (!commented && contains_any(line, {"inet dhcp"}))
            return add_mark(line);
        if (commented && contains_any(line, {"inet static", "address", "netmask"}))
            return clear_mark(line);
    } else {
        if (commented && contains_any(line, {"inet dhcp"}))
            return clear_mark(line);
        if (!commented && contains_any(line, {"inet static", "address", "netmask", "gateway"}))
            return add_mark(line);
    }
    return std::string(line);
}

std::string mark_file(std::string_view text, Addressing to)
{
    std::string out;
    out.reserve(text.size() + 64);
    while (!text.empty()) {
        size_t end = text.find('\n');
        bool ended = end != std::string_view::npos;
        out += mark_line(text.substr(0, ended ? end : text.size()), to);
        if (!ended)
            break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

MacPair parse_counter(std::string_view text)
{
    MacPair pair;
    int index[2] = {-1, -1};
    for (int n = 0; n < 2; ++n) {
        if (text.empty())
            return pair; // fewer than two lines: nothing to count from
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line == kMacMarker) {
            pair.state = CounterState::over_range;
            return pair;
        }
        index[n] = block_index(line);
        if (index[n] < 0)
            return pair;
    }
    if (index[1] != index[0] + 1)
        return pair;
    pair.state = CounterState::ok;
    pair.eth0 = static_cast<unsigned>(index[0]);
    pair.eth1 = static_cast<unsigned>(index[1]);
    return pair;
}

std::string mac_text(unsigned index)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:A7:3D:C0:%02X:%02X", (index >> 8) & 0xFFu, index & 0xFFu);
    return text;
}

std::string next_counter(unsigned eth1)
{
    // Both next addresses must lie in the block: when only the first would,
    // it is never handed out, as a pair it cannot make.
    unsigned first = eth1 + 1;
    unsigned second = eth1 + 2;
    if (eth1 >= kMacBlockSize || second >= kMacBlockSize)
        return std::string(kMacMarker) + "\n" + kMacMarker + "\n";
    return mac_text(first) + "\n" + mac_text(second) + "\n";
}

bool is_rewrite_leftover(std::string_view name, std::string_view base)
{
    constexpr size_t kUnique = 6; // what mkstemp puts in place of its XXXXXX
    if (name.size() != base.size() + 2 + kUnique || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
        return false;
    for (char c : name.substr(base.size() + 2))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace krim8qc
