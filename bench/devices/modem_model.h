// The cellular modem of the KR-3350-4G as its USB serial ports show it: an
// AT command port that takes commands and answers them, and an NMEA port on
// which the GPS engine, once switched on, puts one epoch of sentences a
// second. The fixture carries the bytes; this is what the modem makes of
// them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace bench {

// What the GPS receiver sees of the sky: "fix" puts a GPGGA among its
// sentences, "no-fix" only the others (GPRMC void, GPGSA, GPGSV, GPVTG).
enum class GpsSky { fix, no_fix };

bool parse_gps_sky(std::string_view text, GpsSky &sky);
const char *gps_sky_name(GpsSky sky);

// "$GPGGA,...*5C\r\n": the body framed with its NMEA checksum.
std::string nmea_sentence(std::string_view body);

class ModemModel {
public:
    // Takes what the host wrote to the AT port; returns what the modem
    // answers there (the echo of each command line, then its result code).
    // Besides the GPS commands it takes what a dialer sends: ATZ, ATH,
    // AT+CGDCONT=1,"IP","APN" and then ATD*99# (CONNECT).
    std::string at_input(std::string_view bytes);

    bool gps_on() const { return gps_on_; }
    GpsSky sky() const { return sky_; }
    void set_sky(GpsSky sky) { sky_ = sky; }

    // The sentences of the epoch at UTC time t, each ending in CR LF.
    std::string epoch(std::time_t t) const;

private:
    std::string command_result(const std::string &command);

    std::string pending_; // the command line being received, up to its CR
    bool gps_on_ = false;
    bool context_ = false; // AT+CGDCONT defined context 1, which ATD*99# dials
    GpsSky sky_ = GpsSky::fix;
};

} // namespace bench
