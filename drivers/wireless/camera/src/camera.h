// The camera layer of usbqn740_w: its per-device context and the routines
// that plug into the camera framework (the callbacks), face the stream class
// (adapter requests, formats, property sets), talk to the bridge and the
// sensor behind it, and turn raw frames into the pins' formats.
//
// Shared state without a lock: the still and drop counters, the snapshot
// request, the button status and the picture settings are single 32-bit
// fields written by one context and read by others (packet routine at
// DISPATCH_LEVEL, frame thread, polling threads, property requests); they
// are read and written with the Cam*Field helpers, whole, never in parts.
#pragma once

#include "dshow/vendorcolor_record.h"
#include "kernel/kernel.h"
#include "kernel/ks_media.h"
#include "kernel/stream_class.h"
#include "usb/usb.h"
#include "mjpg/jpeg_decoder.h"
#include "usbcamd.h"

inline constexpr ULONG CAM_CONTEXT_SIGNATURE = 0x45544E49;  // "INTE"
inline constexpr ULONG CAM_POOL_TAG = MAKEFOURCC('W', 'd', 'm', ' ');
inline constexpr ULONG CAM_SNAPSHOT_POOL_TAG = MAKEFOURCC('I', 'T', 'S', '\0');

// Output subtypes: a FOURCC, or the first field of the RGB media subtypes.
inline constexpr ULONG CAM_SUBTYPE_I420 = MAKEFOURCC('I', '4', '2', '0');
inline constexpr ULONG CAM_SUBTYPE_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
inline constexpr ULONG CAM_SUBTYPE_Y411 = MAKEFOURCC('Y', '4', '1', '1');
inline constexpr ULONG CAM_SUBTYPE_MJPG = MAKEFOURCC('M', 'J', 'P', 'G');
inline constexpr ULONG CAM_SUBTYPE_RGB24 = 0xE436EB7D;
inline constexpr ULONG CAM_SUBTYPE_RGB565 = 0xE436EB7B;

// Mode word: how frames arrive.
inline constexpr ULONG CAM_MODE_RAW = 0;
inline constexpr ULONG CAM_MODE_JPEG = 4;

// Sensor types (0-13 image sensors, 25 and 26 TV decoders).
inline constexpr USHORT CAM_SENSOR_OV9640 = 0;
inline constexpr USHORT CAM_SENSOR_ICM108T = 1;
inline constexpr USHORT CAM_SENSOR_PO2130N = 2;
inline constexpr USHORT CAM_SENSOR_MI360 = 4;
inline constexpr USHORT CAM_SENSOR_MI1310_SOC = 11;
inline constexpr USHORT CAM_SENSOR_OV9650 = 12;
inline constexpr USHORT CAM_SENSOR_SA7113 = 25;
inline constexpr USHORT CAM_SENSOR_TVP5150 = 26;
inline constexpr USHORT CAM_SENSOR_NAME_COUNT = 27;

inline bool CamIsTvDecoder(USHORT type) { return type == CAM_SENSOR_SA7113 || type == CAM_SENSOR_TVP5150; }

// Sizes of the per-device buffers.
inline constexpr ULONG CAM_WORK_BUFFER_SIZE = 5243904;
inline constexpr ULONG CAM_EVENT_BUFFER_SIZE = 8;
inline constexpr ULONG CAM_REGISTER_TABLE_ENTRIES = 256;

// Frames of the raw (mode 0) stream: the video stream's raw buffer.
inline constexpr ULONG CAM_RAW_WIDE_LENGTH = 0x500000;
inline constexpr ULONG CAM_RAW_WIDE_TESTMODE_LENGTH = 0x780000;
inline constexpr ULONG CAM_RAW_NARROW_LENGTH = 0x281800;  // plus the raw data offset
inline constexpr ULONG CAM_RAW_NARROW_TESTMODE_LENGTH = 0x3C0000;

