/*
 * Converts a filter's registration between the setup structures, a compact byte form and the
 * registry, where a category keeps one key per filter under its Instance key. RegisterFilter
 * writes the name and CLSID as text values and packs merit and pins with EncodeFilterData;
 * EnumerateCategory reads them back through DecodeFilterData. Encoder and decoder share no layout
 * description, so a field added or moved in one has to change in the other at the same place.
 * Nothing is cached: each call goes to the registry again.
 */
#include "dshow/filtermapper.h"

#include <cstring>

#include "com/hresult.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace dshow {

namespace {

// Leads the encoded data, and the decoder refuses any other value. A changed layout needs a new
// number, or entries already stored would be misread.
constexpr DWORD kFilterDataVersion = 2;
constexpr DWORD kPinRendered = 0x1;
constexpr DWORD kPinOutput = 0x2;
constexpr DWORD kPinZero = 0x4;
constexpr DWORD kPinMany = 0x8;
// More pins or types than any filter has: a damaged entry.
constexpr DWORD kSaneLimit = 4096;

// Appends values in little-endian order whatever the host's byte order, with no padding between
// fields.
class Writer {
public:
    void Dword(DWORD v)
    {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    // Takes 16 bytes: the first three fields low byte first, Data4 as it stands. Reader::Guid
    // relies on exactly this split.
    void Guid(const GUID& g)
    {
        Dword(g.Data1);
        for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<BYTE>(g.Data2 >> (8 * i)));
        for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<BYTE>(g.Data3 >> (8 * i)));
        bytes.insert(bytes.end(), g.Data4, g.Data4 + 8);
    }
    // The length prefix counts UTF-16 units, not bytes, and no terminator is written: "Out"
    // becomes 3 as a DWORD, then 6 bytes, 10 in all.
    void Text(const std::u16string& s)
    {
        Dword(static_cast<DWORD>(s.size()));
        for (char16_t c : s) {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
    }
    std::vector<BYTE> bytes;
};

// Reads what Writer wrote from a buffer it does not own, which must outlive it. Every read checks
// the bytes left first and returns false when they run short.
class Reader {
public:
    Reader(const BYTE* data, size_t size) : p_(data), end_(data + size) {}
    bool Dword(DWORD* v)
    {
        // Comparing the distance left avoids forming a pointer beyond the end of the buffer.
        if (end_ - p_ < 4) return false;
        *v = static_cast<DWORD>(p_[0]) | (static_cast<DWORD>(p_[1]) << 8) | (static_cast<DWORD>(p_[2]) << 16) |
             (static_cast<DWORD>(p_[3]) << 24);
        p_ += 4;
        return true;
    }
    bool Guid(GUID* g)
    {
        // This one check covers the whole GUID, so the Dword call below cannot fail and its result
        // is not looked at. It moves on 4 bytes, the end of the method the other 12.
        if (end_ - p_ < 16) return false;
        DWORD d1;
        Dword(&d1);
        g->Data1 = d1;
        g->Data2 = static_cast<WORD>(p_[0] | (p_[1] << 8));
        g->Data3 = static_cast<WORD>(p_[2] | (p_[3] << 8));
        std::memcpy(g->Data4, p_ + 4, 8);
        p_ += 12;
        return true;
    }
    bool Text(std::u16string* s)
    {
        DWORD n;
        // The limit is tested before the multiplication, so n * 2u is at most 8192 and cannot wrap
        // around.
        if (!Dword(&n) || n > kSaneLimit || static_cast<size_t>(end_ - p_) < n * 2u) return false;
        s->clear();
        for (DWORD i = 0; i < n; ++i) s->push_back(static_cast<char16_t>(p_[2 * i] | (p_[2 * i + 1] << 8)));
        p_ += n * 2u;
        return true;
    }
    bool AtEnd() const { return p_ == end_; }

private:
    const BYTE* p_;
    const BYTE* end_;
};

std::string CategoryPath(REFCLSID category) { return "CLSID\\" + win32::GuidToString(category); }
std::string InstancePath(REFCLSID category) { return CategoryPath(category) + "\\Instance"; }

// Deletes the key when it has neither values nor subkeys.
void DeleteIfEmpty(const std::string& path)
{
    // A key that cannot be opened, a missing one included, is left alone without an error: this
    // tidying never changes the caller's result.
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subKeys = 0, values = 0;
    LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && subKeys == 0 && values == 0) RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// Leaves *out untouched unless the value exists, is a REG_SZ and could be read.
bool ReadString(HKEY key, const char16_t* name, std::u16string* out)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    // The first query gave the size in bytes. The extra unit makes room for rounding: 7 bytes give
    // 3 + 1 units, a buffer of 8 bytes.
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // The registry returns the text as it was stored, with or without a terminator, so the size is
    // cut to what arrived and trailing nulls are dropped after that.
    buffer.resize(size / sizeof(char16_t));
    while (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
    *out = buffer;
    return true;
}

}  // namespace

