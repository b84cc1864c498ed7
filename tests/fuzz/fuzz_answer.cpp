// The operator's answers at the console prompts: read_answer over any bytes
// typed, one line at a time, until the input ends.
#include "answer.h"
#include "fuzz_check.h"

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The number a line begins with after spaces and tabs, saturated to int;
// false when it begins with none. Worked out with from_chars, not the way
// read_answer does it.
bool number_of(const std::string &line, int &value)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos)
        return false;
    bool negative = false;
    if (line[i] == '+' || line[i] == '-') {
        negative = line[i] == '-';
        ++i;
    }
    const size_t first_digit = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == first_digit)
        return false;
    const std::string text = (negative ? "-" : "") + line.substr(first_digit, i - first_digit);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        value = negative ? INT_MIN : INT_MAX;
    else
        FUZZ_CHECK(error == std::errc() && end == text.data() + text.size());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> typed(data, data + size);
    typed.push_back('\0'); // a buffer even for the empty input
    std::FILE *in = fmemopen(typed.data(), size, "r");
    FUZZ_CHECK(in != nullptr);

    const std::string all(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    for (;;) {
        FUZZ_CHECK(static_cast<size_t>(std::ftell(in)) == at);
        const size_t feed = all.find('\n', at);
        const size_t next = feed == std::string::npos ? size : feed + 1;
        const std::string line = all.substr(at, feed == std::string::npos ? std::string::npos : feed - at);

        constexpr int untouched = 0x5EED;
        int value = untouched;
        int expected = 0;
        const bool number = number_of(line, expected);
        // Yields a value exactly for a line that begins with a number, and
        // never reads into the next answer.
        FUZZ_CHECK(krim8qc::read_answer(in, &value) == number);
        FUZZ_CHECK(value == (number ? expected : untouched));
        FUZZ_CHECK(static_cast<size_t>(std::ftell(in)) == next);
        if (at == size)
            break;
        at = next;
    }
    std::fclose(in);
    return 0;
}
