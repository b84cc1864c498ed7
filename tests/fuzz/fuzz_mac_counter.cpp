// The MAC counter file's judge and arithmetic on any bytes: a pair it takes
// is two consecutive addresses of the block written exactly as the counter
// writes them, what it writes next is again such a pair or the marker
// twice, and the first bytes the console reads decide as the whole file.
#include "net_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace krim8qc;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::string_view line(std::string_view text, int n)
{
    for (; n > 0; --n)
        text.remove_prefix(text.find('\n') + 1);
    return text.substr(0, text.find('\n'));
}

void check_next(unsigned eth1)
{
    std::string next = next_counter(eth1);
    require(next.size() == 36);
    MacPair again = parse_counter(next);
    if (eth1 + 2 < kMacBlockSize) {
        require(again.state == CounterState::ok);
        require(again.eth0 == eth1 + 1 && again.eth1 == eth1 + 2);
    } else {
        require(again.state == CounterState::over_range);
        require(next == std::string(kMacMarker) + "\n" + kMacMarker + "\n");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    MacPair pair = parse_counter(text);
    MacPair first = parse_counter(text.substr(0, kCounterBytes));
    require(first.state == pair.state && first.eth0 == pair.eth0 && first.eth1 == pair.eth1);
    if (pair.state == CounterState::ok) {
        require(pair.eth0 < kMacBlockSize && pair.eth1 == pair.eth0 + 1 && pair.eth1 < kMacBlockSize);
        // Only text the counter itself would have written is taken, so only
        // that can reach a shell.
        require(line(text, 0) == mac_text(pair.eth0));
        require(line(text, 1) == mac_text(pair.eth1));
        for (char c : mac_text(pair.eth1))
            require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':');
        check_next(pair.eth1);
    } else if (pair.state == CounterState::over_range) {
        require(line(text, 0) == kMacMarker || line(text, 1) == kMacMarker);
    }
    if (size >= 2)
        check_next((static_cast<unsigned>(data[0]) << 8 | data[1]) % (kMacBlockSize + 4));
    return 0;
}
