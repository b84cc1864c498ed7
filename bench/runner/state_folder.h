// The state folder (DIR): checked, locked, read and written whole.
#pragma once

#include <string>

namespace bench::runner {

void write_text(const std::string &path, const std::string &text);
void check_state_dir(const std::string &dir);
std::string read_file(const std::string &path);
// Returns the descriptor that holds DIR/bench.lock for the whole run.
int lock_state_dir(const std::string &dir);

} // namespace bench::runner
