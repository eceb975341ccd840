// The wireless camera's frame detection and frame pipeline on packets and
// frames of any content: packets go through the camera layer's packet
// routine, which finds the frames' starts (and, for JPEG frames, their
// ends); each frame found is put together as the framework would and turned
// into the pin's format (JPEG decoding, raw YUY2, Bayer and TV fields, the
// still pin). The raw frame sits in a heap block of exactly the bytes
// received, the pin's buffer in one of exactly its size, so a read or write
// past either is caught.
//
// Input: 8 bytes of parameters, then packets: a length byte (bit 7: an
// erroneous packet; the length is (byte & 0x7F) x 9) and that many bytes.
//   byte 0  bits 0-2: output (I420, YUY2, RGB24, MJPG, Y411, RGB565); bit 3
//           JPEG mode; bit 4 a TV decoder; bit 5 NTSC; bit 6 the still pin;
//           bit 7 a snapshot request
//   byte 1  the pin's size (index into kSizes)
//   byte 2  the bridge's raw format register (0xBFC0)
//   byte 3  the raw data offset
//   byte 4  the read's buffer: bit 0 one byte short of the picture
//   byte 5  drop counters: bits 0-1 video, bits 2-3 event
//   bytes 6-7 unused
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "convert.h"
#include "ipp/ippi.h"

namespace {

struct Size {
    ULONG width, height;
};
constexpr Size kSizes[8] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}, {720, 576}, {32, 16}, {720, 486}};
constexpr ULONG kSubtypes[6] = {CAM_SUBTYPE_I420,  CAM_SUBTYPE_YUY2, CAM_SUBTYPE_RGB24,
                                CAM_SUBTYPE_MJPG, CAM_SUBTYPE_Y411, CAM_SUBTYPE_RGB565};

UCHAR gRawFormat = 0;

CAMERA_CONTEXT* Context()
{
    static CAMERA_CONTEXT* context = [] {
        // Snapshots go to a machine root of the fuzzer's own.
        std::string root = "/tmp/wireless_frames_fuzz_root";
        setenv("CAMWARD_ROOT", root.c_str(), 0);
        auto* c = static_cast<CAMERA_CONTEXT*>(std::calloc(1, sizeof(CAMERA_CONTEXT)));
        c->WorkBuffer = static_cast<PUCHAR>(std::malloc(CAM_WORK_BUFFER_SIZE));
        c->Decoder = static_cast<JpegDecoderState*>(std::calloc(1, sizeof(JpegDecoderState)));
        if (JpegCreateDecoder(c->Decoder) != 1) __builtin_trap();
        KeInitializeMutex(&c->BusLock, 0);
        c->BusLockReady = TRUE;
        ippSetMemoryFunctions(CamIppAllocate, CamIppFree);
        return c;
    }();
    return context;
}

void RunFrame(CAMERA_CONTEXT* c, const std::vector<UCHAR>& raw, bool still, bool shortBuffer)
{
    // Exactly the bytes received, in a block of their own.
    std::unique_ptr<UCHAR[]> rawBlock(new UCHAR[raw.empty() ? 1 : raw.size()]);
    if (!raw.empty()) std::memcpy(rawBlock.get(), raw.data(), raw.size());
    const ULONG width = still ? c->StillWidth : c->VideoWidth;
    const ULONG height = still ? c->StillHeight : c->VideoHeight;
    ULONG image = 0;
    switch (still ? CAM_SUBTYPE_RGB24 : c->OutputSubtype) {
    case CAM_SUBTYPE_I420:
        image = CamI420Bytes(width, height);
        break;
    case CAM_SUBTYPE_YUY2:
    case CAM_SUBTYPE_RGB565:
        image = CamYuy2Bytes(width, height);
        break;
    case CAM_SUBTYPE_Y411:
        image = width * height * 12 / 8;
        break;
    default:
        image = CamRgb24Bytes(width, height);
        break;
    }
    if (shortBuffer && image > 0) --image;
    std::unique_ptr<UCHAR[]> frame(new UCHAR[image == 0 ? 1 : image]);
    ULONG bytes = 0;
    const NTSTATUS status = CamProcessRawVideoFrameEx(nullptr, c, nullptr, frame.get(), image, rawBlock.get(),
                                                      static_cast<ULONG>(raw.size()), 0, &bytes,
                                                      static_cast<ULONG>(raw.size()), still ? 1 : 0);
    if (NT_SUCCESS(status) && bytes > image) __builtin_trap();
    if (!NT_SUCCESS(status) && bytes != 0) __builtin_trap();
}

}  // namespace

