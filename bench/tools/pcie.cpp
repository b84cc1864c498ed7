// lspci: the PCIe cards the peripherals' set-up says the board holds.
#include "shell_tools.h"
#include "shell_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench::shell_tools {

// --- lspci ---

int lspci(int argc, char **argv)
{
    bool numeric = false;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" || a == "-nn")
            numeric = true;
        else if (a == "-d" && i + 1 < argc)
            filter = argv[++i];
        else
            return say("lspci", "the bench models -n and -d [VENDOR]:[DEVICE] only");
    }
    auto lower = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    std::string want_vendor, want_device;
    if (!filter.empty()) {
        auto colon = filter.find(':');
        if (colon == std::string::npos)
            return say("lspci", "-d: wants [VENDOR]:[DEVICE]", 2);
        want_vendor = lower(filter.substr(0, colon));
        want_device = lower(filter.substr(colon + 1, filter.find(':', colon + 1) - colon - 1));
    }
    // The SoC's root port is there with or without a card behind it.
    std::vector<std::string> functions = {"00:00.0 0604: 16c3:abcd (rev 01)"};
    std::string cards;
    read_file(part("pcie"), cards);
    int bus = 1;
    for (size_t at = 0; at < cards.size();) {
        size_t end = cards.find('\n', at);
        std::string card = lower(cards.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? cards.size() : end + 1;
        if (card.empty())
            continue;
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02x:00.0", bus++);
        functions.push_back(std::string(slot) + " 0280: " + card + " (rev 01)");
    }
    for (const auto &f : functions) {
        std::string id = f.substr(14, 9); // VVVV:DDDD
        if ((!want_vendor.empty() && id.substr(0, 4) != want_vendor) || (!want_device.empty() && id.substr(5, 4) != want_device))
            continue;
        if (numeric)
            std::printf("%s\n", f.c_str());
        else
            std::printf("%s %s: Device %s (rev 01)\n", f.substr(0, 7).c_str(),
                        f.substr(8, 4) == "0604" ? "PCI bridge" : "Network controller", id.c_str());
    }
    return 0;
}

} // namespace bench::shell_tools
