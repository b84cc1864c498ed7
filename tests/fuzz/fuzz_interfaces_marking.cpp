// The interfaces file's line marking on any text, both ways: lines stay
// whole and in their places, a mark is only ever added or taken at a
// line's start, and on a file of the usual form a rewrite applied twice
// changes nothing the second time.
#include "net_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace krim8qc;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool has(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

// A line that both rules could claim, or one marked twice over, can turn
// again on a second run; the controller's files have none.
bool usual(const std::vector<std::string_view> &file)
{
    for (auto l : file) {
        bool dhcp = has(l, "inet dhcp");
        bool fixed = has(l, "inet static") || has(l, "address") || has(l, "netmask") || has(l, "gateway");
        if ((dhcp && fixed) || l.substr(0, 2) == "##")
            return false;
    }
    return true;
}

void check(std::string_view text, Addressing to)
{
    std::string once = mark_file(text, to);
    auto before = lines(text);
    auto after = lines(once);
    require(before.size() == after.size());
    require((text.empty() || text.back() == '\n') == (once.empty() || once.back() == '\n'));
    for (size_t i = 0; i < before.size(); ++i) {
        std::string_view b = before[i], a = after[i];
        require(a == b || a == add_mark(b) || (is_commented(b) && a == clear_mark(b)));
        require(a == mark_line(b, to));
    }
    if (usual(before))
        require(mark_file(once, to) == once);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    check(text, Addressing::static_default);
    check(text, Addressing::dhcp);
    return 0;
}
