// The image sensors and TV decoders that sit behind the wireless bridge's
// serial bus, one model per type the driver knows: each answers at its bus
// address with its identification registers (and a TV decoder with its
// standard and picture registers, at their power-on values), so a bridge
// can be given the sensor a test chooses. A TV decoder's picture follows
// its picture registers (devices/decoder_picture.h).
#pragma once

#include <memory>

#include "devices/decoder_picture.h"
#include "devices/wireless_bridge.h"

namespace devices {

// The driver's sensor types: 0-13 image sensors, 25 and 26 TV decoders.
enum class WirelessSensor {
    OV9640 = 0,
    ICM108T = 1,
    PO2130N = 2,
    MI1310 = 3,
    MI360 = 4,
    R7131 = 5,
    OV7649 = 6,
    PAS302BCW = 7,
    OV7660 = 8,
    PO3130NC = 9,
    PO1030KC = 10,
    MI1310_SOC = 11,
    OV9650 = 12,
    S5K532 = 13,
    SA7113 = 25,
    TVP5150 = 26,
};

inline constexpr WirelessSensor kWirelessSensors[] = {
    WirelessSensor::OV9640,    WirelessSensor::ICM108T,    WirelessSensor::PO2130N,  WirelessSensor::MI1310,
    WirelessSensor::MI360,     WirelessSensor::R7131,      WirelessSensor::OV7649,   WirelessSensor::PAS302BCW,
    WirelessSensor::OV7660,    WirelessSensor::PO3130NC,   WirelessSensor::PO1030KC, WirelessSensor::MI1310_SOC,
    WirelessSensor::OV9650,    WirelessSensor::S5K532,     WirelessSensor::SA7113,   WirelessSensor::TVP5150,
};

struct WirelessSensorOptions {
    // MI360 only: answer its id register with its second id (0x8221).
    bool alternateId = false;
    // TV decoders: the standard they report.
    bool ntsc = false;
};

// The sensor as a device on the bus, registers at their power-on values.
std::shared_ptr<RegisterBusDevice> MakeWirelessSensor(WirelessSensor type, WirelessSensorOptions options = {});

// Sets a TV decoder's reported standard (its status register).
void SetTvStandard(RegisterBusDevice& decoder, WirelessSensor type, bool ntsc);

// What a TV decoder's picture registers (brightness, contrast, saturation,
// hue) do to the picture it sends now; neutral for any other sensor.
DecoderPicture TvDecoderPicture(const RegisterBusDevice& decoder, WirelessSensor type);

}  // namespace devices
