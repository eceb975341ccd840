// The filter registry: filters listed under a category key of the registry
// stand-in, so that they can be found by friendly name (the device
// enumerator) or by merit and media type (intelligent connection).
//
// An entry lives at HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{clsid} with
// the values "FriendlyName" (REG_SZ), "CLSID" (REG_SZ, "{...}") and
// "FilterData" (REG_BINARY: the merit and the pins with their media types,
// in the layout of EncodeFilterData).
#pragma once

#include <string>
#include <vector>

#include "dshow/factory.h"
#include "win32/guid.h"
#include "win32/types.h"

namespace dshow {

struct RegPinMediaType {
    GUID majorType = GUID_NULL;  // GUID_NULL: any
    GUID minorType = GUID_NULL;
};

struct RegFilterPin {
    std::u16string name;
    bool rendered = false;
    bool output = false;
    bool zero = false;
    bool many = false;
    CLSID connectsToFilter = GUID_NULL;
    std::u16string connectsToPin;
    std::vector<RegPinMediaType> mediaTypes;
};

struct RegFilterInfo {
    CLSID clsid = GUID_NULL;
    std::u16string friendlyName;
    DWORD merit = 0;
    std::vector<RegFilterPin> pins;
};

// The filter as its setup record describes it.
RegFilterInfo FilterInfoFromSetup(const AMOVIESETUP_FILTER& setup);

// FilterData: merit, pins and types (little-endian, versioned).
std::vector<BYTE> EncodeFilterData(const RegFilterInfo& info);
// Fills merit and pins; false for data that is not well formed.
bool DecodeFilterData(const BYTE* data, size_t size, RegFilterInfo* info);

// S_OK, or SELFREG_E_CLASS when the registry refused.
HRESULT RegisterFilter(REFCLSID category, const RegFilterInfo& info);
// An entry under a key name of its own, for classes listed once per device
// (the kernel-streaming proxy).
HRESULT RegisterFilter(REFCLSID category, const RegFilterInfo& info, const std::string& instanceKey);
// S_OK; S_FALSE when it was not registered; SELFREG_E_CLASS. Category keys
// left empty are removed too.
HRESULT UnregisterFilter(REFCLSID category, REFCLSID clsid);
HRESULT UnregisterFilter(REFCLSID category, const std::string& instanceKey);

struct CategoryEntry {
    std::string instanceKey;     // the subkey of "Instance"
    std::u16string friendlyName;
    CLSID clsid = GUID_NULL;     // GUID_NULL when the entry has none
    bool hasFilterData = false;  // `filter` holds merit and pins
    RegFilterInfo filter;
};

// Every entry of the category, in the registry's order (by key name).
std::vector<CategoryEntry> EnumerateCategory(REFCLSID category);

}  // namespace dshow
