// Automation types: BSTR and VARIANT.
//
// A BSTR points at UTF-16 text preceded by a 4-byte byte count and followed
// by a zero character; it may hold zeros of its own. A null BSTR is the empty
// string. BSTRs are allocated and freed only by the Sys* functions.
//
// A VARIANT owns what it holds by value (a BSTR, a reference on an interface)
// and nothing it holds by reference (VT_BYREF).
#pragma once

#include <string>
#include <string_view>

#include "com/objbase.h"
#include "com/unknown.h"
#include "win32/strings.h"
#include "win32/types.h"
#include "win32/vartype.h"

using BSTR = OLECHAR*;

BSTR SysAllocString(LPCOLESTR text);
// `length` characters from `text`, or zeroed ones when text is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes from `bytes` (or zeroed ones), then a zero character.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// Replaces *bstr with a copy of `text` (which may lie inside it); TRUE on success.
INT SysReAllocString(BSTR* bstr, LPCOLESTR text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

struct IDispatch;

using VARIANT_BOOL = SHORT;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        PVOID byref;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// Flags of VariantChangeType.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // booleans as "True"/"False" text

void VariantInit(VARIANTARG* v);
// Frees what the variant owns and leaves it VT_EMPTY; DISP_E_BADVARTYPE for a
// type this stand-in does not know (the variant is left as it was).
HRESULT VariantClear(VARIANTARG* v);
// Clears dest, then copies src: a BSTR is duplicated, an interface gets a
// reference, a by-reference value copies the pointer.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// As VariantCopy, but a by-reference source is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);
// Converts src (dereferenced when by reference) to `vt` among VT_EMPTY, VT_NULL,
// VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_UI1, VT_ERROR, VT_UNKNOWN and
// VT_DISPATCH. dest may be src. Failures: DISP_E_TYPEMISMATCH (no such
// conversion, text that is not a number), DISP_E_OVERFLOW (out of range),
// E_OUTOFMEMORY; dest is then unchanged.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);

namespace com {

// A BSTR owned by the holder, for code that makes and passes them.
class Bstr {
public:
    Bstr() = default;
    Bstr(std::u16string_view text);
    Bstr(const char16_t* text) : Bstr(std::u16string_view(text ? text : u"")) {}
    explicit Bstr(std::string_view utf8) : Bstr(std::u16string_view(win32::ToUtf16(utf8))) {}
    Bstr(const Bstr& other);
    Bstr(Bstr&& other) noexcept : b_(other.Detach()) {}
    Bstr& operator=(Bstr other) noexcept
    {
        std::swap(b_, other.b_);
        return *this;
    }
    ~Bstr() { SysFreeString(b_); }

    // Adopts a BSTR the caller owns.
    static Bstr Attach(BSTR b)
    {
        Bstr result;
        result.b_ = b;
        return result;
    }
    BSTR Detach()
    {
        BSTR b = b_;
        b_ = nullptr;
        return b;
    }
    BSTR Get() const { return b_; }
    // For out parameters: frees what is held and gives the slot.
    BSTR* Put()
    {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    UINT Length() const { return SysStringLen(b_); }
    std::u16string_view View() const { return {b_ ? b_ : u"", Length()}; }
    std::string Utf8() const { return win32::ToUtf8(View()); }

private:
    BSTR b_ = nullptr;
};

// The text of a BSTR as UTF-8 (a null BSTR is "").
inline std::string BstrToUtf8(BSTR b) { return win32::ToUtf8({b ? b : u"", SysStringLen(b)}); }

}  // namespace com
