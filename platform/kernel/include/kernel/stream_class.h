// The stream class: the port that a streaming minidriver registers with and
// that hands it requests (stream request blocks, SRBs).
//
// A minidriver's DriverEntry calls StreamClassRegisterAdapter with its
// HW_INITIALIZATION_DATA. The class then makes a device for every device the
// loader starts with the driver, sends SRB_INITIALIZE_DEVICE (with the port
// configuration), SRB_GET_STREAM_INFO (into a descriptor of the size the
// minidriver asked for) and SRB_INITIALIZATION_COMPLETE, and registers a
// device interface for each category of the minidriver's topology. Clients
// (kernel/stream_client.h) then open streams, send property, state, format
// and data requests, and cancel; the class checks property requests against
// the minidriver's item tables (support, minimum sizes) and answers basic
// support itself from the items' value descriptions; it counts request
// time-outs down once a second and calls the minidriver's time-out handler.
//
// Only minidrivers that turn the class's synchronisation off are served (all
// the suite's drivers do): requests arrive on the caller's thread at
// PASSIVE_LEVEL, cancels at DISPATCH_LEVEL, time-outs from a DPC.
//
// Faults reported (kernel/faults.h): a request completed twice, completed
// through the wrong stream or never sent; a stream closed or a device
// removed by the minidriver while requests are still pending with it.
#pragma once

#include <cstdarg>

#include "kernel/io.h"
#include "kernel/ks.h"

struct HW_STREAM_REQUEST_BLOCK;
struct HW_STREAM_OBJECT;
using PHW_STREAM_REQUEST_BLOCK = HW_STREAM_REQUEST_BLOCK*;
using PHW_STREAM_OBJECT = HW_STREAM_OBJECT*;

enum SRB_COMMAND : ULONG {
    // stream requests
    SRB_READ_DATA = 0x00,
    SRB_WRITE_DATA = 0x01,
    SRB_GET_STREAM_STATE = 0x02,
    SRB_SET_STREAM_STATE = 0x03,
    SRB_SET_STREAM_PROPERTY = 0x04,
    SRB_GET_STREAM_PROPERTY = 0x05,
    SRB_OPEN_MASTER_CLOCK = 0x06,
    SRB_INDICATE_MASTER_CLOCK = 0x07,
    SRB_UNKNOWN_STREAM_COMMAND = 0x08,
    SRB_SET_STREAM_RATE = 0x09,
    SRB_PROPOSE_DATA_FORMAT = 0x0A,
    SRB_CLOSE_MASTER_CLOCK = 0x0B,
    SRB_PROPOSE_STREAM_RATE = 0x0C,
    SRB_SET_DATA_FORMAT = 0x0D,
    SRB_GET_DATA_FORMAT = 0x0E,
    SRB_BEGIN_FLUSH = 0x0F,
    SRB_END_FLUSH = 0x10,
    // device requests
    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM = 0x101,
    SRB_CLOSE_STREAM = 0x102,
    SRB_OPEN_DEVICE_INSTANCE = 0x103,
    SRB_CLOSE_DEVICE_INSTANCE = 0x104,
    SRB_GET_DEVICE_PROPERTY = 0x105,
    SRB_SET_DEVICE_PROPERTY = 0x106,
    SRB_INITIALIZE_DEVICE = 0x107,
    SRB_CHANGE_POWER_STATE = 0x108,
    SRB_UNINITIALIZE_DEVICE = 0x109,
    SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
    SRB_PAGING_OUT_DRIVER = 0x10B,
    SRB_GET_DATA_INTERSECTION = 0x10C,
    SRB_INITIALIZATION_COMPLETE = 0x10D,
    SRB_SURPRISE_REMOVAL = 0x10E,
};

// HW_STREAM_REQUEST_BLOCK.Flags
inline constexpr ULONG SRB_HW_FLAGS_DATA_TRANSFER = 0x00000001;
inline constexpr ULONG SRB_HW_FLAGS_STREAM_REQUEST = 0x00000002;

struct PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    PDEVICE_OBJECT ClassDeviceObject;     // the class's functional device
    PDEVICE_OBJECT PhysicalDeviceObject;  // the device below it, which IoCallDriver goes to
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    ULONG InterruptMode;
    ULONG DmaChannel;
    ULONG NumberOfAccessRanges;  // none on these buses
    PVOID AccessRanges;
    ULONG StreamDescriptorSize;  // set by the minidriver at SRB_INITIALIZE_DEVICE
    PIRP Irp;
    PVOID InterruptObject;
    PVOID DmaAdapterObject;
    PDEVICE_OBJECT RealPhysicalDeviceObject;  // the bus's physical device
    ULONG Reserved[1];
};
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;

