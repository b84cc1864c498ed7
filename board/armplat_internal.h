// Helpers the board-support files share; not part of the library's interface.
#pragma once

#include <cstdio>

namespace armplat {

// The shared result for an argument out of range, a NULL out-pointer
// included (armplat.h).
constexpr int kBadArgument = 4;

bool exists(const char *path);

// True when the line's value file is there: a folder without one is no
// line anyone can use.
bool exported(int gpio);

// Reads a line's level into level. Returns 0; 2 when the value file does
// not exist; 1 when it cannot be opened or holds anything but 0 or 1.
int read_level(int gpio, int &level);

// The reading behind read_level, on a value file already open.
int read_level_from(std::FILE *f, int &level);

// The decimal number f begins with after white space, as "%d" reads it;
// false for no number and for one beyond the range of int.
bool read_decimal(std::FILE *f, long &out);

// Exports the line through the shell when its value file is missing.
void export_if_needed(int gpio);

// First whitespace-delimited word of a small text file, at most size - 1
// characters. Returns 0, or 1 when the file cannot be opened.
int read_first_word(const char *path, char *word, int size);

// The serial-number cache's eight bytes, as read from an open cache file:
// all zero when the text does not hold all eight.
using Serial = unsigned char[8];
void read_serial_line(std::FILE *f, Serial &serial);

// False for the two contents that mean no number: all 0x00 and all 0xAA.
bool valid_serial(const Serial &serial);

} // namespace armplat
