// The controller's files the runner lays out before the command.
#pragma once

#include "options.h"

#include <string>

namespace bench::runner {

// The folder of the runner's own program, where its shims and tool program lie.
std::string self_dir();
std::string architecture_preloads(const std::string &dir, const std::string &preload_dir, bool time_shim);
// Returns the folder of the tools found on PATH.
std::string install_tools(const std::string &dir, const std::string &program);
void write_ds2401_cache(const Options &opt, const BoardModel &model, const BoardModel &now, bool first_run);
void write_network(const std::string &dir, const Options &opt);

} // namespace bench::runner
