// The backplane of the KR-7x60 controllers as its slot driver shows it to a
// program: /dev/slot0-9, one ioctl per request, a request record of eight
// 32-bit words. The model answers every request and records it; the driver
// shim (bench/shims/driver_shim.cpp) routes a program's open/close/ioctl of
// the slot devices here, in-process for unit tests and under LD_PRELOAD in
// the bench.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The driver's request record, word by word. Every word starts at 0, so a
// test names only the words a request uses: SlotRequest{.data = 8}.
struct SlotRequest {
    uint32_t param = 0, data = 0, mode = 0, spare = 0, high = 0, low = 0, offset = 0, wdt_cfg = 0;
};
static_assert(sizeof(SlotRequest) == 32);

// Request numbers: _IOR('W', n, 8 bytes).
constexpr unsigned long slot_command(unsigned n) { return 0x80085700UL + n; }

// The configuration word the watchdog of the KR-7x60 and KRE-7x60 expects in
// wdt_cfg; any other value is refused with EINVAL.
constexpr uint32_t kWdtConfig7x60 = 0x5A3C;

// A 93C46 (64 x 16 bit, Microwire) as its pins see it: the module's control
// register drives CS, SK and DI; DO goes to the status register.
class Eeprom93C46 {
public:
    // One write of the control register: new levels of CS, SK, DI. The chip
    // acts on SK rising edges while CS is high; CS falling ends (and for
    // WRITE and ERASE executes) the instruction.
    void drive(bool cs, bool sk, bool di);
    // DO at this moment. Undriven (CS low, or no instruction shifting out)
    // it reads high, as the module's pull-up leaves it.
    bool data_out() const;
    // One read of the status register, after DO was sampled for it: a
    // programming cycle lasts busy_reads such reads with CS high.
    void status_read();

    // Contents, by the chip's own word address (0-63), MSB-first as the chip stores it.
    uint16_t word(int address) const { return words_[address & 63]; }
    void set_word(int address, uint16_t value) { words_[address & 63] = value; }
    bool write_enabled() const { return write_enabled_; }
    // Status reads a write or erase shows busy before ready; -1: never ready.
    void set_busy_reads(int n) { busy_reads_ = n; }
    // Every instruction decoded, in order: "READ 40", "WRITE 40 0x8000", "ERASE 3",
    // "EWEN", "EWDS", and "WRITE 40 refused" when writing is not enabled.
    const std::vector<std::string> &instructions() const { return instructions_; }
    // Bits clocked in since the last start bit (opcode, address, data), in order.
    const std::vector<int> &bits() const { return bits_; }

private:
    enum class Phase { idle, instruction, data_in, reading, complete };
    enum class Pending { none, write, erase, write_all, erase_all };
    void clock(bool di);
    void decode();
    void end_instruction();
    void finish_programming();

    std::array<uint16_t, 64> words_{};
    bool write_enabled_ = false;
    int busy_reads_ = 3;
    std::vector<std::string> instructions_;
    std::vector<int> bits_;

    bool cs_ = false, sk_ = false;
    Phase phase_ = Phase::idle;
    unsigned shift_ = 0;    // bits of the field being clocked in, first bit highest
    int count_ = 0;         // bits of that field so far
    int address_ = 0;       // address of the instruction (READ: of the word shifting out)
    bool out_ = true;       // level driven on DO while reading
    int out_bit_ = 16;      // data bits of the current word already shifted out
    Pending pending_ = Pending::none; // WRITE/ERASE complete, waiting for CS to fall
    uint16_t pending_value_ = 0;
    Pending programming_ = Pending::none; // cycle running
    int programming_address_ = 0;
    uint16_t programming_value_ = 0;
    int busy_left_ = 0;     // status reads until ready; -1 never
    bool cycle_started_ = false; // a programming cycle began since the last start bit
    bool status_shown_ = false;  // CS high again after it began: DO is ready (1) or busy (0)
};

