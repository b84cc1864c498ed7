// Module identification: the ID byte of register 0 (register 129 of the zb
// board) looked up in the catalogue.
#include "armplat.h"
#include "slot.h"
#include "slot_internal.h"

#include <cerrno>

namespace karvo_slot {
namespace {

constexpr int kBase = 5000;
constexpr int kBase7x60 = 6000;
constexpr int kIdRegister = 0;
constexpr int kZbSlot = 1;
constexpr int kZbIdRegister = 129;
constexpr uint32_t kZbHighestModel = 519;

// The family base this board's modules are numbered from; false when the
// board identity cannot be read. A board the board code does not know
// counts as identity 0.
bool family_base(int &base)
{
    int id = 0;
    // The identity comes from files the board code opens and tries; what
    // errno says afterwards is about the module's own requests only.
    const int caller_errno = errno;
    const int rc = karvo_read_pacid(&id);
    errno = caller_errno;
    if (rc == 3)
        id = 0;
    else if (rc != 0)
        return false;
    base = id == KARVO_ID_7X60 || id == KARVO_ID_E7X60 ? kBase7x60 : kBase;
    return true;
}

uint32_t module_id(int slot) { return inb(slot, kIdRegister) & 0xFFU; }

// Word `word` of a catalogue row; an ID past the table's end is simply not
// assigned, whatever the module answered.
template <int N>
uint32_t lookup(const uint32_t (&table)[N][2], uint32_t id, int word)
{
    if (id >= static_cast<uint32_t>(N))
        return word == 0 ? kNotAssigned : 0;
    return table[id][word];
}

int with_base(int base, uint32_t value) { return value >= kNotAssigned ? base : base + static_cast<int>(value); }

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

int GetModuleType(int slot)
{
    int base = kBase;
    if (!family_base(base))
        return -1;
    const uint32_t code = lookup(IdTable, module_id(slot), 1);
    return code >= kNotAssigned ? base : static_cast<int>(code);
}

int GetNameOfModule(int slot)
{
    int base = kBase;
    if (!family_base(base))
        return -1;
    return with_base(base, lookup(IdTable, module_id(slot), 0));
}

int GetNameOfModule_6K(int slot) { return with_base(kBase7x60, lookup(IdTable, module_id(slot), 0)); }

int GetNameOfModule_zb(void)
{
    const uint32_t model = lookup(IdTable_zb, inb(kZbSlot, kZbIdRegister) & 0xFFU, 0);
    return model > kZbHighestModel ? 520 : static_cast<int>(model);
}
