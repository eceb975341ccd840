// The entry points every filter library of the suite exports. Each library
// defines only its own g_Templates; registering, unregistering and the
// load/unload hand-over to the base classes are the same for all of them.
#include "dshow/factory.h"

extern "C" HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

extern "C" HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID lpReserved)
{
    return DllEntryPoint(reinterpret_cast<HINSTANCE>(hModule), dwReason, lpReserved);
}
