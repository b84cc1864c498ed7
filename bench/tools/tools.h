// The controller's system tools as the bench models them. One program,
// karvo-bench-tool, acts as the tool it is called as (the base name of
// argv[0]); the runner lays a link to it for every entry here.
#pragma once

#include <string_view>

namespace bench {

struct ToolPlace {
    std::string_view name; // the base name the program acts on
    // Where the product runs it from: an absolute path inside one of the
    // overlaid folders, or empty for a tool found on PATH (DIR/tools/NAME,
    // which comes first on the command's PATH).
    std::string_view path;
};

inline constexpr ToolPlace kToolPlaces[] = {
    {"beep", ""},
    {"led", ""},
    {"rsw", "/usr/sbin/Qbench/rsw"},
    {"ds2401_read", "/usr/sbin/ds2401_read"},
    {"ifconfig", ""},
    {"networking", "/etc/init.d/networking"},
    {"fw_setenv", ""},
    {"fw_printenv", ""},
    {"ax8817x_ioctl", ""},
    // the shell-driven board tests' tools (shell_tools.h)
    {"mount", ""},
    {"umount", ""},
    {"ntp", "/etc/init.d/ntp"},
    {"ntpdate", ""},
    {"dpkg-reconfigure", ""},
    {"hwclock", ""},
    {"sync", ""},
    {"eeprog", ""},
    {"lspci", ""},
    {"arecord", ""},
    {"aplay", ""},
    {"dmesg", ""},
    {"wvdial", ""},
    {"pkill", ""},
    {"killall", ""},
};

} // namespace bench
