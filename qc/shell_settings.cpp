/*
 * Picks the time server from a KEY=VALUE file and checks that it is a plain host name or address.
 * ntp_server reads the file line by line, keeps the last matching value and passes it through
 * valid_host, which tries the numeric forms first and then the name rules.
 */
#include "shell_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>

namespace krim8qc {

namespace {

// Spelled out as ASCII ranges so that the locale cannot let further characters through.
bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_host_name(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    // Using <= lets an empty last label be seen: "a.." loses one dot, and the second pass then
    // starts at the end of "a." and fails.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back()))
            return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    const char *space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

bool valid_host(std::string_view text)
{
    // inet_pton wants a terminated string; anything longer than an address
    // can be is no address.
    if (text.size() < INET6_ADDRSTRLEN && text.find('\0') == std::string_view::npos) {
        // An embedded NUL is kept out above because inet_pton would stop there and judge only the
        // part before it.
        std::string copy(text);
        unsigned char address[sizeof(struct in6_addr)];
        if (inet_pton(AF_INET, copy.c_str(), address) == 1 || inet_pton(AF_INET6, copy.c_str(), address) == 1)
            return true;
    }
    return valid_host_name(text);
}

std::string ntp_server(const char *settings_file)
{
    std::FILE *file = std::fopen(settings_file, "r");
    if (!file)
        return errno == ENOENT ? std::string(kDefaultNtpServer) : std::string();
    std::string value = kDefaultNtpServer;
    std::string line;
    bool unreadable = false;
    // The second condition lets a last line without a newline still be handled at end of file.
    for (int c; (c = std::fgetc(file)) != EOF || !line.empty();) {
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        std::string_view text = trimmed(line);
        size_t eq = text.find('=');
        if (!text.empty() && text.front() != '#' && eq != std::string_view::npos &&
            trimmed(text.substr(0, eq)) == "NTP_SERVER")
            value = std::string(trimmed(text.substr(eq + 1)));
        line.clear();
        if (c == EOF)
            break;
    }
    unreadable = std::ferror(file) != 0;
    std::fclose(file);
    // A bad last value gives an empty result, with no return to an earlier value or the default.
    if (unreadable || !valid_host(value))
        return {};
    return value;
}

} // namespace krim8qc
