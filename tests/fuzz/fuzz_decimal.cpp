// The number files of board support: /etc/PAC_NAME (the model number) and a
// GPIO line's value file, read by read_decimal and read_level_from from any
// bytes.
#include "armplat_internal.h"
#include "fuzz_check.h"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What "%d" takes from the text: after white space, a sign and the digits
// that follow it. False for no digits and for a number beyond int; worked
// out with from_chars.
bool number_of(const std::string &text, long &value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t first_digit = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == first_digit)
        return false;
    const std::string digits = (negative ? "-" : "") + text.substr(first_digit, i - first_digit);
    int v = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (error != std::errc())
        return false;
    FUZZ_CHECK(end == digits.data() + digits.size());
    value = v;
    return true;
}

std::FILE *open_text(std::vector<char> &bytes) { return fmemopen(bytes.data(), bytes.size() - 1, "r"); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0'); // a buffer even for the empty input

    long expected = 0;
    const bool number = number_of(text, expected);

    std::FILE *f = open_text(bytes);
    FUZZ_CHECK(f != nullptr);
    constexpr long untouched = 0x5EED;
    long value = untouched;
    FUZZ_CHECK(armplat::read_decimal(f, value) == number);
    FUZZ_CHECK(value == (number ? expected : untouched));
    std::fclose(f);

    // A value file gives a level only when its number is 0 or 1; anything
    // else is an unreadable line, never a level.
    f = open_text(bytes);
    FUZZ_CHECK(f != nullptr);
    constexpr int no_level = 7;
    int level = no_level;
    const bool is_level = number && (expected == 0 || expected == 1);
    FUZZ_CHECK(armplat::read_level_from(f, level) == (is_level ? 0 : 1));
    FUZZ_CHECK(level == (is_level ? expected : no_level));
    std::fclose(f);
    return 0;
}
