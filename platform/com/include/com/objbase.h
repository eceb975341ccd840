// The COM library: per-thread initialisation, task memory, GUID and program
// id texts, and object creation from in-process servers.
//
// Object creation: CoGetClassObject/CoCreateInstance first look in the
// process's own class table (CoRegisterClassObject), then read
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (its default value is the
// server's shared-library path), load that library once per process, ask its
// DllGetClassObject for the class factory and, for CoCreateInstance, let the
// factory make the object. CoFreeUnusedLibraries unloads every loaded server
// whose DllCanUnloadNow answers S_OK.
#pragma once

#include <string>

#include "com/unknown.h"
#include "win32/guid.h"
#include "win32/types.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPCLSID = CLSID*;
using LPIID = IID*;

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
};

// Initialisation is counted per thread: the first call gives S_OK, later ones
// S_FALSE, a call asking for the other concurrency model RPC_E_CHANGED_MODE.
// Each successful call needs one CoUninitialize. Object creation needs it;
// task memory, BSTRs and VARIANTs do not.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

LPVOID CoTaskMemAlloc(SIZE_T size);
// A null block allocates; size 0 frees the block and gives null.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// Texts in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", UTF-16.
// CLSIDFromString also takes a program id; anything else gives CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
// Writes the text and its terminator; gives the characters written (39), or 0
// when the buffer is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int bufferChars);
// The text in a new CoTaskMemAlloc block.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);

// HKEY_CLASSES_ROOT\<progid>\CLSID, following CurVer for a version-independent
// program id; an unknown program id gives CO_E_CLASSSTRING.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID in a new CoTaskMemAlloc block;
// REGDB_E_CLASSNOTREG when the class has none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Failures: CO_E_NOTINITIALIZED (CoInitialize not called on this thread),
// REGDB_E_CLASSNOTREG (no such class, or not for the asked context),
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) (the registered library is missing),
// CO_E_ERRORINDLL (it exists but does not load),
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) (it lacks DllGetClassObject), or
// what the server answers. com::LastErrorText() says what went wrong.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv);
void CoFreeUnusedLibraries();

// A class object offered to this process only (looked up before the registry).
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN classObject, DWORD context, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

namespace com {

// What the last failed class lookup or server load on this thread was about
// ("" after a success).
std::string LastErrorText();

// Whether the server library at `path` is loaded through the module table
// (for tests and diagnostics).
bool IsServerLoaded(const std::string& path);

// COM initialised on this thread for as long as the object lives, for
// programs and tests alike: CoInitialize when it is made and, when that
// succeeded, the CoUninitialize that pairs with it when it goes.
class ComScope {
public:
    ComScope() : result_(CoInitialize(nullptr)) {}
    ~ComScope()
    {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    // S_OK, S_FALSE (this thread had COM already) or RPC_E_CHANGED_MODE.
    HRESULT Result() const { return result_; }

private:
    HRESULT result_;
};

}  // namespace com
