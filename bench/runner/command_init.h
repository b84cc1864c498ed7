// The command of a run lives exactly as long as the bench: it runs in a
// process namespace of its own under a small init of the bench's. When the
// command ends, the init ends and the kernel ends everything the command
// left behind in the namespace (background children, daemons); when the
// bench dies, even by SIGKILL, the init hears of it and the same happens.
// So no program of a run goes on against file systems nobody serves any
// more.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace bench {

// Starts the namespace's init, which runs exec_command in a child of its
// own (it execs the command or _exits) and exits with the command's status:
// its exit status, or 128+N when signal N ended it. The init passes SIGTERM
// and SIGHUP on to the command. The namespace gets a /proc of its own where
// the kernel allows it (it does not for an unprivileged user on a host that
// hides parts of its /proc); elsewhere /proc stays the bench's.
// Returns the init's process id, or -1 with errno set.
// seal runs in the init's mount namespace before anything else there and
// returns what went wrong, or an empty text; the command is not started then.
// When the bench dies first (SIGKILL), the init ends every process of the
// namespace, runs orphaned to clear what the bench would have cleared, and
// exits.
pid_t start_command_init(const std::function<std::string()> &seal, const std::function<void()> &exec_command,
                         const std::function<void()> &orphaned);

} // namespace bench
