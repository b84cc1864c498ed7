// Factory settings of the shell-driven board tests, read from a file the
// factory edits (/etc/krim8qc.conf), so that a line can use its own time
// server without a new build.
//
// The file holds KEY=VALUE lines; blank lines and lines starting with '#'
// are skipped, spaces around KEY and VALUE do not count. Keys:
//   NTP_SERVER   the time server the RTC test sets the clock from: a host
//                name or an IPv4 or IPv6 address (default tw.pool.ntp.org)
#ifndef KARVO_QC_SHELL_SETTINGS_H
#define KARVO_QC_SHELL_SETTINGS_H

#include <string>
#include <string_view>

namespace krim8qc {

inline constexpr const char kSettingsFile[] = "/etc/krim8qc.conf";
inline constexpr const char kDefaultNtpServer[] = "tw.pool.ntp.org";

// True for text that is a host name (letters, digits and hyphens in dot-
// separated labels of 1 to 63 characters, no label starting or ending with a
// hyphen, at most 253 characters, one final dot allowed) or a numeric IPv4 or
// IPv6 address. Such text is safe to put into a shell line as one word.
bool valid_host(std::string_view text);

// The NTP server to use: the file's NTP_SERVER value (the last one, when
// there are several), or the default when the file does not exist or has no
// such key. Empty when the value is no valid host or the file exists but
// cannot be read: then no server is to be asked.
std::string ntp_server(const char *settings_file);

} // namespace krim8qc

#endif
