// The serial-number cache /etc/ds2401.conf: read_serial_line and
// valid_serial over any bytes, and over the tool's own line and every cut of
// it.
//
// Input: the cache's text; its first eight bytes also make a line as
// /usr/sbin/ds2401_read prints it.
#include "armplat_internal.h"
#include "fuzz_check.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_text(const std::string &text, armplat::Serial &serial)
{
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('\0'); // a buffer even for the empty text
    std::FILE *f = fmemopen(bytes.data(), text.size(), "r");
    FUZZ_CHECK(f != nullptr);
    std::memset(serial, 0x55, sizeof serial);
    armplat::read_serial_line(f, serial);
    std::fclose(f);
    for (unsigned char b : serial)
        if (b != 0)
            return true;
    return false;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// True when the text holds the eight bytes as two hexadecimal digits each,
// each pair after white space or none, as the format's fields and spaces
// take them: the only text a number may come from.
bool spells(const std::string &text, const armplat::Serial &serial)
{
    size_t i = 0;
    for (unsigned char b : serial) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i + 2 > text.size())
            return false;
        const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0 || (high << 4 | low) != b)
            return false;
        i += 2;
    }
    return true;
}

bool all(const armplat::Serial &serial, unsigned char b)
{
    for (unsigned char x : serial)
        if (x != b)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    armplat::Serial serial;
    // All zero (no number) or bytes the text spells.
    if (read_text(text, serial))
        FUZZ_CHECK(spells(text, serial));
    FUZZ_CHECK(armplat::valid_serial(serial) == !(all(serial, 0x00) || all(serial, 0xAA)));

    if (size < 8)
        return 0;
    // The tool's line gives its bytes back, in either case of the digits.
    armplat::Serial chip;
    std::memcpy(chip, data, sizeof chip);
    char line[32];
    std::snprintf(line, sizeof line,
                  size > 8 && data[8] & 1 ? "%02x %02x %02x %02x %02x %02x %02x %02x\n"
                                          : "%02X %02X %02X %02X %02X %02X %02X %02X\n",
                  chip[0], chip[1], chip[2], chip[3], chip[4], chip[5], chip[6], chip[7]);
    read_text(line, serial);
    FUZZ_CHECK(std::memcmp(serial, chip, sizeof chip) == 0);

    // A cache cut anywhere before its last digit holds no number: it must
    // never pass for one, least of all for a number that is not the chip's.
    const size_t whole = std::strlen("XX XX XX XX XX XX XX XX");
    for (size_t cut = 0; cut < whole; ++cut) {
        read_text(std::string(line, cut), serial);
        FUZZ_CHECK(!armplat::valid_serial(serial));
    }
    return 0;
}
