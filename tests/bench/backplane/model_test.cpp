// The controller services as a program sees them: each request's fields,
// what comes back, what the controller keeps, and the line the bench logs.
#include "backplane_test.h"

#include <cstring>

using bench::SlotRequest;

namespace {

// Requests go through real ioctl calls on the /dev/slotN descriptors into the shared model, and
// each test compares the return code, the record that came back, the model's fields or the log
// lines. The base fixture resets the model before every test, so a test first sets the fields it
// needs and then sends requests. Taking the log also empties it, so each log comparison covers
// just the requests made since the previous one. The configuration test mostly bypasses the
// devices and feeds text to the model directly.
class ControllerServices : public BackplaneTest {};

// A whole session of requests, each checked by its log line; the line shows
// the fields exactly as they arrived, so a wrong field cannot pass.
TEST_F(ControllerServices, EveryServiceOnItsDescriptor)
{
    // The seeds differ from one another, so an answer in the log shows which field it was read
    // from.
    auto &m = model();
    // READ_SN returns these bytes as two words, the first byte most significant: 4b 52 37 36
    // becomes high=0x4b523736, and 30 00 19 25 becomes low=0x30001925.
    m.serial_number = {0x4b, 0x52, 0x37, 0x36, 0x30, 0x00, 0x19, 0x25};
    m.eeprom[0x1a5] = 0x5c;
    m.watchdog.sw_event = 5;
    m.backplane_id = 0x7860;
    m.dip_switch = 0x0d;
    m.slot_count = 7;
    // Read back a byte at a time from backplane register 20 up, least significant first: register
    // 20 gives 0x78 and register 23 gives 0x12.
    m.ticks = 0x12345678;
    m.slots[2].registers[0] = 0x21;
    // Controller services go to device 0, and device 9 answers for the backplane registers; the
    // slot number in each expected line proves which descriptor was used.
    int s0 = open_slot(0), s2 = open_slot(2), s5 = open_slot(5), bp = open_slot(9);

    struct Step {
        int fd;
        unsigned n;
        SlotRequest in;
        const char *line;
    };
    // The order matters: the EEPROM write lands only between EEP_ENABLE and EEP_DISABLE, SRAM_READ
    // returns what SRAM_WRITE stored, and READ_DO returns the low byte of the preceding 0x1f5,
    // which is 0xf5. The checks on the records below pick steps by position, so inserting or
    // moving a step means renumbering them.
    const Step steps[] = {
        {s0, cmd::SELECT, {.data = 8}, "slot0 SELECT data=8 offset=0"},
        {s0, cmd::EEP_READ, {.high = 1, .low = 0xa5, .offset = 0x1a5}, "slot0 EEP_READ offset=0x1a5 mode=0 high=1 low=0xa5 -> data=0x5c"},
        {s0, cmd::EEP_ENABLE, {}, "slot0 EEP_ENABLE"},
        {s0, cmd::EEP_WRITE, {.data = 0x7e, .low = 2, .offset = 2}, "slot0 EEP_WRITE offset=2 mode=0 high=0 low=2 data=0x7e"},
        {s0, cmd::EEP_DISABLE, {}, "slot0 EEP_DISABLE"},
        {s0, cmd::EEP_WRITE, {.data = 0x11, .low = 2, .offset = 2}, "slot0 EEP_WRITE offset=2 mode=0 high=0 low=2 data=0x11 refused (not enabled)"},
        {s0, cmd::READ_SN, {}, "slot0 READ_SN -> high=0x4b523736 low=0x30001925"},
        {s0, cmd::SRAM_WRITE, {.data = 0xab, .offset = 4}, "slot0 SRAM_WRITE offset=4 data=0xab"},
        {s0, cmd::SRAM_READ, {.offset = 4}, "slot0 SRAM_READ offset=4 -> data=0xab"},
        {s0, cmd::WDT_ENABLE, {.data = 2000, .wdt_cfg = bench::kWdtConfig7x60}, "slot0 WDT_ENABLE data=2000 wdt_cfg=0x5a3c"},
        {s0, cmd::WDT_REFRESH, {}, "slot0 WDT_REFRESH data=0"},
        {s0, cmd::WDT_SW_EVENT, {}, "slot0 WDT_SW_EVENT -> data=5"},
        {s0, cmd::WDT_CLEAR_EVENT, {.data = 1}, "slot0 WDT_CLEAR_EVENT data=1"},
        {s0, cmd::TIMER_ENABLE, {.data = 100}, "slot0 TIMER_ENABLE data=100"},
        {s0, cmd::SET_LED, {.data = 0, .offset = 50}, "slot0 SET_LED offset=50 data=0"},
        {s5, cmd::SET_SIGNAL, {.param = 2, .data = 3, .high = 1, .offset = 1}, "slot5 SET_SIGNAL param=2 data=3 high=1 offset=1"},
        {s2, cmd::READ_REG, {.offset = 0}, "slot2 READ_REG offset=0 -> data=0x21"},
        {s2, cmd::WRITE_REG, {.data = 0x1f5, .offset = 6}, "slot2 WRITE_REG offset=6 data=0x1f5"},
        {s2, cmd::READ_DO, {.offset = 6}, "slot2 READ_DO offset=6 -> data=0xf5"},
        {bp, cmd::READ_REG, {.offset = 0}, "slot9 READ_REG offset=0 -> data=0x7860"},
        {bp, cmd::READ_REG, {.offset = 1}, "slot9 READ_REG offset=1 -> data=0xd"},
        {bp, cmd::READ_REG, {.offset = 35}, "slot9 READ_REG offset=35 -> data=7"},
        {bp, cmd::READ_REG, {.offset = 20}, "slot9 READ_REG offset=20 -> data=0x78"},
        {bp, cmd::READ_REG, {.offset = 23}, "slot9 READ_REG offset=23 -> data=0x12"},
        {s0, cmd::WDT_DISABLE, {.wdt_cfg = bench::kWdtConfig7x60}, "slot0 WDT_DISABLE wdt_cfg=0x5a3c"},
        {s0, cmd::TIMER_DISABLE, {}, "slot0 TIMER_DISABLE"},
    };
    std::vector<std::string> expected;
    std::vector<SlotRequest> out;
    for (const auto &step : steps) {
        // The answer is written into the record passed in, so each step works on a copy and the
        // table keeps the request as sent.
        SlotRequest r = step.in;
        // Even the EEPROM write after EEP_DISABLE returns 0; the refusal shows only in its log
        // line and in the unchanged byte.
        EXPECT_EQ(call(step.fd, step.n, r), 0) << step.line;
        out.push_back(r);
        expected.push_back(step.line);
    }
    // Comparing the whole log also catches an extra line, a missing one or a changed order.
    EXPECT_EQ(take_log(), expected);

    // What came back in the records, and what the controller kept.
    EXPECT_EQ(out[1].data, 0x5cu);
    EXPECT_EQ((std::pair{out[6].high, out[6].low}), (std::pair{0x4b523736u, 0x30001925u}));
    EXPECT_EQ(out[11].data, 5u);
    // Step 21 is the read of backplane register 35, which gives the slot count set above.
    EXPECT_EQ(out[21].data, 7u);
    EXPECT_EQ(m.selected, 8u);
    EXPECT_EQ(m.eeprom[2], 0x7e) << "the write while disabled must not land";
    EXPECT_EQ(m.sram[4], 0xab);
    // Disabling clears the enabled flag but keeps the timeout; the timer's value below outlives
    // TIMER_DISABLE in the same way.
    EXPECT_EQ(m.watchdog.timeout, 2000u);
    EXPECT_FALSE(m.watchdog.enabled);
    // Only WDT_REFRESH counts here; enabling the watchdog is not a refresh.
    EXPECT_EQ(m.watchdog.refreshes, 1);
    // Clearing with data=1 took the event from 5 to 4, so bit 2 is still pending.
    EXPECT_EQ(m.watchdog.sw_event, 4u);
    EXPECT_EQ(m.timer_value, 100u);
    EXPECT_FALSE(m.timer_enabled);
    EXPECT_EQ(m.leds.at(50), 0u);
    // A signal is kept as its param and data; the slot it was sent to appears only in the log.
    EXPECT_EQ(m.signals, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}}));
}