// Makes a deep copy, so the result does not depend on the setup tables afterwards. Null strings
// become empty, null GUID pointers GUID_NULL, and a count whose array is null counts as zero.
RegFilterInfo FilterInfoFromSetup(const AMOVIESETUP_FILTER& setup)
{
    RegFilterInfo info;
    info.clsid = setup.clsID != nullptr ? *setup.clsID : GUID_NULL;
    info.friendlyName = setup.strName != nullptr ? setup.strName : u"";
    info.merit = setup.dwMerit;
    for (UINT i = 0; i < setup.nPins && setup.lpPin != nullptr; ++i) {
        const AMOVIESETUP_PIN& p = setup.lpPin[i];
        RegFilterPin pin;
        pin.name = p.strName != nullptr ? p.strName : u"";
        pin.rendered = p.bRendered != FALSE;
        pin.output = p.bOutput != FALSE;
        pin.zero = p.bZero != FALSE;
        pin.many = p.bMany != FALSE;
        pin.connectsToFilter = p.clsConnectsToFilter != nullptr ? *p.clsConnectsToFilter : GUID_NULL;
        pin.connectsToPin = p.strConnectsToPin != nullptr ? p.strConnectsToPin : u"";
        for (UINT t = 0; t < p.nMediaTypes && p.lpMediaType != nullptr; ++t) {
            const AMOVIESETUP_MEDIATYPE& mt = p.lpMediaType[t];
            pin.mediaTypes.push_back({mt.clsMajorType != nullptr ? *mt.clsMajorType : GUID_NULL,
                                      mt.clsMinorType != nullptr ? *mt.clsMinorType : GUID_NULL});
        }
        info.pins.push_back(std::move(pin));
    }
    return info;
}

std::vector<BYTE> EncodeFilterData(const RegFilterInfo& info)
{
    Writer w;
    w.Dword(kFilterDataVersion);
    w.Dword(info.merit);
    w.Dword(static_cast<DWORD>(info.pins.size()));
    for (const RegFilterPin& pin : info.pins) {
        // Four booleans share one DWORD: a pin that is rendered and many, but neither output nor
        // zero, gives 0x1 | 0x8 = 0x9.
        DWORD flags = (pin.rendered ? kPinRendered : 0) | (pin.output ? kPinOutput : 0) | (pin.zero ? kPinZero : 0) |
                      (pin.many ? kPinMany : 0);
        w.Dword(flags);
        w.Guid(pin.connectsToFilter);
        w.Text(pin.name);
        w.Text(pin.connectsToPin);
        w.Dword(static_cast<DWORD>(pin.mediaTypes.size()));
        for (const RegPinMediaType& t : pin.mediaTypes) {
            w.Guid(t.majorType);
            w.Guid(t.minorType);
        }
    }
    return w.bytes;
}

// Fills only merit and pins, as the encoded data holds neither CLSID nor friendly name. On false,
// *info is unchanged.
bool DecodeFilterData(const BYTE* data, size_t size, RegFilterInfo* info)
{
    if (data == nullptr || info == nullptr) return false;
    Reader r(data, size);
    DWORD version, merit, pinCount;
    // The order matters: the version is judged before anything after it is interpreted, and the
    // pin count is bounded before it drives the loop.
    if (!r.Dword(&version) || version != kFilterDataVersion || !r.Dword(&merit) || !r.Dword(&pinCount) ||
        pinCount > kSaneLimit)
        return false;
    // Collected locally and moved into *info only after the last check, so a failure halfway
    // leaves no partial list.
    std::vector<RegFilterPin> pins;
    for (DWORD i = 0; i < pinCount; ++i) {
        RegFilterPin pin;
        DWORD flags, typeCount;
        if (!r.Dword(&flags) || !r.Guid(&pin.connectsToFilter) || !r.Text(&pin.name) || !r.Text(&pin.connectsToPin) ||
            !r.Dword(&typeCount) || typeCount > kSaneLimit)
            return false;
        pin.rendered = (flags & kPinRendered) != 0;
        pin.output = (flags & kPinOutput) != 0;
        pin.zero = (flags & kPinZero) != 0;
        pin.many = (flags & kPinMany) != 0;
        for (DWORD t = 0; t < typeCount; ++t) {
            RegPinMediaType type;
            if (!r.Guid(&type.majorType) || !r.Guid(&type.minorType)) return false;
            pin.mediaTypes.push_back(type);
        }
        pins.push_back(std::move(pin));
    }
    // Leftover bytes mean the counts did not match the content, so the entry is refused as a
    // whole.
    if (!r.AtEnd()) return false;
    info->merit = merit;
    info->pins = std::move(pins);
    return true;
}

