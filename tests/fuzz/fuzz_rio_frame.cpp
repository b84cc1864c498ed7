// Command frames of the remote-module protocol: what _rio_gum_cr and
// _rio_gum_chksum build from any text, and what _rio_chksum accepts.
//
// Input: two bytes of position and one byte of value for a one-byte change
// of the checksummed frame, then the text.
#include "fuzz_check.h"
#include "rio.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool ends_command(char c) { return c == '\0' || c == '\r' || c == '\n'; }

size_t command_length(const char *text)
{
    size_t n = 0;
    while (!ends_command(text[n]))
        ++n;
    return n;
}

// The frame of in, in a heap block of exactly the size the header asks for,
// so that a byte written past it is AddressSanitizer's to see.
std::string checksum_frame(const char *in)
{
    const size_t need = std::strlen(in) + 4;
    std::unique_ptr<char[]> out(new char[need]);
    _rio_gum_chksum(out.get(), in);
    FUZZ_CHECK(std::memchr(out.get(), '\0', need) != nullptr);
    return out.get();
}

// A text is a valid checksummed reply exactly when framing its command
// without the last two characters gives its command back: the two functions
// must agree on what a checksum is.
bool framed(const char *text)
{
    const size_t n = command_length(text);
    if (n < 2)
        return false;
    const std::string body(text, n - 2);
    return checksum_frame(body.c_str()) == std::string(text, n) + "\r";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t change_at = data[0] | static_cast<size_t>(data[1]) << 8;
    const char change_to = static_cast<char>(data[2]);
    const std::string input(reinterpret_cast<const char *>(data) + 3, size - 3);
    const char *in = input.c_str();
    const size_t n = command_length(in);
    const std::string command(in, n);

    // The checksum is the byte sum of the command characters modulo 256, in
    // two upper-case digits, high nibble first.
    unsigned sum = 0;
    for (char c : command)
        sum += static_cast<unsigned char>(c);
    const char *digits = "0123456789ABCDEF";
    const std::string frame = checksum_frame(in);
    FUZZ_CHECK(frame == command + digits[(sum >> 4) & 0xF] + digits[sum & 0xF] + "\r");

    {
        const size_t need = std::strlen(in) + 2;
        std::unique_ptr<char[]> out(new char[need]);
        _rio_gum_cr(out.get(), in);
        FUZZ_CHECK(std::string(out.get()) == command + "\r");
    }

    // Every frame we build verifies, however it is terminated and whatever
    // follows its CR.
    FUZZ_CHECK(_rio_chksum(frame.c_str()) == 0);
    std::string other = frame;
    other.back() = '\n';
    FUZZ_CHECK(_rio_chksum(other.c_str()) == 0);
    FUZZ_CHECK(_rio_chksum((frame + input).c_str()) == 0);

    // And the checker says yes to exactly what framing would build.
    FUZZ_CHECK((_rio_chksum(in) == 0) == framed(in));

    // A one-byte change of a command character or a checksum digit is caught,
    // unless the new byte is a CR, LF or NUL: that cuts the frame short, and
    // the shorter text may end in its own valid checksum by chance.
    const size_t checked_bytes = n + 2;
    const size_t at = change_at % checked_bytes;
    if (frame[at] != change_to) {
        std::string changed = frame;
        changed[at] = change_to;
        const int verdict = _rio_chksum(changed.c_str());
        if (ends_command(change_to))
            FUZZ_CHECK((verdict == 0) == framed(changed.c_str()));
        else
            FUZZ_CHECK(verdict == -1);
    }
    return 0;
}
