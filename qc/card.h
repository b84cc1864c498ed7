// The microSD card as the console's tests meet it: mounted at /mnt/sd from
// its first partition, or not there at all. Internal to the console.
#ifndef KARVO_QC_CARD_H
#define KARVO_QC_CARD_H

#include <string_view>
#include <sys/types.h>

namespace krim8qc {

inline constexpr char kCardDevice[] = "/dev/mmcblk1p1";
inline constexpr char kCardMountPoint[] = "/mnt/sd";

// Runs the shell line that mounts the card at /mnt/sd and tells whether the
// card's partition is mounted there afterwards: the line succeeded, or it
// failed because the card was mounted there already. Whatever else lies in
// the mount-point folder is the controller's own storage, not the card, and
// counts for nothing.
bool mount_card(const char *line);

// True when the folder of the mounted card can be read to its end.
bool card_readable();

// Whether the mount table (the text of /proc/self/mountinfo) has the
// device's file system as the mount that is seen at mount_point: the last
// entry there, with the device as its source or, when device_number is
// non-zero, that device number.
bool mounted_at(std::string_view mountinfo, std::string_view mount_point, std::string_view device, dev_t device_number);

} // namespace krim8qc

#endif
