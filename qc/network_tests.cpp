#include "card.h"
#include "krim8qc.h"
#include "net_config.h"
#include "shell_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Ethernet tests, which also set the controller up for delivery: the
// interfaces file's static/DHCP choice and the factory MAC addresses.
//
// Both files are replaced whole or not at all: a controller that loses power
// half-way must come up with the old configuration or the new one, never
// with none, and a counter file on the card must never lose its place or
// give the next controller an address this one already took.

namespace krim8qc {
namespace {

constexpr char kInterfaces[] = "/etc/network/interfaces";
constexpr char kInterfacesDir[] = "/etc/network";
constexpr char kCardDir[] = "/mnt/sd";
static_assert(std::string_view(kCardDir) == kCardMountPoint);
constexpr char kCounter[] = "/mnt/sd/karvo_mac.conf";

// The [y/n] question: one character, then the one that ends the answer.
bool confirmed(const char *question)
{
    std::printf("%s", question);
    std::fflush(stdout);
    int answer = std::getchar();
    (void)std::getchar();
    return answer == 'y';
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_folder(const char *dir)
{
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Removes what an earlier rewrite of base that was cut short (a power cut,
// a kill) left in dir: only names of the rewrite's own pattern, never the
// file itself or anyone else's.
void remove_leftovers(const char *dir, const char *base)
{
    DIR *folder = ::opendir(dir);
    if (!folder)
        return;
    for (const dirent *entry; (entry = ::readdir(folder)) != nullptr;)
        if (is_rewrite_leftover(entry->d_name, base))
            (void)::unlinkat(::dirfd(folder), entry->d_name, 0);
    ::closedir(folder);
}

enum class Keep { mode_and_owner, mode_if_possible };

// Replaces path with text so that at every instant the name holds the whole
// old file or the whole new one: a temporary file beside it, on disk before
// it takes the name, and the folder on disk after. The new file keeps the
// old one's permissions (and owner, where asked: a card's FAT file system
// has neither to keep). Returns true once the new file is durable under the
// name; on false the old file is untouched unless the rename had happened.
bool replace_file(const char *dir, const char *path, const char *base, const std::string &text, Keep keep)
{
    struct stat old {};
    bool had = ::stat(path, &old) == 0;
    remove_leftovers(dir, base);
    std::string temporary = std::string(dir) + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    mode_t mode = had ? old.st_mode & 07777 : 0644;
    if (keep == Keep::mode_and_owner) {
        ok = ::fchmod(fd, mode) == 0;
        if (ok && had && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
            ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    } else {
        (void)::fchmod(fd, mode);
    }
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return sync_folder(dir);
}

// How both interfaces tests end: the file rewritten for the
// addressing, then the network restarted on it.
int switch_addressing(Addressing to)
{
    // The interfaces file of a controller is a few hundred bytes; one that
    // is not is no file of ours to rewrite.
    std::string text;
    if (!read_file(kInterfaces, text, 1u << 20)) {
        show_test_result(1);
        return -1;
    }
    std::string marked = mark_file(text, to);
    // Unchanged: nothing to replace, and nothing to put at risk.
    if (marked != text && !replace_file(kInterfacesDir, kInterfaces, "interfaces", marked, Keep::mode_and_owner)) {
        show_test_result(1);
        return -1;
    }
    sync();
    run_tool("/etc/init.d/networking restart > /dev/null 2>&1");
    sync();
    show_test_result(0);
    return 0;
}

} // namespace

int ethernet_default(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1(Default IP) ################\n\r", n);
    std::printf("\nEthernet eth0 test ... ");
    std::fflush(stdout);
    if (!shell_succeeds("ifconfig eth0 | grep 'ether' > /dev/null")) {
        show_test_result(1);
        return -1;
    }
    show_test_result(0);
    std::printf("Ethernet eth1 test ... ");
    std::fflush(stdout);
    if (!shell_succeeds("ifconfig eth1 | grep 'ether' > /dev/null")) {
        show_test_result(1);
        return -1;
    }
    show_test_result(0);
    if (!confirmed("\nSetting Ethernet eth0/eth1 default IP [y/n]:"))
        return -1;
    std::printf("\nSet eth0(IP 192.168.0.1) and eth1(IP 192.168.0.2) ... ");
    std::fflush(stdout);
    return switch_addressing(Addressing::static_default);
}

int ethernet_dhcp(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1(DHCP) ################\n\r", n);
    if (!confirmed("\nSetting Ethernet eth0/eth1 DHCP[y/n]:"))
        return -1;
    std::printf("\nSet eth0/eth1 DHCP ... ");
    std::fflush(stdout);
    return switch_addressing(Addressing::dhcp);
}

int ethernet_factory_mac(int n)
{
    std::printf("\n################  (%d)Ethernet eth0/eth1 Factory MAC ################\n\r", n);
    if (!confirmed("\nSetting Ethernet eth0/eth1 Factory MAC[y/n]:"))
        return -1;
    std::printf("\nSet eth0/eth1 Factory MAC ... \n");
    std::fflush(stdout);
    // The counter is the card's alone: with no card mounted, a counter file
    // in the mount-point folder is the controller's own storage, and one that
    // a cloned system image carries would give every controller its pair.
    if (!mount_card("mount /dev/mmcblk1p1 /mnt/sd > /dev/null 2>&1")) {
        show_test_result(1);
        return -1;
    }

    // Opened for writing too: a file the card will not let us rewrite (a
    // card mounted read-only) fails here, before anything is applied.
    std::string text;
    if (!read_file(kCounter, text, kCounterBytes, O_RDWR, Past::ignore)) {
        show_test_result(1);
        return -1;
    }
    MacPair pair = parse_counter(text);
    if (pair.state == CounterState::over_range) {
        std::printf("MAC over range! ... ");
        show_test_result(1);
        return -1;
    }
    if (pair.state != CounterState::ok) {
        std::printf("MAC length error! ... ");
        show_test_result(1);
        return -1;
    }

    // The card gives this pair away before the controller takes it: a crash
    // in between loses the pair, which is harmless, where the other order
    // would hand it to the next controller too. So does a tool that fails
    // below: the pair stays given away, and the controller fails the test.
    if (!replace_file(kCardDir, kCounter, "karvo_mac.conf", next_counter(pair.eth1), Keep::mode_if_possible)) {
        show_test_result(1);
        return -1;
    }

    // Only the block's own addresses, validated above, reach the shell.
    std::string eth0 = mac_text(pair.eth0);
    std::string eth1 = mac_text(pair.eth1);
    std::printf("set eth0's MAC = %s\n", eth0.c_str());
    bool set = shell_succeeds(("fw_setenv ethaddr " + eth0 + " > /dev/null 2>&1").c_str());
    sync();
    if (set) {
        std::printf("set eth1's MAC = %s\n", eth1.c_str());
        // A MAC set on a controller whose EEPROM image did not take would
        // not survive its next power-up.
        set = shell_succeeds("ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256 > /dev/null 2>&1") &&
              shell_succeeds(("ax8817x_ioctl chgmac 0 " + eth1 + " 12 > /dev/null 2>&1").c_str());
        sync();
    }
    run_tool("umount /mnt/sd");
    show_test_result(set ? 0 : 1);
    return set ? 0 : -1;
}

} // namespace krim8qc