// What a plug-in module does while a run goes on: its output latch, the
// levels at its input terminals, its converter and counters. This is the
// state that other processes of the same run see too (one karvo-io call
// leaves the latch that the next one reads back) and that `karvo-bench ctl`
// changes while a program watches, so it is plain data of fixed size with
// atomic fields: the bench maps one such array for the whole run into every
// process (Backplane::share_state), and in-process tests use a private one.
struct ModuleState {
    // Digital output: the output latch, one byte per register 0-3 (READ_DO).
    std::atomic<uint32_t> latch[4];
    // Digital input, and the zb board's input port: the levels at the
    // terminals, bit 0 first (before an inverting input stage).
    std::atomic<uint32_t> inputs;
    // Analog input: the raw count (-8192..8191) each channel 0-15 converts to.
    std::atomic<int32_t> aim_reading[16];
    std::atomic<uint32_t> aim_select;     // channel and range byte last written to register 1
    std::atomic<uint32_t> aim_control;    // register 0 as last written
    std::atomic<int32_t> aim_busy_reads;  // status reads a conversion takes; -1: it never finishes
    std::atomic<int32_t> aim_left;        // status reads left in the running conversion; -1: none running
    std::atomic<uint32_t> aim_result;     // converter word of the last finished conversion
    std::atomic<uint32_t> aim_done;       // 1 once the last conversion started has finished (status bit 7)
    // Encoder: per axis 1-3, the control byte, the 16-bit counter, and the
    // index inputs (bit 0 = axis 1).
    std::atomic<uint32_t> enc_ctrl[3];
    std::atomic<uint32_t> enc_count[3];
    std::atomic<uint32_t> enc_index;

    // Back to a module just switched on (all zero, no conversion running).
    void clear();
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the shared module state needs lock-free atomics");

// The motion card's command processor, as its FIFO and status registers
// show it. Its clock is the bus: every request to the card's slot is one
// tick, so a test or a program sees the same card whatever the machine's
// speed. Each tick first counts down the running step, then lets a frame
// held back by it execute, then drains up to `rate` bytes of the FIFO into
// the frame assembler (none while a decoded frame waits). Stops (0x09,
// 0x0A, 0x31, 0x32) and 0x30 act as soon as they are decoded, even during a
// step; every other frame waits for the running step to end. A move is one
// step: its axes show moving for `step_ticks` ticks and the position takes
// the whole move when it starts. Origin searches end at 0 on their axes;
// continuous moves (0x06-0x08) move the axis for one step and leave the
// position alone. The card is process-local: unlike ModuleState it is not
// shared between the programs of a run, so each program starts with an
// empty FIFO and the card at (0, 0).
struct MotionCard {
    static constexpr size_t kFrameBytes = 28;
    // Settings (motion-fifo, motion-rate, motion-step-ticks).
    size_t depth = 256;        // FIFO bytes
    uint32_t rate = 4;         // bytes the card takes from the FIFO per tick (0: none)
    uint32_t step_ticks = 100; // ticks a step keeps its axes moving

    // A frame that executed, in order: the plot program draws the path.
    struct Step {
        unsigned workno;
        uint8_t command;
        std::array<uint8_t, 8> data;
        int64_t dx, dy;       // what it moved the position by
        int64_t x, y;         // the position after it
    };

    int64_t x = 0, y = 0;
    std::vector<Step> steps;
    std::deque<uint8_t> fifo;
    size_t fifo_level() const { return fifo.size(); }
    bool busy() const { return !fifo.empty() || held; }
    bool stopped = false;     // 0x32 seen and no 0x30 since: status A bit 7 clear
    uint32_t moving = 0;      // bit 0 X, bit 1 Y
    uint32_t ticks_left = 0;  // of the running step

