// The engine's state, device enumeration, the name and format setters and
// the one teardown every rebuild and ReleaseDS runs.
#include "AuxFunc.h"

#include <functional>
#include <string>
#include <vector>

#include "OverlayEffect.h"
#include "com/objbase.h"
#include "dshow/basefilter.h"
#include "dshow/devenum.h"
#include "log.h"
#include "win32/message.h"

EngineState g_Engine;

// The order is the meaning of lMediaType, so entries must not be rearranged.
const GUID CaptureSubtypes[kCaptureSubtypeCount] = {MEDIASUBTYPE_YUY2, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_IYUV};

namespace {

// Takes the pointer by reference so that the engine's own field is cleared; a second teardown then
// finds null and does nothing.
template <typename T>
void SafeRelease(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// The field must have room for kNameChars characters. At most 259 are copied, which leaves the
// last place for the terminator.
void CopyName(WCHAR* field, const WCHAR* name)
{
    size_t n = 0;
    if (name != nullptr)
        for (; n < kNameChars - 1 && name[n] != 0; ++n) field[n] = name[n];
    field[n] = 0;
}

// Folds only a to z; all other characters must match exactly.
char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// A text value of a device's property bag; false when it has none.
bool ReadBagText(IPropertyBag* bag, const char16_t* name, std::u16string* text)
{
    VARIANT v;
    VariantInit(&v);
    // Presetting the type asks the bag for text. An answer of another type counts as no value, and
    // both paths clear the variant so that its string is freed.
    v.vt = VT_BSTR;
    if (FAILED(bag->Read(name, &v, nullptr)) || v.vt != VT_BSTR) {
        VariantClear(&v);
        return false;
    }
    // A null BSTR is a valid empty string and SysStringLen gives 0 for it, so it is stored as
    // empty text and still counts as found.
    text->assign(v.bstrVal != nullptr ? v.bstrVal : u"", SysStringLen(v.bstrVal));
    VariantClear(&v);
    return true;
}

// Hands `visit` each device of the category whose properties can be read,
// in the enumerator's order, until it returns true. False when there is no
// enumerator or the category is empty.
bool ForEachDevice(REFCLSID category, const std::function<bool(IMoniker*, IPropertyBag*)>& visit)
{
    com::ComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devEnum.PutVoid())))
        return false;
    com::ComPtr<IEnumMoniker> monikers;
    // An empty category answers S_FALSE, a success code that comes without an enumerator, so a
    // FAILED test would let a null pointer through.
    if (devEnum->CreateClassEnumerator(category, monikers.Put(), 0) != S_OK) return false;
    IMoniker* next = nullptr;
    while (monikers->Next(1, &next, nullptr) == S_OK) {
        // Takes over the reference that Next handed out, so the moniker is released on every way
        // out of this pass.
        com::ComPtr<IMoniker> moniker = com::ComPtr<IMoniker>::Attach(next);
        com::ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) continue;
        if (visit(moniker.Get(), bag.Get())) break;
    }
    return true;
}

}  // namespace

// The list is kept by hand: an interface or wrapper pointer added to EngineState must be added
// here too, or the engine could report itself empty while still holding it.
bool EngineHoldsObjects()
{
    const EngineState& e = g_Engine;
    const void* held[] = {
        e.pBuilder, e.pGraph, e.pMediaControl, e.pMediaEvent, e.pVideoWindow, e.pVideoSource, e.pAudioSource,
        e.pTitleOVerlayFilter, e.pCaptureEffect, e.pStlTap, e.pStlTapGrab, e.pVideoTee, e.pVideoRenderer,
        e.pAudioTee, e.pAudioRenderer, e.pSoundTune, e.pAudioMixer, e.pCrossbar, e.pTuner, e.pProcAmp,
        e.pPictureTune, e.pPictureTuneRate, e.pVideoEncoder, e.pEncoderConfig, e.pAudioEncoder, e.pFlowTune,
        e.pAviMux, e.pFileWriter, e.pEncoderParams, e.pPlayGraph, e.pPlayControl, e.pPlaySeeking,
        e.pPlayVideoWindow, e.pPlayRenderer, e.pPlayOverlayFilter, e.pPlayEffect,
    };
    for (const void* p : held)
        if (p != nullptr) return true;
    return false;
}

// ---- Enumeration ------------------------------------------------------------

