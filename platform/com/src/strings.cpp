// GUID texts and program ids.
#include <cstring>
#include <string>

#include "com/objbase.h"
#include "com/oleauto.h"
#include "regutil.h"

namespace {

std::string Narrow(LPCOLESTR text) { return win32::ToUtf8(std::u16string_view(text)); }

// The copy comes from CoTaskMemAlloc, so whoever receives it must free it with CoTaskMemFree. Null
// means that the allocation failed.
LPOLESTR TaskString(const std::string& text)
{
    std::u16string wide = win32::ToUtf16(text);
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
    if (out == nullptr) return nullptr;
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
    return out;
}

// Only the braced form names a GUID in these calls.
bool ParseBraced(LPCOLESTR text, GUID* guid)
{
    std::string narrow = Narrow(text);
    // 38 characters are 32 hex digits, four hyphens and two braces. The size is tested first
    // because front() needs a nonempty string.
    if (narrow.size() != 38 || narrow.front() != '{') return false;
    auto parsed = win32::GuidFromString(narrow);
    if (!parsed) return false;
    *guid = *parsed;
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid)
{
    if (clsid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {
        *clsid = CLSID_NULL;
        return S_OK;
    }
    if (ParseBraced(text, clsid)) return S_OK;
    // Only text without an opening brace is tried as a program id, so a malformed braced GUID
    // fails without a registry lookup.
    if (text[0] != u'{' && SUCCEEDED(CLSIDFromProgID(text, clsid))) return S_OK;
    *clsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid)
{
    if (iid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {
        *iid = IID_NULL;
        return S_OK;
    }
    // Unlike CLSIDFromString, this tries no program id, and on failure it leaves *iid as it was.
    return ParseBraced(text, iid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int bufferChars)
{
    std::string text = win32::GuidToString(guid);
    // Sizes count the terminator: a text of 38 characters needs a buffer of 39 and returns 39. If
    // the buffer is smaller, nothing is written and the result is 0.
    if (buffer == nullptr || bufferChars < static_cast<int>(text.size()) + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
    buffer[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text)
{
    if (text == nullptr) return E_INVALIDARG;
    *text = TaskString(win32::GuidToString(clsid));
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid)
{
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::string name = Narrow(progId);
    // The name is joined into registry paths below, so it has to be exactly one key name.
    if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    // A version-independent program id names its current version in CurVer;
    // follow a few hops at most, in case of a loop.
    for (int hop = 0; hop < 4; ++hop) {
        std::string text;
        if (com::detail::ReadString(HKEY_CLASSES_ROOT, name + "\\CLSID", "", &text)) {
            auto parsed = win32::GuidFromString(text);
            // A CLSID value that does not parse ends the search; CurVer is not tried instead.
            if (!parsed) return CO_E_CLASSSTRING;
            *clsid = *parsed;
            return S_OK;
        }
        std::string next;
        if (!com::detail::ReadString(HKEY_CLASSES_ROOT, name + "\\CurVer", "", &next) || next.empty() ||
            next.find('\\') != std::string::npos)
            break;
        name = next;
    }
    return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId)
{
    if (progId == nullptr) return E_INVALIDARG;
    *progId = nullptr;
    std::string text;
    // This is the subkey RegisterInprocClass writes for a nonempty progId. A class registered
    // without one gives REGDB_E_CLASSNOTREG even though its class key exists.
    if (!com::detail::ReadString(HKEY_CLASSES_ROOT, "CLSID\\" + win32::GuidToString(clsid) + "\\ProgID", "", &text) ||
        text.empty())
        return REGDB_E_CLASSNOTREG;
    *progId = TaskString(text);
    return *progId ? S_OK : E_OUTOFMEMORY;
}
