// The USB stack as a client driver sees it: standard descriptors, USB
// request blocks (URBs) with their functions and status codes, the internal
// device controls that carry them (and ask the hub about the port), and the
// helpers that parse descriptors and build requests. Layouts and values are
// the published ones; records holding pointers keep this platform's pointer
// size, so code sizes them with sizeof and the GET_*_SIZE helpers.
//
// A driver sends a URB to the device below its own (the physical device the
// simulated host controller made, usb/sim.h):
//
//     IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
//     ...Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
//     ...Parameters.Others.Argument1 = urb;
//     IoCallDriver(lowerDevice, irp);
#pragma once

#include "kernel/io.h"
#include "kernel/pool.h"

// ---- descriptors ----

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
    // Counts the whole descriptor, these two header bytes included, so adding it to a descriptor's
    // address gives the next one. The walks over a configuration block depend on that, and they
    // stop at a value below 2.
    UCHAR bLength;
    UCHAR bDescriptorType;
};
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;

// Sent by the device byte for byte, so the packing must stay: the members up to bMaxPacketSize0
// fill 8 bytes and the whole record 18. The simulated controller copies raw device bytes straight
// into this type.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Binary-coded decimal, so USB 2.0 reads as 0x0200 and USB 1.1 as 0x0110. Compare it as hex
    // digits rather than as a plain number of versions.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    // Bounds the indexes tried when a configuration is selected. An index counts from 0 and
    // differs from bConfigurationValue: a device with one configuration has index 0, whose value
    // is commonly 1.
    UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

// Heads a block in which the interface, endpoint and class descriptors follow directly in memory.
// A pointer to this header alone therefore doesn't give the extent of the data; wTotalLength does.
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Covers this 9-byte header and everything behind it. For one interface with two endpoints and
    // no class descriptors it is 9 + 9 + 7 + 7 = 32.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // In units of 2 mA for a USB 2.0 device, so 50 stands for 100 mA.
    UCHAR MaxPower;
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;

// One record stands for one setting of one interface, so the same bInterfaceNumber appears again
// for each alternate setting. An interface is identified only by the pair of number and setting.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // Leaves out endpoint 0, which belongs to the device rather than to an interface. Zero is
    // valid and describes a setting without pipes.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

// Belongs to the nearest interface descriptor before it, since nothing in the record names its
// interface. Order within the block therefore carries meaning.
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bit 7 is the direction and the low four bits are the number: 0x81 is endpoint 1 IN and 0x01
    // is endpoint 1 OUT. They are two separate endpoints, so lookups compare the whole byte.
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

// The text runs for bLength - 2 bytes of UTF-16 and has no terminator, so its length must come
// from bLength. With bLength 10 there are (10 - 2) / 2 = 4 characters.
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// Applies to bmAttributes, not to the endpoint address. The remaining bits of that byte have other
// uses on isochronous endpoints, so mask before comparing with a type.
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Tests bit 7 alone: 0x82 gives true and 0x02 gives false. The simulated controller uses it to
// choose whether a bulk or interrupt transfer reads from the device or writes to it.
inline constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
inline constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return !USB_ENDPOINT_DIRECTION_IN(address); }

// Feature selectors mean something only together with their recipient: this one goes to an
// endpoint and the next to the device. A set or clear of this feature changes the pipe's halted
// flag in the simulated controller.
inline constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;
inline constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

// ---- status ----

