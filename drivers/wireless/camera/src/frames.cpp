// The frame pipeline: a raw frame from the bridge (a JPEG picture, or raw
// YUY2, Bayer or TV fields) turned into the pin's format in the read's
// buffer, on the framework's frame thread. Every size comes from the
// format and the sensor set-up, and every buffer is checked against what it
// must hold: a frame that does not fit is dropped, never written past.
#include <cstring>

#include "camera.h"
#include "convert.h"

namespace {

constexpr ULONG kNtscFieldsBytes = 720 * 486 * 2;  // 699,840
constexpr ULONG kPalFieldsBytes = 720 * 576 * 2;   // 829,440

ULONG OutputBytes(ULONG subtype, ULONG width, ULONG height)
{
    switch (subtype) {
    case CAM_SUBTYPE_I420:
        return CamI420Bytes(width, height);
    case CAM_SUBTYPE_YUY2:
        return CamYuy2Bytes(width, height);
    case CAM_SUBTYPE_RGB24:
        return CamRgb24Bytes(width, height);
    case CAM_SUBTYPE_Y411:
        return width * height * 12 / 8;
    default:
        return 0;
    }
}

// Rows of `rowBytes`, `rows` of them, turned upside down in place.
VOID FlipRows(PUCHAR buffer, ULONG rowBytes, ULONG rows, PUCHAR scratch)
{
    for (ULONG top = 0, bottom = rows - 1; rows > 0 && top < bottom; ++top, --bottom) {
        std::memcpy(scratch, buffer + top * rowBytes, rowBytes);
        std::memcpy(buffer + top * rowBytes, buffer + bottom * rowBytes, rowBytes);
        std::memcpy(buffer + bottom * rowBytes, scratch, rowBytes);
    }
}

// Two stacked fields of `rows` rows of `rowBytes` woven in place through
// `work`; the first field's rows go to the odd lines when `firstOdd`.
VOID WeaveRows(PUCHAR buffer, ULONG rowBytes, ULONG rows, bool firstOdd, PUCHAR work)
{
    const ULONG half = rows / 2;
    std::memcpy(work, buffer, rowBytes * rows);
    const ULONG first = firstOdd ? 1 : 0;
    for (ULONG i = 0; i < half; ++i) {
        std::memcpy(buffer + (2 * i + first) * rowBytes, work + i * rowBytes, rowBytes);
        std::memcpy(buffer + (2 * i + 1 - first) * rowBytes, work + (half + i) * rowBytes, rowBytes);
    }
}

// Each byte of rows 0 .. rows - 2 becomes the average of itself and the one below.
VOID SmoothRows(PUCHAR buffer, ULONG rowBytes, ULONG rows)
{
    for (ULONG y = 0; y + 1 < rows; ++y) {
        PUCHAR line = buffer + y * rowBytes;
        const UCHAR* below = line + rowBytes;
        for (ULONG i = 0; i < rowBytes; ++i) line[i] = static_cast<UCHAR>((line[i] + below[i]) >> 1);
    }
}

// A decoded JPEG picture of a TV decoder holds two stacked fields: they are
// woven and smoothed in the output's own layout (each plane of an I420
// picture by its own rows). The field order is the one the YUY2 picture of
// that size would have.
VOID WeaveAndSmooth(PCAMERA_CONTEXT context, PUCHAR frame, ULONG subtype, ULONG width, ULONG height)
{
    const bool firstOdd = CamYuy2Bytes(width, height) < kPalFieldsBytes;
    PUCHAR work = context->WorkBuffer;
    switch (subtype) {
    case CAM_SUBTYPE_YUY2:
        WeaveRows(frame, width * 2, height, firstOdd, work);
        CamPostFilter(1, frame, width, height);
        break;
    case CAM_SUBTYPE_RGB24:
        WeaveRows(frame, width * 3, height, firstOdd, work);
        if (width > 1) SmoothRows(frame, width * 3, height);
        break;
    case CAM_SUBTYPE_I420: {
        PUCHAR u = frame + width * height;
        PUCHAR v = u + (width / 2) * (height / 2);
        WeaveRows(frame, width, height, firstOdd, work);
        WeaveRows(u, width / 2, height / 2, firstOdd, work);
        WeaveRows(v, width / 2, height / 2, firstOdd, work);
        if (width > 1) {
            SmoothRows(frame, width, height);
            SmoothRows(u, width / 2, height / 2);
            SmoothRows(v, width / 2, height / 2);
        }
        break;
    }
    default:
        break;
    }
}

// Decodes the JPEG frame in `raw` (its `received` bytes) into the decoder's
// planes; false for a header the decoder refuses or damaged data.
bool Decode(PCAMERA_CONTEXT context, PUCHAR raw, ULONG received)
{
    JpegDecoderState* decoder = context->Decoder;
    if (decoder == nullptr) return false;
    decoder->Input = raw;
    decoder->InputLength = received;
    decoder->ErrorFlag = FALSE;
    return JpegDecodeFrame(decoder) == 1 && JpegDecodeScan(decoder) == 1 && decoder->ErrorFlag != TRUE;
}

bool Convert(PCAMERA_CONTEXT context, PUCHAR out, ULONG length, ULONG subtype)
{
    context->Decoder->Output = out;
    context->Decoder->OutputLength = length;
    return JpegConvertOutput(context->Decoder, subtype) == 1;
}

NTSTATUS Dropped(PULONG bytesReturned)
{
    *bytesReturned = 0;
    return STATUS_CANCELLED;
}

bool ConsumeCounter(volatile LONG& counter)
{
    LONG value = CamReadField(counter);
    while (value > 0) {
        if (InterlockedCompareExchange(&counter, value - 1, value) == value) return true;
        value = CamReadField(counter);
    }
    return false;
}

// The MJPG pin passes the frame through: the JPEG up to its end marker.
NTSTATUS PassThrough(PUCHAR frame, ULONG frameLength, const UCHAR* raw, ULONG received, PULONG bytesReturned)
{
    if (received < 4 || raw[0] != 0xFF || raw[1] != 0xD8) return Dropped(bytesReturned);
    ULONG end = received;
    while (end >= 2 && !(raw[end - 2] == 0xFF && raw[end - 1] == 0xD9)) --end;
    if (end < 4 || end > frameLength) return Dropped(bytesReturned);
    std::memcpy(frame, raw, end);
    *bytesReturned = end;
    return STATUS_SUCCESS;
}

// A raw RGB24 picture (YUY2 or Bayer, as the bridge says) into `out`,
// bottom row first.
bool RawToRgb24(PCAMERA_CONTEXT context, PUCHAR out, PUCHAR picture, ULONG available, ULONG width, ULONG height)
{
    UCHAR format = 0;
    if (!NT_SUCCESS(CamReadBridgeReg(context, 0xBFC0, &format))) return false;
    if ((format & CAM_RAW_FORMAT_YUY2) != 0) {
        if (available < CamYuy2Bytes(width, height)) return false;
        return CamYuy2ToRgb24(context->WorkBuffer, CAM_WORK_BUFFER_SIZE, out, picture, width, height) == 1;
    }
    const ULONG needed = (format & CAM_RAW_FORMAT_TEN_BIT) != 0 ? width * height * 2 : width * height;
    if (available < needed) return false;
    if (CamRawBayerToRgb24(format, context->WorkBuffer, CAM_WORK_BUFFER_SIZE, out, picture, width, height) != 1) {
        return false;
    }
    FlipRows(out, width * 3, height, context->WorkBuffer);
    return true;
}

// A TV decoder's raw frame: two 720-wide fields, woven, smoothed and brought
// to the pin's size in place. False when the frame is too short.
bool TvFieldsToYuy2(PCAMERA_CONTEXT context, PUCHAR picture, ULONG available, ULONG capacity, ULONG width,
                    ULONG height)
{
    const bool ntsc = CamReadField(context->Ntsc) != 0;
    const ULONG fieldsBytes = ntsc ? kNtscFieldsBytes : kPalFieldsBytes;
    const ULONG lines = ntsc ? 486 : 576;
    if (available < fieldsBytes || capacity < CamYuy2Bytes(width, height)) return false;
    CamWeaveFields(picture, fieldsBytes, lines);
    CamPostFilter(1, picture, 720, lines);
    ULONG sourceLines = lines;
    if (!ntsc && (width == 352 || width == 640)) sourceLines = 567;
    const bool known = width == 160 || width == 176 || width == 320 || width == 352 || width == 640 || width == 720;
    if (!known) return false;
    if (width == 720 && !ntsc) return height == 576;
    return CamRescaleYuy2(context->WorkBuffer, CAM_WORK_BUFFER_SIZE, picture, 720, sourceLines, width, height) == 1;
}

}  // namespace

