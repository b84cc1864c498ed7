// The standard tools the shell-driven board tests run (storage, clock,
// EEPROM, PCIe, audio), as the bench models them. Each takes its call's
// argc/argv once the dispatcher (dispatch.cpp) has recorded the call, and
// returns its exit status.
//
// They act on the controller's parts kept in the state folder
// ($KARVO_BENCH_STATE):
//   sd/card/             the microSD card's files; sd/source what it was made from
//   sd/slot              what the slot holds: none, card, or unmountable (a card
//                        whose file system does not mount)
//   sd/empty/, sd/work/  beneath the mounted card and its work folder (mount
//                        lays an overlay on sd/card, so that the kernel's mount
//                        table names /dev/mmcblk1p1 as its source)
//   peripherals/ntp      reachable, unreachable, or the one host that answers
//   peripherals/ntp-service  running or stopped (/etc/init.d/ntp)
//   peripherals/clock    where the system clock was last set from
//   peripherals/rtc      what hwclock -w last wrote into the real-time clock
//   peripherals/eeprom   ok, stuck (writes do not take) or absent
//   peripherals/eeprom-2-0x50.bin  the 64 KiB board EEPROM at I2C bus 2, 0x50
//   peripherals/pcie     the PCIe cards, one VENDOR:DEVICE a line
//   peripherals/audio    ok, or absent (no sound card)
// and record what they did in trace/clock.log, trace/eeprom.log and
// trace/audio.log, one line an event.
#pragma once

namespace bench::shell_tools {

int mount(int argc, char **argv);
int umount(int argc, char **argv);
int ntp_service(int argc, char **argv); // /etc/init.d/ntp
int ntpdate(int argc, char **argv);
int dpkg_reconfigure(int argc, char **argv);
int hwclock(int argc, char **argv);
int sync(int argc, char **argv);
int eeprog(int argc, char **argv);
int lspci(int argc, char **argv);
int arecord(int argc, char **argv);
int aplay(int argc, char **argv);

} // namespace bench::shell_tools