using USBD_STATUS = LONG;
// The codes are written as unsigned hex, but the status type is signed. The cast turns 0xC0000004
// into a negative value, which is what the sign tests below rely on.
constexpr USBD_STATUS UsbdStatus(ULONG value) { return static_cast<USBD_STATUS>(value); }
// Tests only the sign bit, so USBD_STATUS_PENDING (0x40000000) passes as well. Ask USBD_PENDING
// first where an unfinished request must be told apart from a finished one.
constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }
constexpr bool USBD_PENDING(USBD_STATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
constexpr bool USBD_ERROR(USBD_STATUS status) { return status < 0; }
// The top two bits give the class. 0xC0000004 shifted right by 30 is 3, an error of the halted
// class; 0x80000300 gives 2, which is an error but not halted. USBD_ERROR is true for both.
constexpr bool USBD_HALTED(USBD_STATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = UsbdStatus(0x00000000);
inline constexpr USBD_STATUS USBD_STATUS_PENDING = UsbdStatus(0x40000000);
inline constexpr USBD_STATUS USBD_STATUS_CRC = UsbdStatus(0xC0000001);
inline constexpr USBD_STATUS USBD_STATUS_BTSTUFF = UsbdStatus(0xC0000002);
inline constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = UsbdStatus(0xC0000003);
// The answer for a transfer the device stalls, after which the simulated controller marks a pipe
// other than the default one halted. Later bulk, interrupt and isochronous submissions to it get
// USBD_STATUS_ENDPOINT_HALTED instead.
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = UsbdStatus(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = UsbdStatus(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = UsbdStatus(0xC0000008);
inline constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = UsbdStatus(0xC0000009);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = UsbdStatus(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = UsbdStatus(0xC000000F);
inline constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = UsbdStatus(0xC0000011);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = UsbdStatus(0xC0000030);
// From here the codes that begin with 0x8 reject a request without halting a pipe, so a caller can
// correct the URB and submit again with no pipe reset.
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = UsbdStatus(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = UsbdStatus(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = UsbdStatus(0x80000400);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = UsbdStatus(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = UsbdStatus(0x80000700);
inline constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = UsbdStatus(0xC0000A00);
// Says that every packet of an isochronous transfer failed. When only some fail, the URB succeeds,
// and the caller has to look at ErrorCount and at each packet's own Status.
inline constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = UsbdStatus(0xC0000B00);
inline constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = UsbdStatus(0xC0000E00);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = UsbdStatus(0xC0001000);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = UsbdStatus(0xC0003000);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = UsbdStatus(0xC0006000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = UsbdStatus(0xC0007000);
// A transfer cancelled or aborted. (0x00010000, its low half, is not a
// status the stack answers.)
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = UsbdStatus(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = UsbdStatus(0xC0020000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = UsbdStatus(0xC0040000);

// ---- pipes and interfaces ----

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The numbers equal the low two bits of an endpoint's bmAttributes, which lets the controller cast
// the masked byte directly. Renumbering would break that cast.
enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

// Filled by a successful selection, apart from MaximumTransferSize, which goes both ways: the
// caller may ask for a size and reads back the one in force.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Valid until the interface or configuration is selected again. The new selection makes new
    // pipes with new handles, so a driver must reread this field each time.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // set by the caller before the selection
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// Variable in length, since Pipes continues past its one declared element. Copying it by plain
// assignment or with sizeof would lose every pipe after the first.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of this record with all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // Output of a selection: the controller writes the endpoint count it found, and Pipes holds
    // that many valid records, possibly none.
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// One pipe is already inside the structure, so only the others are added: 3 pipes cost the
// structure plus two records. Zero pipes gives the same size as one, and the guard keeps 0 - 1
// from wrapping around.
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG pipes)
{
    return static_cast<ULONG>(sizeof(USBD_INTERFACE_INFORMATION) +
                              (pipes > 0 ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION));
}

// Ties a chosen interface descriptor to its record inside the URB. Interface points into the URB's
// own memory, so it must not be used after that URB is freed.
struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// Each packet carries its own outcome, because one frame can fail while its neighbours succeed. A
// short packet leaves a gap in the buffer, since data stays at the caller's Offset instead of
// being closed up.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;        // set by the caller
    ULONG Length;        // set by the stack: bytes received
    USBD_STATUS Status;  // set by the stack
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// ---- URBs ----

inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
// The order of these six values matters: the simulated controller treats anything from
// URB_FUNCTION_CLASS_DEVICE (0x001A) upward in this group as a class request and the three below
// it as vendor requests.
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;

// URB transfer flags
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x00000000;
// OUT is zero and can't be tested as a bit; test this one and take its absence as OUT. Bulk and
// interrupt transfers in the simulated controller take their direction from the endpoint address
// instead.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x00000001;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x00000002;
// Lets the controller choose the first frame and write it back to StartFrame. Without the flag,
// StartFrame is an input.
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x00000004;
inline constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x00000008;

// Declared ahead because the request records hold URB pointers for linking, while URB itself is a
// union of those same records.
struct URB;
using PURB = URB*;

// Comes first in each request record, so Function can be read through UrbHeader before it is known
// which member of the union applies.
struct _URB_HEADER {
    // For a select-configuration URB this is also the end of the memory that is searched for
    // interface records, so it must cover the whole variable-length request.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// What the host controller keeps in each transfer URB.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// The records after the first are reached by adding each one's Length to its address. Indexing
// from Interface would land wrongly, since every record has room for its own number of pipes.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // one per interface, each Length bytes
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// The members from PipeHandle to hca have the same offsets in the other transfer records below,
// which put reserved fields of equal size where they have no use for one. Adding or resizing a
// member here has to be matched there.
struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // null with USBD_DEFAULT_PIPE_TRANSFER: the default pipe
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
};

// IsoPacket must stay last, as the remaining packets follow it in memory. StartFrame and
// ErrorCount are written back by the controller.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// Big enough for each fixed-size request, but not for many pipes or packets. Those requests need
// memory sized by the helpers below and are then used through a URB pointer.
struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
};

// The size of an isochronous URB with `packets` packets.
constexpr ULONG GET_ISO_URB_SIZE(ULONG packets)
{
    // The structure already contains one packet, so the result has room for one more than asked: 8
    // packets get space for 9.
    return static_cast<ULONG>(sizeof(_URB_ISOCH_TRANSFER) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}
// The size of a select-interface URB for an interface of `pipes` pipes.
constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG pipes)
{
    // Like the interface helper, it counts the first pipe as part of the structure, so 0 and 1
    // pipes give the same size and 4 pipes add three records.
    return static_cast<ULONG>(sizeof(_URB_SELECT_INTERFACE) +
                              (pipes > 0 ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION));
}

// ---- internal device controls ----

inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;
inline constexpr ULONG IOCTL_INTERNAL_USB_ENABLE_PORT = 0x00220017;

// Bits of the port status (IOCTL_INTERNAL_USB_GET_PORT_STATUS puts them in
// the ULONG that Parameters.Others.Argument1 points at).
inline constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
// Separate from the enabled bit: a connected port that was disabled reads 2, a working one 3, and
// an unplugged one 0.
inline constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- helpers ----

// The descriptor of `type` at or after `startPosition` within the
// `totalLength` bytes of `descriptorBuffer`; null when there is none (or a
// descriptor's length byte would run past the end).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);
// The interface descriptor matching each field that is not -1.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);
// A select-configuration URB (from pool) with room for every interface of
// the list (ended by an entry with a null descriptor); each entry's
// Interface is set to its place in the URB, with its Length, numbers and
// NumberOfPipes filled and every pipe's MaximumTransferSize at its default.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// The URB builders.
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link)
{
    // The builders set only the fields they are given and leave the rest of the URB as it was, so
    // reused memory keeps its old Status and reserved values.
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.DescriptorType = descriptorType;
    r.Index = descriptorIndex;
    r.LanguageId = languageId;
    r.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link)
{
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    _URB_BULK_OR_INTERRUPT_TRANSFER& r = urb->UrbBulkOrInterruptTransfer;
    r.PipeHandle = pipeHandle;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.TransferFlags = transferFlags;
    r.UrbLink = link;
}

// The function picks both the request type (vendor or class) and the recipient, so one builder
// serves all six functions. The direction comes only from transferFlags, and a read needs
// USBD_TRANSFER_DIRECTION_IN there.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                                  PMDL transferBufferMdl, ULONG transferBufferLength, PURB link)
{
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBuffer = transferBuffer;
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferFlags = transferFlags;
    r.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    // A null descriptor asks for the unconfigured state. Otherwise the interface records must
    // already be in the URB, because this builder doesn't write them.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting)
{
    // Written as the request it is: a request sized for its pipes may be
    // shorter than the whole URB union.
    auto* r = reinterpret_cast<_URB_SELECT_INTERFACE*>(urb);
    r->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r->Hdr.Length = length;
    r->Interface.AlternateSetting = alternateSetting;
    r->Interface.InterfaceNumber = interfaceNumber;
    // What remains after the request's own header is the interface record. With a length from
    // GET_SELECT_INTERFACE_REQUEST_SIZE(3) this equals GET_USBD_INTERFACE_SIZE(3), the least the
    // controller accepts for three endpoints.
    r->Interface.Length = static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
    r->ConfigurationHandle = configurationHandle;
}

inline void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link)
{
    urb->UrbHeader.Function = function;
    // A feature request has no data stage and no variable part, so the size is fixed and the
    // caller doesn't pass one.
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
    urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
    urb->UrbControlFeatureRequest.Index = index;
    urb->UrbControlFeatureRequest.UrbLink = link;
}

// The default MaximumTransferSize a selection gives a pipe.
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0x1000;
