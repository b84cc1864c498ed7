// The sandbox the command runs in: namespaces, overlays, the bench's /dev,
// and the host sealed read-only.
#pragma once

#include "devices/bench_state.h"
#include "kernel/slotfs.h"

#include <string>

struct fuse;

namespace bench::runner {

// Folders the product writes; each becomes an overlay whose upper layer is
// DIR/fs/<folder>.
inline constexpr const char *kOverlays[] = {"/etc", "/usr/sbin", "/mnt"};

// Where the slot devices' file system is mounted, in the controller's /dev.
inline constexpr char kSlotFolder[] = "/dev/.karvo-bench-slots";

struct DevFileSystems {
    struct fuse *input;
    struct fuse *slots;
};

// Returns whether the bench runs in a user namespace of its own.
bool enter_namespace();
void mount_or_fail(const char *source, const char *target, const char *type, unsigned long flags, const std::string &data);
void build_controller(const std::string &dir, bool in_userns);
std::string build_dev();
std::string seal_host(const std::string &dir);
void remove_tree(int fd);
DevFileSystems mount_dev_file_systems(BenchState &state, SlotNodes &slots, int host_fuse);

} // namespace bench::runner