struct STREAM_PROPERTY_DESCRIPTOR {
    PKSPROPERTY Property;
    ULONG PropertySetID;  // index of the set in the minidriver's table
    PVOID PropertyInfo;   // the data buffer
    ULONG PropertyInputSize;
    ULONG PropertyOutputSize;
};
using PSTREAM_PROPERTY_DESCRIPTOR = STREAM_PROPERTY_DESCRIPTOR*;

struct STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    PKSDATARANGE DataRange;
    PVOID DataFormatBuffer;
    ULONG SizeOfDataFormatBuffer;
};
using PSTREAM_DATA_INTERSECT_INFO = STREAM_DATA_INTERSECT_INFO*;

struct HW_STREAM_HEADER;
struct HW_STREAM_INFORMATION;

struct HW_STREAM_DESCRIPTOR;
using PHW_STREAM_DESCRIPTOR = HW_STREAM_DESCRIPTOR*;

struct HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    PHW_STREAM_OBJECT StreamObject;
    PVOID HwDeviceExtension;
    PVOID SRBExtension;  // PerRequestExtensionSize bytes, zeroed
    union {
        PKSSTREAM_HEADER DataBufferArray;
        PHW_STREAM_DESCRIPTOR StreamBuffer;
        KSSTATE StreamState;
        PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;
        PKSDATAFORMAT OpenFormat;
        PORT_CONFIGURATION_INFORMATION* ConfigInfo;
        HANDLE MasterClockHandle;
        DEVICE_POWER_STATE DeviceState;
        PSTREAM_DATA_INTERSECT_INFO IntersectInfo;
        PVOID MethodInfo;
        LONG FilterTypeIndex;
        BOOLEAN Idle;
    } CommandData;
    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;   // seconds left; 0 = no time-out
    ULONG TimeoutOriginal;  // what TimeoutCounter started at
    HW_STREAM_REQUEST_BLOCK* NextSRB;
    PIRP Irp;
    ULONG Flags;
    PVOID HwInstanceExtension;
    union {
        ULONG NumberOfBytesToTransfer;
        ULONG ActualBytesTransferred;
    };
    PVOID ScatterGatherBuffer;
    ULONG NumberOfPhysicalPages;
    ULONG NumberOfScatterGatherElements;
    ULONG Reserved[1];
};

// The seconds a request may stay with the minidriver before its time-out
// handler is called, unless the minidriver sets its own.
inline constexpr ULONG kStreamClassDefaultTimeoutSeconds = 15;

using PHW_RECEIVE_DEVICE_SRB = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_CANCEL_SRB = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_REQUEST_TIMEOUT_HANDLER = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_RECEIVE_STREAM_DATA_SRB = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_RECEIVE_STREAM_CONTROL_SRB = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_INTERRUPT = BOOLEAN (*)(PVOID deviceExtension);

enum TIME_FUNCTION { TIME_GET_STREAM_TIME = 0, TIME_READ_ONBOARD_CLOCK = 1, TIME_SET_ONBOARD_CLOCK = 2 };

struct HW_TIME_CONTEXT {
    PVOID HwDeviceExtension;
    PHW_STREAM_OBJECT HwStreamObject;
    TIME_FUNCTION Function;
    ULONGLONG Time;        // 100-ns units
    ULONGLONG SystemTime;  // the interrupt time when Time was read
};
using PHW_TIME_CONTEXT = HW_TIME_CONTEXT*;

using PHW_CLOCK_FUNCTION = VOID (*)(PHW_TIME_CONTEXT timeContext);
struct HW_CLOCK_OBJECT {
    PHW_CLOCK_FUNCTION HwClockFunction;
    ULONG ClockSupportFlags;
    ULONG Reserved[2];
};

struct HW_EVENT_DESCRIPTOR {
    BOOLEAN Enable;  // TRUE to enable, FALSE to disable
    PKSEVENT_ENTRY EventEntry;
    PKSEVENTDATA EventData;
    union {
        PHW_STREAM_OBJECT StreamObject;
        PVOID DeviceExtension;
    };
    ULONG EnableEventSetIndex;
    PVOID HwInstanceExtension;
    ULONG Reserved;
};
using PHW_EVENT_DESCRIPTOR = HW_EVENT_DESCRIPTOR*;
using PHW_EVENT_ROUTINE = NTSTATUS (*)(PHW_EVENT_DESCRIPTOR eventDescriptor);

