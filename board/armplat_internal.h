// Helpers the board-support files share; not part of the library's interface.
#pragma once

namespace armplat {

bool exists(const char *path);

// True when the line's folder is there, whatever its files.
bool exported(int gpio);

// Exports the line through the shell when its value file is missing.
void export_if_needed(int gpio);

// First whitespace-delimited word of a small text file, at most size - 1
// characters. Returns 0, or 1 when the file cannot be opened.
int read_first_word(const char *path, char *word, int size);

} // namespace armplat