// The picture settings, each saved under its own registry value name.
struct CAM_PICTURE_SETTINGS {
    LONG Brightness;
    LONG Contrast;
    LONG Gamma;
    LONG Hue;
    LONG Saturation;
    LONG Sharpness;
    LONG WhiteBalance;
    LONG Gain;
    LONG Shutter;
    LONG Rgain;
    LONG Ggain;
    LONG Bgain;
    LONG Mirror;
    LONG Vertical;
    LONG BandWidth;
    LONG Antiflicker;
    LONG AutoExposure;
    LONG BandwidthAuto;
    LONG AutoRGBGain;
    LONG WhiteBalanceAuto;
};

struct CAMERA_CONTEXT {
    ULONG Signature;
    PUSBD_INTERFACE_INFORMATION Interface;  // kept copy; its alternate setting selects bandwidth

    ULONG OutputSubtype;
    volatile LONG SensorWidth;  // the size the sensor is set up for
    volatile LONG SensorHeight;
    ULONG BandwidthFallback;
    ULONG AlternateSetting;

    CAM_PICTURE_SETTINGS Settings;
    UCHAR GammaTable[17];
    CHAR ColorMatrix[9];

    ULONG StreamCount;
    USBCAMD_INTERFACE Framework;  // Interface.Version 0 when the framework did not answer
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT RegistryPdo;  // the bus's device: the driver key
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;

    ULONG StillWidth;
    ULONG StillHeight;
    ULONG VideoWidth;
    ULONG VideoHeight;
    volatile LONG CapturePinOpen;
    volatile LONG StillPinOpen;

    // Stills.
    volatile LONG FailedStillFrames;
    volatile LONG StillInProgress;
    volatile LONG StillArmed;
    volatile LONG StillFlag;  // the frame now arriving goes to the still pin
    PIO_WORKITEM StillWorkItem;
    volatile LONG StillWorkQueued;
    volatile LONG StillSkipCount;
    volatile LONG VideoDropCount;  // frames to drop after a still
    volatile LONG EventDropCount;  // frames to drop after a device event
    volatile LONG JpegFrameComplete;

    LONGLONG CaptureFrameInterval;
    ULONG RawDataOffset;
    ULONG PowerState;
    USHORT SensorType;
    USHORT SelectedRegister;
    ULONG RegisterKind;

    // Packet statistics.
    ULONG FramePackets;
    ULONG BadPackets;
    ULONG FramesStarted;
    ULONG LastFrameSize;
    ULONG CurrentFrameSize;

    PUCHAR EventBuffer;
    PUCHAR ButtonBuffer;
    PUCHAR WorkBuffer;
    volatile LONG SensorClockOn;
    ULONG RegisterTableCount;
    ULONG RegisterTable[CAM_REGISTER_TABLE_ENTRIES];

    volatile LONG Testmode;
    ULONG WideTransfer;

    // The still button's thread.
    PKTHREAD ButtonThread;
    volatile LONG ButtonStop;
    KEVENT ButtonWait;  // never signalled: the poll's clock
    UCHAR LastB301;
    volatile LONG SnapshotRequest;
    volatile LONG ButtonStatus;  // 0 none, 1 pressed without capture pin, 2 with it
    volatile LONG ButtonThreadRunning;

    volatile LONG Mode;
    JpegDecoderState* Decoder;
    PKTHREAD TvThread;
    volatile LONG TvStop;
    KEVENT TvWait;
    volatile LONG Ntsc;
    ULONG OsLevel;
    volatile LONG ReselectBandwidth;

    // Which of the stream-record pairs this device offers.
    ULONG PinPair;
    // Serialises the multi-request sequences of the serial bus.
    KMUTEX BusLock;
    BOOLEAN BusLockReady;
};
using PCAMERA_CONTEXT = CAMERA_CONTEXT*;

