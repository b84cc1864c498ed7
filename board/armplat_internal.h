// Helpers the board-support files share; not part of the library's interface.
#pragma once

namespace armplat {

bool exists(const char *path);

// True when the line's value file is there: a folder without one is no
// line anyone can use.
bool exported(int gpio);

// Reads a line's level into level. Returns 0; 2 when the value file does
// not exist; 1 when it cannot be opened or holds anything but 0 or 1.
int read_level(int gpio, int &level);

// Exports the line through the shell when its value file is missing.
void export_if_needed(int gpio);

// First whitespace-delimited word of a small text file, at most size - 1
// characters. Returns 0, or 1 when the file cannot be opened.
int read_first_word(const char *path, char *word, int size);

} // namespace armplat
