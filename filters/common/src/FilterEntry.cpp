// The entry points every filter library of the suite exports. Each library
// defines only its own g_Templates; registering, unregistering and the
// load/unload hand-over to the base classes are the same for all of them.
// No exception leaves them (win32/entry.h).
#include "dshow/factory.h"
#include "win32/entry.h"

extern "C" HRESULT DllRegisterServer()
{
    return win32::GuardEntry("DllRegisterServer", E_UNEXPECTED, [] { return AMovieDllRegisterServer2(TRUE); });
}

extern "C" HRESULT DllUnregisterServer()
{
    return win32::GuardEntry("DllUnregisterServer", E_UNEXPECTED, [] { return AMovieDllRegisterServer2(FALSE); });
}

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return win32::GuardEntry("DllMain", FALSE, [&] {
        return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
    });
}
