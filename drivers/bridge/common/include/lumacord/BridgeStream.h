// The stream base every pin of the bridge drivers derives from: its stream
// information and data ranges, the read-request queue, the state machine,
// format checks and intersection, the connection and dropped-frames
// properties, the stream time, and the ChipClient record through which the
// chip object pulls and returns the pin's buffers.
//
// A pin gives: its ranges and stream information (at InitializePin), and
// may override the frame count and size, opening and closing its chip path,
// starting and stopping, the buffer completion (its stream header), format
// checks and intersection, and the video-control flags.
#pragma once

#include "driverworks/list.h"
#include "driverworks/spinlock.h"
#include "driverworks/stream.h"
#include "lumacord/AsicBase.h"
#include "lumacord/ChipClient.h"

// What the stream base asks of its adapter.
class CBridgeAdapterHooks {
public:
    virtual VOID AddOpenStream() = 0;
    virtual VOID ReleaseOpenStream() = 0;

protected:
    ~CBridgeAdapterHooks() = default;
};

// A request's link in its stream's read queue (its per-request extension).
struct ReadLink {
    LIST_ENTRY link;
    PHW_STREAM_REQUEST_BLOCK srb;
};

inline constexpr ULONG kRangeSlots = 40;
inline constexpr ULONG kRangeSlotBytes = 320;

// FOURCCs of the formats the pins offer.
inline constexpr DWORD kFourccYuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');
inline constexpr DWORD kFourccI420 = MAKEFOURCC('I', '4', '2', '0');
inline constexpr DWORD kFourccVad1 = MAKEFOURCC('V', 'A', 'D', '1');
inline constexpr DWORD kFourccVad2 = MAKEFOURCC('V', 'A', 'D', '2');
inline constexpr DWORD kFourccVad3 = MAKEFOURCC('V', 'A', 'D', '3');
inline constexpr DWORD kFourccRaw8 = MAKEFOURCC('R', 'A', 'W', '8');

// The format codes a stored video format maps to.
enum FormatCode : LONG { kFormatRgb24 = 0, kFormatRgb555 = 1, kFormatYuy2 = 2, kFormatI420 = 3, kFormatVad = 4, kFormatOther = -1 };

// A property item a stream-class driver declares: get and set as yes/no,
// the minimum property and data sizes, and the value description.
inline KSPROPERTY_ITEM PropertyItem(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData,
                                    const KSPROPERTY_VALUES* values = nullptr, ULONG serializedSize = 0)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = get;
    item.MinProperty = minProperty;
    item.MinData = minData;
    item.SetSupported = set;
    item.Values = values;
    item.SerializedSize = serializedSize;
    return item;
}

// The DIB size of a picture: |height| rows of the width's bits, each
// rounded up to 4 bytes.
ULONG DibSize(LONG width, LONG height, WORD bitCount);

class CBridgeStream : public DwStream {
public:
    CBridgeStream();
    ~CBridgeStream() override = default;

    // Once, at device start.
    VOID Bind(CBridgeAdapterHooks* adapter, CAsicBase* chip);

