// The GPIO file system: the kernel's /sys/class/gpio, answered from the
// board model through FUSE.
#pragma once

#include "devices/bench_state.h"

#include <string>

struct fuse;
struct fuse_operations;

namespace bench {

// Mounts a file system of the bench's, named name, at mountpoint; data is
// what its operations find in the FUSE context. nullptr when FUSE is not to
// be had. Serve, unmount and destroy it with the calls below.
struct fuse *fuse_instance_mount(const char *mountpoint, const struct fuse_operations &ops, const std::string &name,
                                 void *data);

// Mounts the file system at mountpoint. Returns nullptr (with a message on
// standard error) when FUSE is not to be had.
struct fuse *gpiofs_mount(const char *mountpoint, BenchState *state);

// Serves requests until the file system is unmounted; run it on a thread of
// its own.
void gpiofs_serve(struct fuse *fs);

// Ends gpiofs_serve; call gpiofs_destroy once its thread is joined.
void gpiofs_unmount(struct fuse *fs);
void gpiofs_destroy(struct fuse *fs);

} // namespace bench
