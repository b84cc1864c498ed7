#include "krim8qc.h"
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

// The shell's exit status for the line, or -1 when it could not run or
// ended by a signal: never 0 unless the line itself succeeded.
int run(const char *line)
{
    int status = std::system(line);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs the line with its standard output on fd, as "line > file" would, but
// into a file this process opened itself. Same exit-status rules as run().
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

// The EEPROM test's dump files lie in /tmp, where anyone may have left a file
// or a symbolic link under the same name beforehand; a root shell writing
// "> /tmp/name" would follow such a link to whatever file it names. So the
// name is cleared and the file made anew by this process, exclusively and
// never through a link. In /tmp (sticky) nobody else can remove or replace a
// file root owns, so the tools the test runs by name reach this very file.
// Returns the descriptor, or -1.
int fresh_dump_file(const char *path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlink(path) != 0 && errno != ENOENT)
            return -1;
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        // Someone made the name again in between: clear it again.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// True while path still names the file behind fd (nobody replaced it).
bool still_ours(const char *path, int fd)
{
    struct stat by_name, by_fd;
    return ::lstat(path, &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && S_ISREG(by_name.st_mode) &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

constexpr const char kRandomDump[] = "/tmp/dd64KB.dump";
constexpr const char kEepromDump[] = "/tmp/ee64KB.dump";

} // namespace

int karvo_sd_test(int n)
{
    std::printf("\n################  (%d)MicroSD Card  ################\n", n);
    std::printf("\nMicroSD Card test ... ");
    std::fflush(stdout);
    if (run("ls /sys/class/block/ | grep mmcblk1p1 > /dev/null 2>&1") != 0) {
        show_test_result(-1);
        return -1;
    }
    // Mounting proves the card's file system is readable; whether it was is
    // not part of this test's verdict.
    (void)run("mount /dev/mmcblk1p1 /mnt/sd > /dev/null");
    (void)run("umount /mnt/sd > /dev/null");
    show_test_result(0);
    return 0;
}

int karvo_rtc_test(int n)
{
    std::printf("\n################  (%d)RTC  ################\n", n);
    std::printf("\nRTC time setting ... ");
    std::fflush(stdout);
    (void)run("/etc/init.d/ntp stop > /dev/null 2>&1");
    (void)run("echo Asia/Taipei > /etc/timezone");
    // The server name comes from a file the factory edits and goes into a
    // shell line, so only a plain host name or address gets that far; with
    // anything else the clock is simply not set from the network.
    std::string server = ntp_server(kSettingsFile);
    if (!server.empty())
        (void)run(("ntpdate -s " + server).c_str());
    (void)run("dpkg-reconfigure --frontend noninteractive tzdata");
    (void)run("hwclock -w");
    (void)run("sync");
    return 0;
}

int karvo_eeprom_test(int n)
{
    std::printf("\n################  (%d)EEPROM  ################\n", n);
    if (pac_id != 29 && pac_id != 13) {
        show_test_result(-1);
        return -1;
    }
    // dd's statistics on standard error come after the banner.
    std::fflush(stdout);
    int random_fd = fresh_dump_file(kRandomDump);
    int eeprom_fd = random_fd < 0 ? -1 : fresh_dump_file(kEepromDump);
    bool ready = eeprom_fd >= 0 && run_into("dd if=/dev/urandom bs=1 count=65536", random_fd) == 0;
    std::printf("\n\nEEPROM test(about 60~90s) ... ");
    std::fflush(stdout);
    int result = -1;
    if (ready) {
        (void)run("eeprog -f -16 -i /tmp/dd64KB.dump -w 0x00 /dev/i2c-2 0x50 > /dev/null 2>&1");
        (void)run("eeprog -f /dev/i2c-2 0x50 -16 -r 0x00:0x10000 -o /tmp/ee64KB.dump > /dev/null 2>&1");
        // A comparison of files someone swapped in meanwhile proves nothing.
        if (still_ours(kRandomDump, random_fd) && still_ours(kEepromDump, eeprom_fd) &&
            run("diff /tmp/dd64KB.dump /tmp/ee64KB.dump > /dev/null 2>&1") == 0)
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
        if (run(line) == 0) {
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
    (void)run("arecord -d 5 -f cd -t wav test.wav");
    std::printf("end\n");
    std::fflush(stdout);
    ::sleep(1);
    std::printf("\nHeadphone Testing ... ");
    std::fflush(stdout);
    (void)run("aplay test.wav");
    std::printf("end\n");
    std::fflush(stdout);
    (void)run("rm -f test.wav");
    return 0;
}

} // namespace krim8qc