void EnumDeviceCategory(REFCLSID category, UINT message, LONG* lRetCode, bool withDevicePath)
{
    // The lambda returns false throughout, so the walk covers the whole category. The result says
    // only that the category could be walked: it is 1 even when no device could be bound and no
    // message was sent.
    const bool listed = ForEachDevice(category, [&](IMoniker* moniker, IPropertyBag* bag) {
        GUID clsid{};
        std::u16string text;
        // A missing or malformed GUID text leaves an all-zero GUID and the device is still
        // reported; a missing friendly name, by contrast, skips it.
        if (ReadBagText(bag, u"GUID", &text) && FAILED(CLSIDFromString(text.c_str(), &clsid))) clsid = GUID{};
        std::u16string name;
        if (!ReadBagText(bag, u"FriendlyName", &name)) return false;
        // Only a device that can be made is reported.
        com::ComPtr<IBaseFilter> filter;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()))) return false;
        if (withDevicePath) {
            // The record points into the local name string, and SendMessageA returns only after
            // the window has handled the message. A receiver that wants to keep the text must copy
            // it.
            CaptureDeviceRecord record{name.c_str(), {}, {}};
            std::u16string path;
            // The result is not needed: without a path the text stays empty, and so do both keys.
            ReadBagText(bag, u"DevicePath", &path);
            ExtractDevicePathKey(path.c_str(), u"PID", record.szPID);
            ExtractDevicePathKey(path.c_str(), u"VID", record.szVID);
            if (g_Engine.hNotifyWnd != nullptr)
                SendMessageA(g_Engine.hNotifyWnd, message, reinterpret_cast<WPARAM>(&record),
                             reinterpret_cast<LPARAM>(&clsid));
        } else if (g_Engine.hNotifyWnd != nullptr) {
            SendMessageA(g_Engine.hNotifyWnd, message, reinterpret_cast<WPARAM>(name.c_str()),
                         reinterpret_cast<LPARAM>(&clsid));
        }
        return false;
    });
    *lRetCode = listed ? 1 : -1;
}

void EnumVideoDevices(LONG* lRetCode)
{
    EnumDeviceCategory(CLSID_VideoInputDeviceCategory, WM_ENUM_VIDEO_DEVICE, lRetCode, true);
}

void EnumAudioDevices(LONG* lRetCode)
{
    EnumDeviceCategory(CLSID_AudioInputDeviceCategory, WM_ENUM_AUDIO_DEVICE, lRetCode, true);
}

void EnumVideoEncoders(LONG* lRetCode)
{
    // Without the device path, wParam is the bare name and not a record, so the receiver must pick
    // its cast by message.
    EnumDeviceCategory(CLSID_VideoCompressorCategory, WM_ENUM_VIDEO_ENCODER, lRetCode, false);
}

void EnumAudioEncoders(LONG* lRetCode)
{
    EnumDeviceCategory(CLSID_AudioCompressorCategory, WM_ENUM_AUDIO_ENCODER, lRetCode, false);
}

// In "usb#vid_1234&pid_abcd&mi_00" the key "PID" matches "pid", the "_" is skipped and "abcd" is
// copied up to the "&". The first occurrence of the key decides, wherever in the path it stands.
void ExtractDevicePathKey(const WCHAR* path, const WCHAR* key, WCHAR* output)
{
    output[0] = 0;
    if (path == nullptr || key == nullptr || key[0] == 0) return;
    const std::u16string_view p(path), k(key);
    // Written as a sum so that a path shorter than the key ends the loop at once; subtracting the
    // unsigned sizes would wrap around.
    for (size_t at = 0; at + k.size() <= p.size(); ++at) {
        size_t i = 0;
        while (i < k.size() && FoldCase(p[at + i]) == FoldCase(k[i])) ++i;
        if (i != k.size()) continue;
        // Skip the key and its separator; a key that ends the path has no
        // separator to skip and no value.
        size_t from = at + k.size();
        if (from < p.size()) ++from;
        size_t n = 0;
        while (from < p.size() && p[from] != u'&' && n < kPathKeyChars) output[n++] = p[from++];
        // The copy stops at n = 129 at the latest, which is the last element of the output and is
        // kept for the terminator.
        output[n] = 0;
        return;
    }
}