NTSTATUS CamProcessRawVideoFrameEx(PDEVICE_OBJECT, PVOID deviceContext, PVOID, PVOID frameBuffer, ULONG frameLength,
                                   PVOID rawFrameBuffer, ULONG rawFrameLength, ULONG, PULONG bytesReturned,
                                   ULONG actualRawFrameLength, ULONG streamNumber)
{
    auto* context = static_cast<PCAMERA_CONTEXT>(deviceContext);
    if (frameBuffer == nullptr || rawFrameBuffer == nullptr) {
        // A frame the framework had no read for. On the still pin it is a
        // still frame that failed: a still nobody reads is given up.
        if (streamNumber == 1) return CamProcessRawStillFrame(context, nullptr, 0, nullptr, 0, 0, bytesReturned);
        return Dropped(bytesReturned);
    }
    const ULONG received = actualRawFrameLength < rawFrameLength ? actualRawFrameLength : rawFrameLength;
    auto* frame = static_cast<PUCHAR>(frameBuffer);
    auto* raw = static_cast<PUCHAR>(rawFrameBuffer);
    if (streamNumber == 1) return CamProcessRawStillFrame(context, frame, frameLength, raw, rawFrameLength, received, bytesReturned);
    return CamProcessRawVideoFrame(context, frame, frameLength, raw, rawFrameLength, received, bytesReturned);
}

