#include "card.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

using namespace krim8qc;

namespace {

// What a controller's /proc/self/mountinfo holds, trimmed to what matters.
constexpr char kRoot[] = "22 1 179:2 / / rw,relatime shared:1 - ext4 /dev/mmcblk0p2 rw\n";
constexpr char kCard[] = "40 22 179:25 / /mnt/sd rw,relatime shared:20 - vfat /dev/mmcblk1p1 rw,fmask=0022\n";

TEST(CardMount, SeenOnlyWhenTheCardIsTheMountAtTheFolder)
{
    struct Case {
        std::string table;
        dev_t number;
        bool mounted;
    };
    const dev_t card = makedev(179, 25);
    const Case cases[] = {
        {std::string(kRoot) + kCard, 0, true},
        {std::string(kRoot) + kCard, card, true},
        // Nothing at the folder: its files are the controller's own storage.
        {kRoot, 0, false},
        {kRoot, card, false},
        {"", 0, false},
        // Something else at the folder, or the card elsewhere.
        {std::string(kRoot) + "41 22 0:33 / /mnt/sd rw - tmpfs tmpfs rw\n", 0, false},
        {std::string(kRoot) + "40 22 179:25 / /mnt/card rw - vfat /dev/mmcblk1p1 rw\n", 0, false},
        {std::string(kRoot) + "40 22 179:25 / /mnt/sd/x rw - vfat /dev/mmcblk1p1 rw\n", 0, false},
        // A later mount on the folder hides the card, and the other way round.
        {std::string(kRoot) + kCard + "41 40 0:33 / /mnt/sd rw - tmpfs tmpfs rw\n", 0, false},
        {std::string(kRoot) + "41 22 0:33 / /mnt/sd rw - tmpfs tmpfs rw\n" + kCard, 0, true},
        // Mounted by another name of the device (a by-uuid link): its number tells.
        {std::string(kRoot) + "40 22 179:25 / /mnt/sd rw - vfat /dev/disk/by-uuid/1234-ABCD rw\n", card, true},
        {std::string(kRoot) + "40 22 179:26 / /mnt/sd rw - vfat /dev/disk/by-uuid/1234-ABCD rw\n", card, false},
        // Optional fields before the separator, or none at all.
        {"40 22 179:25 / /mnt/sd rw shared:20 master:3 - vfat /dev/mmcblk1p1 rw\n", 0, true},
        {"40 22 179:25 / /mnt/sd rw - vfat /dev/mmcblk1p1 rw", 0, true},
        // Escaped names are compared as the kernel means them.
        {"40 22 179:25 / /mnt/sd\\040x rw - vfat /dev/mmcblk1p1 rw\n", 0, false},
        // A line cut short is no mount.
        {"40 22 179:25 / /mnt/sd rw shared:20\n", 0, false},
        {"40 22 179:25 / /mnt/sd", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mounted_at(c.table, kCardMountPoint, kCardDevice, c.number), c.mounted) << c.table;
    EXPECT_TRUE(mounted_at("40 22 179:25 / /mnt/sd\\040x rw - vfat /dev/mmcblk1p1 rw\n", "/mnt/sd x", kCardDevice, 0));
}

} // namespace