void CreateFilterByFriendlyName(REFCLSID category, const WCHAR* name, IBaseFilter** filter)
{
    if (filter == nullptr) return;
    *filter = nullptr;
    if (name == nullptr) return;
    // The walk's own result is dropped, since a null *filter already tells the caller that nothing
    // was found. The name comparison is case-sensitive, and returning true ends the walk at the
    // first device that binds.
    ForEachDevice(category, [&](IMoniker* moniker, IPropertyBag* bag) {
        std::u16string friendly;
        if (!ReadBagText(bag, u"FriendlyName", &friendly) || friendly != name) return false;
        // A device of that name that cannot be made: the next one may.
        if (SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter))))
            return true;
        *filter = nullptr;
        return false;
    });
}

void FindPinByDirection(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin, LONG* lRetCode)
{
    // Detach passes the found pin's reference to the caller, who must release it.
    com::ComPtr<IPin> found = dshow::FindPinByDirection(filter, direction);
    *pin = found.Detach();
    *lRetCode = *pin != nullptr ? 1 : -1;
}

// ---- Names and formats -------------------------------------------------------

void StoreVideoDeviceName(const WCHAR* name) { CopyName(g_Engine.szVideoDevice, name); }
void StoreAudioDeviceName(const WCHAR* name) { CopyName(g_Engine.szAudioDevice, name); }
void StoreVideoEncoderName(const WCHAR* name) { CopyName(g_Engine.szVideoEncoder, name); }
void StoreAudioEncoderName(const WCHAR* name) { CopyName(g_Engine.szAudioEncoder, name); }

void StoreCaptureVideoFormat(LONG width, LONG height, LONG mediaType)
{
    // The size is stored before the media type is checked, so a refused type still changes width
    // and height.
    g_Engine.lCapWidth = width;
    g_Engine.lCapHeight = height;
    if (mediaType < 0 || mediaType >= static_cast<LONG>(kCaptureSubtypeCount)) {
        std::string text = "Invalid Capture Media Type " + std::to_string(mediaType);
        LOG_FAILURE(text.c_str());
        return;
    }
    g_Engine.lMediaType = mediaType;
}

void StoreRecordShowSize(LONG width, LONG height)
{
    g_Engine.lRecShowWidth = width;
    g_Engine.lRecShowHeight = height;
}

void StoreCaptureAudioFormat(LONG sampleRate, LONG channels)
{
    g_Engine.lSampleRate = sampleRate;
    g_Engine.lChannels = channels;
}

// A null window silences the enumeration messages; the walk and its return code stay the same.
void SetEngineNotifyWindow(HWND window) { g_Engine.hNotifyWnd = window; }

// ---- Teardown ----------------------------------------------------------------

