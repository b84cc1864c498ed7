// The module catalogue: what each ID byte a module answers with stands for.
//
// Type codes: high nibble the class, low nibble the variant; for digital
// modules the width (1 = 8, 2 = 16, 3 = 32 points).
//   0x1w digital input    0x2w digital output   0x3w digital input/output
//   0x4v analog input     0x5v analog output    0x6v counter/encoder
//   0x7v motion           0x8v communication    0x9v temperature
//   0xAv pulse output
// Input codes (InvTable): the width code, plus 0x10 when the module's input
// stage inverts, so that the library complements what the registers show.
// Output-only modules carry the width of their port and no inversion.
//
// The bench's module list (bench/backplane/backplane.cpp) answers with these
// ID bytes: change an ID here only together with it.
#include "slot_internal.h"

namespace karvo_slot {

// One row per ID, kept as laid out so that a row reads against its ID.
// clang-format off
// An ID the catalogue does not assign.
#define NA {kNotAssigned, 0}

constexpr uint32_t IdTable[kIdTableSize][2] = {
    NA,            // 0
    {11, 0x41},    // 1   analog input, 12 bit, 8 channels
    {12, 0x42},    // 2   analog input, 12 bit, 16 channels
    {17, 0x40},    // 3   AIM: analog input, 14 bit, 16 single-ended / 8 differential, 93C46
    {18, 0x43},    // 4   analog input, 16 bit, 8 differential channels
    {21, 0x51},    // 5   analog output, 12 bit, 4 channels voltage
    {22, 0x52},    // 6   analog output, 12 bit, 4 channels 4-20 mA
    {23, 0x53},    // 7   analog output, 16 bit, 8 channels
    {25, 0x91},    // 8   thermocouple input, 8 channels
    {26, 0x92},    // 9   RTD input (Pt100), 4 channels
    {27, 0x93},    // 10  thermistor input, 8 channels
    {31, 0x62},    // 11  counter, 4 channels, 32 bit
    {32, 0x63},    // 12  counter, 8 channels, 16 bit
    {33, 0x61},    // 13  encoder card, 3 axes
    {35, 0x70},    // 14  motion card, 2 axes
    {36, 0x71},    // 15  motion card, 4 axes
    {41, 0x81},    // 16  RS-232, 2 ports
    {42, 0x82},    // 17  RS-485, 2 ports
    {43, 0x83},    // 18  CAN, 1 port
    {45, 0xA1},    // 19  pulse output, 2 channels
    {46, 0xA2},    // 20  pulse output, 4 channels
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 21-31
    {51, 0x11},    // 32  8 DI sink
    {52, 0x11},    // 33  8 DI source, inverted
    {53, 0x12},    // 34  16 DI sink
    {54, 0x12},    // 35  16 DI source, inverted
    {55, 0x13},    // 36  32 DI sink
    {56, 0x13},    // 37  32 DI source, inverted
    {57, 0x11},    // 38  8 DI 110 V AC
    {58, 0x12},    // 39  16 DI TTL
    {59, 0x12},    // 40  16 DI 230 V AC, inverted
    {60, 0x13},    // 41  32 DI TTL
    {61, 0x21},    // 42  8 DO relay
    {62, 0x21},    // 43  8 DO transistor
    {63, 0x22},    // 44  16 DO relay
    {64, 0x22},    // 45  16 DO transistor
    {65, 0x23},    // 46  32 DO transistor sink
    {66, 0x23},    // 47  32 DO transistor source
    {67, 0x21},    // 48  8 DO solid-state relay
    {68, 0x22},    // 49  16 DO solid-state relay
    {69, 0x21},    // 50  8 DO power relay
    {70, 0x31},    // 51  8 DI / 8 DO
    {71, 0x31},    // 52  8 DI / 8 DO, inverted inputs
    {72, 0x32},    // 53  16 DI / 16 DO
    {73, 0x32},    // 54  16 DI / 16 DO, inverted inputs
    {74, 0x32},    // 55  16 DI / 16 DO relay
    {75, 0x31},    // 56  8 DI / 8 DO TTL
    {76, 0x32},    // 57  16 DI / 16 DO TTL
    {77, 0x32},    // 58  16 DI / 16 DO source, inverted inputs
    {81, 0x44},    // 59  analog input, 16 bit, 16 channels
    {82, 0x45},    // 60  analog input, 4-20 mA, 8 channels
    {83, 0x54},    // 61  analog output, 16 bit, 4 channels
    {84, 0x55},    // 62  analog output, 4-20 mA, 8 channels
    {85, 0x94},    // 63  thermocouple input, 16 channels
    {86, 0x95},    // 64  RTD input (Pt100), 8 channels
    {87, 0x64},    // 65  high-speed counter, 2 channels
    {88, 0x65},    // 66  encoder card, 4 axes
    {89, 0x72},    // 67  motion card, 3 axes
    {90, 0x84},    // 68  RS-232, 4 ports
    {91, 0x85},    // 69  RS-485, 4 ports
    {92, 0x86},    // 70  Ethernet, 1 port
    {93, 0x87},    // 71  fieldbus slave
    {94, 0xA3},    // 72  pulse output, 8 channels
    {95, 0xA4},    // 73  PWM output, 4 channels
    {96, 0x46},    // 74  strain-gauge input, 2 channels
    {97, 0x47},    // 75  analog input, isolated, 4 channels
    {98, 0x56},    // 76  analog output, isolated, 4 channels
    {99, 0x96},    // 77  thermocouple input, isolated, 4 channels
    {100, 0x66},   // 78  counter/timer, 8 channels
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 79-88
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 89-98
    NA, NA, NA, NA, NA,                     // 99-103
    {111, 0x73},   // 104 motion card, 4 axes, encoder feedback
    {112, 0x48},   // 105 analog input, 24 bit, 4 channels
    {113, 0x88},   // 106 CANopen master
    {114, 0xA5},   // 107 pulse train output, 2 axes
    {115, 0x97},   // 108 RTD input (Pt100), 16 channels
    NA, NA, NA, NA, NA, NA, NA, // 109-115
};

constexpr uint32_t InvTable[kInvTableSize][2] = {
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 0-9
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 10-19
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 20-29
    NA, NA,                                 // 30-31
    {51, 0x01},    // 32  8 DI sink
    {52, 0x11},    // 33  8 DI source, inverted
    {53, 0x02},    // 34  16 DI sink
    {54, 0x12},    // 35  16 DI source, inverted
    {55, 0x03},    // 36  32 DI sink
    {56, 0x13},    // 37  32 DI source, inverted
    {57, 0x01},    // 38  8 DI 110 V AC
    {58, 0x02},    // 39  16 DI TTL
    {59, 0x12},    // 40  16 DI 230 V AC, inverted
    {60, 0x03},    // 41  32 DI TTL
    {61, 0x01},    // 42  8 DO relay
    {62, 0x01},    // 43  8 DO transistor
    {63, 0x02},    // 44  16 DO relay
    {64, 0x02},    // 45  16 DO transistor
    {65, 0x03},    // 46  32 DO transistor sink
    {66, 0x03},    // 47  32 DO transistor source
    {67, 0x01},    // 48  8 DO solid-state relay
    {68, 0x02},    // 49  16 DO solid-state relay
    {69, 0x01},    // 50  8 DO power relay
    {70, 0x01},    // 51  8 DI / 8 DO
    {71, 0x11},    // 52  8 DI / 8 DO, inverted inputs
    {72, 0x02},    // 53  16 DI / 16 DO
    {73, 0x12},    // 54  16 DI / 16 DO, inverted inputs
    {74, 0x02},    // 55  16 DI / 16 DO relay
    {75, 0x01},    // 56  8 DI / 8 DO TTL
    {76, 0x02},    // 57  16 DI / 16 DO TTL
    {77, 0x12},    // 58  16 DI / 16 DO source, inverted inputs
    NA,                                     // 59
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 60-69
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 70-79
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 80-89
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 90-99
    NA, NA, NA, NA,                         // 100-103
};

// Complete model numbers: the zb family has no base.
constexpr uint32_t IdTable_zb[kIdTableZbSize][2] = {
    NA,            // 0
    {411, 0x12},   // 1   16 DI
    {412, 0x13},   // 2   32 DI
    {413, 0x11},   // 3   8 DI
    {421, 0x22},   // 4   16 DO
    {422, 0x23},   // 5   32 DO
    {423, 0x21},   // 6   8 DO relay
    {431, 0x32},   // 7   16 DI / 16 DO
    {432, 0x31},   // 8   8 DI / 8 DO
    {441, 0x41},   // 9   analog input, 8 channels
    {442, 0x42},   // 10  analog input, 16 channels
    {451, 0x51},   // 11  analog output, 4 channels
    {461, 0x62},   // 12  counter, 4 channels
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 13-22
    NA, NA, NA, NA, NA, NA, NA, NA, NA,     // 23-31
    {471, 0x70},   // 32  motion, 2 axes
    {481, 0x81},   // 33  RS-485, 1 port
    {482, 0x83},   // 34  CAN, 1 port
    {491, 0x91},   // 35  thermocouple input, 8 channels
    {501, 0xA2},   // 36  pulse output, 4 channels
    {519, 0x33},   // 37  32 DI / 32 DO
    NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, // 38-47
};

#undef NA
// clang-format on

namespace {

// The rows above are positional: these anchors catch a row lost or added
// before them, which the sizes alone would not.
constexpr bool anchored()
{
    for (uint32_t i = 0; i < 27; ++i)
        if (IdTable[32 + i][0] != 51 + i || InvTable[32 + i][0] != 51 + i)
            return false;
    return IdTable[3][0] == 17 && IdTable[13][0] == 33 && IdTable[14][0] == 35 && IdTable[20][0] == 46 &&
           IdTable[59][0] == 81 && IdTable[78][0] == 100 && IdTable[104][0] == 111 && IdTable[108][0] == 115 &&
           IdTable[115][0] == kNotAssigned && InvTable[103][0] == kNotAssigned && IdTable_zb[1][0] == 411 &&
           IdTable_zb[12][0] == 461 && IdTable_zb[32][0] == 471 && IdTable_zb[37][0] == 519 &&
           IdTable_zb[47][0] == kNotAssigned;
}
static_assert(anchored(), "a catalogue row is out of place");

} // namespace

} // namespace karvo_slot
