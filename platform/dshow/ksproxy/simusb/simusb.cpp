// The simulated USB devices the set-up step registers under the drivers:
// the hardware models of platform/devices on the simulated host controller,
// made by name when the proxy loads a device.
//
//   "usbqn740"  the wireless camera bridge with its TV decoder (PAL) in JPEG
//               mode: 25 pictures a second, each its two fields in one JPEG
//               picture, showing the camera the bridge's I/O lines select,
//               as the simulated DirectShow-level source paints it, through
//               the decoder's picture registers
//   "lumacord"  the Lumacord bridge (the 2206) with its video front end and
//               the process's flash camera behind its bulk pipe
//   "lumacord audio"  the same bridge's audio function: its descriptors and
//               nothing else (the bridge is "lumacord"'s driver's)
//
// Both leave their bus when the bridge's cable is pulled out
// (devices::AttachBridge(false)), as the DirectShow-level devices do, and
// none is made while it is out.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "devices/bridge_lines.h"
#include "devices/decoder_picture.h"
#include "devices/flash_camera.h"
#include "devices/lumacord_bridge.h"
#include "devices/wireless_bridge.h"
#include "devices/wireless_frames.h"
#include "devices/wireless_sensors.h"
#include "dshow/ksdevices.h"
#include "dshow/uuids.h"
#include "picture.h"
#include "usb/sim.h"

