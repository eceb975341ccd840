// The camera framework's own records: the device extension, the channel of
// each open stream, the transfer records of the isochronous and bulk engine,
// and the read extension behind every stream request. The camera layer never
// sees these; it gets its context (which lies behind the device extension)
// and its frame context (behind the read extension).
//
// Locks, in the order they may nest (never the other way round):
//   device->CurrentReadLock  >  channel->PendingReadsLock, device->FrameListLock
// One current-read lock serves both channels: the video stream's packets
// fill the still stream's reads too.
//   pipe->Lock and device->ControlQueueLock are taken alone.
// The channel semaphore (PASSIVE_LEVEL only) serialises prepare, start,
// stop, reset, pipe abort and port requests; the USB call semaphore one
// synchronous USB request at a time.
#pragma once

#include "usbcamd.h"

struct CAMFW_DEVICE_EXTENSION;
struct CAMFW_CHANNEL_EXTENSION;

inline constexpr ULONG CAMFW_POOL_TAG = MAKEFOURCC('W', 'd', 'm', ' ');

inline constexpr ULONG CAMFW_DEVICE_SIGNATURE = 0x45564544;    // "DEVE"
inline constexpr ULONG CAMFW_CHANNEL_SIGNATURE = 0x4348414E;   // "NAHC"
inline constexpr ULONG CAMFW_TRANSFER_SIGNATURE = 0x5452414E;  // "NART"
inline constexpr ULONG CAMFW_READ_SIGNATURE = 0x45425253;      // "SRBE"

inline constexpr ULONG CAMFW_MAX_STREAMS = 2;
inline constexpr ULONG CAMFW_VIDEO_STREAM = 0;
inline constexpr ULONG CAMFW_STILL_STREAM = 1;

// Device states: any nonzero state lets USB requests through.
inline constexpr LONG CAMFW_DEVICE_REMOVED = 0;
inline constexpr LONG CAMFW_DEVICE_STARTING = 1;
inline constexpr LONG CAMFW_DEVICE_STARTED = 2;

// Channel flags.
inline constexpr LONG CAMFW_CHANNEL_STOP_REQUESTED = 0x01;
inline constexpr LONG CAMFW_CHANNEL_IDLE_WAIT = 0x04;
inline constexpr LONG CAMFW_CHANNEL_TIMER_ARMED = 0x08;

// Pipe types as the endpoint's attributes give them.
inline constexpr UCHAR CAMFW_PIPE_ISOCHRONOUS = 1;
inline constexpr UCHAR CAMFW_PIPE_BULK = 2;
inline constexpr UCHAR CAMFW_PIPE_INTERRUPT = 3;

// Isochronous packets per transfer.
inline constexpr ULONG CAMFW_WIDE_PACKETS = 128;
inline constexpr ULONG CAMFW_NARROW_PACKETS = 32;

// The time-outs and periods of the engine, in milliseconds.
inline constexpr LONG CAMFW_USB_CALL_TIMEOUT_MS = 1000;
inline constexpr LONG CAMFW_STOP_TIMEOUT_MS = 8000;
inline constexpr LONG CAMFW_PORT_TIMEOUT_MS = 30;
inline constexpr LONG CAMFW_RESUBMIT_DELAY_MS = 2;
inline constexpr LONG CAMFW_VIDEO_WATCHDOG_MS = 250;
inline constexpr LONG CAMFW_STILL_WATCHDOG_MS = 290;
inline constexpr LONG CAMFW_REARM_DELAY_MS = 100;  // before a failed loop-back transfer goes out again

// One pipe of the selected interface.
struct CAMFW_PIPE_RECORD {
    UCHAR PipeType;
    UCHAR DirectionIn;
    USHORT MaximumPacketSize;
    USBCAMD_Pipe_Config_Descriptor Config;  // what the camera layer said of the pipe
    KSPIN_LOCK Lock;                        // guards the two lists
    LIST_ENTRY InFlight;                    // bulk and interrupt transfers out on the pipe
    LIST_ENTRY Waiting;                     // transfers kept for a restart
};

// Transfer record states (bulk and interrupt).
inline constexpr ULONG CAMFW_TRANSFER_CANCELLING = 0x01;

// A transfer: one of the two isochronous transfers (or bulk buffers) of a
// channel, or a stand-alone bulk or interrupt transfer of the camera layer.
struct CAMFW_TRANSFER_EXTENSION {
    ULONG Signature;
    LIST_ENTRY ListEntry;  // on a pipe's in-flight or waiting list (pipe lock)
    volatile LONG PendingCount;

