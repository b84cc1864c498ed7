// How the QC tests run the board's shell lines and make their files in /tmp;
// internal to the console.
#ifndef KARVO_QC_SHELL_RUN_H
#define KARVO_QC_SHELL_RUN_H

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

} // namespace krim8qc

#endif
