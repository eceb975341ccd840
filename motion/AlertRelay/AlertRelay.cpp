// The dn_ exports: each finds the engine behind the handle (its address)
// and does nothing for a null one.
#include <memory>
#include <new>

#include "DetectNotify.h"
#include "motion/AlertRelay.h"
#include "win32/entry.h"

namespace {

// The cast checks nothing, so a non-null handle must be one that dn_Init returned and dn_UnInit
// has not yet deleted. Callers test for null before they use the result.
CDetectNotify* Engine(void* handle) { return static_cast<CDetectNotify*>(handle); }

// Gives both branches of the exports' conditionals the type BOOLEAN, the same type as the fallback
// handed to GuardEntry.
BOOLEAN Result(bool value) { return value ? 1 : 0; }

}  // namespace

// No exception leaves an export (win32/entry.h): the host gets 0 (or no
// engine) as for any other failure.
extern "C" {

BOOLEAN WINAPI dn_CaptureBmp2(void*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return 0; }

BOOLEAN WINAPI dn_CaptureBmp(void* handle, BYTE* buffer, BITMAPINFOHEADER* header)
{
    return win32::GuardEntry("dn_CaptureBmp", BOOLEAN{0}, [&] {
        // A 0 has three possible sources that the host cannot tell apart: a null handle, false
        // from the engine, or an exception stopped by the guard.
        return handle ? Result(Engine(handle)->CaptureBmp(buffer, header)) : BOOLEAN{0};
    });
}

void* WINAPI dn_Init()
{
    // The return type is spelled out because nullptr and the engine pointer are different types,
    // from which a lambda cannot deduce one.
    return win32::GuardEntry("dn_Init", static_cast<void*>(nullptr), []() -> void* {
        std::unique_ptr<CDetectNotify> engine(new (std::nothrow) CDetectNotify);
        // An engine that reports it was not created is deleted here by the unique_ptr. If the
        // allocation gave null, Created() is skipped and release() below returns null.
        if (engine && !engine->Created()) return nullptr;
        // Ownership passes to the host, which gives it back through dn_UnInit.
        return engine.release();
    });
}

BOOLEAN WINAPI dn_OnConnected(void* handle, BITMAPINFOHEADER* header, GUID subtype)
{
    return win32::GuardEntry("dn_OnConnected", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->OnConnected(header, subtype)) : BOOLEAN{0};
    });
}

void WINAPI dn_OnSample(void* handle, BYTE* frame, const BITMAPINFOHEADER*, LONGLONG, void*)
{
    win32::GuardEntry("dn_OnSample", [&] {
        // Only the frame pointer goes on, so the engine gets no size or format along with a
        // sample.
        if (handle) Engine(handle)->OnSample(frame);
    });
}

BOOLEAN WINAPI dn_SetAreaApply(void* handle, BOOL apply)
{
    return win32::GuardEntry("dn_SetAreaApply", BOOLEAN{0}, [&] {
        // BOOL is an int, so any non-zero value, such as 2 or -1, turns into true.
        return handle ? Result(Engine(handle)->SetAreaApply(apply != 0)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_SetAreaFile(void* handle, const char* path)
{
    return win32::GuardEntry("dn_SetAreaFile", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->SetAreaFile(path)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_SetDetectRects(void* handle, DetectRect* rects, int count)
{
    return win32::GuardEntry("dn_SetDetectRects", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->SetDetectRects(rects, count)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_SetDetectState(void* handle, int state)
{
    return win32::GuardEntry("dn_SetDetectState", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->SetDetectState(state)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_SetOnAlertCallBack(void* handle, OnAlertCallBack callback, void* context)
{
    return win32::GuardEntry("dn_SetOnAlertCallBack", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->SetOnAlertCallBack(callback, context)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_SetOnGetThresholdCallBack(void* handle, OnGetThresholdCallBack callback, void* context)
{
    return win32::GuardEntry("dn_SetOnGetThresholdCallBack", BOOLEAN{0}, [&] {
        return handle ? Result(Engine(handle)->SetOnGetThresholdCallBack(callback, context)) : BOOLEAN{0};
    });
}

void WINAPI dn_SetOpitimizeMode(void* handle, int mode)
{
    win32::GuardEntry("dn_SetOpitimizeMode", [&] {
        if (handle) Engine(handle)->SetOptimizeMode(mode);
    });
}

BOOLEAN WINAPI dn_SetThreshold(void* handle, int tenths)
{
    return win32::GuardEntry("dn_SetThreshold", BOOLEAN{0}, [&] {
        // The number is passed on unscaled and without a range check at this level.
        return handle ? Result(Engine(handle)->SetThreshold(tenths)) : BOOLEAN{0};
    });
}

BOOLEAN WINAPI dn_UnInit(void* handle)
{
    return win32::GuardEntry("dn_UnInit", BOOLEAN{0}, [&] {
        if (!handle) return BOOLEAN{0};
        // The handle dangles from here on and must not be passed to any export again, this one
        // included.
        delete Engine(handle);
        return BOOLEAN{1};
    });
}

}  // extern "C"
