// Module identification and the digital I/O family against the in-process
// backplane model: the requests each call sends, in order, and what it makes
// of the answers.
#include "backplane_fixture.h"
#include "bench_fixture.h"

#include <cerrno>
#include <set>
#include <utility>

namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>; // (register, byte)

// Every bit writer, with the bytes of its port.
struct BitWriter {
    const char *call;
    void (*write)(int, int, int);
    int bytes;
};
const BitWriter kBitWriters[] = {{"DO_8_BW", DO_8_BW, 1},
                                 {"DO_16_BW", DO_16_BW, 2},
                                 {"DO_32_BW", DO_32_BW, 4},
                                 {"DIO_DO_8_BW", DIO_DO_8_BW, 1},
                                 {"DIO_DO_16_BW", DIO_DO_16_BW, 2}};

// The expected sequences from reads(), writes() and join() use the same text form as sent(), so
// one vector comparison checks kind, register, data, order and number of requests at once. A
// change to that form has to be made in all of them.
class DigitalIo : public BackplaneTest {
  protected:
    // A module of the bench's list in the slot, opened; the log starts empty.
    void plug(int slot, const char *type, int id = -1)
    {
        // A fatal assertion leaves only this helper, not the test that called it, so an unknown
        // type name is followed by further failures in the caller.
        const bench::ModuleType *t = bench::find_module_type(type);
        ASSERT_NE(t, nullptr) << type;
        bp.set_module(slot, *t, id);
        ASSERT_EQ(Open_Slot(slot), 0);
        // Cleared last, so whatever opening the slot sends is not counted among the requests of
        // the call under test.
        bp.clear_log();
    }

    // Sets the model's latch directly, without going through the library, so no request is logged.
    // Byte 0 takes bits 0-7: 0x89ABCDEF puts 0xEF in latch[0] and 0x89 in latch[3].
    void set_latch(int slot, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bp.state(slot).latch[i] = (value >> (8 * i)) & 0xFF;
    }

    // Every request since the log was cleared as "COMMAND offset[=data]",
    // device checked: the order of reads and writes is part of the contract.
    std::vector<std::string> sent(int slot) const
    {
        // Numbers are written in decimal: the byte 0x78 sent to register 0 becomes "WRITE_REG
        // 0=120". Data is added for WRITE_REG only, since other commands carry nothing to compare.
        std::vector<std::string> all;
        for (const auto &r : requests()) {
            EXPECT_EQ(r.device, "slot" + std::to_string(slot)) << r;
            EXPECT_FALSE(r.failed) << r;
            std::string s = r.command + " " + std::to_string(r["offset"]);
            if (r.command == "WRITE_REG")
                s += "=" + std::to_string(r["data"]);
            all.push_back(s);
        }
        return all;
    }

    // Consecutive offsets from first upwards: ("READ_REG", 1, 2) gives "READ_REG 1" and "READ_REG
    // 2". A count of 0 gives an empty list.
    static std::vector<std::string> reads(const char *command, int first, int count)
    {
        std::vector<std::string> all;
        for (int i = 0; i < count; ++i)
            all.push_back(std::string(command) + " " + std::to_string(first + i));
        return all;
    }

    // Keeps the order of the pairs, which is the order the writes must be sent in; {1, 0x56}
    // becomes "WRITE_REG 1=86".
    static std::vector<std::string> writes(const Writes &w)
    {
        std::vector<std::string> all;
        for (auto [reg, byte] : w)
            all.push_back("WRITE_REG " + std::to_string(reg) + "=" + std::to_string(byte));
        return all;
    }