namespace {

// Tells the host once the cable is pulled out.
class CableWatch {
public:
    CableWatch(UnpluggedFunction unplugged, void* context)
        : id_(devices::ListenBridgeAttached([unplugged, context](bool attached) {
              if (!attached && unplugged != nullptr) unplugged(context);
          }))
    {
    }
    ~CableWatch() { devices::StopListeningBridgeAttached(id_); }
    CableWatch(const CableWatch&) = delete;
    CableWatch& operator=(const CableWatch&) = delete;

private:
    int id_;
};

// The decoder's picture and its frames: PAL's full frame, 25 a second.
constexpr LONG kTvWidth = 720;
constexpr LONG kTvHeight = 576;
constexpr std::uint32_t kTvFrameMs = 40;

// The decoder's frames in JPEG mode: each the picture the DirectShow-level
// source paints of the selected camera as the decoder's picture registers
// make it, its fields stacked in one JPEG picture. A camera's picture
// differs from frame to frame only in where its bar is, so each picture is
// made once and sent again when the bar comes round (every 180 frames): the
// camera costs its host little once it has shown a full round. A change of
// the picture registers starts the round afresh.
class TvJpegFrames {
public:
    devices::Bytes Frame(std::uint64_t index, const devices::DecoderPicture& controls)
    {
        const int camera = devices::SelectedCamera();
        const std::pair<int, LONG> key{camera, dshow::sim::BarLeft(static_cast<LONGLONG>(index), kTvWidth)};
        std::lock_guard hold(mu_);
        if (controls != controls_) {
            made_.clear();
            controls_ = controls;
        }
        auto made = made_.find(key);
        if (made == made_.end()) {
            devices::Bytes picture(static_cast<std::size_t>(kTvWidth) * kTvHeight * 2);
            dshow::sim::PaintFrame(MEDIASUBTYPE_YUY2, kTvWidth, kTvHeight, static_cast<LONGLONG>(index), camera,
                                   dshow::sim::PictureControls{}, picture.data());
            devices::ApplyDecoderPictureToYuy2(controls, picture.data(), picture.size());
            made = made_.emplace(key, devices::TvJpegFields(picture, kTvWidth, kTvHeight)).first;
        }
        return made->second;
    }

private:
    std::mutex mu_;  // guards made_ and controls_
    devices::DecoderPicture controls_;  // what the pictures in made_ were made with
    std::map<std::pair<int, LONG>, devices::Bytes> made_;
};

// The bridge answers that it sends narrow transfers, so the driver runs
// its TV decoder in JPEG mode: a picture is some 13-20 KB, under 20 ms of
// the bus at its widest setting (the raw fields took 0.8 s), so the bus
// carries the decoder's full rate.
devices::WirelessBridgeOptions WirelessOptions()
{
    devices::WirelessBridgeOptions options;
    options.transferModeAnswer = 1;
    return options;
}

class WirelessCamera final : public usb::SimDevice {
public:
    WirelessCamera(UnpluggedFunction unplugged, void* context)
        : decoder_(devices::MakeWirelessSensor(kDecoder)), bridge_(WirelessOptions()), watch_(unplugged, context)
    {
        bridge_.AttachBusDevice(decoder_);
        bridge_.SetFrameSource(
            [this](std::uint64_t n) { return frames_.Frame(n, devices::TvDecoderPicture(*decoder_, kDecoder)); },
            kTvFrameMs);
    }
    ~WirelessCamera() override { bridge_.SetFrameSource(nullptr, 0); }

    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override
    {
        return index == 0 ? bridge_.ConfigurationDescriptor() : std::vector<BYTE>{};
    }
    usb::ControlAnswer Control(UCHAR, const usb::Setup& setup, const std::vector<BYTE>& out) override
    {
        devices::SetupPacket packet{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
        devices::Bytes data = out;
        switch (bridge_.VendorRequest(packet, data)) {
        case devices::ControlOutcome::Done:
            return {usb::ControlAnswer::kAck, setup.In() ? data : std::vector<BYTE>{}};
        case devices::ControlOutcome::Stall:
            return {usb::ControlAnswer::kStall, {}};
        case devices::ControlOutcome::NoAnswer:
            break;
        }
        return {usb::ControlAnswer::kNeverComplete, {}};
    }
    usb::Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket) override
    {
        const int pipe = endpoint == 0x82 ? 1 : endpoint == 0x83 ? 2 : 0;
        usb::Packet packet;
        if (pipe == 0) return packet;
        devices::IsoPacket sent = bridge_.NextIsoPacket(pipe, frame, maxPacket);
        packet.data = std::move(sent.data);
        if (sent.error) packet.status = USBD_STATUS_CRC;
        return packet;
    }
    std::optional<usb::Packet> BulkIn(UCHAR endpoint, ULONG maxLength) override
    {
        if (endpoint != 0x81) return std::nullopt;
        std::optional<devices::Bytes> event = bridge_.NextDeviceEvent(maxLength);
        if (!event) return std::nullopt;
        usb::Packet packet;
        packet.data = std::move(*event);
        return packet;
    }
    USBD_STATUS BulkOut(UCHAR, const std::vector<BYTE>& data) override
    {
        bridge_.BulkOut(data);
        return USBD_STATUS_SUCCESS;
    }
    void InterfaceSelected(UCHAR, UCHAR alternateSetting) override { bridge_.SetAlternateSetting(alternateSetting); }

private:
    static constexpr devices::WirelessSensor kDecoder = devices::WirelessSensor::TVP5150;
    TvJpegFrames frames_;
    std::shared_ptr<devices::RegisterBusDevice> decoder_;
    devices::WirelessBridge bridge_;
    CableWatch watch_;  // stops before the bridge goes
};

class LumacordCamera final : public usb::SimDevice {
public:
    LumacordCamera(UnpluggedFunction unplugged, void* context) : bridge_(Options()), watch_(unplugged, context)
    {
        bridge_.AddI2cDevice(0x4A, std::make_unique<devices::lumacord::FrontEnd>(0x4A));
        bridge_.AttachFlashCamera(&devices::SimFlashCamera());
        bridge_.SetBulkListener([this] { DataReady(0x84); });
    }
    ~LumacordCamera() override
    {
        bridge_.SetBulkListener(nullptr);
        bridge_.AttachFlashCamera(nullptr);
    }

    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override { return bridge_.ConfigurationDescriptor(index); }
    usb::ControlAnswer Control(UCHAR, const usb::Setup& setup, const std::vector<BYTE>& out) override
    {
        devices::lumacord::Setup s{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
        std::vector<BYTE> data = setup.In() ? std::vector<BYTE>(setup.wLength) : out;
        data.resize(setup.wLength);
        if (!bridge_.ControlTransfer(s, data.data())) return {usb::ControlAnswer::kStall, {}};
        return {usb::ControlAnswer::kAck, setup.In() ? data : std::vector<BYTE>{}};
    }
    usb::Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket) override
    {
        std::vector<BYTE> data(std::max<ULONG>(maxPacket, 1));
        std::size_t length = 0;
        const bool ok = bridge_.IsoIn(endpoint, frame, data.data(), maxPacket, &length);
        data.resize(length);
        return {std::move(data), ok ? USBD_STATUS_SUCCESS : USBD_STATUS_CRC};
    }
    std::optional<usb::Packet> BulkIn(UCHAR endpoint, ULONG maxLength) override
    {
        std::vector<BYTE> data(std::max<ULONG>(maxLength, 1));
        std::size_t length = 0;
        if (!bridge_.BulkIn(endpoint, data.data(), maxLength, &length))
            return usb::Packet{{}, USBD_STATUS_DEV_NOT_RESPONDING};
        if (length == 0) return std::nullopt;  // until the bulk listener says there is more
        data.resize(length);
        return usb::Packet{std::move(data), USBD_STATUS_SUCCESS};
    }
    void ConfigurationSelected(UCHAR value) override { bridge_.SetConfiguration(value); }
    void InterfaceSelected(UCHAR interfaceNumber, UCHAR alternateSetting) override
    {
        bridge_.SetInterface(interfaceNumber, alternateSetting);
    }
    void EndpointHalt(UCHAR endpoint, bool halted) override { bridge_.SetEndpointHalt(endpoint, halted); }

private:
    static devices::lumacord::Options Options()
    {
        devices::lumacord::Options options;
        options.model = devices::lumacord::ChipModel::K2206;
        return options;
    }
    devices::lumacord::Bridge bridge_;
    CableWatch watch_;  // stops before the bridge goes
};

// The audio function as the bus shows it to the audio driver.
class LumacordAudioFunction final : public usb::SimDevice {
public:
    LumacordAudioFunction(UnpluggedFunction unplugged, void* context) : bridge_(Options()), watch_(unplugged, context) {}

    std::vector<BYTE> DeviceDescriptor() override { return bridge_.DeviceDescriptor(); }
    std::vector<BYTE> ConfigurationDescriptor(UCHAR index) override { return bridge_.ConfigurationDescriptor(index); }

private:
    static devices::lumacord::Options Options()
    {
        devices::lumacord::Options options;
        options.model = devices::lumacord::ChipModel::K2206;
        return options;
    }
    devices::lumacord::Bridge bridge_;  // its descriptors only
    CableWatch watch_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) usb::SimDevice* CreateSimulatedUsbDevice(
    const char* model, UnpluggedFunction unplugged, void* context)
{
    if (model == nullptr || !devices::BridgeAttached()) return nullptr;
    if (std::strcmp(model, dshow::ks::kWirelessCameraModel) == 0) return new WirelessCamera(unplugged, context);
    if (std::strcmp(model, dshow::ks::kLumacordBridgeModel) == 0) return new LumacordCamera(unplugged, context);
    if (std::strcmp(model, dshow::ks::kLumacordAudioModel) == 0) return new LumacordAudioFunction(unplugged, context);
    return nullptr;
}
