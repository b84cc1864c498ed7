// The clock tools: /etc/init.d/ntp, ntpdate, dpkg-reconfigure (of the time
// zone) and hwclock. They rely on the peripherals' settings (the NTP
// server's reachability, the RTC) in DIR/peripherals.
#include "shell_tools.h"
#include "shell_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench::shell_tools {

// --- clock ---

namespace {

// As the RTC record keeps it, or (long) as date(1) prints it.
std::string utc_text(std::time_t t, bool long_form = false)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    if (long_form)
        std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S UTC %Y", &tm);
    else
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

} // namespace

int ntp_service(int argc, char **argv)
{
    std::string action = argc == 2 ? argv[1] : "";
    std::string now = setting("ntp-service");
    if (action == "stop") {
        store(part("ntp-service"), "stopped\n");
        std::printf("[ ok ] Stopping NTP server: ntpd.\n");
    } else if (action == "start" || action == "restart") {
        store(part("ntp-service"), "running\n");
        std::printf("[ ok ] Starting NTP server: ntpd.\n");
    } else if (action == "status") {
        std::printf("NTP server is %s.\n", now == "running" ? "running" : "not running");
        return now == "running" ? 0 : 3;
    } else {
        return say("/etc/init.d/ntp", "usage: /etc/init.d/ntp {start|stop|restart|status}");
    }
    return 0;
}

int ntpdate(int argc, char **argv)
{
    bool to_syslog = false;
    std::string host;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-s")
            to_syslog = true;
        else if (a == "-u" || a == "-b" || a == "-q")
            continue;
        else if (a[0] == '-')
            return say("ntpdate", "the bench does not model the option " + a);
        else if (host.empty())
            host = a;
        else
            return say("ntpdate", "the bench asks one server only");
    }
    if (host.empty())
        return say("ntpdate", "no servers can be used, exiting");
    // With -s the messages go to the system log, not to the terminal.
    auto message = [&](const std::string &text) {
        std::string line = "ntpdate[" + std::to_string(::getpid()) + "]: " + text;
        if (to_syslog)
            trace("syslog.log", line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    };
    // A running ntpd holds the NTP port.
    if (setting("ntp-service") == "running") {
        message("the NTP socket is in use, exiting");
        trace("clock.log", "ntpdate " + host + ": socket in use");
        return 1;
    }
    std::string answering = setting("ntp");
    if (answering != "reachable" && answering != host) {
        // Its four queries time out one after another.
        pause_for(4);
        message("no server suitable for synchronization found");
        trace("clock.log", "ntpdate " + host + ": no answer");
        return 1;
    }
    pause_for(0.2);
    store(part("clock"), "ntp " + host + "\n");
    message("step time server " + host + " offset 0.000001 sec");
    trace("clock.log", "ntpdate " + host + ": system clock set");
    return 0;
}

int dpkg_reconfigure(int argc, char **argv)
{
    std::vector<std::string> packages;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frontend" || a == "-f") {
            if (++i >= argc)
                return say("dpkg-reconfigure", "option " + a + " needs a value");
        } else if (a.rfind("--frontend=", 0) == 0) {
        } else if (a[0] == '-') {
            return say("dpkg-reconfigure", "the bench does not model the option " + a);
        } else {
            packages.push_back(a);
        }
    }
    if (packages.size() != 1 || packages[0] != "tzdata")
        return say("dpkg-reconfigure", "the bench reconfigures tzdata only");
    std::string zone;
    read_file("/etc/timezone", zone);
    zone = zone.substr(0, zone.find('\n'));
    // tzdata falls back to UTC for a name that is no zone.
    bool plausible = !zone.empty() && zone.find("..") == std::string::npos && zone[0] != '/' &&
                     zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-/") ==
                         std::string::npos;
    if (!plausible)
        zone = "Etc/UTC";
    std::string link = "/usr/share/zoneinfo/" + zone;
    (void)::unlink("/etc/localtime");
    if (::symlink(link.c_str(), "/etc/localtime") != 0)
        return say("dpkg-reconfigure", std::string("cannot link /etc/localtime: ") + std::strerror(errno));
    store("/etc/timezone", zone + "\n");
    trace("clock.log", "time zone " + zone);
    std::time_t now = std::time(nullptr);
    ::setenv("TZ", (":" + zone).c_str(), 1);
    ::tzset();
    std::tm local{};
    localtime_r(&now, &local);
    char local_text[64];
    std::strftime(local_text, sizeof local_text, "%a %b %e %H:%M:%S %Z %Y", &local);
    std::printf("\nCurrent default time zone: '%s'\nLocal time is now:      %s.\nUniversal Time is now:  %s.\n\n",
                zone.c_str(), local_text, utc_text(now, true).c_str());
    return 0;
}

int hwclock(int argc, char **argv)
{
    std::string action = argc == 2 ? argv[1] : "";
    if (action == "-w" || action == "--systohc") {
        std::string source = setting("clock");
        std::string line = utc_text(std::time(nullptr)) + " from " + (source.empty() ? "the unset system clock" : source);
        if (!store(part("rtc"), line + "\n"))
            return say("hwclock", "cannot write the RTC");
        trace("clock.log", "hwclock -w: " + line);
        return 0;
    }
    if (action == "-r" || action == "--show" || action.empty()) {
        std::string rtc = setting("rtc");
        if (rtc.empty())
            return say("hwclock", "the RTC holds no valid time (never set)");
        std::printf("%s\n", rtc.substr(0, rtc.find(" from ")).c_str());
        return 0;
    }
    if (action == "-s" || action == "--hctosys") {
        store(part("clock"), "rtc\n");
        return 0;
    }
    return say("hwclock", "the bench models -w, -r and -s only");
}

} // namespace bench::shell_tools
