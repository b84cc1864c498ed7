// Reading the operator's numeric answers at the console prompts.
#ifndef KARVO_QC_ANSWER_H
#define KARVO_QC_ANSWER_H

#include <cstdio>

namespace krim8qc {

// Reads one line from in, up to and including its line feed or the end of
// input, and takes the decimal number it begins with: leading spaces and tabs
// are skipped, one sign may precede the digits, whatever follows is
// discarded. A number beyond the range of int is saturated to INT_MIN or
// INT_MAX. Returns true and stores the number in *value when the line held
// one; returns false and leaves *value untouched when it did not (no digits,
// an empty line, or the end of input).
bool read_answer(std::FILE *in, int *value);

} // namespace krim8qc

#endif
