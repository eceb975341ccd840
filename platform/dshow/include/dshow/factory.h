// The skeleton of a filter library: its class factory templates, the setup
// records that describe its filters for registration, and the library entry
// points.
//
// A filter library defines
//   CFactoryTemplate g_Templates[] = {{name, &clsid, CreateInstance, init, &setup}};
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
// and exports DllRegisterServer/DllUnregisterServer, which call
// AMovieDllRegisterServer2(TRUE/FALSE). It links the library entry code
// (the cw_dshow_dllentry target), which gives DllGetClassObject and
// DllCanUnloadNow over g_Templates, AMovieDllRegisterServer2 and
// DllEntryPoint. A library that defines DllMain has it called with
// DLL_PROCESS_ATTACH when it is loaded and DLL_PROCESS_DETACH when it is
// unloaded, as Windows would; it hands over to DllEntryPoint, which runs the
// templates' initialisation routines.
//
// Registering writes, for each template, the class key (InprocServer32 =
// this library, threading model "Both") and, when the template has a setup
// record, the filter's entry in the legacy filter category (see
// dshow/filtermapper.h). Unregistering removes exactly those.
#pragma once

#include "com/cunknown.h"
#include "dshow/uuids.h"

using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN pUnkOuter, HRESULT* phr);
using LPFNInitRoutine = void (*)(BOOL bLoading, const CLSID* rclsid);

// Merits: how willing intelligent connection is to use a filter.
inline constexpr DWORD MERIT_PREFERRED = 0x800000;
inline constexpr DWORD MERIT_NORMAL = 0x600000;
inline constexpr DWORD MERIT_UNLIKELY = 0x400000;
inline constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
inline constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
inline constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;

struct AMOVIESETUP_MEDIATYPE {
    const CLSID* clsMajorType;  // GUID_NULL (or null) for any
    const CLSID* clsMinorType;
};
using REGPINTYPES = AMOVIESETUP_MEDIATYPE;

struct AMOVIESETUP_PIN {
    const WCHAR* strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    UINT nMediaTypes;
    const AMOVIESETUP_MEDIATYPE* lpMediaType;
};
using REGFILTERPINS = AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return *m_ClsID == rclsid; }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// Defined by each filter library.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

// Given by the library entry code (cw_dshow_dllentry), for the library it is
// linked into.
HRESULT AMovieDllRegisterServer2(BOOL bRegister);
BOOL DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
// The library's instance handle (set by DllEntryPoint).
HINSTANCE ModuleInstance();
