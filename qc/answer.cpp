#include "answer.h"

#include <climits>

namespace krim8qc {

bool read_answer(std::FILE *in, int *value)
{
    int c = std::getc(in);
    while (c == ' ' || c == '\t')
        c = std::getc(in);

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(in);
    }

    // The magnitude stops growing one past INT_MAX: that is enough to tell
    // INT_MIN from an overflow, and it keeps an operator who leans on a key
    // from wrapping a long row of digits around into a valid menu choice.
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    bool digits = false;
    while (c >= '0' && c <= '9') {
        digits = true;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit)
            magnitude = limit;
        c = std::getc(in);
    }

    // Whatever the operator typed after the number belongs to this answer,
    // not to the next prompt.
    while (c != '\n' && c != EOF)
        c = std::getc(in);

    if (!digits)
        return false;

    long long number = negative ? -magnitude : magnitude;
    if (number > INT_MAX)
        number = INT_MAX;
    *value = static_cast<int>(number);
    return true;
}

} // namespace krim8qc
