// Snapshots: the next frame written to a file as a 24-byte header and the
// RGB24 picture, bottom row first.
#include <cstring>

#include "camera.h"
#include "convert.h"

namespace {

// Eight bytes of mark, eight zero bytes, then width at offset 16 and height at offset 20, four
// bytes each.
constexpr ULONG kHeaderBytes = 24;

// Allocates header and picture as one block so that the file can be written in one call. Only the
// header is filled in; the caller must write the whole picture before saving it, and must free the
// block with the same pool tag. At three bytes a pixel, 640 x 480 gives 24 + 921600 = 921624
// bytes.
PUCHAR NewSnapshot(ULONG width, ULONG height, ULONG* size)
{
    *size = kHeaderBytes + CamRgb24Bytes(width, height);
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, *size, CAM_SNAPSHOT_POOL_TAG));
    if (buffer == nullptr) return nullptr;
    std::memset(buffer, 0, kHeaderBytes);
    // Copies the eight characters without a terminator; the zeros after them come from the memset,
    // which therefore has to run first.
    std::memcpy(buffer, "JQRBJ457", 8);
    std::memcpy(buffer + 16, &width, 4);
    std::memcpy(buffer + 20, &height, 4);
    return buffer;
}

}  // namespace

NTSTATUS CamDumpSnapshot(PCAMERA_CONTEXT context, const UCHAR* source, ULONG length, BOOLEAN sourceIsRgb24)
{
    const ULONG width = static_cast<ULONG>(CamReadField(context->SensorWidth));
    const ULONG height = static_cast<ULONG>(CamReadField(context->SensorHeight));
    const ULONG needed = sourceIsRgb24 ? CamRgb24Bytes(width, height) : CamYuy2Bytes(width, height);
    // A source longer than one frame is accepted, and only the needed bytes are copied from an
    // RGB24 one. A shorter one is refused before anything is allocated.
    if (width == 0 || height == 0 || length < needed) return STATUS_INVALID_PARAMETER;
    ULONG size = 0;
    PUCHAR buffer = NewSnapshot(width, height, &size);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    if (sourceIsRgb24) {
        std::memcpy(buffer + kHeaderBytes, source, needed);
    } else if (CamYuy2ToRgb24(context->WorkBuffer, CAM_WORK_BUFFER_SIZE, buffer + kHeaderBytes, source, width, height) != 1) {
        // The converter reports success as 1. On anything else the file is not opened, so an
        // earlier snapshot on disk stays as it was.
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) status = CamWriteDumpFile(context, buffer, size);
    ExFreePoolWithTag(buffer, CAM_SNAPSHOT_POOL_TAG);
    return status;
}

NTSTATUS CamDumpJpegSnapshot(PCAMERA_CONTEXT context, ULONG width, ULONG height)
{
    ULONG size = 0;
    PUCHAR buffer = NewSnapshot(width, height, &size);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    JpegDecoderState* decoder = context->Decoder;
    // Failure is the starting value, so a size mismatch, a failed flip and a failed conversion all
    // reach the end with it; only the file write replaces it.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The size is compared first, because the buffer was sized from the arguments while the
    // conversion works on the decoder's planes, and planes of another size must not be converted
    // into it.
    if (decoder->PlaneWidth == width && decoder->PlaneHeight == height && JpegFlipPlanes(decoder) == 1) {
        // The decoder writes straight behind the header, so its output length has to leave the
        // header's bytes out.
        decoder->Output = buffer + kHeaderBytes;
        decoder->OutputLength = size - kHeaderBytes;
        if (JpegConvertOutput(decoder, CAM_SUBTYPE_RGB24) == 1) status = CamWriteDumpFile(context, buffer, size);
    }
    ExFreePoolWithTag(buffer, CAM_SNAPSHOT_POOL_TAG);
    return status;
}

// The snapshot goes into the driver's own folder under the system root
// (made on first use, owner only), never a shared temporary folder, and
// neither the folder nor the file is followed through a link planted in
// its place: such a name is refused and the snapshot reported as failed.
NTSTATUS CamWriteDumpFile(PCAMERA_CONTEXT, const UCHAR* buffer, ULONG size)
{
    const auto create = [](const char16_t* path, ACCESS_MASK access, ULONG disposition, ULONG options,
                           HANDLE* handle) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        // Synchronous handles make each call finish before it returns, which the status block on
        // the stack relies on. These file calls need PASSIVE_LEVEL, so the callers must run there
        // too.
        return ZwCreateFile(handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                            disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
                            0);
    };
    HANDLE folder;
    NTSTATUS status = create(u"\\SystemRoot\\usbqn740_w", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &folder);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(folder);
    HANDLE file;
    // The name is fixed and an existing file is overwritten, so only the latest snapshot is kept.
    status = create(u"\\SystemRoot\\usbqn740_w\\qnimg.raw", GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE,
                    &file);
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK io{};
    status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<PUCHAR>(buffer), size, nullptr, nullptr);
    // A write can succeed and still be short; a truncated picture is reported as a full disk
    // instead of as success.
    if (NT_SUCCESS(status) && io.Information != size) status = STATUS_DISK_FULL;
    ZwClose(file);
    return status;
}
