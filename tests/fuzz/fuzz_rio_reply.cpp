// Replies of remote modules as the serial library reads them, and the
// frames it sends. The port is a memory file holding the input: a read
// returns what is left, and the end of the file is a byte that did not come
// in time. Where the file stands afterwards tells how much was consumed.
//
// Input: one byte of mode, two of buffer size (max or size), then the bytes
// on the line.
#include "fuzz_check.h"
#include "rio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int port = -1;

void load(const char *bytes, size_t n)
{
    FUZZ_CHECK(::ftruncate(port, 0) == 0);
    FUZZ_CHECK(::pwrite(port, bytes, n, 0) == static_cast<ssize_t>(n));
    FUZZ_CHECK(::lseek(port, 0, SEEK_SET) == 0);
}

size_t consumed() { return static_cast<size_t>(::lseek(port, 0, SEEK_CUR)); }

std::string contents()
{
    const off_t end = ::lseek(port, 0, SEEK_END);
    std::string s(static_cast<size_t>(end), '\0');
    FUZZ_CHECK(::pread(port, s.data(), s.size(), 0) == end);
    return s;
}

// What a reply must be to pass a checksum check: its command characters are
// what framing their first n - 2 would give (see fuzz_rio_frame).
bool framed(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0' && text[n] != '\r' && text[n] != '\n')
        ++n;
    if (n < 2)
        return false;
    const std::string body(text, n - 2);
    std::string frame(n + 2, '\0');
    _rio_gum_chksum(frame.data(), body.c_str());
    return std::strcmp(frame.c_str(), (std::string(text, n) + "\r").c_str()) == 0;
}

// A buffer of max + 1 bytes for a read of at most max, as the header asks,
// on the heap so that a byte stored past it is caught.
std::unique_ptr<char[]> buffer_for(int max)
{
    const size_t n = max >= 0 ? static_cast<size_t>(max) + 1 : 1;
    std::unique_ptr<char[]> buf(new char[n]);
    std::memset(buf.get(), '#', n);
    return buf;
}

// rio_readt / rio_readt_cs: stops after the first CR, or when max bytes are
// stored; never consumes a byte beyond, so the next reply stays on the line.
void line_read(const std::string &line, int max, bool checked)
{
    load(line.data(), line.size());
    auto buf = buffer_for(max);
    uint64_t elapsed = 1;
    const int r = checked ? rio_readt_cs(port, buf.get(), max, &elapsed) : rio_readt(port, buf.get(), max, &elapsed);
    if (max < 0) {
        FUZZ_CHECK(r == -1 && consumed() == 0);
        return;
    }
    const size_t limit = static_cast<size_t>(max);
    const size_t cr = line.find('\r');
    size_t stored;
    bool quiet = false; // the line went quiet before a CR or a full buffer
    if (cr != std::string::npos && cr < limit) {
        stored = cr + 1;
    } else if (line.size() >= limit) {
        stored = limit;
    } else {
        stored = line.size();
        quiet = true;
    }
    FUZZ_CHECK(consumed() == stored);
    FUZZ_CHECK(std::memcmp(buf.get(), line.data(), stored) == 0 && buf[stored] == '\0');
    int expected = quiet ? 0 : static_cast<int>(stored);
    if (checked && !quiet && !framed(buf.get()))
        expected = -1;
    FUZZ_CHECK(r == expected);
}

// rio_read / rio_read_cs: one read of up to size bytes.
void single_read(const std::string &line, int size, bool checked)
{
    load(line.data(), line.size());
    auto buf = buffer_for(size);
    const int r = checked ? rio_read_cs(port, buf.get(), size) : rio_read(port, buf.get(), size);
    if (size < 0) {
        FUZZ_CHECK(r == -1 && consumed() == 0);
        return;
    }
    const size_t stored = std::min(line.size(), static_cast<size_t>(size));
    FUZZ_CHECK(consumed() == stored);
    FUZZ_CHECK(std::memcmp(buf.get(), line.data(), stored) == 0 && buf[stored] == '\0');
    int expected = static_cast<int>(stored);
    if (checked && !framed(buf.get()))
        expected = -1;
    FUZZ_CHECK(r == expected);
}

// What rio_send writes is the text itself; what rio_send_cs writes is a
// frame that rio_readt_cs reads back whole, or nothing for a text too long.
void send(const std::string &text_bytes, int max)
{
    const char *text = text_bytes.c_str();
    load("", 0);
    FUZZ_CHECK(rio_send(port, text) == 0);
    FUZZ_CHECK(contents() == text);

    load("", 0);
    const size_t length = std::strlen(text);
    const int r = rio_send_cs(port, text);
    const std::string sent = contents();
    if (length > RIO_CS_TEXT_MAX) {
        FUZZ_CHECK(r == -1 && sent.empty());
        return;
    }
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(sent.size() >= 3 && sent.find('\r') == sent.size() - 1 && framed(sent.c_str()));
    FUZZ_CHECK(::lseek(port, 0, SEEK_SET) == 0);
    const int room = std::max(max, 0) + static_cast<int>(sent.size());
    auto buf = buffer_for(room);
    FUZZ_CHECK(rio_readt_cs(port, buf.get(), room, nullptr) == static_cast<int>(sent.size()));
    FUZZ_CHECK(sent == buf.get());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    port = ::memfd_create("rio-port", MFD_CLOEXEC);
    FUZZ_CHECK(port >= 0);
    // rio_readt_cs reports each count on standard output; libFuzzer talks
    // on standard error, so the reports go nowhere.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned mode = data[0] % 5;
    // Sizes from -8 up, so that the refusal of a negative one is tried too.
    const int max = static_cast<int>((data[1] | static_cast<unsigned>(data[2]) << 8) % 520) - 8;
    const std::string line(reinterpret_cast<const char *>(data) + 3, size - 3);
    switch (mode) {
    case 0:
    case 1:
        line_read(line, max, mode == 1);
        break;
    case 2:
    case 3:
        single_read(line, max, mode == 3);
        break;
    default:
        send(line, max);
        break;
    }
    std::fflush(stdout);
    return 0;
}