struct HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;  // PerStreamExtensionSize bytes, zeroed
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;  // bytes behind each KSSTREAM_HEADER
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
    PHW_EVENT_ROUTINE HwEventRoutine;
    ULONG Reserved[2];
};

struct HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    PKSPROPERTY_SET DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    PKSEVENT_SET DeviceEventsArray;
    PKSTOPOLOGY Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
    LONG NumDevMethodArrayEntries;
    PKSMETHOD_SET DeviceMethodsArray;
};
using PHW_STREAM_HEADER = HW_STREAM_HEADER*;

struct HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    PKSDATAFORMAT* StreamFormatsArray;
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    PKSPROPERTY_SET StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    PKSEVENT_SET StreamEventsArray;
    GUID* Category;
    GUID* Name;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    BOOLEAN BridgeStream;
    ULONG Reserved[2];
};
using PHW_STREAM_INFORMATION = HW_STREAM_INFORMATION*;

// What SRB_GET_STREAM_INFO fills: the header, then one record per stream.
struct HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo[1];
};

struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    PHW_INTERRUPT HwInterrupt;
    PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
    PHW_CANCEL_SRB HwCancelPacket;
    PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
    ULONG DeviceExtensionSize;
    ULONG PerRequestExtensionSize;
    ULONG PerStreamExtensionSize;
    ULONG FilterInstanceExtensionSize;
    BOOLEAN BusMasterDMA;
    BOOLEAN Dma24BitAddresses;
    ULONG BufferAlignment;
    BOOLEAN TurnOffSynchronization;
    ULONG DmaBufferSize;
    ULONG NumNameExtensions;
    PWCHAR* NameExtensionArray;
    ULONG Reserved[2];
};
using PHW_INITIALIZATION_DATA = HW_INITIALIZATION_DATA*;

enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
    ReadyForNextDeviceRequest = 0,
    DeviceRequestComplete = 1,
    SignalDeviceEvent = 2,
    SignalMultipleDeviceEvents = 3,
    DeleteDeviceEvent = 4,
    SignalMultipleDeviceInstanceEvents = 5,
};

enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
    ReadyForNextStreamDataRequest = 0,
    ReadyForNextStreamControlRequest = 1,
    HardwareStarved = 2,
    StreamRequestComplete = 3,
    SignalMultipleStreamEvents = 4,
    SignalStreamEvent = 5,
    DeleteStreamEvent = 6,
    StreamNotificationMaximum = 7,
};

// Registers the minidriver (from its DriverEntry): `argument1` is the driver
// object, `argument2` the registry path. STATUS_NOT_SUPPORTED for a
// minidriver that asks the class to synchronise it.
NTSTATUS StreamClassRegisterAdapter(PVOID argument1, PVOID argument2, PHW_INITIALIZATION_DATA hwInitializationData);
#define StreamClassRegisterMinidriver StreamClassRegisterAdapter

// DeviceRequestComplete (srb); ReadyForNextDeviceRequest (); SignalDeviceEvent
// (PKSEVENT_ENTRY); SignalMultipleDeviceEvents (const GUID* set, ULONG id);
// DeleteDeviceEvent (PKSEVENT_ENTRY).
VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE notificationType,
                                   PVOID hwDeviceExtension, ...);
// StreamRequestComplete (srb); ReadyForNextStreamDataRequest ();
// ReadyForNextStreamControlRequest (); HardwareStarved ().
VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE notificationType,
                                   PHW_STREAM_OBJECT streamObject, ...);

// Reads the master clock a client indicated (SRB_INDICATE_MASTER_CLOCK):
// TIME_GET_STREAM_TIME fills Time with its stream time and SystemTime.
VOID StreamClassQueryMasterClockSync(HANDLE masterClockHandle, PHW_TIME_CONTEXT timeContext);

// Registers a filter of the device that has no kernel-streaming pins (a
// tuner or crossbar): its category, pins and mediums (recorded, see
// kernel::stream::RegisteredFilters).
NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                               ULONG pinCount, BOOL* pinDirection, KSPIN_MEDIUM* mediumList,
                                               GUID* categoryList);