    // Written by the camera layer's packet routine for the packet in work
    // (under the channel's current-request lock).
    ULONG PacketFlags;
    ULONG ValidDataOffset;
    BOOLEAN NewFrame;

    // Isochronous: the pool block holds the sync area, then the data area.
    ULONG BufferSize;
    PUCHAR DataBuffer;
    PUCHAR SyncBuffer;  // also the start of the block
    ULONG PacketCount;
    PURB SyncUrb;
    PURB DataUrb;
    PIRP SyncIrp;  // null without a sync pipe
    PIRP DataIrp;
    PUCHAR UrbBlock;
    KTIMER ResubmitTimer;
    KDPC ResubmitDpc;
    volatile LONG ResubmitArmed;  // the timer is set and its DPC has not taken it

    // Bulk and interrupt.
    ULONG Remaining;
    ULONG ChunkLength;
    ULONG BytesDone;
    PUCHAR Position;
    PUCHAR SavedPosition;  // where a bounce-buffer read belongs
    ULONG PipeIndex;
    BOOLEAN Bounce;
    PUCHAR BounceBuffer;
    PVOID Buffer;  // the caller's buffer and length, for a restart
    ULONG Length;
    KEVENT CancelEvent;
    volatile LONG StateFlags;
    PCOMMAND_COMPLETE_FUNCTION CompletionRoutine;
    PVOID CompletionContext;
    BOOLEAN LoopBack;
    BOOLEAN Interrupt;
    WORK_QUEUE_ITEM RearmItem;  // a failed loop-back transfer is sent again from here

    CAMFW_DEVICE_EXTENSION* Device;
    CAMFW_CHANNEL_EXTENSION* Channel;  // null for a stand-alone transfer
};

// The extension of every stream request. The camera layer's frame context
// follows it.
struct CAMFW_READ_EXTENSION {
    ULONG Signature;
    LIST_ENTRY ListEntry;  // pending list, or the device's frame list
    PIRP Irp;
    PHW_STREAM_REQUEST_BLOCK Srb;
    ULONG StreamNumber;
    ULONG PacketCount;
    PUCHAR RawBuffer;
    ULONG RawBufferSize;
    ULONG RawFrameLength;  // what the camera layer was given at the frame's start
    ULONG PayloadBytes;
    ULONG WritePosition;
    BOOLEAN DropFrame;
    BOOLEAN StillFrame;
    LONGLONG FramesCaptured;
    CAMFW_CHANNEL_EXTENSION* Channel;
    ULONG TimeoutOriginal;  // the time-out the request was queued with
};

inline constexpr ULONG CamFwAlign(ULONG size) { return (size + 15u) & ~15u; }
inline constexpr ULONG CAMFW_READ_EXTENSION_SIZE = CamFwAlign(sizeof(CAMFW_READ_EXTENSION));

inline PVOID CamFwFrameContext(CAMFW_READ_EXTENSION* read)
{
    return reinterpret_cast<PUCHAR>(read) + CAMFW_READ_EXTENSION_SIZE;
}

// The stream class's per-stream extension: one channel per open stream.
struct CAMFW_CHANNEL_EXTENSION {
    ULONG Signature;
    CAMFW_DEVICE_EXTENSION* Device;
    PHW_STREAM_OBJECT StreamObject;

    volatile LONG Flags;        // CAMFW_CHANNEL_*
    volatile LONG StreamError;  // set by any transfer failure
    volatile LONG Streaming;
    volatile LONG Prepared;
    LONG VirtualStill;  // the still stream shares the video stream's pipe
    volatile LONG CurrentFrameIsStill;
    KEVENT IdleEvent;
    KEVENT StopEvent;
    KTIMER Timer;  // the watchdog
    KDPC TimerDpc;

    CAMFW_READ_EXTENSION* CurrentRead;  // the read being filled (device->CurrentReadLock)
    CAMFW_TRANSFER_EXTENSION Transfer[2];
    LIST_ENTRY PendingReads;  // PendingReadsLock
    KSPIN_LOCK PendingReadsLock;