inline LONG CamReadField(const volatile LONG& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
inline void CamWriteField(volatile LONG& field, LONG value) { __atomic_store_n(&field, value, __ATOMIC_RELAXED); }

// ---- driver entry and adapter requests ----

VOID CamAdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamInitializationComplete(PCAMERA_CONTEXT context);

// ---- formats ----

inline constexpr ULONG CAM_RANGE_COUNT = 44;
inline constexpr ULONG CAM_PAIR_COUNT = 7;
const KS_DATARANGE_VIDEO& CamRange(ULONG index);
// The ranges of a pair's stream (0 capture, 1 still).
ULONG CamPairRangeCount(ULONG pair, ULONG stream);
const KS_DATARANGE_VIDEO& CamPairRange(ULONG pair, ULONG stream, ULONG index);
// The two stream records of a pair.
const HW_STREAM_INFORMATION& CamPairStreamInfo(ULONG pair, ULONG stream);
ULONG CamChoosePinPair(const CAMERA_CONTEXT* context);
BOOLEAN CamIsFormatSupported(const CAMERA_CONTEXT* context, const KSDATAFORMAT* format, ULONG streamNumber);
NTSTATUS CamGetDataIntersection(const CAMERA_CONTEXT* context, PHW_STREAM_REQUEST_BLOCK srb);

// ---- callbacks ----

NTSTATUS CamInitialize(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
NTSTATUS CamUnInitialize(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
ULONG CamProcessUSBPacketEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, PVOID currentFrameContext,
                            PUSBD_ISO_PACKET_DESCRIPTOR syncPacket, PVOID syncBuffer,
                            PUSBD_ISO_PACKET_DESCRIPTOR dataPacket, PVOID dataBuffer, PBOOLEAN frameComplete,
                            PULONG packetFlag, PULONG validDataOffset);
VOID CamNewVideoFrameEx(PVOID deviceContext, PVOID frameContext, ULONG streamNumber, PULONG frameLength);
NTSTATUS CamProcessRawVideoFrameEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, PVOID frameContext,
                                   PVOID frameBuffer, ULONG frameLength, PVOID rawFrameBuffer, ULONG rawFrameLength,
                                   ULONG numberOfPackets, PULONG bytesReturned, ULONG actualRawFrameLength,
                                   ULONG streamNumber);
NTSTATUS CamStartCaptureEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CamStopCaptureEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CamConfigureEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, PUSBD_INTERFACE_INFORMATION interface,
                        PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, ULONG pipeConfigListSize,
                        PUSBCAMD_Pipe_Config_Descriptor pipeConfig, PUSB_DEVICE_DESCRIPTOR deviceDescriptor);