NTSTATUS CamProcessRawVideoFrame(PCAMERA_CONTEXT context, PUCHAR frame, ULONG frameLength, PUCHAR raw, ULONG rawLength,
                                 ULONG received, PULONG bytesReturned)
{
    *bytesReturned = 0;
    bool drop = false;
    if (!CamReadField(context->Testmode) && ConsumeCounter(context->VideoDropCount)) drop = true;
    if (ConsumeCounter(context->EventDropCount)) drop = true;
    if (drop || context->WorkBuffer == nullptr) return Dropped(bytesReturned);

    const ULONG width = static_cast<ULONG>(CamReadField(context->SensorWidth));
    const ULONG height = static_cast<ULONG>(CamReadField(context->SensorHeight));
    // A frame made at another size than the pin's (a still's) never reaches it.
    if (width != context->VideoWidth || height != context->VideoHeight || width == 0 || height == 0) {
        return Dropped(bytesReturned);
    }
    const ULONG subtype = context->OutputSubtype;
    const ULONG outputBytes = OutputBytes(subtype, width, height);
    const bool tv = CamIsTvDecoder(context->SensorType);

    if (CamReadField(context->Mode) == CAM_MODE_JPEG) {
        if (subtype == CAM_SUBTYPE_MJPG) return PassThrough(frame, frameLength, raw, received, bytesReturned);
        if (subtype != CAM_SUBTYPE_I420 && subtype != CAM_SUBTYPE_YUY2 && subtype != CAM_SUBTYPE_RGB24) {
            return Dropped(bytesReturned);
        }
        if (outputBytes > frameLength || !Decode(context, raw, received) ||
            JpegScaleOutput(context->Decoder, width, height) != 1) {
            return Dropped(bytesReturned);
        }
        if (InterlockedExchange(&context->SnapshotRequest, 0) != 0) {
            if (subtype == CAM_SUBTYPE_RGB24) {
                if (Convert(context, frame, frameLength, CAM_SUBTYPE_RGB24)) {
                    if (tv) WeaveAndSmooth(context, frame, subtype, width, height);
                    FlipRows(frame, width * 3, height, context->WorkBuffer);
                    CamDumpSnapshot(context, frame, frameLength, TRUE);
                }
            } else {
                CamDumpJpegSnapshot(context, width, height);
            }
            return Dropped(bytesReturned);
        }
        if (!Convert(context, frame, frameLength, subtype)) return Dropped(bytesReturned);
        if (tv) WeaveAndSmooth(context, frame, subtype, width, height);
        if (subtype == CAM_SUBTYPE_RGB24) FlipRows(frame, width * 3, height, context->WorkBuffer);
        *bytesReturned = outputBytes;
        return STATUS_SUCCESS;
    }

    // Raw frames: the picture starts at the raw data offset.
    if (context->RawDataOffset >= received) return Dropped(bytesReturned);
    PUCHAR picture = raw + context->RawDataOffset;
    const ULONG available = received - context->RawDataOffset;
    if (subtype == CAM_SUBTYPE_RGB565 || subtype == CAM_SUBTYPE_MJPG || outputBytes == 0 ||
        outputBytes > frameLength) {
        return Dropped(bytesReturned);
    }
    bool snapshotFromRaw = false;
    switch (subtype) {
    case CAM_SUBTYPE_I420:
        if (available < CamYuy2Bytes(width, height)) return Dropped(bytesReturned);
        CamYuy2ToI420(frame, picture, width, height);
        snapshotFromRaw = true;
        break;
    case CAM_SUBTYPE_YUY2:
        if (tv) {
            if (!TvFieldsToYuy2(context, picture, available, rawLength - context->RawDataOffset, width, height)) {
                return Dropped(bytesReturned);
            }
        } else if (available < outputBytes) {
            return Dropped(bytesReturned);
        }
        std::memcpy(frame, picture, outputBytes);
        snapshotFromRaw = true;
        break;
    case CAM_SUBTYPE_RGB24:
        if (!RawToRgb24(context, frame, picture, available, width, height)) return Dropped(bytesReturned);
        if (InterlockedExchange(&context->SnapshotRequest, 0) != 0) CamDumpSnapshot(context, frame, outputBytes, TRUE);
        break;
    default:  // Y411 and anything else uncompressed: as it came
        if (available < outputBytes) return Dropped(bytesReturned);
        std::memcpy(frame, picture, outputBytes);
        snapshotFromRaw = true;
        break;
    }
    if (snapshotFromRaw && available >= CamYuy2Bytes(width, height) &&
        InterlockedExchange(&context->SnapshotRequest, 0) != 0) {
        CamDumpSnapshot(context, picture, available, FALSE);
    }
    *bytesReturned = outputBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CamProcessRawStillFrame(PCAMERA_CONTEXT context, PUCHAR frame, ULONG frameLength, PUCHAR raw,
                                 ULONG rawLength, ULONG received, PULONG bytesReturned)
{
    (void)rawLength;
    *bytesReturned = 0;
    const ULONG width = context->StillWidth;
    const ULONG height = context->StillHeight;
    const ULONG outputBytes = CamRgb24Bytes(width, height);
    bool delivered = false;
    if (CamReadField(context->StillInProgress) && !(!CamReadField(context->Testmode) && ConsumeCounter(context->StillSkipCount)) &&
        context->WorkBuffer != nullptr && frame != nullptr && raw != nullptr && outputBytes != 0 &&
        outputBytes <= frameLength) {
        if (CamReadField(context->Mode) == CAM_MODE_JPEG) {
            // The still must be the still pin's size: the decoder writes the
            // whole decoded picture.
            delivered = Decode(context, raw, received) && context->Decoder->PlaneWidth == width &&
                        context->Decoder->PlaneHeight == height && Convert(context, frame, frameLength, CAM_SUBTYPE_RGB24);
            if (delivered) FlipRows(frame, width * 3, height, context->WorkBuffer);
        } else if (context->RawDataOffset < received) {
            PUCHAR picture = raw + context->RawDataOffset;
            const ULONG available = received - context->RawDataOffset;
            ULONG sourceWidth = width, sourceHeight = height;
            if (width == 176) {
                sourceWidth = 160;
                sourceHeight = 120;
            } else if (width == 352) {
                sourceWidth = 320;
                sourceHeight = 240;
            } else if (width == 800 || width == 1024) {
                sourceWidth = 640;
                sourceHeight = 480;
            }
            bool ready = true;
            if (sourceWidth != width) {
                // Resized in place: the raw buffer holds the larger picture.
                ready = available >= CamYuy2Bytes(sourceWidth, sourceHeight) &&
                        context->RawDataOffset + CamYuy2Bytes(width, height) <= rawLength &&
                        CamRescaleYuy2(context->WorkBuffer, CAM_WORK_BUFFER_SIZE, picture, sourceWidth, sourceHeight,
                                       width, height) == 1;
            }
            const ULONG after = sourceWidth != width ? CamYuy2Bytes(width, height) : available;
            delivered = ready && RawToRgb24(context, frame, picture, after, width, height);
            if (delivered && InterlockedExchange(&context->SnapshotRequest, 0) != 0) {
                CamDumpSnapshot(context, frame, outputBytes, TRUE);
            }
        }
    }
    if (delivered) {
        *bytesReturned = outputBytes;
        CamWriteField(context->StillSkipCount, CamReadField(context->StillSkipCount) + 2);
        CamEndStill(context);
        return STATUS_SUCCESS;
    }
    if (InterlockedIncrement(&context->FailedStillFrames) > 15) {
        CamWriteField(context->StillInProgress, 0);
        CamWriteField(context->StillArmed, 1);
        CamEndStill(context);
    }
    return Dropped(bytesReturned);
}