// This service fills a larger block instead of a SlotRequest, so the test calls ioctl itself
// rather than through the fixture's helper.
TEST_F(ControllerServices, StatusWordAtByte36OfTheBlock)
{
    model().status_word = 0xc0ffee01;
    unsigned char block[168];
    // The fill pattern makes stray writes visible: bytes 35 and 40, on either side of the
    // four-byte word, must still hold 0x55 afterwards.
    std::memset(block, 0x55, sizeof block);
    ASSERT_EQ(::ioctl(open_slot(0), bench::slot_command(cmd::SYS_STATUS), block), 0);
    uint32_t word;
    // Copying the bytes out avoids reading a char buffer through a uint32_t pointer, which the
    // language's aliasing rules forbid.
    std::memcpy(&word, block + 36, sizeof word);
    EXPECT_EQ(word, 0xc0ffee01u);
    EXPECT_EQ(block[35], 0x55);
    EXPECT_EQ(block[40], 0x55);
    EXPECT_EQ(take_log(), std::vector<std::string>{"slot0 SYS_STATUS -> status=0xc0ffee01"});
}

// The watchdog's configuration word matters on the boards that have that
// watchdog and nowhere else.
TEST_F(ControllerServices, WatchdogConfigurationWordPerBoard)
{
    struct Case {
        int board;
        unsigned n;
        uint32_t wdt_cfg;
        int error;
    };
    // Boards 25 and 26 demand the exact word for enabling and disabling alike, so 0x5a3d, one off,
    // fails as 0 does. Board 28 accepts 0.
    const Case cases[] = {
        {25, cmd::WDT_ENABLE, bench::kWdtConfig7x60, 0}, {25, cmd::WDT_ENABLE, 0, EINVAL},
        {26, cmd::WDT_ENABLE, bench::kWdtConfig7x60, 0}, {26, cmd::WDT_ENABLE, 0x5a3d, EINVAL},
        {26, cmd::WDT_DISABLE, 0, EINVAL},               {25, cmd::WDT_DISABLE, bench::kWdtConfig7x60, 0},
        {28, cmd::WDT_ENABLE, 0, 0},
    };
    for (const auto &c : cases) {
        model().reset();
        model().board = c.board;
        // The watchdog starts in the opposite state to the one requested, so a request that did
        // nothing cannot look like a success.
        model().watchdog.enabled = c.n == cmd::WDT_DISABLE;
        SlotRequest r{.data = 2000, .wdt_cfg = c.wdt_cfg};
        EXPECT_EQ(call(open_slot(0), c.n, r), c.error) << "board " << c.board << " wdt_cfg " << c.wdt_cfg;
        // True when the watchdog ended in the requested state. For board 26 with WDT_DISABLE and
        // word 0 it starts enabled and stays so, giving false, which matches the expected EINVAL.
        bool changed = model().watchdog.enabled == (c.n == cmd::WDT_ENABLE);
        EXPECT_EQ(changed, c.error == 0) << "board " << c.board << " wdt_cfg " << c.wdt_cfg;
    }
    // The reset also empties the log of the loop's requests, so the single line expected below is
    // this call's; the board a reset selects is one that needs the word.
    model().reset();
    SlotRequest r{.data = 2000};
    call(open_slot(0), cmd::WDT_ENABLE, r);
    EXPECT_EQ(take_log(), std::vector<std::string>{"slot0 WDT_ENABLE data=2000 wdt_cfg=0 failed EINVAL (wdt_cfg is not 0x5a3c)"});
}

