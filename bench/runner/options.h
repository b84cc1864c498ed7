// The runner's options: what a run is to be.
#pragma once

#include "devices/board_model.h"
#include "devices/peripherals.h"

#include <cstddef>
#include <cstdint>
#include <linux/input.h>
#include <optional>
#include <string>
#include <vector>

namespace bench::runner {

// How much shorter --fast makes every wait: the command's sleeps (through the
// time shim) and the modem's clock alike.
inline constexpr const char *kFastTimeScale = "0.001";

struct Options {
    std::string model;
    std::string state_dir;
    bool fast = false;
    bool boot = false;
    std::optional<int64_t> clock; // --clock: the real-time clock at the start, seconds since 1970 UTC
    std::string preload_dir;      // --preload-dir: a cross tree's shims
    std::vector<std::string> setup; // control commands applied before the command starts
    std::vector<std::string> backplane; // lines of the backplane's configuration, after the model's
    std::vector<char *> command;
    std::optional<std::string> ds2401_cache; // what /etc/ds2401.conf holds, "none": no file
    std::size_t input_event_size = sizeof(struct input_event);
    bool eth0 = true, eth1 = true;
    ShellBenchOptions shell; // storage, clock, EEPROM, PCIe, audio, /tmp
    std::optional<bool> modem; // --modem present|absent; nothing: as the model has it
    bool ppp0 = false;         // --ppp0 up: another dialer's link is up before the run
};

// The project's version, as --version tells it.
const char *version();
// The usage text, with the backplane model's module types filled in.
std::string usage();
// The model's backplane configuration with the options' lines after it.
std::string backplane_config(const BoardModel &model, const std::vector<std::string> &extra);
// Reads the command line; a bad option stops the bench (fail()).
Options parse(int argc, char **argv);

} // namespace bench::runner
