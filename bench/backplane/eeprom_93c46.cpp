// The 93C46 in its 64 x 16 organisation, clocked by the slot library one
// pin change per request. Only what the chip itself decides is modelled:
// the start bit, the opcode and address as they arrive, the dummy zero
// before read data, the write-enable latch, and a programming cycle that
// starts when CS falls and ends after a number of status reads (the chip's
// time, counted in the only unit the library has).
#include "backplane.h"

#include <cstdio>

namespace bench {
namespace {

std::string hex4(uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

} // namespace

void Eeprom93C46::drive(bool cs, bool sk, bool di)
{
    if (!cs) {
        if (cs_)
            end_instruction();
        cs_ = false;
        sk_ = sk;
        return;
    }
    if (!cs_) {
        // Selecting the chip again after a programming cycle began makes DO
        // show busy or ready until the next start bit.
        phase_ = Phase::idle;
        status_shown_ = cycle_started_;
    }
    bool rising = sk && !sk_ && cs_;
    cs_ = true;
    sk_ = sk;
    if (rising)
        clock(di);
}

bool Eeprom93C46::data_out() const
{
    if (!cs_)
        return true;
    if (status_shown_)
        return programming_ == Pending::none;
    if (phase_ == Phase::reading)
        return out_;
    return true;
}

void Eeprom93C46::status_read()
{
    if (!cs_ || !status_shown_ || programming_ == Pending::none || busy_left_ <= 0)
        return;
    if (--busy_left_ == 0)
        finish_programming();
}

void Eeprom93C46::clock(bool di)
{
    // A chip busy programming ignores instructions until the cycle ends.
    if (programming_ != Pending::none)
        return;
    switch (phase_) {
    case Phase::idle:
        if (!di)
            return; // leading zeros before the start bit mean nothing
        phase_ = Phase::instruction;
        status_shown_ = false;
        cycle_started_ = false;
        bits_.clear();
        shift_ = 0;
        count_ = 0;
        return;
    case Phase::instruction:
        bits_.push_back(di);
        shift_ = shift_ << 1 | di;
        if (++count_ == 8)
            decode();
        return;
    case Phase::data_in:
        bits_.push_back(di);
        shift_ = shift_ << 1 | di;
        if (++count_ == 16) {
            pending_value_ = static_cast<uint16_t>(shift_);
            phase_ = Phase::complete;
        }
        return;
    case Phase::reading:
        // The chip keeps going into the next word when clocked on.
        if (out_bit_ == 16) {
            address_ = (address_ + 1) & 63;
            out_bit_ = 0;
        }
        out_ = (words_[address_] >> (15 - out_bit_)) & 1;
        ++out_bit_;
        return;
    case Phase::complete:
        return;
    }
}

void Eeprom93C46::decode()
{
    unsigned opcode = shift_ >> 6;
    address_ = static_cast<int>(shift_ & 63);
    shift_ = 0;
    count_ = 0;
    phase_ = Phase::complete;
    switch (opcode) {
    case 2:
        instructions_.push_back("READ " + std::to_string(address_));
        phase_ = Phase::reading;
        out_ = false; // the dummy bit
        out_bit_ = 0;
        break;
    case 1:
        pending_ = Pending::write;
        phase_ = Phase::data_in;
        break;
    case 3:
        pending_ = Pending::erase;
        break;
    default:
        switch (address_ >> 4) {
        case 3:
            write_enabled_ = true;
            instructions_.push_back("EWEN");
            break;
        case 0:
            write_enabled_ = false;
            instructions_.push_back("EWDS");
            break;
        case 1:
            pending_ = Pending::write_all;
            phase_ = Phase::data_in;
            break;
        case 2:
            pending_ = Pending::erase_all;
            break;
        }
    }
}

void Eeprom93C46::end_instruction()
{
    // Only a complete WRITE or ERASE programs; one cut short by CS is lost.
    if (phase_ == Phase::complete && pending_ != Pending::none) {
        std::string name = pending_ == Pending::write       ? "WRITE " + std::to_string(address_)
                           : pending_ == Pending::erase     ? "ERASE " + std::to_string(address_)
                           : pending_ == Pending::write_all ? std::string("WRAL")
                                                            : std::string("ERAL");
        bool has_data = pending_ == Pending::write || pending_ == Pending::write_all;
        if (!write_enabled_) {
            instructions_.push_back(name + " refused");
        } else {
            instructions_.push_back(has_data ? name + " " + hex4(pending_value_) : name);
            cycle_started_ = true;
            programming_ = pending_;
            programming_address_ = address_;
            programming_value_ = pending_value_;
            busy_left_ = busy_reads_;
            if (busy_left_ == 0)
                finish_programming();
        }
    }
    pending_ = Pending::none;
    phase_ = Phase::idle;
    status_shown_ = false;
}

void Eeprom93C46::finish_programming()
{
    switch (programming_) {
    case Pending::write: words_[programming_address_] = programming_value_; break;
    case Pending::erase: words_[programming_address_] = 0xFFFF; break;
    case Pending::write_all: words_.fill(programming_value_); break;
    case Pending::erase_all: words_.fill(0xFFFF); break;
    case Pending::none: break;
    }
    programming_ = Pending::none;
}

} // namespace bench