    // Assembly: bytes since the last header hunt, and the stream position of
    // the first of them, so that a broken frame is reported once even when
    // the hunt goes back over its bytes.
    std::vector<uint8_t> assembling;
    uint64_t stream_pos = 0;
    uint64_t quiet_until = 0;
    bool held = false;
    std::array<uint8_t, kFrameBytes> held_frame{};
};

// What sits in a slot. Register 0 of every kind with an ID reads
// registers[0], which set_module seeds with the kind's ID byte (a
// "register SLOT 0 ID" line overrides it).
//   none:         READ_REG gives `registers` (0 where unset), WRITE_REG stores there.
//   analog_input: the AIM. Writes of register 0 drive the EEPROM's pins and the
//                 converter's control, register 1 takes the channel and range
//                 byte; reads of register 3 carry DO in bit 6 and "done" in bit 7,
//                 registers 1 and 2 the converter word (analog_module.cpp).
//   digital:      out_bytes output registers from 0 with a latch, in_bytes input
//                 registers from 1 (digital_module.cpp).
//   zb:           the zb board in slot 1: inputs at registers 0-1, its board ID at
//                 register 129 (digital_module.cpp).
//   encoder:      three 16-bit counters (encoder_module.cpp).
//   motion:       the motion card: ID 14, command FIFO and status A at register
//                 1, status B and FIFO reset at register 2 (motion_module.cpp).
// READ_DO gives the output latch of a digital module, and for the other kinds
// the last value written to that register.
struct SlotModule {
    enum Kind { none, analog_input, digital, zb, encoder, motion } kind = none;
    int out_bytes = 0;     // digital: output port width in bytes (0, 1, 2 or 4)
    int in_bytes = 0;      // digital: input port width in bytes (0, 1, 2 or 4)
    bool inverted = false; // digital, zb: the input stage inverts, registers read the complement
    std::map<int, uint32_t> registers; // plain registers (read back what was written)
    std::map<int, uint32_t> outputs;   // last value written per register
    std::unique_ptr<Eeprom93C46> eeprom; // analog input: control register 0, status register 3 bit 6
    std::unique_ptr<MotionCard> card;    // motion: the card's command processor
};

// A module the bench can put into a slot, by the name --slot-module and the
// "module" setting use: its kind, shape and the ID byte it answers with.
struct ModuleType {
    const char *name;
    SlotModule::Kind kind;
    uint32_t id;
    int out_bytes, in_bytes;
    bool inverted;
    const char *what; // for --help
};
// A number as the configuration writes one: decimal, or hexadecimal with 0x.
std::optional<uint64_t> parse_config_number(const std::string &text);

// Every module the bench has, in the order --help lists them.
const std::vector<ModuleType> &module_types();
const ModuleType *find_module_type(const std::string &name);

// The backplane of one controller. A new one (and reset()) is a KR-7x60
// just switched on: /dev/slot0-9, an analog-input module in slot 3, nothing
// in the other slots, the controller EEPROM write-protected.
class Backplane {
public:
    Backplane();
    void reset();

    // Which /dev/slotN (0-9) exist: slot 9 is the backplane itself.
    void set_devices(std::vector<int> devices);
    bool has_device(int n) const;

    // Board identity of the controller the backplane sits in (25 KR-7x60,
    // 26 KRE-7x60): the watchdog of 25 and 26 wants kWdtConfig7x60.
    int board = 25;

    // Puts a module of that type (an analog-input module with a blank 93C46,
    // all words 0xFFFF), or nothing, into slot 0-8; its state starts cleared.
    // An id other than -1 replaces the type's ID byte.
    void set_module(int slot, SlotModule::Kind kind);
    void set_module(int slot, const ModuleType &type, int id = -1);

    // The run-time state of slot 0-8's module (see ModuleState).
    ModuleState &state(int slot) { return states_[static_cast<size_t>(slot)]; }
    // Uses the nine ModuleStates in the file at path, shared with every
    // process that maps it, instead of this process's own; create makes
    // (or truncates) and clears it. False with errno when it cannot.
    bool share_state(const std::string &path, bool create);

