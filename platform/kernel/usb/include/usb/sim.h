// A simulated USB host controller with a root hub, and the devices plugged
// into it. The controller keeps a 1-ms frame counter on the injectable clock,
// a queue of transfers per pipe, and completes each transfer from its DPC
// when it is due: an isochronous transfer moves one packet per frame (from
// its start frame, or as soon as possible after the pipe's last one) and
// completes when its last frame has passed; a control transfer completes at
// once (or after a set latency); a bulk or interrupt read completes when the
// device has given it enough data (or a short packet), waiting while the
// device has none.
//
// A simulated device (usb::SimDevice) is a class a test or platform/devices
// writes: its descriptors, its answers to control requests, and the data it
// sends on each endpoint. The standard requests (descriptors, configuration,
// interface, endpoint halt) are the controller's; vendor and class requests
// go to the device.
//
//     usb::HostController host;
//     MyCamera camera;                          // a usb::SimDevice
//     usb::Port& port = host.Plug(camera);      // a kernel::PhysicalDevice
//     auto node = driver->Install(port);
//     node->Start();
//     port.Inject(0x81, {usb::Injection::kStall});
//     ...
//     node->Unplug();                           // the device is gone, then surprise removal
//
// Faults a test can inject on the next transfers of an endpoint (0 for the
// default control pipe): short or empty data, an error status, a stall (the
// pipe halts until it is reset), cancellation, a transfer that never
// completes (until cancelled or aborted), extra latency; the refusal of an
// interface's alternate setting for want of bandwidth; a hub that does not
// answer port requests; and unplugging. In free-running mode (benchmarks,
// real clock) transfers complete as fast as the DPC thread can go, the frame
// counter running ahead of the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/loader.h"
#include "usb/usb.h"

namespace usb {

class HostController;
class Port;

// The eight bytes of a control request's setup stage.
struct Setup {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;

    bool In() const { return (bmRequestType & 0x80) != 0; }
};

// What a device answers to a control request.
struct ControlAnswer {
    enum Kind { kAck, kStall, kNeverComplete };
    Kind kind = kAck;
    std::vector<BYTE> data;  // an IN request's data (cut to wLength)
};

// One packet (or chunk, for bulk) a device sends.
struct Packet {
    std::vector<BYTE> data;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

class SimDevice {
public:
    virtual ~SimDevice();

    // The 18-byte device descriptor, and each configuration descriptor with
    // its interfaces and endpoints (wTotalLength bytes).
    virtual std::vector<BYTE> DeviceDescriptor() = 0;
    virtual std::vector<BYTE> ConfigurationDescriptor(UCHAR index) = 0;
    virtual std::vector<BYTE> StringDescriptor(UCHAR index, USHORT language) { return {}; }

    // A vendor or class request on the default pipe or a control endpoint
    // (`endpoint` 0 for the default pipe). `out` holds an OUT request's data.
    virtual ControlAnswer Control(UCHAR endpoint, const Setup& setup, const std::vector<BYTE>& out);

    // The packet an isochronous IN endpoint sends in `frame`, at most
    // `maxPacket` bytes (more is cut and marked as an overrun).
    virtual Packet IsochronousIn(UCHAR endpoint, ULONG frame, ULONG maxPacket);
    // Data for a bulk or interrupt IN read: at most `maxLength` bytes, or
    // nothing when the device has none now (it calls DataReady when it has).
    virtual std::optional<Packet> BulkIn(UCHAR endpoint, ULONG maxLength);
    // Data a bulk or interrupt OUT transfer brings; the status it answers.
    virtual USBD_STATUS BulkOut(UCHAR endpoint, const std::vector<BYTE>& data);

