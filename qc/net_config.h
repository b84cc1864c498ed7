// The delivery set-up's file rules, kept apart from the tests that apply
// them so that they are checked line by line and fuzzed without a
// controller: the comment marks of /etc/network/interfaces and the factory
// MAC counter of the microSD card. Nothing here touches a file.
#ifndef KARVO_QC_NET_CONFIG_H
#define KARVO_QC_NET_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace krim8qc {

// "#" followed by the line.
std::string add_mark(std::string_view line);
// The line without its first character (the "#"); an empty line stays empty.
std::string clear_mark(std::string_view line);
// A line is commented when its very first character is "#".
bool is_commented(std::string_view line);

enum class Addressing { static_default, dhcp };

// One line of the interfaces file as the switch to that addressing writes
// it. Static default: an uncommented "inet dhcp" line is commented, a
// commented line with "inet static", "address" or "netmask" is uncommented.
// DHCP: a commented "inet dhcp" line is uncommented, an uncommented line with
// "inet static", "address", "netmask" or "gateway" is commented. Every other
// line is returned as it is. Substrings match case-sensitively anywhere.
std::string mark_line(std::string_view line, Addressing to);

// The whole file rewritten a whole line at a time, whatever a line's
// length: lines end at "\n", and a last line without one keeps having none.
std::string mark_file(std::string_view text, Addressing to);

// The factory block: 02:A7:3D:C0:00:00 to 02:A7:3D:C0:04:FF.
inline constexpr unsigned kMacBlockSize = 0x500;
// What the counter file holds, twice, once the block is used up.
inline constexpr char kMacMarker[] = "XX:XX:XX:XX:XX:XX";

enum class CounterState {
    ok,         // two consecutive addresses of the block: eth0's, then eth1's
    over_range, // a marker line was met before any bad line
    malformed,  // a line that is no address of the block, or fewer than two lines
};

struct MacPair {
    CounterState state = CounterState::malformed;
    unsigned eth0 = 0; // index in the block, valid when state is ok
    unsigned eth1 = 0;
};

// Judges the counter file's first two lines, whole (a line ends at "\n" or
// at the end of the text). A line is an address only when it is exactly six
// upper-case two-digit hexadecimal bytes separated by colons, lying in the
// factory block; the second must follow the first, since the next pair is
// counted from the second and anything else could hand an address out
// twice. Lines are judged in order, so the first bad line decides.
MacPair parse_counter(std::string_view text);

// How much of the counter file decides it: two lines of 17 characters and
// their line feeds. parse_counter gives the same verdict on these first
// bytes as on the whole file, whatever follows them and however long a line
// is, so nothing past them needs reading.
inline constexpr size_t kCounterBytes = 2 * 18;

// "02:A7:3D:C0:%02X:%02X" for an index of the block (index < kMacBlockSize).
std::string mac_text(unsigned index);

// What the counter file holds after the pair that ends at eth1 has been
// handed out: the next two addresses, or the marker twice when the second
// of them would leave the block. Always 36 bytes.
std::string next_counter(unsigned eth1);

// Whether name is one of the temporary files that a rewrite of the file
// base makes beside it (".BASE.XXXXXX", the six characters letters or
// digits): what a rewrite cut short leaves behind.
bool is_rewrite_leftover(std::string_view name, std::string_view base);

} // namespace krim8qc

#endif
