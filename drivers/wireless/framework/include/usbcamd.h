// The USB camera minidriver interface: what a camera layer registers (the
// version-2 callback table) and the services it calls, as published for USB
// camera minidrivers. The driver carries its own provider of this interface
// (the camera framework); records that hold pointers keep this platform's
// pointer size, so code sizes them with sizeof.
#pragma once

#include "kernel/kernel.h"
#include "kernel/ks_media.h"
#include "kernel/stream_class.h"
#include "usb/usb.h"

// ---- pipes and streams ----

struct USBCAMD_Pipe_Config_Descriptor {
    CHAR StreamAssociation;  // USBCAMD_VIDEO_STREAM, USBCAMD_STILL_STREAM or both
    UCHAR PipeConfigFlags;   // USBCAMD_*_PIPE
};
using PUSBCAMD_Pipe_Config_Descriptor = USBCAMD_Pipe_Config_Descriptor*;
static_assert(sizeof(USBCAMD_Pipe_Config_Descriptor) == 2);

inline constexpr UCHAR USBCAMD_DATA_PIPE = 0x01;
inline constexpr UCHAR USBCAMD_MULTIPLEX_PIPE = 0x02;
inline constexpr UCHAR USBCAMD_SYNC_PIPE = 0x04;
inline constexpr UCHAR USBCAMD_DONT_CARE_PIPE = 0x08;

inline constexpr CHAR USBCAMD_VIDEO_STREAM = 0x1;
inline constexpr CHAR USBCAMD_STILL_STREAM = 0x2;
inline constexpr CHAR USBCAMD_VIDEO_STILL_STREAM = USBCAMD_VIDEO_STREAM | USBCAMD_STILL_STREAM;

// What the packet routine tells the framework about the frame.
inline constexpr ULONG USBCAMD_PROCESSPACKETEX_DropFrame = 0x0002;
inline constexpr ULONG USBCAMD_PROCESSPACKETEX_NextFrameIsStill = 0x0004;
inline constexpr ULONG USBCAMD_PROCESSPACKETEX_CurrentFrameIsStill = 0x0008;

// Control flags given with the callback table.
inline constexpr ULONG USBCAMD_CamControlFlag_NoVideoRawProcessing = 0x0001;
inline constexpr ULONG USBCAMD_CamControlFlag_NoStillRawProcessing = 0x0002;
inline constexpr ULONG USBCAMD_CamControlFlag_AssociatedFormat = 0x0004;
inline constexpr ULONG USBCAMD_CamControlFlag_EnableDeviceEvents = 0x0008;

inline constexpr ULONG USBCAMD_VERSION_200 = 0x200;

// USBCAMD_SetIsoPipeState
inline constexpr ULONG USBCAMD_STOP_STREAM = 0x00000001;
inline constexpr ULONG USBCAMD_START_STREAM = 0x00000000;

// ---- the camera layer's callbacks ----

using PCAM_INITIALIZE_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
using PCAM_CONFIGURE_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                               PUSBD_INTERFACE_INFORMATION interface,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                               ULONG pipeConfigListSize, PUSBCAMD_Pipe_Config_Descriptor pipeConfig,
                                               PUSB_DEVICE_DESCRIPTOR deviceDescriptor);
using PCAM_PROCESS_PACKET_ROUTINE_EX = ULONG (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                                 PVOID currentFrameContext, PUSBD_ISO_PACKET_DESCRIPTOR syncPacket,
                                                 PVOID syncBuffer, PUSBD_ISO_PACKET_DESCRIPTOR dataPacket,
                                                 PVOID dataBuffer, PBOOLEAN frameComplete, PULONG packetFlag,
                                                 PULONG validDataOffset);
using PCAM_NEW_FRAME_ROUTINE_EX = VOID (*)(PVOID deviceContext, PVOID frameContext, ULONG streamNumber,
                                           PULONG frameLength);
using PCAM_PROCESS_RAW_FRAME_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                                       PVOID frameContext, PVOID frameBuffer, ULONG frameLength,
                                                       PVOID rawFrameBuffer, ULONG rawFrameLength,
                                                       ULONG numberOfPackets, PULONG bytesReturned,
                                                       ULONG actualRawFrameLength, ULONG streamNumber);
using PCAM_START_CAPTURE_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                                   ULONG streamNumber);
using PCAM_STOP_CAPTURE_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                                  ULONG streamNumber);
using PCAM_STATE_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext);
using PCAM_ALLOCATE_BW_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                                 PULONG rawFrameLength, PVOID format, ULONG streamNumber);
using PCAM_FREE_BW_ROUTINE_EX = NTSTATUS (*)(PDEVICE_OBJECT busDeviceObject, PVOID deviceContext,
                                             ULONG streamNumber);

