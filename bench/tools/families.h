// The tools of karvo-bench-tool by family, each in its own source; the
// dispatcher (dispatch.cpp) runs the one a call names. The shell-driven
// board tests' tools are in shell_tools.h.
#pragma once

namespace bench::tools {

// board.cpp: the LEDs, the beeper, the rotary switch, the serial-number chip
int led(int argc, char **argv);
int beep(int argc, char **argv);
int rsw(int argc, char **argv);
int ds2401_read(int argc, char **argv);

// network.cpp: the interfaces, the boot loader's environment, the eth1 controller
int ifconfig(int argc, char **argv);
int networking(int argc, char **argv); // /etc/init.d/networking
int fw_setenv(int argc, char **argv);
int fw_printenv(int argc, char **argv);
int ax8817x_ioctl(int argc, char **argv);

// modem.cpp: the kernel log of its ports, the dialer
int dmesg(int argc, char **argv);
int wvdial(int argc, char **argv);

// processes.cpp: stopping programs by name, within this bench only
int pkill(int argc, char **argv);
int killall(int argc, char **argv);

} // namespace bench::tools