NTSTATUS CamSaveState(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
NTSTATUS CamRestoreState(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
NTSTATUS CamAllocateBandwidthEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, PULONG rawFrameLength,
                                PVOID format, ULONG streamNumber);
NTSTATUS CamFreeBandwidthEx(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext, ULONG streamNumber);
NTSTATUS CamReselectBandwidth(PCAMERA_CONTEXT context);
extern const USBCAMD_DEVICE_DATA2 gCamDeviceData;

// ---- stills, events, polling threads ----

VOID CamBeginStill(PCAMERA_CONTEXT context);
VOID CamEndStill(PCAMERA_CONTEXT context);
VOID CamQueueStillWork(PCAMERA_CONTEXT context);
NTSTATUS CamDeviceEventComplete(PVOID deviceContext, PVOID context, NTSTATUS status);
NTSTATUS CamStartButtonThread(PCAMERA_CONTEXT context);
VOID CamStopButtonThread(PCAMERA_CONTEXT context);
NTSTATUS CamStartTvStandardThread(PCAMERA_CONTEXT context);
VOID CamStopTvStandardThread(PCAMERA_CONTEXT context);
// The still pin closed: a still in progress ends, so the video pin gets its
// frames again.
VOID CamStillPinClosed(PCAMERA_CONTEXT context);

// ---- registers (vendor requests) ----

NTSTATUS CamWriteBridgeReg(PCAMERA_CONTEXT context, USHORT address, UCHAR value);
NTSTATUS CamReadBridgeReg(PCAMERA_CONTEXT context, USHORT address, PUCHAR value);
// Pages 0x25, 0x26, 0xA0, 0x4A.
NTSTATUS CamWritePageReg(PCAMERA_CONTEXT context, UCHAR page, USHORT address, UCHAR value);
NTSTATUS CamReadPageReg(PCAMERA_CONTEXT context, UCHAR page, USHORT address, PUCHAR value);
NTSTATUS CamWriteWideReg(PCAMERA_CONTEXT context, USHORT address, USHORT value);
NTSTATUS CamReadWideReg(PCAMERA_CONTEXT context, USHORT address, PUSHORT value);
// 1 on success, 0 on failure.
ULONG CamReadSensorReg(PCAMERA_CONTEXT context, UCHAR reg, PUSHORT value);
ULONG CamWriteSensorReg(PCAMERA_CONTEXT context, UCHAR reg, USHORT value);
VOID CamDelayMs(ULONG milliseconds);
VOID CamLockBus(PCAMERA_CONTEXT context);
VOID CamUnlockBus(PCAMERA_CONTEXT context);

// ---- sensor detection and set-up ----

const WCHAR* CamSensorName(USHORT type);
NTSTATUS CamDetectSensor(PCAMERA_CONTEXT context);
NTSTATUS CamInitBridgeControl(PCAMERA_CONTEXT context);
NTSTATUS CamInitSensor(PCAMERA_CONTEXT context);
NTSTATUS CamReadRegisterTable(PCAMERA_CONTEXT context, const WCHAR* path);
NTSTATUS CamRunRegisterTable(PCAMERA_CONTEXT context, ULONG count, const ULONG* entries);
VOID CamParkSensor(PCAMERA_CONTEXT context);

// ---- settings ----

NTSTATUS CamLoadSettings(PCAMERA_CONTEXT context, const WCHAR* path);
NTSTATUS CamSaveSettings(PCAMERA_CONTEXT context, const WCHAR* path);
NTSTATUS CamLoadDefaultSet(PCAMERA_CONTEXT context);
VOID CamApplyPictureSettings(PCAMERA_CONTEXT context);
// A DWORD under the driver key's `path`; `fallback` when missing or not 4 bytes.
LONG CamReadRegistryDword(PCAMERA_CONTEXT context, const WCHAR* path, const WCHAR* name, LONG fallback);

// ---- property sets ----

VOID CamDevicePropertyDispatch(PCAMERA_CONTEXT context, PHW_STREAM_REQUEST_BLOCK srb, BOOLEAN set);
extern KSPROPERTY_SET gCamDevicePropertySets[3];
NTSTATUS CamSensorSettingByIndex(PCAMERA_CONTEXT context, QN_CAMERA_SETTING* block);
// Brightness, contrast, saturation and hue set through `block`, 50 ms
// apart; the block is left holding the last (hue) set.
VOID CamApplyPictureSettingsWith(PCAMERA_CONTEXT context, QN_CAMERA_SETTING* block);

// ---- frames ----

NTSTATUS CamProcessRawVideoFrame(PCAMERA_CONTEXT context, PUCHAR frame, ULONG frameLength, PUCHAR raw, ULONG rawLength,
                                 ULONG received, PULONG bytesReturned);
NTSTATUS CamProcessRawStillFrame(PCAMERA_CONTEXT context, PUCHAR frame, ULONG frameLength, PUCHAR raw,
                                 ULONG rawLength, ULONG received, PULONG bytesReturned);

// ---- snapshots ----

NTSTATUS CamDumpSnapshot(PCAMERA_CONTEXT context, const UCHAR* source, ULONG length, BOOLEAN sourceIsRgb24);
NTSTATUS CamDumpJpegSnapshot(PCAMERA_CONTEXT context, ULONG width, ULONG height);
NTSTATUS CamWriteDumpFile(PCAMERA_CONTEXT context, const UCHAR* buffer, ULONG size);

// Memory for the image primitives: paged pool of the driver's tag.
void* CamIppAllocate(std::size_t bytes);
void CamIppFree(void* block);
