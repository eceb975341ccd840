// The in-process server of the system's renderers and colour converter:
// their factory templates and their entries in the legacy filter category,
// with merits that let intelligent connection and rendering find them.
#include "audiorenderer.h"
#include "colour.h"
#include "dshow/factory.h"
#include "videorenderer.h"

namespace {

using dshow::renderers::CAudioRenderer;
using dshow::renderers::CColourConverter;
using dshow::renderers::CVideoRenderer;

// These are the nine subtypes LayoutOf recognises. The graph builder searches by registered types,
// so a layout added there must be listed here too or the filters will not be found for it.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB565}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB555},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}, {&MEDIATYPE_Video, &MEDIASUBTYPE_UYVY},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_I420}, {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
};
// Derived from the array, so both pin tables that use it follow when a type is added.
constexpr UINT kVideoTypeCount = sizeof kVideoTypes / sizeof kVideoTypes[0];
const AMOVIESETUP_MEDIATYPE kRgbOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const AMOVIESETUP_MEDIATYPE kPcm[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};

// The four flags are rendered, output, zero instances allowed and many instances allowed; only the
// first is set, marking a pin where the stream ends.
const AMOVIESETUP_PIN kVideoRendererPins[] = {
    {u"Input", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, kVideoTypeCount, kVideoTypes},
};
const AMOVIESETUP_PIN kAudioRendererPins[] = {
    {u"Audio Input pin (rendered)", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPcm},
};
// Neither pin is rendered, as the data passes through; the second flag marks the output.
const AMOVIESETUP_PIN kColourPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", kVideoTypeCount, kVideoTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 2, kRgbOut},
};

// Higher merit is tried first, so the extra 1 puts this ahead of filters registered at plain
// MERIT_PREFERRED.
const AMOVIESETUP_FILTER kVideoRenderer{&CLSID_VideoRenderer, u"Video Renderer", MERIT_PREFERRED + 1, 1,
                                        kVideoRendererPins};
const AMOVIESETUP_FILTER kAudioRenderer{&CLSID_AudioRender, u"Audio Renderer", MERIT_PREFERRED, 1, kAudioRendererPins};
// Low enough to come after filters of normal merit, yet above MERIT_DO_NOT_USE, so intelligent
// connection still considers it.
const AMOVIESETUP_FILTER kColour{&CLSID_Colour, u"Color Space Converter", MERIT_UNLIKELY + 1, 2, kColourPins};

}  // namespace

// The base library's class factory and registration code find this table and g_cTemplates by these
// exact names.
CFactoryTemplate g_Templates[] = {
    {u"Video Renderer", &CLSID_VideoRenderer, CVideoRenderer::CreateInstance, nullptr, &kVideoRenderer},
    {u"Audio Renderer", &CLSID_AudioRender, CAudioRenderer::CreateInstance, nullptr, &kAudioRenderer},
    {u"Color Space Converter", &CLSID_Colour, CColourConverter::CreateInstance, nullptr, &kColour},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

extern "C" HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
}
