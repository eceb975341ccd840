// The entries the system device enumerator lists in a category, with the
// values of each entry's property bag the proxy tests look at.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/objbase.h"
#include "com/ole.h"
#include "dshow/devenum.h"

namespace ksproxy_testing {

struct Entry {
    std::u16string name;
    std::u16string clsid;
    std::u16string path;
    com::ComPtr<IMoniker> moniker;
};

// A text value of the bag; empty when it has none.
inline std::u16string Text(IPropertyBag* bag, const char16_t* name)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    std::u16string text;
    if (SUCCEEDED(bag->Read(name, &v, nullptr)) && v.vt == VT_BSTR) text.assign(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return text;
}

inline std::vector<Entry> Entries(REFCLSID category)
{
    std::vector<Entry> entries;
    com::ComPtr<ICreateDevEnum> devEnum;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               devEnum.PutVoid()),
              S_OK);
    com::ComPtr<IEnumMoniker> monikers;
    if (!devEnum || devEnum->CreateClassEnumerator(category, monikers.Put(), 0) != S_OK) return entries;
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        Entry entry;
        entry.moniker = com::ComPtr<IMoniker>::Attach(m);
        com::ComPtr<IPropertyBag> bag;
        EXPECT_EQ(entry.moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()), S_OK);
        if (!bag) continue;
        entry.name = Text(bag.Get(), u"FriendlyName");
        entry.clsid = Text(bag.Get(), u"CLSID");
        entry.path = Text(bag.Get(), u"DevicePath");
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace ksproxy_testing