void RemoveDownstream(IBaseFilter* filter)
{
    // Works depth first, so the far end of a chain goes first. For source, tee, renderer, a call
    // on the source recurses into the tee and from there into the renderer, which has no outputs;
    // the renderer is removed, then the tee, and the source stays.
    if (filter == nullptr) return;
    com::ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(e.Put())) || !e) return;
    // The pins first: disconnecting changes what an enumerator would see.
    std::vector<com::ComPtr<IPin>> pins;
    IPin* next = nullptr;
    while (e->Next(1, &next, nullptr) == S_OK) pins.push_back(com::ComPtr<IPin>::Attach(next));
    for (const com::ComPtr<IPin>& pin : pins) {
        com::ComPtr<IPin> peer;
        // An unconnected pin answers with a failure code and is passed over.
        if (pin->ConnectedTo(peer.Put()) != S_OK || !peer) continue;
        PIN_DIRECTION dir;
        // A peer that is an input means this pin is an output. Without the test the recursion
        // would also follow input pins upstream and come back to the filter it started from.
        if (FAILED(peer->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
        PIN_INFO info{};
        if (FAILED(peer->QueryPinInfo(&info))) continue;
        // QueryPinInfo adds a reference to the filter it returns. Attaching it releases that
        // reference later and keeps the filter alive through the removal below.
        com::ComPtr<IBaseFilter> peerFilter = com::ComPtr<IBaseFilter>::Attach(info.pFilter);
        RemoveDownstream(peerFilter.Get());
        // Disconnect breaks only the side it is called on, so both pins need the call.
        pin->Disconnect();
        peer->Disconnect();
        if (g_Engine.pGraph != nullptr && peerFilter) g_Engine.pGraph->RemoveFilter(peerFilter.Get());
    }
}

void TearDownGraphs()
{
    // Each step tests its pointers, so this also works on a graph that was only partly built and
    // does nothing harmful when there is none.
    EngineState& e = g_Engine;
    // 1. Stop both graphs.
    if (e.pPlayControl != nullptr) e.pPlayControl->Stop();
    // Pins refuse to disconnect while their filters are running, so the stop must come before
    // RemoveDownstream.
    if (e.pMediaControl != nullptr) e.pMediaControl->Stop();
    // 2. The playback graph.
    TearDownPlaybackGraph();
    // 3. What lies downstream of the sources.
    if (e.pVideoSource != nullptr) RemoveDownstream(e.pVideoSource);
    // The sources themselves are still in the graph after this and leave it in step 6.
    if (e.pAudioSource != nullptr) RemoveDownstream(e.pAudioSource);
    // 4. No more notices; the video window leaves the host's window.
    if (e.pMediaEvent != nullptr) e.pMediaEvent->SetNotifyWindow(0, 0, 0);
    if (e.pVideoWindow != nullptr) {
        // Hidden before the owner is cleared; otherwise the video would appear for a moment as a
        // top-level window of its own.
        e.pVideoWindow->put_Visible(OAFALSE);
        e.pVideoWindow->put_Owner(0);
    }
    // 5. The capture overlay wrapper.
    if (e.pCaptureEffect != nullptr) {
        // The wrapper goes while the overlay filter it belongs to is still in the graph and
        // referenced.
        e.pCaptureEffect->Clear();
        delete e.pCaptureEffect;
        e.pCaptureEffect = nullptr;
    }
    // 6. Every filter out of the graph, in this order.
    if (e.pGraph != nullptr) {
        // This catches filters that were added but never connected, which the walk from the
        // sources cannot reach. Those already removed by the walk are still listed, and the result
        // of removing them again is ignored.
        IBaseFilter* filters[] = {e.pVideoSource,   e.pTitleOVerlayFilter, e.pStlTap,    e.pVideoEncoder,
                                  e.pVideoTee,      e.pVideoRenderer,      e.pAudioSource, e.pAudioEncoder,
                                  e.pAudioTee,      e.pAudioRenderer,      e.pAviMux,    e.pFileWriter,
                                  e.pSoundTune,     e.pPictureTune,        e.pFlowTune};
        for (IBaseFilter* f : filters)
            if (f != nullptr) e.pGraph->RemoveFilter(f);
    }
    // 7. Every reference, each pointer cleared as it goes. The video window
    // holds the graph: leaving it would keep every old graph alive and let
    // calls after a release act on a dead one.
    SafeRelease(e.pMediaEvent);
    SafeRelease(e.pVideoWindow);
    SafeRelease(e.pCrossbar);
    SafeRelease(e.pTuner);
    SafeRelease(e.pMediaControl);
    SafeRelease(e.pEncoderConfig);
    SafeRelease(e.pStlTapGrab);
    SafeRelease(e.pPictureTuneRate);
    SafeRelease(e.pVideoSource);
    SafeRelease(e.pTitleOVerlayFilter);
    SafeRelease(e.pStlTap);
    SafeRelease(e.pVideoEncoder);
    SafeRelease(e.pVideoTee);
    SafeRelease(e.pVideoRenderer);
    SafeRelease(e.pProcAmp);
    SafeRelease(e.pAudioMixer);
    SafeRelease(e.pEncoderParams);
    SafeRelease(e.pPlaySeeking);
    SafeRelease(e.pAudioSource);
    SafeRelease(e.pAudioEncoder);
    SafeRelease(e.pAudioTee);
    SafeRelease(e.pAudioRenderer);
    SafeRelease(e.pAviMux);
    SafeRelease(e.pFileWriter);
    SafeRelease(e.pSoundTune);
    SafeRelease(e.pPictureTune);
    SafeRelease(e.pFlowTune);
    // The graph's reference is dropped after those of its filters and control interfaces, and the
    // builder's comes last.
    SafeRelease(e.pGraph);
    SafeRelease(e.pBuilder);
    // 8.
    e.fOsdEnabled = FALSE;
    e.fPlayMode = FALSE;
}
