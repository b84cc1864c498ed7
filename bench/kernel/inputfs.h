// The board's input devices: their names under /sys/class/input, and the
// event devices /dev/input/eventN as a FUSE file system that takes what a
// program writes as the kernel's evdev driver does.
#pragma once

#include "devices/bench_state.h"

#include <map>
#include <string>

struct fuse;

namespace bench {

// Makes /sys/class/input/inputN/name for each device present and removes
// the folders of those that are not. Returns false when it cannot.
bool write_input_names(const std::map<int, std::string> &inputs);

// Mounts the event devices at mountpoint; nullptr when FUSE is not to be had.
// Serve, unmount and destroy it as the GPIO file system (gpiofs.h): the
// calls are the same for any FUSE instance.
struct fuse *inputfs_mount(const char *mountpoint, BenchState *state);

} // namespace bench
