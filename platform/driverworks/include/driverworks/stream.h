// The kit's stream-class driver, adapter and stream bases.
//
// A stream-class minidriver built on the kit is three classes:
// - a driver (DwStreamDriver): one per driver image, made by the driver's
//   DW_STREAM_DRIVER(...) line; its DriverEntry registers the adapter with
//   the stream class (RegisterAdapter) and its CreateAdapter builds the
//   adapter in the device extension when a device starts;
// - an adapter (DwStreamAdapter): the device extension. It keeps the port
//   configuration, the list of streams it offers, its property-set table and
//   topology, and answers the device requests through its virtual operations;
//   the kit builds the stream information the class asks for from them;
// - streams (DwStream): one per pin, built inside the adapter. The kit hands
//   each stream its data and control requests and keeps the stream object
//   and the data format the stream was opened with.
//
// A derived adapter must give InitializeDevice (which sets the streams,
// property sets and topology); everything else has a default: device
// properties, power, intersection and other requests are refused
// (STATUS_NOT_IMPLEMENTED / STATUS_NOT_SUPPORTED), cancel and time-out go to
// the request's stream. A derived stream may override any of its
// operations; the defaults complete data requests with success and refuse
// everything else.
//
// The class's synchronisation is turned off: requests arrive on their
// callers' threads, cancels at DISPATCH_LEVEL.
#pragma once

#include "kernel/entry.h"
#include "kernel/kernel.h"
#include "kernel/ks_media.h"
#include "kernel/stream_class.h"

class DwStream;
class DwStreamAdapter;

class DwStreamDriver {
public:
    DwStreamDriver();
    virtual ~DwStreamDriver() = default;
    DwStreamDriver(const DwStreamDriver&) = delete;
    DwStreamDriver& operator=(const DwStreamDriver&) = delete;

    // The image's one driver object.
    static DwStreamDriver* Instance() { return instance_; }

    virtual NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) = 0;
    // Builds the adapter in `extension` (the zeroed device extension) and
    // returns its InitializeDevice result.
    virtual NTSTATUS CreateAdapter(PPORT_CONFIGURATION_INFORMATION config, PVOID extension) = 0;

protected:
    struct Registration {
        ULONG deviceExtensionSize = 0;
        ULONG perRequestExtensionSize = 0;
        ULONG perStreamExtensionSize = sizeof(PVOID);
        ULONG bufferAlignment = 3;
    };
    // Registers with the stream class, synchronisation off, the kit's
    // receive, cancel and time-out handlers forwarding to the adapter.
    NTSTATUS RegisterAdapter(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, const Registration& registration);

private:
    static DwStreamDriver* instance_;
};

// Defines the image's driver object of class `DriverClass` and its exported
// DriverEntry, which lets no exception out (kernel/entry.h).
#define DW_STREAM_DRIVER(DriverClass)                                                              \
    extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, \
                                                                           PUNICODE_STRING path)  \
    {                                                                                              \
        return ::kernel::GuardDriverEntry("DriverEntry", [&] {                                     \
            static DriverClass object;                                                             \
            return object.DriverEntry(driver, path);                                               \
        });                                                                                        \
    }

class DwStreamAdapter {
public:
    explicit DwStreamAdapter(PPORT_CONFIGURATION_INFORMATION config);
    virtual ~DwStreamAdapter() = default;
    DwStreamAdapter(const DwStreamAdapter&) = delete;
    DwStreamAdapter& operator=(const DwStreamAdapter&) = delete;

    // The adapter in a request's device extension.
    static DwStreamAdapter* FromExtension(PVOID extension) { return static_cast<DwStreamAdapter*>(extension); }

