/*
 * Creates simulated image sensors and TV decoders as register devices preset with the values that
 * identify them. ModelOf gives the bus address, register width and id for a type, and
 * MakeWirelessSensor turns these into a device, adding extra registers where one id value is not
 * enough. For the two TV decoders it also presets the picture controls and the detected standard.
 * SetTvStandard can change that standard later, and TvDecoderPicture reads the controls back from
 * the registers, so the device itself holds all the state.
 */
#include "devices/wireless_sensors.h"

namespace devices {

namespace {

// Several models share an address, such as the three at 0xDD, and differ only in the id value. The
// id is therefore what tells them apart.
struct Model {
    std::uint8_t address;
    bool wide;  // 16-bit registers
    std::uint8_t idRegister;
    std::uint16_t id;
};

Model ModelOf(WirelessSensor type)
{
    switch (type) {
    case WirelessSensor::OV9640: return {0xB0, true, 0x0A, 0x9649};
    // The id is zero here because this sensor's id spans two registers, which MakeWirelessSensor
    // fills itself.
    case WirelessSensor::ICM108T: return {0xA0, false, 0x82, 0};
    case WirelessSensor::PO2130N: return {0xF6, true, 0x00, 0x2130};
    case WirelessSensor::MI1310: return {0xDD, true, 0x00, 0x1422};
    case WirelessSensor::MI360: return {0xDD, true, 0x00, 0x8243};
    case WirelessSensor::R7131: return {0x91, true, 0x00, 0x0209};
    case WirelessSensor::OV7649: return {0xA1, true, 0x0A, 0x7648};
    case WirelessSensor::PAS302BCW: return {0xC0, true, 0x00, 0x0300};
    case WirelessSensor::OV7660: return {0xA1, true, 0x0A, 0x7660};
    case WirelessSensor::PO3130NC: return {0xF6, true, 0x00, 0x3130};
    case WirelessSensor::PO1030KC: return {0xEE, true, 0x00, 0x1030};
    case WirelessSensor::MI1310_SOC: return {0xDD, true, 0x00, 0x143A};
    case WirelessSensor::OV9650: return {0xB0, true, 0x0A, 0x9652};
    case WirelessSensor::S5K532: return {0x91, true, 0x39, 0x1A1A};
    case WirelessSensor::SA7113: return {0xA5, false, 0x00, 0x11};
    case WirelessSensor::TVP5150: return {0xDC, false, 0x80, 0x51};
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return {0, true, 0, 0};
}

}  // namespace

std::shared_ptr<RegisterBusDevice> MakeWirelessSensor(WirelessSensor type, WirelessSensorOptions options)
{
    const Model model = ModelOf(type);
    auto sensor = std::make_shared<RegisterBusDevice>(model.address, model.wide);
    switch (type) {
    case WirelessSensor::ICM108T:
        // Two 8-bit id registers: 0x8X then 0xD0.
        sensor->Set(0x82, 0x85);
        sensor->Set(0x83, 0xD0);
        break;
    case WirelessSensor::MI360:
        // Register 0 takes one of two ids, chosen by the options; the id in the model table is not
        // used for this type.
        sensor->Set(0x00, options.alternateId ? 0x8221 : 0x8243);
        break;
    case WirelessSensor::S5K532:
        // Shares its address with the 7131R: its register 0 must not read
        // as that sensor's id.
        sensor->Set(0x00, 0x5320);
        // The real id sits in register 0x39, unlike the 7131R, whose id 0x0209 is in register 0.
        sensor->Set(model.idRegister, model.id);
        break;
    case WirelessSensor::TVP5150:
        // The id is split over two 8-bit registers, 0x51 then 0x50.
        sensor->Set(0x80, 0x51);
        sensor->Set(0x81, 0x50);
        sensor->Set(kTvp5150BrightnessRegister, kTvp5150Brightness);
        sensor->Set(kTvp5150ContrastRegister, kTvp5150Contrast);
        sensor->Set(kTvp5150SaturationRegister, kTvp5150Saturation);
        sensor->Set(kTvp5150HueRegister, kTvp5150Hue);
        SetTvStandard(*sensor, type, options.ntsc);
        break;
    case WirelessSensor::SA7113:
        sensor->Set(0x00, 0x11);
        sensor->Set(kSa7113BrightnessRegister, kSa7113Brightness);
        sensor->Set(kSa7113ContrastRegister, kSa7113Contrast);
        sensor->Set(kSa7113SaturationRegister, kSa7113Saturation);
        sensor->Set(kSa7113HueRegister, kSa7113Hue);
        SetTvStandard(*sensor, type, options.ntsc);
        break;
    default:
        // The remaining sensors need only their id, taken straight from the table.
        sensor->Set(model.idRegister, model.id);
        break;
    }
    return sensor;
}

// Writes the whole status register, so its other bits become zero. Other sensor types are left
// untouched.
void SetTvStandard(RegisterBusDevice& decoder, WirelessSensor type, bool ntsc)
{
    // SA7113: status register 0x1F bit 5 set for NTSC. TVP5150: register
    // 0x88 bit 5 clear for NTSC.
    if (type == WirelessSensor::SA7113) {
        decoder.Set(0x1F, ntsc ? 0x20 : 0x00);
    } else if (type == WirelessSensor::TVP5150) {
        decoder.Set(0x88, ntsc ? 0x00 : 0x20);
    }
}

// Computes the picture settings from the current register values, so writes made since the device
// was created count. A type that is not a TV decoder gives a default DecoderPicture.
DecoderPicture TvDecoderPicture(const RegisterBusDevice& decoder, WirelessSensor type)
{
    // Registers hold wider values, but both decoders use 8-bit ones, so only the low byte is
    // passed on.
    auto reg = [&](std::uint8_t r) { return static_cast<std::uint8_t>(decoder.Get(r)); };
    if (type == WirelessSensor::SA7113)
        return Sa7113Picture(reg(kSa7113BrightnessRegister), reg(kSa7113ContrastRegister),
                             reg(kSa7113SaturationRegister), reg(kSa7113HueRegister));
    if (type == WirelessSensor::TVP5150)
        return Tvp5150Picture(reg(kTvp5150BrightnessRegister), reg(kTvp5150ContrastRegister),
                              reg(kTvp5150SaturationRegister), reg(kTvp5150HueRegister));
    return {};
}

}  // namespace devices
