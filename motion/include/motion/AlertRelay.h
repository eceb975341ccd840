// AlertRelay: motion alerts for a host's video stream.
//
// The host creates one engine per stream with dn_Init, configures it, tells
// it the stream's format with dn_OnConnected and hands it every frame with
// dn_OnSample. The engine measures the change from the previous frame (the
// standard deviation of the per-pixel differences, over the whole frame or
// inside rectangles, optionally restricted by an area mask read from a BMP
// file) and calls the host back with each level and, at or above the
// threshold, with an alert carrying both frames.
//
// The exports are undecorated C functions with the engine handle first and a
// one-byte boolean result; a null handle does nothing and answers false.
// They and the callbacks use the standard Win32 convention (WINAPI: on
// 32-bit x86 the callee removes the arguments; x86-64 has one convention).
//
// dn_OnSample takes, after the handle, exactly the arguments of the Detector
// filter's sample callback, so a host forwards them unchanged. On 32-bit x86
// they were four 32-bit words after the frame (header, the start time's low
// and high halves, context); on x86-64 they are
//   (handle, BYTE* frame, const BITMAPINFOHEADER* header, LONGLONG start, void* context).
// Only the frame is used.
#pragma once

#include "win32/bitmap.h"
#include "win32/guid.h"
#include "win32/types.h"

// A rectangle of the frame in pixels; right and bottom are exclusive.
struct DetectRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};
static_assert(sizeof(DetectRect) == 16);

// The alert: the level in tenths, the previous and the current frame (RGB24
// rows as the frames came, or converted rows for I420 streams) and a copy of
// the connection's header describing them (24 bits, BI_RGB, width x height x
// 3 bytes).
typedef void(WINAPI* OnAlertCallBack)(double levelTenths, BYTE* referenceFrame, BYTE* currentFrame,
                                      BITMAPINFOHEADER* header, void* context);
// Every evaluated frame's plain level.
typedef void(WINAPI* OnGetThresholdCallBack)(double level, void* context);

// The detect state in which alerts are raised.
inline constexpr int kDetectStateDetecting = 2;

extern "C" {

// Ordinal 1: kept for old hosts; does nothing.
BOOLEAN WINAPI dn_CaptureBmp2(void* handle, ULONG_PTR unused1, ULONG_PTR unused2, ULONG_PTR unused3,
                              ULONG_PTR unused4);
// Ordinal 2: copies the connection's header into `header` (when given);
// answers true at once when nothing is connected or `buffer` is null;
// otherwise waits up to 1000 ms for this engine's next frame and copies its
// biSizeImage bytes into `buffer`: true when a frame came.
BOOLEAN WINAPI dn_CaptureBmp(void* handle, BYTE* buffer, BITMAPINFOHEADER* header);
// Ordinal 3: a new engine, or null when memory runs out.
void* WINAPI dn_Init();
// Ordinal 4: the stream's format. False when the header describes frames the
// engine cannot take (its image size smaller than its rows, an I420 width
// not a multiple of 4 or an odd height); the engine then rests until the
// next connection.
BOOLEAN WINAPI dn_OnConnected(void* handle, BITMAPINFOHEADER* header, GUID subtype);
// Ordinal 5: one frame of biSizeImage bytes (see above for the arguments).
void WINAPI dn_OnSample(void* handle, BYTE* frame, const BITMAPINFOHEADER* header, LONGLONG start,
                        void* context);
// Ordinal 6: the area mask on or off.
BOOLEAN WINAPI dn_SetAreaApply(void* handle, BOOL apply);
// Ordinal 7: drops the mask; loads the BMP at `path` when not empty. True
// when a mask is now loaded.
BOOLEAN WINAPI dn_SetAreaFile(void* handle, const char* path);
// Ordinal 8: the rectangles to watch (null: the whole frame). Negative left
// and top become 0; right and bottom are kept within the frame. False for a
// negative count (the old rectangles stay).
BOOLEAN WINAPI dn_SetDetectRects(void* handle, DetectRect* rects, int count);
// Ordinal 9: the detect state (2: detecting). The next frame only becomes
// the reference.
BOOLEAN WINAPI dn_SetDetectState(void* handle, int state);
// Ordinal 10 and 11: the callbacks. The next frame only becomes the
// reference.
BOOLEAN WINAPI dn_SetOnAlertCallBack(void* handle, OnAlertCallBack callback, void* context);
BOOLEAN WINAPI dn_SetOnGetThresholdCallBack(void* handle, OnGetThresholdCallBack callback, void* context);
// Ordinal 12: non-zero evaluates at most one frame per 200 ms in the process.
void WINAPI dn_SetOpitimizeMode(void* handle, int mode);
// Ordinal 13: the threshold in tenths.
BOOLEAN WINAPI dn_SetThreshold(void* handle, int tenths);
// Ordinal 14: destroys the engine. True (false for a null handle).
BOOLEAN WINAPI dn_UnInit(void* handle);

}  // extern "C"