HRESULT RegisterFilter(REFCLSID category, const RegFilterInfo& info)
{
    return RegisterFilter(category, info, win32::GuidToString(info.clsid));
}

// An existing key is opened rather than refused, so registering again under the same instance key
// overwrites the three values.
HRESULT RegisterFilter(REFCLSID category, const RegFilterInfo& info, const std::string& instanceKey)
{
    std::string path = InstancePath(category) + "\\" + instanceKey;
    HKEY key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    std::u16string clsidText = win32::ToUtf16(win32::GuidToString(info.clsid));
    std::vector<BYTE> data = EncodeFilterData(info);
    // REG_SZ sizes are in bytes and include the terminator: 3 characters give (3 + 1) * 2 = 8.
    auto bytesOf = [](const std::u16string& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)); };
    bool ok =
        RegSetValueExW(key, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(info.friendlyName.c_str()),
                       bytesOf(info.friendlyName)) == ERROR_SUCCESS &&
        RegSetValueExW(key, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsidText.c_str()), bytesOf(clsidText)) ==
            ERROR_SUCCESS &&
        RegSetValueExW(key, u"FilterData", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) ==
            ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterFilter(REFCLSID category, REFCLSID clsid)
{
    return UnregisterFilter(category, win32::GuidToString(clsid));
}

// S_FALSE tells that there was no such entry; the parent keys are then not touched.
HRESULT UnregisterFilter(REFCLSID category, const std::string& instanceKey)
{
    std::string path = InstancePath(category) + "\\" + instanceKey;
    LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return S_FALSE;
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    // The inner key has to go first: while Instance exists, the category key has a subkey and
    // would be kept.
    DeleteIfEmpty(InstancePath(category));
    DeleteIfEmpty(CategoryPath(category));
    return S_OK;
}

// A category without an Instance key gives an empty list, the same as one with no filters.
std::vector<CategoryEntry> EnumerateCategory(REFCLSID category)
{
    std::vector<CategoryEntry> entries;
    HKEY instances;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, InstancePath(category).c_str(), 0, KEY_READ, &instances) != ERROR_SUCCESS)
        return entries;
    for (DWORD index = 0;; ++index) {
        // Key names have at most 255 characters, so this holds any of them with its terminator.
        // nameSize is set anew each round because the call overwrites it with the length found.
        char name[256];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(instances, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY key;
        // An entry that cannot be opened is skipped; one with missing or unreadable values is
        // still listed, with those fields left at their defaults.
        if (RegOpenKeyExA(instances, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        CategoryEntry entry;
        entry.instanceKey = name;
        ReadString(key, u"FriendlyName", &entry.friendlyName);
        std::u16string clsidText;
        if (ReadString(key, u"CLSID", &clsidText)) {
            if (auto guid = win32::GuidFromString(win32::ToUtf8(clsidText))) entry.clsid = *guid;
        }
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, u"FilterData", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY) {
            std::vector<BYTE> data(size);
            // Uses the size from this second call, which is the number of bytes really read.
            if (RegQueryValueExW(key, u"FilterData", nullptr, &type, data.data(), &size) == ERROR_SUCCESS)
                entry.hasFilterData = DecodeFilterData(data.data(), size, &entry.filter);
        }
        // Copied in because decoding does not supply these two; they are set even when
        // hasFilterData is false.
        entry.filter.clsid = entry.clsid;
        entry.filter.friendlyName = entry.friendlyName;
        RegCloseKey(key);
        entries.push_back(std::move(entry));
    }
    RegCloseKey(instances);
    return entries;
}

}  // namespace dshow