// The framework's vendor command, answered here: the format register.
NTSTATUS USBCAMD_ControlVendorCommand(PVOID, UCHAR request, USHORT, USHORT index, PVOID buffer, PULONG bufferLength,
                                      BOOLEAN getData, PCOMMAND_COMPLETE_FUNCTION, PVOID)
{
    if (getData && request == 0xA1 && buffer != nullptr && bufferLength != nullptr && *bufferLength >= 1) {
        *static_cast<PUCHAR>(buffer) = index == 0xBFC0 ? gRawFormat : 0;
        *bufferLength = 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS USBCAMD_SelectAlternateInterface(PVOID, PUSBD_INTERFACE_INFORMATION) { return STATUS_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) return 0;
    CAMERA_CONTEXT* c = Context();
    const UCHAR flags = data[0];
    const Size pin = kSizes[data[1] % 8];
    gRawFormat = data[2];
    c->RawDataOffset = data[3];
    const bool shortBuffer = (data[4] & 1) != 0;
    const bool still = (flags & 0x40) != 0;
    c->OutputSubtype = kSubtypes[(flags & 7) % 6];
    c->Mode = (flags & 0x08) != 0 ? CAM_MODE_JPEG : CAM_MODE_RAW;
    c->SensorType = (flags & 0x10) != 0 ? CAM_SENSOR_SA7113 : 0;
    c->Ntsc = (flags & 0x20) != 0;
    c->SnapshotRequest = (flags & 0x80) != 0;
    c->VideoWidth = c->StillWidth = pin.width;
    c->VideoHeight = c->StillHeight = pin.height;
    c->SensorWidth = static_cast<LONG>(pin.width);
    c->SensorHeight = static_cast<LONG>(pin.height);
    c->VideoDropCount = data[5] & 3;
    c->EventDropCount = (data[5] >> 2) & 3;
    c->Testmode = 0;
    c->StillInProgress = still;
    c->StillArmed = 0;
    c->StillSkipCount = 0;
    c->FailedStillFrames = 0;
    c->StillFlag = 0;
    c->FramesStarted = 0;
    c->JpegFrameComplete = 0;
    c->Decoder->HuffmanCached = FALSE;
    data += 8;
    size -= 8;

    // Packets through the packet routine; frames between two starts.
    std::vector<UCHAR> raw;
    bool inFrame = false;
    while (size > 0) {
        const ULONG length = (data[0] & 0x7F) * 9u;
        const bool error = (data[0] & 0x80) != 0;
        ++data;
        --size;
        const ULONG taken = length < size ? length : static_cast<ULONG>(size);
        std::unique_ptr<UCHAR[]> packet(new UCHAR[taken == 0 ? 1 : taken]);
        if (taken > 0) std::memcpy(packet.get(), data, taken);
        data += taken;
        size -= taken;
        USBD_ISO_PACKET_DESCRIPTOR descriptor{0, taken, error ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS};
        BOOLEAN newFrame = FALSE;
        ULONG packetFlags = 0, offset = 0;
        ULONG payload = CamProcessUSBPacketEx(nullptr, c, nullptr, nullptr, nullptr, &descriptor, packet.get(),
                                              &newFrame, &packetFlags, &offset);
        if (offset > taken || payload > taken - offset) __builtin_trap();
        if (newFrame) {
            if (inFrame && (packetFlags & USBCAMD_PROCESSPACKETEX_DropFrame) == 0) RunFrame(c, raw, still, shortBuffer);
            raw.clear();
            inFrame = true;
        }
        if (inFrame) raw.insert(raw.end(), packet.get() + offset, packet.get() + offset + payload);
    }
    if (inFrame) RunFrame(c, raw, still, shortBuffer);
    return 0;
}
