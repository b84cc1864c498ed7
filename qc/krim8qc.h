// krim8qc: the QC console that production runs on a freshly assembled Karvo
// controller. One run identifies the board, shows the menu, runs the
// automatic product test or one single test, and exits.
//
// The console state lives in this namespace, not at global scope, so that the
// I/O library's own process-wide names can never collide with it.
#ifndef KARVO_QC_KRIM8QC_H
#define KARVO_QC_KRIM8QC_H

namespace krim8qc {

// Board identity code as read at start-up; tests choose their paths by it.
extern int pac_id;
// Model name for pac_id, NUL-terminated; empty when the identity could not be
// read, "UNKNOWN" for a code the console has no model for.
extern char pac_type[16];
// Results of the automatic product test, 0 pass, anything else fail. Slots a
// model's sequence does not write keep their initial 0; the result list shows
// those, and the slots of tests that tested nothing, as "[ N/A ]".
// One result slot per row of the result list.
constexpr int kResultSlots = 17;
extern int test_result[kResultSlots];
// Main choice: 1 automatic product test, 2 single test, anything else ends.
extern int mode;
// Single-test number, 1 to 19.
extern int id;

// Identifies the board and fills pac_id and pac_type. Returns 0 for one of
// the four supported models, -1 otherwise (after printing why, where the
// identity could not be read).
int karvo_init();

// Prints the menu of the identified model.
void show_test_option();

// Prints "[ Error ]" for a non-zero flag and "[ OK ]" for 0, each on its own
// line; returns what printf returned.
int show_test_result(int flag);

// Prints the result list of the automatic product test.
void show_karvo_test_list();

// Called by a test that returns without testing anything on this board, so
// that the result list does not show its 0 as a pass.
void note_not_tested();

// How a test ends that has nothing to test on this board: "[ N/A ]" where
// its mark would be, and noted as above. Returns 0.
int show_not_tested();

// Single test 19: shows /etc/version as the controller has it. Returns 0.
int show_soft_version();

// The automatic product test of the identified model, result list included.
// Returns 0.
int run_product_test();

// Asks for a single-test number and runs that test. Returns 0.
int run_single_test();

// Every QC test takes the display number it shows in its banner and returns
// 0 for pass and -1 for fail.

// shell_tests.cpp
int karvo_sd_test(int n);
int karvo_rtc_test(int n);
int karvo_eeprom_test(int n);
int karvo_pcie_test(int n);
int karvo_audio_test(int n);

// peripheral_tests.cpp
int karvo_battery_test(int n);
int karvo_buzzer_test(int n);
int karvo_led_test(int n);
int karvo_rsw_test(int n);
int karvo_sn_test(int n);

// serial_tests.cpp
int karvo_tty_test(int n);
int karvo_io_test(int n);
// The two halves of the Serial Port test on the KR-3350 family: the RS-232
// port with its loopback plug, and the RS-485 pair wired to each other.
int kr3350_ttyS2_test();
int kr3350_ttyS0_ttyS3_test();

// network_tests.cpp
int ethernet_default(int n);
int ethernet_dhcp(int n);
int ethernet_factory_mac(int n);

// modem_tests.cpp
int qualcomm_gps_test(int n);
int qualcomm_3g_test(int n);

// watchdog_test.cpp
int karvo_hw_wdt_test(int n);

} // namespace krim8qc

#endif
