// The GPIO file system: the kernel's /sys/class/gpio, answered from the
// board model through FUSE.
#pragma once

#include "bench_state.h"

struct fuse;

namespace bench {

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
