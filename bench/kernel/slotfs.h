// The slot devices as the kernel would show them to a program the driver
// shim does not reach. On the bench the slot driver lives in the preloaded
// shim; whatever comes past it to the kernel lands on a FUSE file system of
// the bench's that refuses it and says who tried, in trace/backplane.log and
// on the bench's standard error. A program that bypassed the shim then fails
// loudly instead of reaching some quiet stand-in.
#pragma once

#include "devices/trace.h"

#include <mutex>
#include <set>
#include <string>

struct fuse;

namespace bench {

struct SlotNodes {
    std::set<int> devices; // the slot devices the board has (0-9)
    Trace trace;           // trace/backplane.log, shared with the shims of the command
    std::mutex lock;
};

// The file system, mounted at folder (a folder of its own):
//   folder/slotN        bound onto /dev/slotN: every open is refused (ENXIO)
//   folder/shim/slotN   what a slot descriptor of the shim is: the shim answers
//                       every driver request itself, so a request that reaches
//                       the kernel on one came past it and is refused (EIO)
// nullptr when FUSE is not to be had. Serve, unmount and destroy it as the
// GPIO file system (gpiofs.h), once unbind_slot_nodes has run.
struct fuse *slotfs_mount(const char *folder, SlotNodes *nodes);

// Makes /dev/slotN for each device, bound to folder/slotN. Returns false
// with a message in error when it cannot.
bool bind_slot_nodes(const std::string &folder, const std::set<int> &devices, std::string &error);

// Takes the nodes away again; the file system cannot be unmounted while
// they are bound.
void unbind_slot_nodes(const std::set<int> &devices);

} // namespace bench