    // One ioctl on device n. Returns 0, or a negative errno that the shim
    // hands to the caller: ENOTTY for a number the driver does not know,
    // ENODEV for a device that is not there, EFAULT for a null record,
    // EINVAL for a request the driver refuses (a controller service on a
    // module's descriptor, the watchdog's configuration word, an address
    // outside SRAM or EEPROM, a register the backplane device lacks).
    int request(int device, unsigned long command, void *arg);

    // The next `count` requests with this command fail with `error`
    // (count -1: all of them); command 0 matches every command. The request
    // has no effect.
    void fail(unsigned long command, int error, int count = -1);
    void clear_failures() { failures_.clear(); }

    // Every request as one line, in order, e.g.
    //   "slot0 READ_REG offset=35 -> data=7"
    //   "slot0 WDT_ENABLE data=2000 wdt_cfg=0x5a3c"
    //   "slot0 SET_LED offset=50 data=0"
    //   "slot3 READ_REG offset=3 -> data=0x40"
    //   "slot0 SRAM_READ offset=4 failed EIO"
    //   "slot0 EEP_WRITE offset=0x1a5 mode=0 high=1 low=0xa5 data=0x7 refused (not enabled)"
    //   "slot0 WDT_ENABLE data=2000 wdt_cfg=0 failed EINVAL (wdt_cfg is not 0x5a3c)"
    //   "slot0 ioctl 0x5401 failed ENOTTY"
    // Device, command name, the in-fields the command uses, then "-> " and
    // the out-fields, or "failed ERRNO". Register offsets, SRAM addresses,
    // LED numbers and time-outs are decimal; other values hexadecimal with
    // 0x (values below 10 as plain digits, which read the same either way).
    // When a trace file is set, the same lines go there.
    const std::vector<std::string> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Long runs (the preloaded shim, benchmarks) keep only the trace file.
    void set_keep_log(bool keep) { keep_log_ = keep; }
    // A line for the trace file only: the shim's opens and closes of slot
    // descriptors ("slot0 open", "slot0 close"), which say whether a program
    // let go of a device. The log keeps requests alone.
    void note(const std::string &line);
    // Appends to path; false (with errno) when it cannot be opened.
    bool set_trace_file(const std::string &path);

    // The motion cards' own record, one line per frame the card decoded,
    // FIFO reset or byte lost to a full FIFO, e.g.
    //   "slot5 frame 12 INTP_PULSE x=+10 y=-5 ok pos=(110,-5)"
    //   "slot5 frame 13 STOP_Y ok"
    //   "slot5 frame ? broken (check byte 0x33, expected 0x32)"
    //   "slot5 byte 0x55 lost (FIFO full)"
    // Kept like log(), and written to the motion trace file when one is set.
    const std::vector<std::string> &motion_log() const { return motion_log_; }
    void clear_motion_log() { motion_log_.clear(); }
    bool set_motion_trace_file(const std::string &path);
    // The motion card in slot 0-8, or null when there is none.
    const MotionCard *motion(int slot) const;

