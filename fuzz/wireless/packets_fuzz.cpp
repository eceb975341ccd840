// The camera framework's packet loop on isochronous transfers of any
// content: each packet goes through the camera layer's packet routine and
// its payload into the read being filled, frames are routed to the video or
// the still stream's reads and handed on, dropped frames go back. Packets
// may say they hold more than their slot, lie past the transfer's buffer or
// carry an error; reads' raw buffers are heap blocks of exactly their size,
// so any write past one is caught.
//
// Input: 8 bytes of parameters, then the packets' descriptors (3 bytes each:
// length high and low, flags), then the transfer's data.
//   byte 0  bit 0: JPEG mode; bit 1 a still stream with reads; bit 2 a
//           still in progress; bit 3 the still flag; bit 4 the sensor at
//           another size than the video pin
//   byte 1  packets in the transfer (1 + byte % 128)
//   byte 2-3 the pipe's packet size (little-endian, at most 1023)
//   byte 4  reads queued on the video stream (byte % 5)
//   byte 5  reads queued on the still stream (byte % 3)
//   byte 6  the reads' buffer sizes (64 << (byte % 8))
//   byte 7  unused
// Descriptor flags: bit 0 error status; bit 1 the offset is taken from the
// length bytes instead of the packet's slot.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera.h"
#include "camfw.h"

