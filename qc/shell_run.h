// How the QC tests run the board's shell lines, make their files in /tmp
// and read the system's files; internal to the console.
#ifndef KARVO_QC_SHELL_RUN_H
#define KARVO_QC_SHELL_RUN_H

#include <cstddef>
#include <fcntl.h>
#include <string>

namespace krim8qc {

// Runs a shell line whose outcome the test does not judge (the tool's own
// business, or the operator's eyes and ears). What the console printed so
// far comes out first.
void run_tool(const char *line);

// Runs a shell line and tells whether it ended normally with status 0: a
// shell that could not start or was killed is no success.
bool shell_succeeds(const char *line);

// The file at path in /tmp made anew by this process: whatever someone left
// under that name, a symbolic link included, is removed, never followed, and
// the file is created exclusively, mode 0600. In sticky /tmp nobody else can
// replace a file root owns, so tools run by that name reach this very file.
// Returns a write descriptor (close-on-exec), or -1.
int fresh_tmp_file(const char *path);

// What read_file does with bytes past its limit: fail (a file that large is
// none of ours), or read no further (only the first bytes decide).
enum class Past { refuse, ignore };

// Reads the file, opened with the access given, into text: all of it, or
// with Past::ignore only its first limit bytes. False when it cannot be
// opened so or read, or (with Past::refuse) is larger than limit.
bool read_file(const char *path, std::string &text, size_t limit, int access = O_RDONLY, Past past = Past::refuse);

} // namespace krim8qc

#endif