    ULONG RawFrameLength;
    UCHAR StreamNumber;
    UCHAR DataPipeType;
    LONG SyncPipe;  // -1: none
    LONG DataPipe;
    HANDLE MasterClock;
    KS_FRAME_INFO FrameInfo;
    KS_VIDEOINFOHEADER* VideoInfoHeader;  // pool copy of the stream's format
    KSSTATE State;
    PHW_RECEIVE_STREAM_DATA_SRB CamDataHandler;  // the camera layer's, called first
    PHW_RECEIVE_STREAM_CONTROL_SRB CamControlHandler;
    ULONG NextStartFrame;
    volatile LONGLONG FramesCaptured;
    BOOLEAN FirstFrame;
    BOOLEAN NoRawProcessing;
    volatile LONG StoppedByCamera;
    LONGLONG LastPresentationTime;
    ULONG BulkIndex;  // 0 or 1

    // A bulk stream moves one frame at a time: a read of the raw frame
    // length into one of the two transfer records, then the frame work item
    // hands the frame on and starts the read into the other. BulkActive is
    // 1 from the start until that chain ends (stop, idle wait, error); the
    // watchdog counts it as a transfer in flight.
    volatile LONG BulkActive;
    volatile LONG BulkKept;  // stopped to be started again with the kept transfers
    WORK_QUEUE_ITEM BulkFrameItem;
};

// The stream class's device extension. The camera layer's context follows it.
struct CAMFW_DEVICE_EXTENSION {
    ULONG Signature;
    CAMFW_CHANNEL_EXTENSION* Channels[CAMFW_MAX_STREAMS];  // null while a stream is closed

    LIST_ENTRY ControlQueue[CAMFW_MAX_STREAMS];  // ControlQueueLock
    LONG ControlInWork[CAMFW_MAX_STREAMS];
    KSPIN_LOCK ControlQueueLock;

    KSPIN_LOCK CurrentReadLock;  // both channels' CurrentRead, the packet loop

    LIST_ENTRY FrameList;  // finished frames for the frame thread (FrameListLock)
    KSPIN_LOCK FrameListLock;
    KSEMAPHORE FrameSemaphore;
    volatile BOOLEAN StopFrameThread;
    // Still frames that began while no still read waited: the frame thread
    // tells the camera layer of each (a raw frame without buffers), so that
    // a still nobody reads is given up like one whose frames fail.
    volatile LONG LostStillFrames;
    PKTHREAD FrameThread;
    KSEMAPHORE FrameThreadStopped;

    volatile LONG ResetCounter[CAMFW_MAX_STREAMS];  // -1: no reset queued
    KSEMAPHORE ChannelSemaphore;
    KSEMAPHORE UsbCallSemaphore;
    ULONG NumberOfStreams;
    volatile LONG DeviceState;
    LONG OpenCount[CAMFW_MAX_STREAMS];

    PDEVICE_OBJECT LowerDevice;  // receives every USB request
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT Pdo;  // the bus's device (registry, interfaces)

    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
    ULONG SavedMaxPacketSize;

    LONG SyncPipe;  // pipe roles, -1 until parsed
    LONG IsoPipe;
    UCHAR IsoStreamNumber;
    LONG BulkPipe;
    UCHAR BulkStreamNumber;
    BOOLEAN StillMultiplexed;

    volatile BOOLEAN SurpriseRemoved;
    ULONG PowerState;  // DEVICE_POWER_STATE
    ULONG ControlFlags;
    USBCAMD_DEVICE_DATA2 DeviceData;
    ULONG Version;
    ULONG WideTransfer;  // 1: 128 packets a transfer, 0: 32
    ULONG PipeCount;
    CAMFW_PIPE_RECORD* Pipes;

    volatile LONG EventCount;
    UNICODE_STRING StillInterfaceLink;
    PKSEVENT_ENTRY EventEntry;
};

inline constexpr ULONG CAMFW_CONTEXT_OFFSET = CamFwAlign(sizeof(CAMFW_DEVICE_EXTENSION));

inline PVOID CamFwCameraContext(CAMFW_DEVICE_EXTENSION* device)
{
    return reinterpret_cast<PUCHAR>(device) + CAMFW_CONTEXT_OFFSET;
}

inline CAMFW_DEVICE_EXTENSION* CamFwDeviceFromContext(PVOID cameraContext)
{
    return reinterpret_cast<CAMFW_DEVICE_EXTENSION*>(static_cast<PUCHAR>(cameraContext) - CAMFW_CONTEXT_OFFSET);
}

// ---- between the framework's parts ----