    // Applies a configuration, one setting a line ('#' starts a comment):
    //   board 25                       devices 0 1 2 3 9  (none: "devices")
    //   serial-number 4B52373836300142  module 3 analog|none
    //   register SLOT OFFSET VALUE     eeprom-busy-reads SLOT N
    //   module SLOT TYPE[:ID]          (TYPE from module_types(), or none; ID replaces its ID byte)
    //   inputs SLOT VALUE              levels at a digital module's (or the zb board's) input terminals
    //   aim-reading SLOT CHANNEL RAW   the raw count (-8192..8191) channel 0-15 converts to
    //   aim-busy-reads SLOT N          status reads a conversion takes (-1: never finishes)
    //   encoder SLOT AXIS DELTA        turns axis 1-3 by DELTA counts (signed; counts only while running)
    //   encoder-index SLOT BITS        the index inputs (bit 0 = axis 1)
    //   motion-fifo SLOT DEPTH         a motion card's FIFO size in bytes (1-65536, default 256)
    //   motion-rate SLOT BYTES         bytes it drains per tick (0-65536, default 4; 0: it never drains)
    //   motion-step-ticks SLOT N       ticks a step keeps the axes moving (default 100)
    //   backplane-id V  dip-switch V  slot-count V  ticks V  status V   (32-bit registers)
    //   fail COMMAND|all [ERRNO [COUNT]]   (COMMAND as in the log, ERRNO a name or number the C library
    //                                       knows; default EIO, every request)
    // Numbers are decimal or 0x hexadecimal. Returns false with a message
    // naming the line at the first setting it cannot apply; the lines before
    // it stay applied.
    bool configure(const std::string &text, std::string &error);
    // Whether a setting changes only the shared module state (inputs,
    // aim-reading, aim-busy-reads, encoder, encoder-index): those are the ones
    // `karvo-bench ctl` may apply while a program runs.
    static bool is_live_setting(const std::string &line);

    // Name of request number n as the log writes it ("READ_SN"), or empty.
    static std::string command_name(unsigned n);

    // Controller state a test sets up or checks.
    std::array<uint8_t, 8> serial_number{};   // READ_SN: high = bytes 0-3, low = 4-7, MSB first
    std::array<uint8_t, 8192> sram{};
    std::array<uint8_t, 65536> eeprom{};      // controller EEPROM, writable only while enabled
    bool eeprom_enabled = false;
    std::map<int, uint32_t> leds;             // driver LED number -> data last set
    struct Watchdog { bool enabled = false; uint32_t timeout = 0; uint32_t sw_event = 0; int refreshes = 0; } watchdog;
    bool timer_enabled = false; uint32_t timer_value = 0;
    uint32_t backplane_id = 0x7860, dip_switch = 0, slot_count = 4, ticks = 0;
    uint32_t status_word = 0;
    uint32_t selected = 0;                    // SELECT: data of the last request (1 << slot)
    std::vector<std::pair<uint32_t, uint32_t>> signals; // SET_SIGNAL: (param, data)
    std::array<SlotModule, 9> slots;

private:
    struct StateMapping {
        ModuleState *states = nullptr;
        size_t size = 0;
        ~StateMapping();
    };
    std::unique_ptr<ModuleState[]> own_states_{new ModuleState[9]};
    std::shared_ptr<StateMapping> mapping_;
    ModuleState *states_ = own_states_.get();

    struct Failure {
        unsigned long command;
        int error;
        int count;
    };
    int serve(int device, unsigned n, SlotRequest &r, std::string &out);
    int module_request(int device, unsigned n, SlotRequest &r, std::string &out);
    void record(const std::string &line);
    void write_trace(const std::string &line);

    std::vector<std::string> log_;
    std::array<bool, 10> devices_{};
    std::vector<Failure> failures_;
    bool keep_log_ = true;
    struct TraceCloser {
        void operator()(std::FILE *f) const;
    };
    std::unique_ptr<std::FILE, TraceCloser> trace_;
    std::vector<std::string> motion_log_;
    std::unique_ptr<std::FILE, TraceCloser> motion_trace_;
};

// The model this process talks to (the shim's, and the tests'). In-process
// it starts as a new Backplane; preloaded into a program it configures
// itself from $KARVO_BENCH_BACKPLANE, traces into
// $KARVO_BENCH_BACKPLANE_TRACE (the motion cards' frames into
// $KARVO_BENCH_MOTION_TRACE) and attaches to the run's module state in
// $KARVO_BENCH_BACKPLANE_STATE (without clearing it) when the program first
// opens a slot device.
Backplane &backplane();

} // namespace bench
