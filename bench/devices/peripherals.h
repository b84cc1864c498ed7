// The parts of the controller that the shell-driven board tests reach
// through their tools (tools/shell_tools.h): the microSD card and the block
// devices, the board EEPROM, the NTP server's reachability, the PCIe cards,
// the sound card; and the controller's own /tmp.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ShellBenchOptions {
    std::string sd;                 // none, empty or a folder; empty text: the card the state has
    std::string ntp = "reachable";  // reachable, unreachable or the one host that answers
    std::string eeprom = "ok";      // ok, stuck, absent
    std::string pcie = "14e4:43ec"; // VENDOR:DEVICE,... or none
    std::string audio = "ok";       // ok, absent
    std::vector<std::string> read_only; // folders of the controller mounted read-only
    std::string cwd;                // where the command starts, inside the controller
};

// Takes argv[i] when it is one of these options, with its value (i then
// points at the value). Returns false for any other option; error is set
// for a bad value.
bool shell_bench_option(ShellBenchOptions &o, int argc, char **argv, int &i, std::string &error);

// The lines of --help for these options.
extern const char kShellBenchUsage[];

// Sets the parts up in the controller's namespace, once /sys/class and /dev
// are the controller's: the card in DIR/sd, /sys/class/block, the device
// nodes, /mnt/sd, the peripherals' settings in DIR/peripherals, the EEPROM
// image (kept across runs), a /tmp of the controller's own in which the
// host's entries that hold any of keep stay reachable, the read-only
// folders. Returns an empty text, or what went wrong.
std::string set_up_shell_bench(const std::string &dir, const ShellBenchOptions &o, const std::vector<std::string> &keep);

// Lets go of the controller's /tmp, so that host folders reached through it
// can be removed.
void release_private_tmp();

} // namespace bench
