// The KR-3350-4G's cellular modem: what it makes of the AT commands on its
// command port and the NMEA epochs of its GPS. Relies on nothing else of the
// bench; the serial fixture carries its bytes.
#include "modem_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace bench {
namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

bool parse_gps_sky(std::string_view text, GpsSky &sky)
{
    if (text == "fix")
        sky = GpsSky::fix;
    else if (text == "no-fix")
        sky = GpsSky::no_fix;
    else
        return false;
    return true;
}

const char *gps_sky_name(GpsSky sky) { return sky == GpsSky::fix ? "fix" : "no-fix"; }

std::string nmea_sentence(std::string_view body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum & 0xFFu);
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string sentence = "$";
    sentence += body;
    sentence += tail;
    return sentence;
}

std::string ModemModel::at_input(std::string_view bytes)
{
    std::string reply;
    for (char c : bytes) {
        // A command line ends at its CR; the LF that a shell's echo sends
        // after it is no part of any command.
        if (c == '\n')
            continue;
        if (c != '\r') {
            if (pending_.size() < 512)
                pending_ += c;
            continue;
        }
        std::string line = std::move(pending_);
        pending_.clear();
        // The modem echoes what it took (ATE1, as it starts).
        reply += line + "\r";
        std::string command = line;
        command.erase(command.find_last_not_of(' ') + 1);
        command.erase(0, command.find_first_not_of(' ') == std::string::npos ? command.size()
                                                                               : command.find_first_not_of(' '));
        if (command.empty())
            continue;
        reply += "\r\n" + command_result(upper(command)) + "\r\n";
    }
    return reply;
}

std::string ModemModel::command_result(const std::string &command)
{
    if (command == "AT" || command == "ATZ" || command == "ATH")
        return "OK";
    if (command.rfind("AT+CGDCONT=1,", 0) == 0) {
        // The dialer's packet data context: the APN it dials into.
        std::string rest = command.substr(13);
        bool ip = rest.rfind("\"IP\",\"", 0) == 0 || rest.rfind("\"IPV6\",\"", 0) == 0 ||
                  rest.rfind("\"IPV4V6\",\"", 0) == 0;
        if (!ip || rest.size() < 2 || rest.back() != '"' || std::count(rest.begin(), rest.end(), '"') != 4)
            return "ERROR";
        context_ = true;
        return "OK";
    }
    if (command == "ATD*99#" || command == "ATDT*99#" || command == "ATD*99***1#" || command == "ATDT*99***1#")
        // Packet data on context 1: without an APN there is nothing to dial.
        return context_ ? "CONNECT 150000000" : "ERROR";
    if (command == "AT+QGPS=1") {
        // Switching on an engine that runs already: the modem's "session is
        // ongoing", and it keeps running.
        if (gps_on_)
            return "+CME ERROR: 504";
        gps_on_ = true;
        return "OK";
    }
    if (command == "AT+QGPS?")
        return std::string("+QGPS: ") + (gps_on_ ? "1" : "0") + "\r\n\r\nOK";
    if (command == "AT+QGPSEND") {
        if (!gps_on_)
            return "+CME ERROR: 505";
        gps_on_ = false;
        return "OK";
    }
    return "ERROR";
}

std::string ModemModel::epoch(std::time_t t) const
{
    std::tm utc{};
    gmtime_r(&t, &utc);
    char hms[32], dmy[32];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
    std::string h(hms), d(dmy);
    std::string text;
    if (sky_ == GpsSky::fix) {
        text += nmea_sentence("GPGGA," + h + ",4807.0381,N,01131.0002,E,1,08,0.9,545.4,M,46.9,M,,");
        text += nmea_sentence("GPRMC," + h + ",A,4807.0381,N,01131.0002,E,0.0,0.0," + d + ",,,A");
        text += nmea_sentence("GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5");
        text += nmea_sentence("GPGSV,2,1,08,04,42,102,38,05,61,254,41,09,18,041,33,12,27,310,36");
        text += nmea_sentence("GPGSV,2,2,08,24,55,163,44,25,12,204,29,29,33,078,37,31,08,333,25");
        text += nmea_sentence("GPVTG,0.0,T,,M,0.0,N,0.0,K,A");
    } else {
        // Satellites in view but none tracked well enough for a position.
        text += nmea_sentence("GPRMC," + h + ",V,,,,,,," + d + ",,,N");
        text += nmea_sentence("GPGSA,A,1,,,,,,,,,,,,,,,");
        text += nmea_sentence("GPGSV,1,1,03,04,42,102,,09,18,041,,25,12,204,");
        text += nmea_sentence("GPVTG,,T,,M,,N,,K,N");
    }
    return text;
}

} // namespace bench
