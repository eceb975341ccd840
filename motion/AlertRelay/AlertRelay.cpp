// The dn_ exports: each finds the engine behind the handle (its address)
// and does nothing for a null one.
#include <new>

#include "DetectNotify.h"
#include "motion/AlertRelay.h"

namespace {

CDetectNotify* Engine(void* handle) { return static_cast<CDetectNotify*>(handle); }

BOOLEAN Result(bool value) { return value ? 1 : 0; }

}  // namespace

extern "C" {

BOOLEAN WINAPI dn_CaptureBmp2(void*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return 0; }

BOOLEAN WINAPI dn_CaptureBmp(void* handle, BYTE* buffer, BITMAPINFOHEADER* header)
{
    return handle ? Result(Engine(handle)->CaptureBmp(buffer, header)) : 0;
}

void* WINAPI dn_Init()
{
    auto* engine = new (std::nothrow) CDetectNotify;
    if (engine && !engine->Created()) {
        delete engine;
        return nullptr;
    }
    return engine;
}

BOOLEAN WINAPI dn_OnConnected(void* handle, BITMAPINFOHEADER* header, GUID subtype)
{
    return handle ? Result(Engine(handle)->OnConnected(header, subtype)) : 0;
}

void WINAPI dn_OnSample(void* handle, BYTE* frame, const BITMAPINFOHEADER*, LONGLONG, void*)
{
    if (handle) Engine(handle)->OnSample(frame);
}

BOOLEAN WINAPI dn_SetAreaApply(void* handle, BOOL apply)
{
    return handle ? Result(Engine(handle)->SetAreaApply(apply != 0)) : 0;
}

BOOLEAN WINAPI dn_SetAreaFile(void* handle, const char* path)
{
    return handle ? Result(Engine(handle)->SetAreaFile(path)) : 0;
}

BOOLEAN WINAPI dn_SetDetectRects(void* handle, DetectRect* rects, int count)
{
    return handle ? Result(Engine(handle)->SetDetectRects(rects, count)) : 0;
}

BOOLEAN WINAPI dn_SetDetectState(void* handle, int state)
{
    return handle ? Result(Engine(handle)->SetDetectState(state)) : 0;
}

BOOLEAN WINAPI dn_SetOnAlertCallBack(void* handle, OnAlertCallBack callback, void* context)
{
    return handle ? Result(Engine(handle)->SetOnAlertCallBack(callback, context)) : 0;
}

BOOLEAN WINAPI dn_SetOnGetThresholdCallBack(void* handle, OnGetThresholdCallBack callback, void* context)
{
    return handle ? Result(Engine(handle)->SetOnGetThresholdCallBack(callback, context)) : 0;
}

void WINAPI dn_SetOpitimizeMode(void* handle, int mode)
{
    if (handle) Engine(handle)->SetOptimizeMode(mode);
}

BOOLEAN WINAPI dn_SetThreshold(void* handle, int tenths)
{
    return handle ? Result(Engine(handle)->SetThreshold(tenths)) : 0;
}

BOOLEAN WINAPI dn_UnInit(void* handle)
{
    if (!handle) return 0;
    delete Engine(handle);
    return 1;
}

}  // extern "C"