namespace {

constexpr ULONG kMaxPackets = 128;

struct Bench {
    CAMFW_DEVICE_EXTENSION* device;
    CAMERA_CONTEXT* camera;
    CAMFW_CHANNEL_EXTENSION video{};
    CAMFW_CHANNEL_EXTENSION still{};
    CAMFW_TRANSFER_EXTENSION transfer{};
    PUCHAR urbBlock;
    PUSBD_INTERFACE_INFORMATION interface;
};

Bench& TheBench()
{
    static Bench* bench = [] {
        auto* b = new Bench;
        auto* block = static_cast<PUCHAR>(std::calloc(1, CAMFW_CONTEXT_OFFSET + sizeof(CAMERA_CONTEXT)));
        b->device = reinterpret_cast<CAMFW_DEVICE_EXTENSION*>(block);
        b->camera = static_cast<CAMERA_CONTEXT*>(CamFwCameraContext(b->device));
        b->device->Signature = CAMFW_DEVICE_SIGNATURE;
        b->device->DeviceData = gCamDeviceData;
        KeInitializeSpinLock(&b->device->CurrentReadLock);
        KeInitializeSpinLock(&b->device->FrameListLock);
        b->interface = static_cast<PUSBD_INTERFACE_INFORMATION>(std::calloc(1, GET_USBD_INTERFACE_SIZE(4)));
        b->interface->NumberOfPipes = 4;
        b->device->Interface = b->interface;
        b->device->PipeCount = 4;
        b->urbBlock = static_cast<PUCHAR>(std::calloc(1, GET_ISO_URB_SIZE(kMaxPackets)));
        for (CAMFW_CHANNEL_EXTENSION* c : {&b->video, &b->still}) {
            c->Signature = CAMFW_CHANNEL_SIGNATURE;
            c->Device = b->device;
            c->DataPipe = 1;
            c->SyncPipe = -1;
            c->DataPipeType = CAMFW_PIPE_ISOCHRONOUS;
            KeInitializeSpinLock(&c->PendingReadsLock);
        }
        b->still.StreamNumber = 1;
        b->still.VirtualStill = 1;
        b->transfer.Signature = CAMFW_TRANSFER_SIGNATURE;
        b->transfer.Device = b->device;
        b->transfer.Channel = &b->video;
        b->transfer.DataUrb = reinterpret_cast<PURB>(b->urbBlock);
        KeInitializeTimer(&b->transfer.ResubmitTimer);
        KeInitializeDpc(&b->transfer.ResubmitDpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        return b;
    }();
    return *bench;
}

struct Read {
    CAMFW_READ_EXTENSION* extension;
    PUCHAR raw;
};

void Queue(CAMFW_CHANNEL_EXTENSION& channel, ULONG size, std::vector<Read>& reads)
{
    auto* extension = static_cast<CAMFW_READ_EXTENSION*>(std::calloc(1, CAMFW_READ_EXTENSION_SIZE + sizeof(ULONG)));
    auto* raw = static_cast<PUCHAR>(std::malloc(size));
    extension->Signature = CAMFW_READ_SIGNATURE;
    extension->Channel = &channel;
    extension->StreamNumber = channel.StreamNumber;
    extension->RawBuffer = raw;
    extension->RawBufferSize = size;
    InsertTailList(&channel.PendingReads, &extension->ListEntry);
    reads.push_back({extension, raw});
}

void Check(const Read& read)
{
    const CAMFW_READ_EXTENSION* e = read.extension;
    if (e->WritePosition > e->RawBufferSize || e->PayloadBytes > e->RawBufferSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) return 0;
    Bench& b = TheBench();
    CAMFW_DEVICE_EXTENSION* device = b.device;
    CAMERA_CONTEXT* camera = b.camera;
    const UCHAR flags = data[0];
    const ULONG packets = 1 + data[1] % kMaxPackets;
    const ULONG packetSize = (data[2] | data[3] << 8) % 1024;
    const ULONG videoReads = data[4] % 5;
    const ULONG stillReads = (flags & 0x02) != 0 ? data[5] % 3 : 0;
    const ULONG readSize = 64u << (data[6] % 8);
    data += 8;
    size -= 8;

    camera->Mode = (flags & 0x01) != 0 ? CAM_MODE_JPEG : CAM_MODE_RAW;
    camera->StillInProgress = (flags & 0x04) != 0;
    camera->StillFlag = (flags & 0x08) != 0;
    camera->VideoWidth = 320;
    camera->VideoHeight = 240;
    camera->SensorWidth = (flags & 0x10) != 0 ? 640 : 320;
    camera->SensorHeight = 240;
    camera->FramesStarted = 0;
    camera->JpegFrameComplete = 0;

    b.interface->Pipes[1].MaximumPacketSize = static_cast<USHORT>(packetSize);
    InitializeListHead(&device->FrameList);
    KeInitializeSemaphore(&device->FrameSemaphore, 0, 0x7FFFFFFF);
    for (CAMFW_CHANNEL_EXTENSION* c : {&b.video, &b.still}) {
        InitializeListHead(&c->PendingReads);
        c->CurrentRead = nullptr;
        c->FirstFrame = TRUE;
        c->FramesCaptured = 0;
        c->CurrentFrameIsStill = 0;
    }
    device->Channels[0] = &b.video;
    device->Channels[1] = (flags & 0x02) != 0 ? &b.still : nullptr;
    std::vector<Read> reads;
    for (ULONG i = 0; i < videoReads; ++i) Queue(b.video, readSize, reads);
    for (ULONG i = 0; i < stillReads; ++i) Queue(b.still, readSize, reads);

    // The transfer: descriptors from the input, data after them.
    const ULONG dataArea = (packetSize + 1) * packets - packets;
    std::vector<UCHAR> block((packetSize + 1) * packets, 0);
    auto& urb = b.transfer.DataUrb->UrbIsochronousTransfer;
    std::memset(b.urbBlock, 0, GET_ISO_URB_SIZE(kMaxPackets));
    urb.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& p = urb.IsoPacket[i];
        p.Offset = i * packetSize;
        if (size >= 3) {
            p.Length = static_cast<ULONG>(data[0] << 8 | data[1]);
            p.Status = (data[2] & 1) != 0 ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS;
            if ((data[2] & 2) != 0) p.Offset = p.Length * 7;
            data += 3;
            size -= 3;
        }
    }
    const std::size_t copied = size < dataArea ? size : dataArea;
    std::memcpy(block.data() + packets, data, copied);
    b.transfer.SyncBuffer = block.data();
    b.transfer.DataBuffer = block.data() + packets;
    b.transfer.BufferSize = static_cast<ULONG>(block.size());
    b.transfer.PacketCount = packets;

    CamFwProcessIsoPackets(&b.video, &b.transfer);
    KeCancelTimer(&b.transfer.ResubmitTimer);
    KeRemoveQueueDpc(&b.transfer.ResubmitDpc);
    b.transfer.ResubmitArmed = 0;

    for (const Read& read : reads) {
        Check(read);
        std::free(read.raw);
        std::free(read.extension);
    }
    return 0;
}