    // ---- the stream's requests ----
    VOID ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS GetState(PKSSTATE state) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS ProposeDataFormat(PKSDATAFORMAT format) override;
    VOID ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS OpenStream(PKSDATAFORMAT format) override;
    NTSTATUS CloseStream() override;
    VOID CancelRequest(PHW_STREAM_REQUEST_BLOCK srb) override;
    VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS DataIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned) override;

    // ---- the pin's operations ----
    virtual VOID InitStreamInfo(ULONG mediaSpecificSize);
    virtual VOID QueueReadRequest(PHW_STREAM_REQUEST_BLOCK srb);
    virtual PHW_STREAM_REQUEST_BLOCK NextReadRequest();
    virtual ULONG GetFrameCount() { return 1; }
    virtual ULONG GetFrameSize() { return bitmap_.biSizeImage; }
    virtual ULONG OpenChipPath() { return 0; }
    virtual VOID CloseChipPath() {}
    virtual VOID ResetCounters();
    virtual NTSTATUS StartStreaming();
    virtual NTSTATUS StopStreaming();
    virtual BOOLEAN GetNextBuffer(PUCHAR* buffer, PVOID* request, PULONG frameSize);
    virtual VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32);
    virtual BOOLEAN VerifyFormat(PKSDATAFORMAT format);
    virtual ULONG GetVideoControlCaps() { return videoCaps_; }
    virtual VOID SetVideoControlMode(ULONG mode) { videoMode_ = mode; }
    virtual ULONG GetVideoControlMode() { return videoMode_; }

    // ---- services ----
    ULONGLONG GetStreamTime();
    LONG GetFormatCode() const;
    VOID CancelAllReads();
    VOID SuspendStream();
    VOID ResumeStream();
    KSSTATE State() const { return state_; }
    bool Opened() const { return opened_; }
    bool Running() const { return running_; }
    bool Suspended() const { return suspended_; }
    ULONG QueuedReads();
    ChipClient& Client() { return client_; }
    const KS_BITMAPINFOHEADER& Bitmap() const { return bitmap_; }
    LONGLONG FrameDuration() const { return frameDuration_; }
    bool Interlaced() const { return interlaced_; }
    const KS_VBIINFOHEADER& Vbi() const { return vbi_; }
    const WAVEFORMATEX& Wave() const { return wave_; }
    ULONG RangeCount() const { return rangeCount_; }
    PKSDATARANGE Range(ULONG i) const { return rangePointers_[i]; }

    // ---- range builders (appends past 40 ranges are ignored) ----
    struct VideoRange {
        const GUID* subtype;
        DWORD compression;
        ULONG standards;
        LONG inputWidth, inputHeight;
        LONG minWidth, minHeight, maxWidth, maxHeight;
        LONG granularityX, granularityY;
        LONG defaultWidth, defaultHeight;
        LONG minFps, maxFps;
        BOOL fixedSize, temporal;
        WORD bits;
    };
    VOID AddVideoRange(const VideoRange& r);
    VOID AddVideoRange2(const VideoRange& r, DWORD interlaceFlags, DWORD aspectX, DWORD aspectY);
    VOID AddAudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minFrequency, ULONG maxFrequency);
    // A range slot of its own shape (analog video, VBI); null when full.
    PVOID AddRawRange(ULONG bytes);

protected:
    static BOOLEAN ClientGetNextBuffer(PVOID context, PUCHAR* buffer, PVOID* request, PULONG frameSize);
    static VOID ClientCompleteBuffer(PVOID context, PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32);
    static ULONGLONG ClientStreamTime(PVOID context);
    static VOID ClientFlush(PVOID context);
    // The stream header of a request (and the media-specific part behind it).
    static PKSSTREAM_HEADER Header(PVOID request)
    {
        return static_cast<PHW_STREAM_REQUEST_BLOCK>(request)->CommandData.DataBufferArray;
    }
    VOID CompleteRead(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) { CompleteRequest(srb, status); }
    // Stores the format's parts the pins read.
    VOID StoreFormat(PKSDATAFORMAT format);
    // The allocator framing's extra bytes: 0 for YUY2 and I420, else 4.
    ULONG FramingPad() const;
    NTSTATUS VideoIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned);
    // For pins with a start of their own.
    VOID MarkRunning(bool running) { running_ = running; }
    VOID RecordState(KSSTATE state) { state_ = state; }
    ULONG LastFramingPad() const { return lastFramingPad_; }

    CBridgeAdapterHooks* adapter_ = nullptr;
    CAsicBase* chip_ = nullptr;
    ChipClient client_{};
    LONGLONG pictureNumber_ = 0;
    LONGLONG dropCount_ = 0;
    ULONG videoCaps_ = 0;
    ULONG videoMode_ = 0;
    KSPROPERTY_SET streamSets_[3] = {};
    ULONG streamSetCount_ = 0;

private:
    // One control request at a time: the thread handling one takes the
    // ones that arrive meanwhile.
    bool EnterOrQueue(PHW_STREAM_REQUEST_BLOCK srb);
    PHW_STREAM_REQUEST_BLOCK NextOrIdle();

    alignas(8) BYTE rangeStorage_[kRangeSlots][kRangeSlotBytes] = {};
    PKSDATAFORMAT rangePointers_[kRangeSlots] = {};
    ULONG rangeCount_ = 0;

    DwSpinLock readLock_;
    DwList<ReadLink> reads_;  // guarded by readLock_

    DwSpinLock controlLock_;
    DwList<ReadLink> controls_;  // guarded by controlLock_
    bool controlBusy_ = false;   // guarded by controlLock_

    KSSTATE state_ = KSSTATE_STOP;
    bool opened_ = false;
    bool running_ = false;
    bool wasRunning_ = false;
    bool suspended_ = false;

    LONGLONG frameDuration_ = 1;
    KS_BITMAPINFOHEADER bitmap_{};
    bool interlaced_ = false;
    KS_VBIINFOHEADER vbi_{};
    WAVEFORMATEX wave_{};
    GUID subtype_{};
    ULONG lastFramingPad_ = 0;
};
