// The system device enumerator (CLSID_SystemDeviceEnum): the devices and
// filters of a category, as monikers an application walks, reads and binds.
//
// A category's entries are the filter registry's (dshow/filtermapper.h):
// the keys under HKEY_CLASSES_ROOT\CLSID\{category}\Instance, in key-name
// order. Each moniker stands for one key:
//   BindToStorage(IID_IPropertyBag)  the key's values: REG_SZ values read as
//                                    VT_BSTR, REG_DWORD as VT_I4 ("FriendlyName",
//                                    "CLSID", and for devices "GUID" and
//                                    "DevicePath"); a missing value fails
//   BindToObject(IID_IBaseFilter)    a new object of the class its "CLSID"
//                                    value names, made by CoCreateInstance
// Capture devices, compressors and the filters a filter library registers
// are all found this way.
#pragma once

#include "com/objbase.h"
#include "com/cunknown.h"
#include "com/oleauto.h"
#include "com/unknown.h"
#include "dshow/interfaces.h"

DEFINE_GUID(CLSID_SystemDeviceEnum, 0x62BE5D10, 0x60EB, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_ICreateDevEnum, 0x29840822, 0x5B84, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_IPropertyBag, 0x55272A00, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
DEFINE_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IEnumMoniker, 0x00000102, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IErrorLog;  // error reports of a property bag read: not kept here

struct IPropertyBag : IUnknown {
    // *var's type on entry asks for a conversion (VT_EMPTY: the value's own
    // type); the caller clears *var afterwards.
    STDMETHOD(Read)(LPCOLESTR name, VARIANT* var, IErrorLog* errorLog) PURE;
    STDMETHOD(Write)(LPCOLESTR name, VARIANT* var) PURE;

protected:
    ~IPropertyBag() = default;
};

// A device moniker: the two bindings device code makes and its display
// name. (The persistence and composition methods of a general moniker are
// not offered.)
struct IMoniker : IUnknown {
    STDMETHOD(BindToObject)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) PURE;
    STDMETHOD(BindToStorage)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) PURE;
    // "@device:sw:{category}\<instance key>", in a CoTaskMemAlloc block.
    STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) PURE;

protected:
    ~IMoniker() = default;
};

struct IEnumMoniker : IUnknown {
    STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumMoniker** ppenum) PURE;

protected:
    ~IEnumMoniker() = default;
};

struct ICreateDevEnum : IUnknown {
    // S_OK with an enumerator over the category's entries as they are now;
    // S_FALSE and a null enumerator when the category has none.
    STDMETHOD(CreateClassEnumerator)(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD dwFlags) PURE;

protected:
    ~ICreateDevEnum() = default;
};

namespace dshow {

// The class factory's creation function for CLSID_SystemDeviceEnum.
CUnknown* CreateSystemDeviceEnumInstance(IUnknown* outer, HRESULT* phr);

}  // namespace dshow