    virtual NTSTATUS InitializeDevice() = 0;
    // The stream by number; null when the number is not below the stream count.
    virtual DwStream* GetStream(ULONG number);
    virtual NTSTATUS GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS ChangePowerState(DEVICE_POWER_STATE state) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS HandleOtherRequest(PHW_STREAM_REQUEST_BLOCK srb) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS GetDataIntersection(PHW_STREAM_REQUEST_BLOCK srb);
    virtual NTSTATUS InitializationComplete() { return STATUS_SUCCESS; }
    // Finds the request's stream and hands it the cancel.
    virtual VOID CancelRequest(PHW_STREAM_REQUEST_BLOCK srb);
    virtual VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb);

    PPORT_CONFIGURATION_INFORMATION Config() const { return config_; }
    // The device filters register with: the bus's physical device when the
    // class names it, else the device below.
    PDEVICE_OBJECT RegistrationDevice() const;
    // The device below the class's, where USB requests go.
    PDEVICE_OBJECT LowerDevice() const { return config_->PhysicalDeviceObject; }
    ULONG StreamCount() const { return streamCount_; }

    // Called by the kit: the stream class's device requests.
    VOID ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb);
    // What SRB_GET_STREAM_INFO needs.
    ULONG StreamDescriptorSize() const;

protected:
    // The streams offered, in their numbers' order (kept by pointer).
    VOID SetStreams(DwStream* const* streams, ULONG count);
    VOID SetPropertySets(const KSPROPERTY_SET* sets, ULONG count);
    VOID SetTopology(const KSTOPOLOGY* topology) { topology_ = topology; }
    NTSTATUS RegisterFilter(const GUID* category, ULONG pinCount, BOOL* directions, KSPIN_MEDIUM* mediums);

private:
    NTSTATUS FillStreamInfo(PHW_STREAM_DESCRIPTOR descriptor);
    NTSTATUS OpenStream(PHW_STREAM_REQUEST_BLOCK srb);

    PPORT_CONFIGURATION_INFORMATION config_;
    DwStream* streams_[8] = {};
    ULONG streamCount_ = 0;
    const KSPROPERTY_SET* propertySets_ = nullptr;
    ULONG propertySetCount_ = 0;
    const KSTOPOLOGY* topology_ = nullptr;
};

class DwStream {
public:
    DwStream() = default;
    virtual ~DwStream() = default;
    DwStream(const DwStream&) = delete;
    DwStream& operator=(const DwStream&) = delete;

    // The stream in a stream object's extension.
    static DwStream* FromObject(PHW_STREAM_OBJECT object)
    {
        return object == nullptr ? nullptr : *static_cast<DwStream**>(object->HwStreamExtension);
    }

    virtual VOID ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb) { CompleteRequest(srb, STATUS_SUCCESS); }
    virtual VOID ReceiveWritePacket(PHW_STREAM_REQUEST_BLOCK srb) { CompleteRequest(srb, STATUS_NOT_IMPLEMENTED); }
    virtual NTSTATUS GetState(PKSSTATE state) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS SetState(KSSTATE state) { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS SetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS ProposeDataFormat(PKSDATAFORMAT format) { return STATUS_NOT_SUPPORTED; }
    // A control request: by default each kind to the operation above, then
    // completed with its status.
    virtual VOID ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb);
    virtual NTSTATUS OpenStream(PKSDATAFORMAT format) { return STATUS_SUCCESS; }
    virtual NTSTATUS CloseStream() { return STATUS_SUCCESS; }
    virtual VOID CancelRequest(PHW_STREAM_REQUEST_BLOCK srb) {}
    virtual VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb) {}
    virtual NTSTATUS DataIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned)
    {
        return STATUS_NOT_SUPPORTED;
    }

    // The stream information block the kit copies for SRB_GET_STREAM_INFO.
    HW_STREAM_INFORMATION& StreamInfo() { return info_; }
    // Bytes of media-specific data behind each stream header.
    ULONG MediaSpecificSize() const { return mediaSpecific_; }
    VOID SetMediaSpecificSize(ULONG bytes) { mediaSpecific_ = bytes; }

    PHW_STREAM_OBJECT StreamObject() const { return object_; }
    HANDLE MasterClock() const { return masterClock_; }
    // Completes a data or control request of this stream.
    VOID CompleteRequest(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);
    // Tells the class the stream takes its next request of that kind.
    VOID ReadyForNextDataRequest();
    VOID ReadyForNextControlRequest();
    // Runs one control request to its status (ReceiveControlPacket's default).
    NTSTATUS HandleControlPacket(PHW_STREAM_REQUEST_BLOCK srb);

private:
    friend class DwStreamAdapter;
    HW_STREAM_INFORMATION info_{};
    ULONG mediaSpecific_ = 0;
    PHW_STREAM_OBJECT object_ = nullptr;
    HANDLE masterClock_ = nullptr;
};