    // Everything in a is expected before anything in b, as in a read-back followed by the writes.
    // The first list is a copy, so the caller's own is left as it was.
    static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// Whole-port writes: least significant byte to the lowest register first,
// only the bytes of the port, whatever else the argument holds.
TEST_F(DigitalIo, PortWritesLeastSignificantByteFirst)
{
    // The calls take arguments of different types, so each one is wrapped in a lambda without
    // captures, which converts to this one pointer type.
    struct Case {
        const char *call;
        void (*write)(int);
        Writes expected;
    };
    // The arguments carry bits above the port on purpose: 0xFFFFFFFF000000A5 must send only A5, 0,
    // 0, 0, and 0x7FFF1234 to a 16-bit port only 34, 12. The negative -2 is ...FFFE in two's
    // complement, hence FE, FF.
    const Case cases[] = {
        {"DO_32", [](int s) { DO_32(s, 0x12345678); }, {{0, 0x78}, {1, 0x56}, {2, 0x34}, {3, 0x12}}},
        {"DO_32 high word", [](int s) { DO_32(s, 0xFFFFFFFF000000A5ULL); }, {{0, 0xA5}, {1, 0}, {2, 0}, {3, 0}}},
        {"DO_16", [](int s) { DO_16(s, 0x7FFF1234); }, {{0, 0x34}, {1, 0x12}}},
        {"DO_16 negative", [](int s) { DO_16(s, -2); }, {{0, 0xFE}, {1, 0xFF}}},
        {"DO_8", [](int s) { DO_8(s, 0x81); }, {{0, 0x81}}},
        {"DIO_DO_16", [](int s) { DIO_DO_16(s, 0xBEEF); }, {{0, 0xEF}, {1, 0xBE}}},
        {"DIO_DO_8", [](int s) { DIO_DO_8(s, 0x3C); }, {{0, 0x3C}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        // The module has four output bytes even for the 8-bit and 16-bit calls, so a write past
        // the port would reach a real register and show up in the comparison.
        plug(2, "do32");
        c.write(2);
        EXPECT_EQ(sent(2), writes(c.expected));
        // The log shows what was sent; this shows that the model also took it.
        for (auto [reg, byte] : c.expected)
            EXPECT_EQ(bp.state(2).latch[reg].load(), byte) << "latch byte " << reg;
    }
}

// The latch is read with READ_DO from offset 0, whereas inputs are read with READ_REG from
// register 1. The value has its top bit set and is compared as 64 bits, so a result sign-extended
// on the way would not match.
TEST_F(DigitalIo, ReadBackAssemblesTheLatch)
{
    plug(2, "do32");
    set_latch(2, 0x89ABCDEF);
    struct Case {
        const char *call;
        uint64_t (*read)(int);
        uint64_t value;
        int bytes;
    };
    const Case cases[] = {
        {"DO_8_RB", [](int s) -> uint64_t { return DO_8_RB(s); }, 0xEF, 1},
        {"DIO_DO_8_RB", [](int s) -> uint64_t { return DIO_DO_8_RB(s); }, 0xEF, 1},
        {"DO_16_RB", [](int s) -> uint64_t { return DO_16_RB(s); }, 0xCDEF, 2},
        {"DIO_DO_16_RB", [](int s) -> uint64_t { return DIO_DO_16_RB(s); }, 0xCDEF, 2},
        {"DO_32_RB", [](int s) -> uint64_t { return DO_32_RB(s); }, 0x89ABCDEF, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        bp.clear_log();
        EXPECT_EQ(c.read(2), c.value);
        EXPECT_EQ(sent(2), reads("READ_DO", 0, c.bytes));
    }

    // A read-back that fails counts as 0, byte by byte.
    bp.fail(SLOT_READ_DO, EIO, 1);
    // Only one request is set to fail, and byte 0 is read first, so the low byte drops out of
    // 0x89ABCDEF while the other three are still placed correctly.
    EXPECT_EQ(DO_32_RB(2), 0x89ABCD00u);

    // A driver that answers with more than a byte: each byte is masked
    // before it is placed, so nothing spills into the next one.
    bp.set_module(2, bench::SlotModule::none);
    // With no module in the slot the answers come from this table, which can hold values wider
    // than a byte. Unmasked, 0x1FF | (0x2FE << 8) would give 0x2FFFF instead of 0xFEFF for the
    // 16-bit read.
    bp.slots[2].outputs = {{0, 0x1FF}, {1, 0x2FE}, {2, 0x3FD}, {3, 0x4FC}};
    EXPECT_EQ(DO_8_RB(2), 0xFFu);
    EXPECT_EQ(DO_16_RB(2), 0xFEFFu);
    EXPECT_EQ(DO_32_RB(2), 0xFCFDFEFFu);
}

// Bit writes: the latch read back byte by byte, one bit changed, the whole
// port written again. Bits outside the port, and outside 0-31, change
// nothing, but the port is still written back.
TEST_F(DigitalIo, BitWritesChangeOneBitOfTheLatch)
{
    // latch is the 32-bit state before the call, bytes the width of the port, and expected the
    // writes that follow the read-back.
    struct Case {
        const char *call;
        void (*write)(int, int, int);
        int bytes;
        uint32_t latch;
        int bit, state;
        Writes expected;
    };
    // Bit n lies in byte n / 8 at position n % 8: bit 9 is bit 1 of byte 1, so 0x00 becomes 0x02,
    // and clearing bit 20 turns byte 2 from 0xFF into 0xEF. Any state other than 0 sets the bit,
    // as the case with state 2 shows. Bit 8 on an 8-bit port belongs to a byte that is not
    // written, so 0x5A goes back unchanged.
    const Case cases[] = {
        {"DO_16_BW bit 9 set", DO_16_BW, 2, 0x00000000, 9, 1, {{0, 0x00}, {1, 0x02}}},
        {"DO_8_BW bit 3 clear", DO_8_BW, 1, 0xFFFFFFFF, 3, 0, {{0, 0xF7}}},
        {"DO_8_BW bit 0 set, state 2", DO_8_BW, 1, 0x00000010, 0, 2, {{0, 0x11}}},
        {"DO_8_BW bit 8", DO_8_BW, 1, 0x0000005A, 8, 1, {{0, 0x5A}}},
        {"DO_8_BW bit 31", DO_8_BW, 1, 0x0000005A, 31, 1, {{0, 0x5A}}},
        {"DO_16_BW bit 16", DO_16_BW, 2, 0x0000A55A, 16, 1, {{0, 0x5A}, {1, 0xA5}}},
        {"DO_16_BW bit 15 clear", DO_16_BW, 2, 0x0000FFFF, 15, 0, {{0, 0xFF}, {1, 0x7F}}},
        {"DO_32_BW bit 31 set", DO_32_BW, 4, 0x00000000, 31, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 0x80}}},
        {"DO_32_BW bit 20 clear", DO_32_BW, 4, 0xFFFFFFFF, 20, 0, {{0, 0xFF}, {1, 0xFF}, {2, 0xEF}, {3, 0xFF}}},
        {"DIO_DO_8_BW bit 7 set", DIO_DO_8_BW, 1, 0x00000001, 7, 1, {{0, 0x81}}},
        {"DIO_DO_16_BW bit 8 clear", DIO_DO_16_BW, 2, 0x0000FFFF, 8, 0, {{0, 0xFF}, {1, 0xFE}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        plug(2, "do32");
        set_latch(2, c.latch);
        c.write(2, c.bit, c.state);
        // All bytes are read before the first is written, so an implementation that reads and
        // writes byte by byte fails here even if the latch ends up right.
        EXPECT_EQ(sent(2), join(reads("READ_DO", 0, c.bytes), writes(c.expected)));
        // Bytes beyond the port keep what they had.
        for (int byte = c.bytes; byte < 4; ++byte)
            EXPECT_EQ(bp.state(2).latch[byte].load(), (c.latch >> (8 * byte)) & 0xFF) << "latch byte " << byte;
    }
}

// A bit write whose read-back fails does not know the other outputs: it
// writes nothing (a guess of 0 would switch off what is on) and leaves the
// driver's error in errno. One that succeeds leaves errno alone.
TEST_F(DigitalIo, FailedReadBackWritesNothing)
{
    for (const auto &w : kBitWriters)
        for (int failing : {1, -1}) { // the first byte's read-back, every one
            SCOPED_TRACE(std::string(w.call) + (failing == 1 ? ", first read-back fails" : ", every read-back fails"));
            plug(3, "do32");
            set_latch(3, 0x020202FF);
            bp.fail(SLOT_READ_DO, EIO, failing);
            errno = 0;
            w.write(3, 1, 0);
            EXPECT_EQ(errno, EIO);
            bp.clear_failures();
            for (const auto &r : requests())
                EXPECT_NE(r.command, "WRITE_REG") << r;
            for (int byte = 0; byte < 4; ++byte)
                EXPECT_EQ(bp.state(3).latch[byte].load(), (0x020202FFu >> (8 * byte)) & 0xFF) << "latch byte " << byte;

            errno = 0;
            w.write(3, 1, 0);
            EXPECT_EQ(errno, 0);
            EXPECT_EQ(bp.state(3).latch[0].load(), 0xFDu);
        }

    // A slot that is not open: nothing sent at all, and errno says so.
    Close_Slot(3);
    bp.clear_log();
    errno = 0;
    DO_16_BW(3, 9, 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(requests().empty());
}

TEST_F(DigitalIo, BitNumbersOutsideTheWordChangeNothing)
{
    plug(2, "do32");
    for (const auto &w : kBitWriters)
        for (int bit : {-1, 32, 40, -2147483647 - 1, 2147483647})
            for (int state : {0, 1}) {
                SCOPED_TRACE(std::string(w.call) + " bit " + std::to_string(bit) + " state " + std::to_string(state));
                const int bytes = w.bytes;
                set_latch(2, 0x0FF05AA5);
                bp.clear_log();
                w.write(2, bit, state);
                Writes back;
                for (int i = 0; i < bytes; ++i)
                    back.push_back({uint32_t(i), (0x0FF05AA5u >> (8 * i)) & 0xFF});
                EXPECT_EQ(sent(2), join(reads("READ_DO", 0, bytes), writes(back)));
            }

    plug(4, "di32");
    bp.state(4).inputs = 0xFFFFFFFF;
    for (int bit : {-1, 32, 40, -2147483647 - 1})
        EXPECT_EQ(DI_8_BW(4, bit) + DI_16_BW(4, bit) + DI_32_BW(4, bit), 0) << "bit " << bit;
}

// Whole-port reads from register 1 up, least significant byte first.
TEST_F(DigitalIo, InputReadsAssembleRegistersFromOne)
{
    // Register 0 holds the ID on these modules, which is why the inputs start at register 1.
    plug(4, "di32");
    bp.state(4).inputs = 0x89ABCDEF;
    struct Case {
        const char *call;
        uint64_t (*read)(int);
        uint64_t value;
        int registers;
    };
    const Case cases[] = {
        {"DI_8", [](int s) -> uint64_t { return DI_8(s); }, 0xEF, 1},
        {"DIO_DI_8", [](int s) -> uint64_t { return DIO_DI_8(s); }, 0xEF, 1},
        {"DI_16", [](int s) -> uint64_t { return DI_16(s); }, 0xCDEF, 2},
        {"DIO_DI_16", [](int s) -> uint64_t { return DIO_DI_16(s); }, 0xCDEF, 2},
        {"DI_32", [](int s) -> uint64_t { return DI_32(s); }, 0x89ABCDEF, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        bp.clear_log();
        EXPECT_EQ(c.read(4), c.value);
        EXPECT_EQ(sent(4), reads("READ_REG", 1, c.registers));
    }
}

// DI_16_BW bit 15 is bit 7 of register 2, and nothing else.
TEST_F(DigitalIo, BitTestsFollowTheRegisters)
{
    struct Case {
        const char *call;
        int (*test)(int, int);
        uint32_t inputs;
        int bit, expected;
    };
    // 0xFFFF7FFF has every input high except 15, so a 0 proves that no other bit leaks in.
    // 0x00000080 is bit 7 of register 1 and catches a test that picks the right position in the
    // wrong register. Input 8 is high in 0xFFFFFF00, yet the 8-bit call must answer 0.
    const Case cases[] = {
        {"DI_16_BW", DI_16_BW, 0x00008000, 15, 1}, {"DI_16_BW", DI_16_BW, 0xFFFF7FFF, 15, 0},
        {"DI_16_BW", DI_16_BW, 0x00000080, 15, 0}, {"DI_8_BW", DI_8_BW, 0x00000008, 3, 1},
        {"DI_8_BW", DI_8_BW, 0xFFFFFF00, 8, 0},    {"DI_32_BW", DI_32_BW, 0x80000000, 31, 1},
        {"DI_32_BW", DI_32_BW, 0x7FFFFFFF, 31, 0}, {"DI_32_BW", DI_32_BW, 0x00010000, 16, 1},
    };
    plug(4, "di32");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " inputs " + std::to_string(c.inputs));
        bp.state(4).inputs = c.inputs;
        EXPECT_EQ(c.test(4, c.bit), c.expected);
    }
    bp.state(4).inputs = 0x8000;
    bp.clear_log();
    (void)DI_16_BW(4, 15);
    // The whole port is read, register 1 included, although the bit asked for is in register 2
    // alone.
    EXPECT_EQ(sent(4), reads("READ_REG", 1, 2));
}

// ReadDI reads the ID, then the module's own width from register 1 up, and
// complements within that width what an inverting module reports. The
// module's own stage is kept non-inverting unless the case says otherwise,
// so that the library's complement shows on its own.
TEST_F(DigitalIo, ReadDIFollowsTheInputCode)
{
    struct Case {
        const char *what;
        const char *type;
        int id;
        uint32_t inputs;
        uint64_t value;
        int registers;
    };
    // The low digit of the code selects the width (1, 2, 3 for 8, 16, 32 inputs) and 0x10 asks for
    // the complement: ~0x1234 within 16 bits is 0xEDCB. Without a usable code all 32 inputs are
    // read as they are. On the "-inv" types the stage reports the complement and the library
    // complements again, so the value equals the level at the terminals.
    const Case cases[] = {
        {"code 0x12: 16 inputs, inverted", "di16", 35, 0x00001234, 0xEDCB, 2},
        {"code 0x02: 16 inputs", "di16", 34, 0x00001234, 0x1234, 2},
        {"code 0: ID 0 not assigned, 32 inputs", "di32", 0, 0x12345678, 0x12345678, 4},
        {"ID 200 beyond the table: 32 inputs", "di32", 200, 0x12345678, 0x12345678, 4},
        {"ID 104, the first past the table", "di32", 104, 0x12345678, 0x12345678, 4},
        {"code 0x11: 8 inputs, inverted", "di8", 33, 0x000000F0, 0x0F, 1},
        {"code 0x01: 8 inputs", "di8", 32, 0x000000F0, 0xF0, 1},
        {"code 0x13: 32 inputs, inverted", "di32", 37, 0x0000FFFF, 0xFFFF0000, 4},
        {"code 0x03: 32 inputs", "di32", 36, 0x0000FFFF, 0x0000FFFF, 4},
        {"code 0x12 on an inverting stage: the terminals", "di16-inv", -1, 0x00001234, 0x1234, 2},
        {"code 0x12 on a combined module", "dio16-inv", -1, 0x0000ABCD, 0xABCD, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plug(4, c.type, c.id);
        bp.state(4).inputs = c.inputs;
        EXPECT_EQ(ReadDI(4), c.value);
        // The ID is read anew on every call and before the inputs, because it decides how many
        // registers follow.
        EXPECT_EQ(sent(4), join({"READ_REG 0"}, reads("READ_REG", 1, c.registers)));
    }
}

// The zb board's port: register 0 has inputs 0-7 (no ID there), register 1
// inputs 8-15, read only for a count of exactly 16.
TEST_F(DigitalIo, ZbInputPort)
{
    struct Case {
        int count;
        uint32_t value;
        int registers;
    };
    // A count of 15 is not rounded up: it gives inputs 0-7 only, exactly as 8 and even 0 do.
    const Case cases[] = {{16, 0xBEEF, 2}, {8, 0xEF, 1}, {15, 0xEF, 1}, {0, 0xEF, 1}};
    plug(1, "zb");
    bp.state(1).inputs = 0xBEEF;
    for (const auto &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        bp.clear_log();
        EXPECT_EQ(getdi_zb(1, c.count), c.value);
        EXPECT_EQ(sent(1), reads("READ_REG", 0, c.registers));
    }
}

// Negative counts are refused just like 17, while 0 to 15 are accepted and read one register.
TEST_F(DigitalIo, ZbCountAboveSixteenIsRefused)
{
    plug(1, "zb");
    bp.state(1).inputs = 0xBEEF;
    for (int count : {17, -1, -2147483647 - 1}) {
        SCOPED_TRACE("count " + std::to_string(count));
        bp.clear_log();
        ::testing::internal::CaptureStdout();
        // The result is kept and checked after the capture has ended, since a failure message
        // printed during it would mix with the captured text.
        const uint32_t value = getdi_zb(1, count);
        // The C library buffers stdout, so the message is pushed out before the captured text is
        // fetched.
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Out of range.\n");
        EXPECT_EQ(value, 0u);
        // The refusal comes before any access: not even register 0 is read.
        EXPECT_EQ(bp.log(), std::vector<std::string>{});
    }
}

// ---- Identification without the board identity ----

class ModuleId : public DigitalIo {};

// The catalogue as the library and the bench both rely on it.
TEST_F(ModuleId, CatalogueIsConsistent)
{
    using karvo_slot::IdTable;
    using karvo_slot::IdTable_zb;
    using karvo_slot::InvTable;
    // Counts the rows in use. A model number of 255 marks an ID as unassigned, and such a row must
    // have code 0, so that looking up its type gives 0 as well.
    auto assigned = [](const uint32_t(*table)[2], int size) {
        int n = 0;
        for (int id = 0; id < size; ++id) {
            if (table[id][0] != 255)
                ++n;
            else
                EXPECT_EQ(table[id][1], 0u) << "unassigned ID " << id << " has a code";
        }
        return n;
    };
    // Adding or removing a module changes these totals, so they have to be updated together with
    // the tables.
    EXPECT_EQ(assigned(IdTable, karvo_slot::kIdTableSize), 72);
    EXPECT_EQ(assigned(InvTable, karvo_slot::kInvTableSize), 27);
    EXPECT_EQ(assigned(IdTable_zb, karvo_slot::kIdTableZbSize), 18);

    std::set<uint32_t> models;
    for (int id = 0; id < karvo_slot::kIdTableSize; ++id) {
        SCOPED_TRACE("ID " + std::to_string(id));
        // The code holds the class above the low four bits and the width in them: 0x21 is class 2,
        // width 1.
        const uint32_t model = IdTable[id][0], code = IdTable[id][1];
        if (model == 255)
            continue;
        EXPECT_LT(model, 255u);
        EXPECT_TRUE(models.insert(model).second) << "model " << model << " twice";
        const uint32_t cls = code >> 4, width = code & 0x0F;
        EXPECT_GE(cls, 1u);
        EXPECT_LE(cls, 0xAu);
        // In classes 1 to 3, bit 0 stands for inputs and bit 1 for outputs, so 3 is a combined
        // module. Only these have an entry in InvTable.
        const bool digital = cls >= 1 && cls <= 3;
        if (!digital) {
            if (id < karvo_slot::kInvTableSize) {
                EXPECT_EQ(InvTable[id][0], 255u) << "a non-digital module in InvTable";
            }
            continue;
        }
        // InvTable is the shorter table, so a digital module with an ID beyond it would be indexed
        // out of bounds below; the test stops here instead.
        ASSERT_LT(id, karvo_slot::kInvTableSize);
        EXPECT_GE(width, 1u);
        EXPECT_LE(width, 3u);
        EXPECT_EQ(InvTable[id][0], model);
        EXPECT_EQ(InvTable[id][1] & 0x0F, width);
        // Beyond the width only bit 4, the inversion, may be set.
        EXPECT_TRUE((InvTable[id][1] & ~0x1FU) == 0) << "input code " << InvTable[id][1];
        if (cls == 2) {
            EXPECT_EQ(InvTable[id][1] & 0xF0, 0u) << "an output module reports inverted inputs";
        }
    }
    // The loop above starts from IdTable and skips unassigned IDs; this one goes the other way and
    // finds an InvTable entry whose ID has no module or a different one.
    for (int id = 0; id < karvo_slot::kInvTableSize; ++id)
        if (InvTable[id][0] != 255) {
            EXPECT_EQ(IdTable[id][0], InvTable[id][0]) << "ID " << id;
        }

    // Fixed points that other tests build on: ID 3 is model 17 with code 0x40, which gives the
    // name 6017.
    EXPECT_EQ(IdTable[3][0], 17u);
    EXPECT_EQ(IdTable[3][1], 0x40u);
    EXPECT_EQ(IdTable[13][1], 0x61u);
    EXPECT_EQ(IdTable[14][1], 0x70u);

    std::set<uint32_t> zb_models;
    for (int id = 0; id < karvo_slot::kIdTableZbSize; ++id)
        if (IdTable_zb[id][0] != 255) {
            // The range stays below 520, the limit at which a model number would be clamped.
            EXPECT_GE(IdTable_zb[id][0], 401u) << "zb ID " << id;
            EXPECT_LT(IdTable_zb[id][0], 520u) << "zb ID " << id;
            EXPECT_TRUE(zb_models.insert(IdTable_zb[id][0]).second) << "zb ID " << id;
        }
    EXPECT_EQ(IdTable_zb[1][0], 411u);
}

// The bench's modules answer with ID bytes whose catalogue entries describe
// them: class, width and inversion.
TEST_F(ModuleId, BenchModulesMatchTheCatalogue)
{
    for (const auto &t : bench::module_types()) {
        SCOPED_TRACE(t.name);
        if (t.kind == bench::SlotModule::zb) {
            EXPECT_NE(karvo_slot::IdTable_zb[t.id][0], 255u);
            // For this board the low digit equals the number of input bytes directly, as 1 and 2
            // bytes have the codes 1 and 2.
            EXPECT_EQ(karvo_slot::IdTable_zb[t.id][1] & 0x0F, static_cast<uint32_t>(t.in_bytes));
            continue;
        }
        ASSERT_LT(t.id, static_cast<uint32_t>(karvo_slot::kIdTableSize));
        const uint32_t code = karvo_slot::IdTable[t.id][1];
        if (t.kind != bench::SlotModule::digital) {
            EXPECT_GE(code >> 4, 4u);
            continue;
        }
        // Indexed by the number of bytes: 4 bytes have code 3, and 3 bytes is no width the
        // catalogue knows, hence the 0.
        const uint32_t width_code[] = {0, 1, 2, 0, 3};
        const uint32_t cls = (t.out_bytes ? 2u : 0u) | (t.in_bytes ? 1u : 0u);
        EXPECT_EQ(code >> 4, cls);
        // A combined module is described by its output width; the input width counts only when
        // there are no outputs.
        EXPECT_EQ(code & 0x0F, width_code[t.out_bytes ? t.out_bytes : t.in_bytes]);
        EXPECT_EQ((karvo_slot::InvTable[t.id][1] & 0xF0) != 0, t.inverted);
    }
}

TEST_F(ModuleId, SixKNeedsNoIdentity)
{
    struct Case {
        int id;
        int name;
    };
    // The name is 6000 plus the model number, so ID 42 with model 61 gives 6061. IDs that are
    // unassigned or past the table add nothing and leave 6000.
    const Case cases[] = {{3, 6017},  {13, 6033},  {42, 6061},  {58, 6077},  {108, 6115}, {0, 6000},
                          {21, 6000}, {115, 6000}, {116, 6000}, {200, 6000}, {255, 6000}};
    for (const auto &c : cases) {
        SCOPED_TRACE("ID " + std::to_string(c.id));
        // The type is the same for every case; only the ID byte is replaced, so the name can come
        // from nothing else.
        plug(6, "di8", c.id);
        EXPECT_EQ(GetNameOfModule_6K(6), c.name);
        EXPECT_EQ(sent(6), reads("READ_REG", 0, 1));
    }
    // A failed read is ID 0: not assigned.
    plug(6, "di8", 42);
    // ID 42 gives 6061 when it can be read, so 6000 here is the effect of the failed read.
    bp.fail(SLOT_READ_REG, EIO, 1);
    EXPECT_EQ(GetNameOfModule_6K(6), 6000);
}

// The zb board's model number is complete; an ID past the 48 entries is not
// assigned (no catalogue number reaches the 520 clamp).
TEST_F(ModuleId, ZbBoardModel)
{
    struct Case {
        int id;
        int model;
    };
    // Nothing is added to the model here: an unassigned ID returns the marker 255 itself. IDs 47
    // and 48 are the last entry and the first one past the table.
    const Case cases[] = {{1, 411},  {12, 461}, {37, 519},  {0, 255},  {13, 255},
                          {47, 255}, {48, 255}, {200, 255}, {255, 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE("zb ID " + std::to_string(c.id));
        plug(1, "zb", c.id);
        EXPECT_EQ(GetNameOfModule_zb(), c.model);
        // Register 0 of this board holds inputs, so the ID is read from register 129. The call
        // takes no slot, and the request must go to slot 1.
        EXPECT_EQ(sent(1), reads("READ_REG", 129, 1));
    }
}

// ---- Identification on a board (run inside the bench) ----

struct BoardCase {
    const char *name;
    const char *model;
    int identity; // -1: the model's own
    int base;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class ModuleIdOnBoards : public DigitalIo, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(ModuleIdOnBoards, BaseFollowsTheIdentity)
{
    const auto &c = GetParam();
    BenchBoard board(c.model);
    // 0 is an identity to be tested, so only negative values mean that the board keeps its own.
    if (c.identity >= 0)
        board.identity(c.identity);
    struct Id {
        int id;
        int type;
        int model; // -1: not assigned
    };
    // The type does not depend on the board, while the name is base plus model: ID 42 is 6061 on a
    // base of 6000 and 5061 on 5000. An unassigned ID gives type 0 and the bare base.
    const Id ids[] = {{42, 0x21, 61}, {3, 0x40, 17}, {0, 0, -1}, {21, 0, -1}, {116, 0, -1}, {200, 0, -1}};
    for (const auto &i : ids) {
        SCOPED_TRACE("ID " + std::to_string(i.id));
        plug(5, "do8", i.id);
        EXPECT_EQ(GetModuleType(5), i.type);
        EXPECT_EQ(GetNameOfModule(5), c.base + (i.model < 0 ? 0 : i.model));
        // This call ignores the identity, so it stays at 6000 even on boards whose base is 5000.
        EXPECT_EQ(GetNameOfModule_6K(5), 6000 + (i.model < 0 ? 0 : i.model));
        // One ID read for each of the three calls: none of them reuses the answer of the one
        // before.
        EXPECT_EQ(sent(5), (std::vector<std::string>(3, "READ_REG 0")));
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so the name field leaves
// out the hyphen of the model. An identity of 0 moves even a KR-7x60 to the base 5000.
INSTANTIATE_TEST_SUITE_P(Slot, ModuleIdOnBoards,
                         ::testing::Values(BoardCase{"KR7x60", "KR-7x60", -1, 6000},
                                           BoardCase{"KRE7x60", "KRE-7x60", -1, 6000},
                                           BoardCase{"KR3350", "KR-3350", -1, 5000},
                                           BoardCase{"UnknownIdentityCountsAsZero", "KR-7x60", 0, 5000},
                                           BoardCase{"UnknownModelNumber", "unknown", -1, 5000}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
