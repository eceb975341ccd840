// Descriptor parsing, configuration requests, and building descriptors for
// simulated devices.
#include <algorithm>
#include <cstring>

#include "kernel/kernel.h"
#include "usb/sim.h"
#include "usb/usb.h"

namespace {

// Marks the URBs allocated here. Callers in other files do not have this tag, so they release such
// a URB with ExFreePool rather than ExFreePoolWithTag.
constexpr ULONG kUrbTag = MAKE_POOL_TAG('U', 'S', 'B', 'D');

}  // namespace

// Walks the records from startPosition by their own lengths and returns the first of the wanted
// type, which may be the record at startPosition itself. To find the next one, a caller must pass
// a position past the last hit. Null means no match, a start before the buffer, or a malformed
// record on the way.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType)
{
    auto* begin = static_cast<BYTE*>(descriptorBuffer);
    auto* end = begin + totalLength;
    auto* at = static_cast<BYTE*>(startPosition);
    if (at < begin) return nullptr;
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A length below the two header bytes, such as 0, would keep the walk in place forever,
        // and a record running past the end would let the caller read outside the buffer.
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + common->bLength > end) return nullptr;
        if (common->bDescriptorType == descriptorType) return common;
        at += common->bLength;
    }
    return nullptr;
}

// A criterion of -1 accepts any value. Alternates of one interface share its number, so a caller
// that wants a particular one must give alternateSetting too; otherwise the first in the buffer
// wins.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol)
{
    // The descriptor's own total serves as the buffer size, so the whole configuration must be in
    // memory, not just its head.
    ULONG total = configurationDescriptor->wTotalLength;
    PVOID at = startPosition;
    for (;;) {
        auto* found = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(
            USBD_ParseDescriptors(configurationDescriptor, total, at, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (found == nullptr) return nullptr;
        // The walk guarantees two bytes per record, so the length is checked before the interface
        // fields are read. A shorter record is passed over and the search goes on.
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (interfaceNumber == -1 || found->bInterfaceNumber == interfaceNumber) &&
            (alternateSetting == -1 || found->bAlternateSetting == alternateSetting) &&
            (interfaceClass == -1 || found->bInterfaceClass == interfaceClass) &&
            (interfaceSubClass == -1 || found->bInterfaceSubClass == interfaceSubClass) &&
            (interfaceProtocol == -1 || found->bInterfaceProtocol == interfaceProtocol))
            return found;
        at = reinterpret_cast<BYTE*>(found) + found->bLength;
    }
}

// The list ends at the entry whose InterfaceDescriptor is null. Each entry's Interface is pointed
// at its part of the returned URB, so pipe handles can be read there once the request has
// completed, but not after the URB is freed. The caller owns the URB; null means the allocation
// failed.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList)
{
    ULONG size = static_cast<ULONG>(offsetof(_URB_SELECT_CONFIGURATION, Interface));
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry)
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    // With an empty list the sum stops at the offset of Interface, which is less than the fixed
    // structure, so the structure's size is the minimum.
    size = std::max<ULONG>(size, sizeof(_URB_SELECT_CONFIGURATION));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUrbTag));
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        ULONG pipes = entry->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
        info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG p = 0; p < pipes; ++p) info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        entry->Interface = info;
        // Entries grow with their pipe count, so the next one begins Length bytes on, not at info
        // + 1.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<BYTE*>(info) + info->Length);
    }
    return urb;
}

namespace usb {

std::vector<BYTE> MakeDeviceDescriptor(USHORT vendorId, USHORT productId, USHORT bcdDevice, UCHAR configurations)
{
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = sizeof d;
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = 0x0110;
    d.bDeviceClass = 0xFF;
    d.bMaxPacketSize0 = 8;
    d.idVendor = vendorId;
    d.idProduct = productId;
    d.bcdDevice = bcdDevice;
    d.bNumConfigurations = configurations;
    auto* bytes = reinterpret_cast<const BYTE*>(&d);
    return std::vector<BYTE>(bytes, bytes + sizeof d);
}

// Writes the records in bus order: each alternate as an interface descriptor followed by its
// endpoints. One interface with two alternates of two endpoints takes 9 + 2 * (9 + 2 * 7) = 55
// bytes.
std::vector<BYTE> MakeConfigurationDescriptor(UCHAR value, const std::vector<InterfaceSpec>& interfaces, UCHAR maxPower)
{
    // Reserves room for the head, which is filled in last because wTotalLength is not known until
    // the other records are in place.
    std::vector<BYTE> out(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    auto append = [&](const void* record, std::size_t size) {
        auto* bytes = static_cast<const BYTE*>(record);
        out.insert(out.end(), bytes, bytes + size);
    };
    for (const InterfaceSpec& interface : interfaces)
        for (const AlternateSpec& alternate : interface.alternates) {
            USB_INTERFACE_DESCRIPTOR i{};
            i.bLength = sizeof i;
            i.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
            i.bInterfaceNumber = interface.number;
            i.bAlternateSetting = alternate.number;
            i.bNumEndpoints = static_cast<UCHAR>(alternate.endpoints.size());
            i.bInterfaceClass = alternate.interfaceClass;
            i.bInterfaceSubClass = alternate.interfaceSubClass;
            i.bInterfaceProtocol = alternate.interfaceProtocol;
            append(&i, sizeof i);
            for (const EndpointSpec& endpoint : alternate.endpoints) {
                USB_ENDPOINT_DESCRIPTOR e{};
                e.bLength = sizeof e;
                e.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
                e.bEndpointAddress = endpoint.address;
                e.bmAttributes = endpoint.type;
                e.wMaxPacketSize = endpoint.maxPacket;
                e.bInterval = endpoint.interval;
                append(&e, sizeof e);
            }
        }
    USB_CONFIGURATION_DESCRIPTOR c{};
    c.bLength = sizeof c;
    c.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    c.wTotalLength = static_cast<USHORT>(out.size());
    // Counts interfaces, not alternates: one interface with two alternates gives 1.
    c.bNumInterfaces = static_cast<UCHAR>(interfaces.size());
    c.bConfigurationValue = value;
    c.bmAttributes = 0x80;
    c.MaxPower = maxPower;
    std::memcpy(out.data(), &c, sizeof c);
    return out;
}

}  // namespace usb
