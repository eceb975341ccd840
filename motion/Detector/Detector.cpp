// The Detector filter library: one filter, registered without pins at the
// lowest merit, so that only a host that asks for it by class id gets it.
#include "MotionDetect.h"
#include "dshow/factory.h"
#include "win32/entry.h"

namespace {

const AMOVIESETUP_FILTER kSetupMotionDetect = {&CLSID_MotionDetect, kMotionDetectName, MERIT_DO_NOT_USE, 0, nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kMotionDetectName, &CLSID_MotionDetect, CMotionDetect::CreateInstance, nullptr, &kSetupMotionDetect},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// No exception leaves the exports (win32/entry.h); DllGetClassObject and
// DllCanUnloadNow come with the filter library entry code.
extern "C" HRESULT DllRegisterServer()
{
    return win32::GuardEntry("DllRegisterServer", E_UNEXPECTED, [] { return AMovieDllRegisterServer2(TRUE); });
}
extern "C" HRESULT DllUnregisterServer()
{
    return win32::GuardEntry("DllUnregisterServer", E_UNEXPECTED, [] { return AMovieDllRegisterServer2(FALSE); });
}