// What the driver turns down, with the error a program sees.
TEST_F(ControllerServices, RequestsTheDriverRefuses)
{
    struct Case {
        int device;
        // The full ioctl number rather than a service number, so the table can also hold a command
        // that slot_command did not build.
        unsigned long command;
        SlotRequest in;
        int error;
        const char *line;
    };
    // A known service with a bad field or on the wrong device fails with EINVAL, an unknown
    // command with ENOTTY. Having no name to print, the log shows an unknown command as its whole
    // number. SRAM address 8192 and EEPROM address 0x10000 are refused as nonexistent.
    const Case cases[] = {
        {3, bench::slot_command(cmd::SRAM_READ), {.offset = 4}, EINVAL, "slot3 SRAM_READ offset=4 failed EINVAL (controller service on slot3)"},
        {0, bench::slot_command(cmd::SRAM_READ), {.offset = 8192}, EINVAL, "slot0 SRAM_READ offset=8192 failed EINVAL (no SRAM address 8192)"},
        {0, bench::slot_command(cmd::EEP_READ), {.offset = 0x10000}, EINVAL, "slot0 EEP_READ offset=0x10000 mode=0 high=0 low=0 failed EINVAL (no EEPROM address 0x10000)"},
        {9, bench::slot_command(cmd::READ_REG), {.offset = 5}, EINVAL, "slot9 READ_REG offset=5 failed EINVAL (no backplane register 5)"},
        {9, bench::slot_command(cmd::WRITE_REG), {.offset = 0}, EINVAL, "slot9 WRITE_REG offset=0 data=0 failed EINVAL (the backplane device only reads registers)"},
        {1, bench::slot_command(cmd::SET_SIGNAL), {.param = 1, .data = 1}, EINVAL, "slot1 SET_SIGNAL param=1 data=1 high=0 offset=0 failed EINVAL (high and offset must be 1)"},
        {0, bench::slot_command(0x25), {}, ENOTTY, "slot0 ioctl 0x80085725 failed ENOTTY"},
        {0, 0x5401, {}, ENOTTY, "slot0 ioctl 0x5401 failed ENOTTY"},
    };
    for (const auto &c : cases) {
        SlotRequest r = c.in;
        int fd = open_slot(c.device);
        EXPECT_EQ(::ioctl(fd, c.command, &r) == 0 ? 0 : errno, c.error) << c.line;
        // Taking the log inside the loop ties each line to its own case.
        EXPECT_EQ(take_log(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(::ioctl(open_slot(0), bench::slot_command(cmd::READ_SN), nullptr), -1);
    // errno still belongs to the ioctl just above, so no other library call may come between the
    // two checks.
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(ControllerServices, InjectedFailuresCountDownAndChangeNothing)
{
    auto &m = model();
    int fd = open_slot(0);
    // The last argument is how many times to fail: this one is used up by the first write. Without
    // it, as for READ_SN below, the failure lasts until it is cleared.
    m.fail(bench::slot_command(cmd::SRAM_WRITE), EIO, 1);
    m.fail(bench::slot_command(cmd::READ_SN), EBUSY);
    SlotRequest w{.data = 0x42, .offset = 4};
    EXPECT_EQ(call(fd, cmd::SRAM_WRITE, w), EIO);
    EXPECT_EQ(m.sram[4], 0);
    // The same record is sent again, and this time it lands: an injected failure stops the request
    // before it touches the SRAM.
    EXPECT_EQ(call(fd, cmd::SRAM_WRITE, w), 0);
    EXPECT_EQ(m.sram[4], 0x42);
    for (int i = 0; i < 3; ++i) {
        SlotRequest r{};
        EXPECT_EQ(call(fd, cmd::READ_SN, r), EBUSY);
    }
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "slot0 SRAM_WRITE offset=4 data=0x42 failed EIO",
                              "slot0 SRAM_WRITE offset=4 data=0x42",
                              "slot0 READ_SN failed EBUSY",
                              "slot0 READ_SN failed EBUSY",
                              "slot0 READ_SN failed EBUSY",
                          }));
    m.clear_failures();
    // Command 0 matches any command, and the two failures are shared: the backplane read uses one,
    // the first SET_LED the other, and the second SET_LED succeeds.
    m.fail(0, ENXIO, 2);
    // Offset 35 is valid both as a backplane register and for SET_LED, so one record serves both
    // requests.
    SlotRequest r{.offset = 35};
    EXPECT_EQ(call(open_slot(9), cmd::READ_REG, r), ENXIO);
    EXPECT_EQ(call(fd, cmd::SET_LED, r), ENXIO);
    EXPECT_EQ(call(fd, cmd::SET_LED, r), 0);
}

TEST_F(ControllerServices, ConfigurationText)
{
    auto &m = model();
    std::string error;
    // One setting per line, with # starting a comment at the beginning of a line or after a
    // setting. The eeprom-busy-reads line must follow the one that puts an analog module in slot
    // 6, since it is refused for a slot without one.
    ASSERT_TRUE(m.configure("# a KRE-7x60 with slot 4 missing\n"
                            "board 26\ndevices 0 1 2 3 5 6 7 8 9\nserial-number 0123456789abcdef\n"
                            "module 3 none\nmodule 6 analog\neeprom-busy-reads 6 -1\nregister 6 0 0x21\n"
                            "slot-count 7   # reads 8 in the library\nticks 0x10000\nfail READ_SN EIO 1\n",
                            error))
        << error;
    EXPECT_EQ(m.board, 26);
    EXPECT_FALSE(m.has_device(4));
    EXPECT_TRUE(m.has_device(9));
    // The digits are taken in pairs from left to right, the first pair becoming byte 0.
    EXPECT_EQ(m.serial_number, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(m.slots[3].kind, bench::SlotModule::none);
    ASSERT_EQ(m.slots[6].kind, bench::SlotModule::analog_input);
    EXPECT_EQ(m.slots[6].registers.at(0), 0x21u);
    EXPECT_EQ(m.slot_count, 7u);
    EXPECT_EQ(m.ticks, 0x10000u);
    SlotRequest r{};
    // The two reads use different descriptors, so the count of one failure belongs to the model
    // and not to an open file.
    EXPECT_EQ(call(open_slot(0), cmd::READ_SN, r), EIO);
    EXPECT_EQ(call(open_slot(0), cmd::READ_SN, r), 0);

    // Each message gives the line number, counted from 1 with empty lines included, then the
    // quoted line and the reason. Several values sit just outside their range, such as device 10,
    // ID 256 and raw count 8192.
    const std::pair<const char *, const char *> bad[] = {
        {"devices 0 10", "line 1 \"devices 0 10\": no device 10 (0-9)"},
        {"\nserial-number 0123", "line 2 \"serial-number 0123\": a serial number is 16 hexadecimal digits"},
        {"module 3 stepper",
         "line 1 \"module 3 stepper\": modules are aim, do8, do16, do32, di8, di8-inv, di16, di16-inv, di32, di32-inv, dio8, dio8-inv, "
         "dio16, dio16-inv, enc, zb, mot or none, with an optional :ID"},
        {"module 3 di8:256", "line 1 \"module 3 di8:256\": a module's ID byte is 0-255"},
        {"module 2 zb", "line 1 \"module 2 zb\": the zb board sits in slot 1"},
        {"aim-reading 3 0 8192", "line 1 \"aim-reading 3 0 8192\": a raw count is -8192..8191"},
        {"encoder 4 1 lots", "line 1 \"encoder 4 1 lots\": a turn is a signed count, e.g. +100 or -5"},
        {"fail READ_SNX", "line 1 \"fail READ_SNX\": no command READ_SNX"},
        {"fail all EWHAT", "line 1 \"fail all EWHAT\": no errno EWHAT (a name or number the C library knows, e.g. EIO or 5)"},
        // Numbers a driver cannot return: beyond the kernel's, none, or one without a name.
        {"fail READ_REG 5317", "line 1 \"fail READ_REG 5317\": no errno 5317 (a name or number the C library knows, e.g. EIO or 5)"},
        {"fail READ_REG 0", "line 1 \"fail READ_REG 0\": no errno 0 (a name or number the C library knows, e.g. EIO or 5)"},
        {"fail READ_REG -5", "line 1 \"fail READ_REG -5\": no errno -5 (a name or number the C library knows, e.g. EIO or 5)"},
        {"fail READ_REG 4000", "line 1 \"fail READ_REG 4000\": no errno 4000 (a name or number the C library knows, e.g. EIO or 5)"},
        {"eeprom-busy-reads 4 3", "line 1 \"eeprom-busy-reads 4 3\": no analog-input module in slot 4"},
        {"slot-count many", "line 1 \"slot-count many\": not a setting"},
    };
    for (const auto &[text, message] : bad) {
        // A new model for every text keeps one case's settings from affecting the next; the
        // eeprom-busy-reads case relies on slot 4 having no analog module by default.
        bench::Backplane fresh;
        EXPECT_FALSE(fresh.configure(text, error)) << text;
        // The same string is reused throughout, so the comparison also requires configure to
        // replace the old message rather than append to it.
        EXPECT_EQ(error, message);
    }
}

} // namespace
