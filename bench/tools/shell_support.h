// What the shell-driven board tests' tools share: their messages, the
// peripherals' settings and state files in the state folder, their trace
// files and their waits (see shell_tools.h for the files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bench::shell_tools {

int say(const char *tool, const std::string &message, int status = 1);
std::string state_dir();
std::string part(const std::string &name);
bool read_file(const std::string &path, std::string &text);
// The first line of a setting, without its line feed; empty when missing.
std::string setting(const std::string &name);
bool write_all(int fd, const char *data, size_t size);
// Replaces a state file whole, so a tool killed half-way leaves the old one.
bool store(const std::string &path, const std::string &text);
void trace(const char *name, const std::string &line);
void pause_for(double seconds);
bool parse_number(std::string_view text, long &value, int base = 0);

} // namespace bench::shell_tools