    // What the host did.
    virtual void ConfigurationSelected(UCHAR value) {}
    virtual void InterfaceSelected(UCHAR interfaceNumber, UCHAR alternateSetting) {}
    virtual void EndpointHalt(UCHAR endpoint, bool halted) {}
    virtual void PortReset() {}

protected:
    // Tells the host that `endpoint` has data for a waiting read.
    void DataReady(UCHAR endpoint);

private:
    friend class Port;
    friend class HostController;
    std::atomic<Port*> port_{nullptr};  // set while plugged in
    // Held while DataReady uses port_, and while port_ changes: a port
    // being removed is never used by a DataReady already under way.
    std::mutex portLock_;
};

// Building descriptors.
struct EndpointSpec {
    UCHAR address;  // bit 7 = IN
    UCHAR type;     // USB_ENDPOINT_TYPE_*
    USHORT maxPacket;
    UCHAR interval = 1;
};
struct AlternateSpec {
    UCHAR number;
    std::vector<EndpointSpec> endpoints;
    UCHAR interfaceClass = 0xFF;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
};
struct InterfaceSpec {
    UCHAR number;
    std::vector<AlternateSpec> alternates;
};
std::vector<BYTE> MakeDeviceDescriptor(USHORT vendorId, USHORT productId, USHORT bcdDevice = 0x0100,
                                       UCHAR configurations = 1);
std::vector<BYTE> MakeConfigurationDescriptor(UCHAR value, const std::vector<InterfaceSpec>& interfaces,
                                              UCHAR maxPower = 50);

// A fault for the next transfers of an endpoint.
struct Injection {
    enum Kind {
        kShort,          // keep `bytes` of the data (of each packet, isochronous)
        kEmpty,          // no data at all
        kError,          // fail with `status` (default USBD_STATUS_DEV_NOT_RESPONDING)
        kStall,          // fail with USBD_STATUS_STALL_PID; the pipe halts until reset
        kCancelled,      // complete as cancelled
        kNeverComplete,  // stay queued until cancelled, aborted or unplugged
        kDelay,          // complete `frames` frames later than due
    };
    Kind kind;
    ULONG bytes = 0;
    USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING;
    ULONG frames = 0;
    int count = 1;  // transfers it applies to
    // kNeverComplete: an abort of the pipe leaves it queued too (a
    // controller that lost it); only its cancel or an unplug ends it.
    bool survivesAbort = false;
};

// One control request as the device saw it.
struct ControlRecord {
    UCHAR endpoint;
    Setup setup;
    std::vector<BYTE> data;  // what went out, or what came back
    bool stalled;
};

// A device's port on the root hub: the physical device the loader installs
// drivers on.
class Port : public kernel::PhysicalDevice {
public:
    ~Port() override;

    SimDevice& Device() const { return device_; }
    bool Present() const override;

    // Faults for the next transfers of `endpoint` (0 = the default pipe),
    // applied in the order given.
    void Inject(UCHAR endpoint, const Injection& injection);
    // Selecting this alternate setting fails with USBD_STATUS_NO_BANDWIDTH.
    void RefuseAlternate(UCHAR interfaceNumber, UCHAR alternateSetting, bool refuse = true);
    // While held, the hub's port requests (status, enable, reset) stay
    // pending until cancelled.
    void HoldPortRequests(bool hold);
    // The port loses its enable (the device stays connected).
    void DisablePort();

    // The device leaves: every transfer still queued completes with
    // USBD_STATUS_DEVICE_GONE (STATUS_DEVICE_NOT_CONNECTED), and so does any
    // later request; the port reports nothing connected.
    void Unplug() override;

    // The control requests the device saw, in order.
    std::vector<ControlRecord> ControlLog() const;
    void ClearControlLog();
    // The alternate setting selected for an interface (-1 before any).
    int SelectedAlternate(UCHAR interfaceNumber) const;
    // Transfers now queued on an endpoint's pipe.
    std::size_t Queued(UCHAR endpoint) const;
    // The largest transfer the selected setting's pipe at `endpoint` takes,
    // as the selection that made it asked (else the default); 0 when no
    // selected pipe has that address.
    ULONG MaximumTransferSize(UCHAR endpoint) const;

protected:
    NTSTATUS Dispatch(PIRP irp) override;

public:
    struct State;  // the host's side of the port

private:
    friend class HostController;
    friend class SimDevice;
    Port(HostController& host, SimDevice& device, std::string instancePath);

    HostController& host_;
    SimDevice& device_;
    std::unique_ptr<State> state_;
};

class HostController {
public:
    HostController();
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Plugs a device into a new port of the root hub. Its instance path is
    // "USB\VID_xxxx&PID_xxxx\<n>" unless given.
    Port& Plug(SimDevice& device, std::string instancePath = {});
    // Takes the device's port away for good (unplugging it first). The
    // driver's device must be removed before.
    void Remove(Port& port);

    // The frame counter (milliseconds since the controller started, or
    // further on in free-running mode).
    ULONG FrameNumber() const;

    // Completes transfers as fast as it can instead of on the clock.
    void SetFreeRunning(bool on);
    // Frames a control transfer takes (default 0: it completes at once).
    void SetControlLatency(ULONG frames);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class Port;
    friend class SimDevice;
};

}  // namespace usb
