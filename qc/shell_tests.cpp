#include "krim8qc.h"

#include "armplat.h"
#include "card.h"
#include "shell_run.h"
#include "shell_settings.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Board tests that judge the exit status of shell tools. Each command line
// goes to the shell whole, as the factory's procedures write it; only the
// exit status a step names decides anything.

extern char **environ;

namespace krim8qc {

namespace {

// Runs the line with its standard output on fd, as "line > file" would, but
// into a file this process opened itself. The shell's exit status, or -1
// when it could not run or ended by a signal.
int run_into(const char *line, int fd)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    pid_t child = -1;
    int err = posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    if (err == 0) {
        char sh[] = "sh", c[] = "-c";
        std::string text = line;
        char *argv[] = {sh, c, text.data(), nullptr};
        err = posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True while path still names the file behind fd (nobody replaced it).
bool still_ours(const char *path, int fd)
{
    struct stat by_name, by_fd;
    return ::lstat(path, &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && S_ISREG(by_name.st_mode) &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// In /tmp, where a root shell writing "> /tmp/name" would follow a link
// someone left there to whatever file it names: the console makes both files
// itself (fresh_tmp_file).
constexpr const char kRandomDump[] = "/tmp/dd64KB.dump";
constexpr const char kEepromDump[] = "/tmp/ee64KB.dump";

} // namespace

int karvo_sd_test(int n)
{
    std::printf("\n################  (%d)MicroSD Card  ################\n", n);
    std::printf("\nMicroSD Card test ... ");
    std::fflush(stdout);
    if (!shell_succeeds("ls /sys/class/block/ | grep mmcblk1p1 > /dev/null 2>&1")) {
        show_test_result(-1);
        return -1;
    }
    // A card that is listed but does not mount, or whose folder cannot be
    // read, is no card the controller can use.
    bool mounted = mount_card("mount /dev/mmcblk1p1 /mnt/sd > /dev/null");
    bool readable = mounted && card_readable();
    if (mounted)
        run_tool("umount /mnt/sd > /dev/null");
    int result = readable ? 0 : -1;
    show_test_result(result);
    return result;
}

int karvo_rtc_test(int n)
{
    std::printf("\n################  (%d)RTC  ################\n", n);
    std::printf("\nRTC time setting ... ");
    std::fflush(stdout);
    run_tool("/etc/init.d/ntp stop > /dev/null 2>&1");
    run_tool("echo Asia/Taipei > /etc/timezone");
    // The server name comes from a file the factory edits and goes into a
    // shell line, so only a plain host name or address gets that far; with
    // anything else the clock is simply not set from the network.
    std::string server = ntp_server(kSettingsFile);
    bool set = !server.empty() && shell_succeeds(("ntpdate -s " + server).c_str());
    run_tool("dpkg-reconfigure --frontend noninteractive tzdata");
    // Without the network's time the hardware clock gets whatever the
    // system clock held: the controller would ship with a wrong clock.
    bool kept = shell_succeeds("hwclock -w") && set;
    run_tool("sync");
    if (!kept) {
        show_test_result(-1);
        return -1;
    }
    return 0;
}

int karvo_eeprom_test(int n)
{
    std::printf("\n################  (%d)EEPROM  ################\n", n);
    // Only the KR-3350 family carries the EEPROM this test writes.
    if (pac_id != KARVO_ID_3350 && pac_id != KARVO_ID_3350_4G)
        return show_not_tested();
    // dd's statistics on standard error come after the banner.
    std::fflush(stdout);
    int random_fd = fresh_tmp_file(kRandomDump);
    int eeprom_fd = random_fd < 0 ? -1 : fresh_tmp_file(kEepromDump);
    bool ready = eeprom_fd >= 0 && run_into("dd if=/dev/urandom bs=1 count=65536", random_fd) == 0;
    std::printf("\n\nEEPROM test(about 60~90s) ... ");
    std::fflush(stdout);
    int result = -1;
    if (ready) {
        run_tool("eeprog -f -16 -i /tmp/dd64KB.dump -w 0x00 /dev/i2c-2 0x50 > /dev/null 2>&1");
        run_tool("eeprog -f /dev/i2c-2 0x50 -16 -r 0x00:0x10000 -o /tmp/ee64KB.dump > /dev/null 2>&1");
        // A comparison of files someone swapped in meanwhile proves nothing.
        if (still_ours(kRandomDump, random_fd) && still_ours(kEepromDump, eeprom_fd) &&
            shell_succeeds("diff /tmp/dd64KB.dump /tmp/ee64KB.dump > /dev/null 2>&1"))
            result = 0;
    }
    if (random_fd >= 0)
        ::close(random_fd);
    if (eeprom_fd >= 0)
        ::close(eeprom_fd);
    show_test_result(result);
    return result;
}

int karvo_pcie_test(int n)
{
    std::printf("\n################  (%d)PCIE  ################\n", n);
    std::printf("\nPCIe test ... ");
    std::fflush(stdout);
    static const char *const kCards[] = {
        "lspci -n -d 14e4: | grep 43ec > /dev/null 2>&1",
        "lspci -n -d 168c: | grep 002a > /dev/null 2>&1",
        "lspci -n -d 168c: | grep 0034 > /dev/null 2>&1",
    };
    int result = -1;
    for (const char *line : kCards)
        if (shell_succeeds(line)) {
            result = 0;
            break;
        }
    show_test_result(result);
    return result;
}

int karvo_audio_test(int n)
{
    std::printf("\n################  (%d)Audio  ################\n", n);
    std::printf("\nMic Testing(5 secs) ... ");
    std::fflush(stdout);
    // The operator judges by ear; a recording that failed plays as silence.
    run_tool("arecord -d 5 -f cd -t wav test.wav");
    std::printf("end\n");
    std::fflush(stdout);
    ::sleep(1);
    std::printf("\nHeadphone Testing ... ");
    std::fflush(stdout);
    run_tool("aplay test.wav");
    std::printf("end\n");
    std::fflush(stdout);
    run_tool("rm -f test.wav");
    return 0;
}

} // namespace krim8qc