struct USBCAMD_DEVICE_DATA2 {
    ULONG Sig;
    PCAM_INITIALIZE_ROUTINE CamInitialize;
    PCAM_INITIALIZE_ROUTINE CamUnInitialize;
    PCAM_PROCESS_PACKET_ROUTINE_EX CamProcessUSBPacketEx;
    PCAM_NEW_FRAME_ROUTINE_EX CamNewVideoFrameEx;
    PCAM_PROCESS_RAW_FRAME_ROUTINE_EX CamProcessRawVideoFrameEx;
    PCAM_START_CAPTURE_ROUTINE_EX CamStartCaptureEx;
    PCAM_STOP_CAPTURE_ROUTINE_EX CamStopCaptureEx;
    PCAM_CONFIGURE_ROUTINE_EX CamConfigureEx;
    PCAM_STATE_ROUTINE CamSaveState;
    PCAM_STATE_ROUTINE CamRestoreState;
    PCAM_ALLOCATE_BW_ROUTINE_EX CamAllocateBandwidthEx;
    PCAM_FREE_BW_ROUTINE_EX CamFreeBandwidthEx;
};
using PUSBCAMD_DEVICE_DATA2 = USBCAMD_DEVICE_DATA2*;

// ---- services ----

// A transfer's or a vendor command's completion: (camera context, the
// caller's context, status).
using PCOMMAND_COMPLETE_FUNCTION = NTSTATUS (*)(PVOID deviceContext, PVOID commandContext, NTSTATUS ntStatus);

using PADAPTER_RECEIVE_PACKET_ROUTINE = VOID (*)(PHW_STREAM_REQUEST_BLOCK srb);

// Registers a camera minidriver from its DriverEntry; the camera layer's
// context of `deviceContextSize` bytes and the per-request frame context of
// `frameContextSize` bytes lie behind the framework's own records.
ULONG USBCAMD_DriverEntry(PVOID context1, PVOID context2, ULONG deviceContextSize, ULONG frameContextSize,
                          PADAPTER_RECEIVE_PACKET_ROUTINE receivePacket);
// The framework's handling of an adapter request; always answers the camera
// context (and, when asked, the device below).
PVOID USBCAMD_AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb, PVOID deviceData, PDEVICE_OBJECT* deviceObject,
                                   BOOLEAN needsCompletion);
ULONG USBCAMD_InitializeNewInterface(PVOID deviceContext, PVOID deviceData, ULONG version, ULONG camControlFlag);
NTSTATUS USBCAMD_ControlVendorCommand(PVOID deviceContext, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                      PULONG bufferLength, BOOLEAN getData, PCOMMAND_COMPLETE_FUNCTION commandComplete,
                                      PVOID commandContext);
NTSTATUS USBCAMD_SelectAlternateInterface(PVOID deviceContext, PUSBD_INTERFACE_INFORMATION requestInterface);

// The services handed out through IRP_MN_QUERY_INTERFACE.
DEFINE_GUID(GUID_USBCAMD_INTERFACE, 0x2BCB75C0, 0xB27F, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05);

using PFNUSBCAMD_WaitOnDeviceEvent = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex, PVOID buffer,
                                                  ULONG bufferLength, PCOMMAND_COMPLETE_FUNCTION eventComplete,
                                                  PVOID eventContext, BOOLEAN loopBack);
using PFNUSBCAMD_BulkReadWrite = NTSTATUS (*)(PVOID deviceContext, USHORT pipeIndex, PVOID buffer, ULONG bufferLength,
                                              PCOMMAND_COMPLETE_FUNCTION commandComplete, PVOID commandContext);
using PFNUSBCAMD_SetVideoFormat = BOOLEAN (*)(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb);
using PFNUSBCAMD_SetIsoPipeState = NTSTATUS (*)(PVOID deviceContext, ULONG pipeStateFlags);
using PFNUSBCAMD_CancelBulkReadWrite = NTSTATUS (*)(PVOID deviceContext, ULONG pipeIndex);

struct USBCAMD_INTERFACE {
    INTERFACE Interface;
    PFNUSBCAMD_WaitOnDeviceEvent USBCAMD_WaitOnDeviceEvent;
    PFNUSBCAMD_BulkReadWrite USBCAMD_BulkReadWrite;
    PFNUSBCAMD_SetVideoFormat USBCAMD_SetVideoFormat;
    PFNUSBCAMD_SetIsoPipeState USBCAMD_SetIsoPipeState;
    PFNUSBCAMD_CancelBulkReadWrite USBCAMD_CancelBulkReadWrite;
};
using PUSBCAMD_INTERFACE = USBCAMD_INTERFACE*;
