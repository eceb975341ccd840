// The devices on the simulated bridge's I2C bus, and the bridge's audio
// codec.
#include "devices/lumacord_bridge.h"

namespace devices::lumacord {

bool RegisterDevice::Start(bool read)
{
    // A refused start uses up one of the pending refusals and leaves the pointer and the log as
    // they were.
    if (nak_ > 0) {
        --nak_;
        return false;
    }
    writing_ = !read;
    if (writing_) {
        // Only a write start clears this. A read start keeps the pointer, so a host can write a
        // register number, start again and read from there.
        pointerSet_ = false;
        writes_.emplace_back();
    }
    return true;
}

bool RegisterDevice::Write(std::uint8_t byte)
{
    if (!writing_) return false;
    writes_.back().push_back(byte);
    // The first byte of a write selects the register and the others are stored from there on:
    // 0x10, 1, 2 puts 1 in 0x10 and 2 in 0x11. The log keeps the register byte too.
    if (!pointerSet_) {
        pointer_ = byte;
        pointerSet_ = true;
        return true;
    }
    regs_[pointer_] = byte;
    pointer_ = (pointer_ + 1) & 0xFF;
    return true;
}

std::uint8_t RegisterDevice::Read()
{
    const std::uint8_t value = ReadRegister(pointer_);
    pointer_ = (pointer_ + 1) & 0xFF;
    return value;
}

void RegisterDevice::Stop() { writing_ = false; }

namespace {

bool Sa7113Family(std::uint8_t address) { return address == 0x48 || address == 0x4A; }

}  // namespace

FrontEnd::FrontEnd(std::uint8_t address) : address_(address)
{
    if (!Sa7113Family(address)) return;
    regs_[kSa7113BrightnessRegister] = kSa7113Brightness;
    regs_[kSa7113ContrastRegister] = kSa7113Contrast;
    regs_[kSa7113SaturationRegister] = kSa7113Saturation;
    regs_[kSa7113HueRegister] = kSa7113Hue;
}

DecoderPicture FrontEnd::Picture() const
{
    if (!Sa7113Family(address_)) return {};
    return Sa7113Picture(regs_[kSa7113BrightnessRegister], regs_[kSa7113ContrastRegister],
                         regs_[kSa7113SaturationRegister], regs_[kSa7113HueRegister]);
}

void FrontEnd::SetSignalForInput(int inputRegister, std::uint8_t value, int lines)
{
    // One input register serves all values, so the latest call decides which register is looked
    // at.
    inputRegister_ = inputRegister;
    linesByValue_[value] = lines;
}

int FrontEnd::LinesSeen() const
{
    // A negative register means no input was set up; that case and an unlisted value both fall
    // back to the default line count.
    if (inputRegister_ >= 0) {
        auto it = linesByValue_.find(regs_[inputRegister_ & 0xFF]);
        if (it != linesByValue_.end()) return it->second;
    }
    return defaultLines_;
}

std::uint8_t FrontEnd::ReadRegister(int reg)
{
    // The status is worked out at each read, so a value written to a status register is never read
    // back from it.
    const int lines = LinesSeen();
    const bool sa7113Family = Sa7113Family(address_);
    if (sa7113Family && reg == 31) {
        if (lines == 0) return 0x40;
        return lines == 525 ? 0x20 : 0x00;
    }
    if (!sa7113Family && reg == 0) {
        if (lines == 0) return 0x00;
        return static_cast<std::uint8_t>(0x40 | (lines == 625 ? 0x10 : 0x00));
    }
    return regs_[reg & 0xFF];
}

bool PllModule::Start(bool read)
{
    writing_ = !read;
    current_.clear();
    return true;
}

bool PllModule::Write(std::uint8_t byte)
{
    if (!writing_) return false;
    current_.push_back(byte);
    return true;
}

void PllModule::Stop()
{
    // Only a stop completes a program. A new start before it throws the collected bytes away.
    if (writing_ && !current_.empty()) programs_.push_back(current_);
    writing_ = false;
    current_.clear();
}

// G.711 A-law: the sign, a 3-bit segment and a 4-bit mantissa of the 13-bit
// magnitude, with the even bits inverted on the line.
std::uint8_t EncodeALaw(std::int16_t sample)
{
    int value = sample >> 3;  // 13 bits
    std::uint8_t sign = 0x80;
    if (value < 0) {
        sign = 0x00;
        // Maps -1 to 0 and -4096 to 4095, so both signs share the range 0 to 4095.
        value = -value - 1;
    }
    int segment = 0;
    while (segment < 7 && value >= (32 << segment)) ++segment;
    // Segments 0 and 1 have the same step size, hence the same shift. Sample 1000 gives value 125,
    // segment 2, mantissa 15, and 0xAF becomes 0xFA on the line.
    int mantissa = segment == 0 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    const auto code = static_cast<std::uint8_t>(sign | (segment << 4) | mantissa);
    return static_cast<std::uint8_t>(code ^ 0x55);
}

// G.711 mu-law: the magnitude plus the bias of 132, clipped, as a segment
// and a 4-bit mantissa; all bits inverted on the line.
std::uint8_t EncodeMuLaw(std::int16_t sample)
{
    int value = sample;
    std::uint8_t sign = 0;
    if (value < 0) {
        sign = 0x80;
        value = -value;
    }
    // 32635 plus the bias is 32767, the top of segment 7.
    if (value > 32635) value = 32635;
    value += 132;
    int segment = 0;
    while (segment < 7 && value >= (256 << segment)) ++segment;
    // Sample 1000 becomes 1132, segment 3, mantissa 1, and 0x31 is inverted to 0xCE.
    const int mantissa = (value >> (segment + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (segment << 4) | mantissa));
}

}  // namespace devices::lumacord