// Device side.
NTSTATUS CamFwCallUsbd(CAMFW_DEVICE_EXTENSION* device, PURB urb);
VOID CamFwSignalStillEvent(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwRemoveDevice(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwIsoStreamRestart(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwIsoStreamStop(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwQueryInterface(CAMFW_DEVICE_EXTENSION* device, PIRP irp);
NTSTATUS CamFwDeviceEventHandler(PHW_EVENT_DESCRIPTOR eventDescriptor);

// Stream side.
NTSTATUS CamFwOpenStream(PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamFwCloseStream(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwCancelPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwTimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwCompleteReadSrb(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read, NTSTATUS status,
                          ULONG bytesReturned);
BOOLEAN USBCAMD_SetVideoFormat(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb);
VOID CamFwCompleteStreamSrb(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);

// Transfer engine.
NTSTATUS CamFwPrepareChannel(CAMFW_CHANNEL_EXTENSION* channel, PVOID format);
NTSTATUS CamFwUnprepareChannel(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwStartChannel(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwStopChannel(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwStopChannelLocked(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwStartIsoStream(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwResetPipes(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwAbortPipe(CAMFW_DEVICE_EXTENSION* device, LONG pipe);
NTSTATUS CamFwResetPipe(CAMFW_DEVICE_EXTENSION* device, LONG pipe);
NTSTATUS CamFwStartBulkStream(CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwBuildBulkTransfer(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer, ULONG length);
VOID CamFwFreeBulkTransfer(CAMFW_TRANSFER_EXTENSION* transfer);
// Stops a streaming channel's transfers and waits until none is in flight
// (8 s at most); the channel stays streaming, to be started again.
NTSTATUS CamFwQuiesceChannel(CAMFW_CHANNEL_EXTENSION* channel);
bool CamFwTransfersInFlight(const CAMFW_CHANNEL_EXTENSION* channel);
NTSTATUS CamFwStopAllPipes(CAMFW_DEVICE_EXTENSION* device, BOOLEAN keep);
NTSTATUS CamFwRestartKeptTransfers(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwCancelPipeTransfers(CAMFW_DEVICE_EXTENSION* device, ULONG pipeIndex, BOOLEAN keep);
NTSTATUS CamFwGetPortStatus(CAMFW_DEVICE_EXTENSION* device, PULONG portStatus);
NTSTATUS CamFwEnablePort(CAMFW_DEVICE_EXTENSION* device);
NTSTATUS CamFwStartFrameThread(CAMFW_DEVICE_EXTENSION* device);
VOID CamFwStopFrameThread(CAMFW_DEVICE_EXTENSION* device);
VOID CamFwQueueFrame(CAMFW_DEVICE_EXTENSION* device, CAMFW_CHANNEL_EXTENSION* channel, CAMFW_READ_EXTENSION* read,
                     BOOLEAN still);
VOID CamFwQueueReset(CAMFW_CHANNEL_EXTENSION* channel);
VOID CamFwProcessIsoPackets(CAMFW_CHANNEL_EXTENSION* channel, CAMFW_TRANSFER_EXTENSION* transfer);
NTSTATUS CamFwStartBulkTransfer(CAMFW_DEVICE_EXTENSION* device, CAMFW_CHANNEL_EXTENSION* channel,
                                CAMFW_TRANSFER_EXTENSION* transfer, ULONG pipeIndex, PVOID buffer, ULONG length,
                                PCOMMAND_COMPLETE_FUNCTION completion, PVOID context, BOOLEAN loopBack);
NTSTATUS USBCAMD_WaitOnDeviceEvent(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG bufferLength,
                                   PCOMMAND_COMPLETE_FUNCTION eventComplete, PVOID eventContext, BOOLEAN loopBack);
NTSTATUS USBCAMD_BulkReadWrite(PVOID deviceContext, USHORT pipeIndex, PVOID buffer, ULONG bufferLength,
                               PCOMMAND_COMPLETE_FUNCTION commandComplete, PVOID commandContext);
NTSTATUS USBCAMD_CancelBulkReadWrite(PVOID deviceContext, ULONG pipeIndex);
NTSTATUS USBCAMD_SetIsoPipeState(PVOID deviceContext, ULONG pipeStateFlags);

// A USB status that failed the transfer: any value above 0xBFFFFFFF.
inline bool CamFwUsbError(USBD_STATUS status) { return static_cast<ULONG>(status) > 0xBFFFFFFFu; }

// Waits helpers (relative milliseconds).
inline LARGE_INTEGER CamFwRelativeMs(LONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}
