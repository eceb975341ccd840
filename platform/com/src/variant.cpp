/*
 * Initialises, clears, copies and converts VARIANT values. Copying with indirection and conversion
 * first follow a reference to a view that owns nothing, then build a separate owned result, and
 * only then release the destination. That order lets source and destination be the same variant
 * and keeps the old value when a conversion fails. Numeric conversions pass through a double, with
 * range checks for the narrower targets.
 */
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "com/dispatch.h"
#include "com/oleauto.h"

namespace {

bool IsKnownBaseType(VARTYPE t)
{
    switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI1:
        return true;
    default:
        return false;
    }
}

// VT_VARIANT is valid only by reference, and VT_EMPTY and VT_NULL only by value, since they have
// no data to point at. Arrays are refused altogether.
bool IsValidType(VARTYPE vt)
{
    if (vt & VT_ARRAY) return false;
    if (vt & VT_BYREF) {
        VARTYPE base = vt & ~VT_BYREF;
        return base == VT_VARIANT || (IsKnownBaseType(base) && base != VT_EMPTY && base != VT_NULL);
    }
    return IsKnownBaseType(vt);
}

// The value a by-reference variant points at, as a non-owning by-value
// variant (a VARIANT reference is followed to its target).
HRESULT Dereference(const VARIANT& src, VARIANT* view)
{
    if (!(src.vt & VT_BYREF)) {
        *view = src;
        return S_OK;
    }
    if (src.byref == nullptr) return E_POINTER;
    VARIANT v{};
    v.vt = src.vt & ~VT_BYREF;
    switch (v.vt) {
    case VT_I2: v.iVal = *src.piVal; break;
    case VT_I4: v.lVal = *src.plVal; break;
    case VT_R4: v.fltVal = *src.pfltVal; break;
    case VT_R8: v.dblVal = *src.pdblVal; break;
    case VT_BOOL: v.boolVal = *src.pboolVal; break;
    case VT_ERROR: v.scode = *src.pscode; break;
    case VT_UI1: v.bVal = *src.pbVal; break;
    case VT_BSTR: v.bstrVal = *src.pbstrVal; break;
    case VT_UNKNOWN: v.punkVal = *src.ppunkVal; break;
    case VT_DISPATCH: v.pdispVal = *src.ppdispVal; break;
    case VT_VARIANT:
        // A reference to a variant may lead to one that is itself a reference to, say, a long, but
        // not to another variant reference. This limits the recursion to one further step and
        // rules out endless cycles.
        if (src.pvarVal->vt == (VT_VARIANT | VT_BYREF)) return DISP_E_BADVARTYPE;
        return Dereference(*src.pvarVal, view);
    default: return DISP_E_BADVARTYPE;
    }
    *view = v;
    return S_OK;
}

// Shallow value -> owned copy of the same type.
HRESULT CopyValue(const VARIANT& src, VARIANT* out)
{
    *out = src;
    // The struct copy above shares the pointer with the source, so strings are duplicated and
    // objects get a reference. Plain values need nothing more.
    switch (src.vt) {
    case VT_BSTR:
        if (src.bstrVal != nullptr) {
            // Copied by byte length, which keeps embedded nulls and an odd number of bytes intact.
            out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
            if (out->bstrVal == nullptr) {
                // Without this, out would still carry VT_BSTR after a failed copy.
                out->vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
        }
        break;
    case VT_UNKNOWN:
        if (src.punkVal) src.punkVal->AddRef();
        break;
    case VT_DISPATCH:
        if (src.pdispVal) src.pdispVal->AddRef();
        break;
    default:
        break;
    }
    return S_OK;
}

// Text as a number: blanks around it allowed, the rest must be a decimal
// number ("12", "-3.5", "1E+20").
bool ParseNumber(BSTR text, double* value)
{
    std::string s = com::BstrToUtf8(text);
    size_t begin = s.find_first_not_of(" \t");
    size_t end = s.find_last_not_of(" \t");
    // Text that is empty or all blanks is not a number, rather than 0.
    if (begin == std::string::npos) return false;
    s = s.substr(begin, end - begin + 1);
    // This filter keeps out forms that strtod would accept, such as "inf", "nan" and "0x10".
    for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
            return false;
    }
    char* stop = nullptr;
    double v = std::strtod(s.c_str(), &stop);
    // The filter alone passes "1-2"; strtod stops at the second sign, and this test then refuses
    // it.
    if (stop != s.c_str() + s.size()) return false;
    *value = v;
    return true;
}

bool EqualsIgnoringCase(BSTR text, const char* word)
{
    std::string s = com::BstrToUtf8(text);
    size_t begin = s.find_first_not_of(" \t");
    size_t end = s.find_last_not_of(" \t");
    if (begin == std::string::npos) return false;
    s = s.substr(begin, end - begin + 1);
    if (s.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// The numeric value of a by-value variant, for conversions to numbers and
// booleans.
HRESULT NumberOf(const VARIANT& v, double* out)
{
    switch (v.vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_I4: *out = v.lVal; return S_OK;
    case VT_UI1: *out = v.bVal; return S_OK;
    case VT_R4: *out = v.fltVal; return S_OK;
    case VT_R8: *out = v.dblVal; return S_OK;
    // True is -1 as a number, in keeping with VARIANT_TRUE, and the text "True" gives the same.
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR:
        if (EqualsIgnoringCase(v.bstrVal, "True")) {
            *out = -1;
            return S_OK;
        }
        if (EqualsIgnoringCase(v.bstrVal, "False")) {
            *out = 0;
            return S_OK;
        }
        return ParseNumber(v.bstrVal, out) ? S_OK : DISP_E_TYPEMISMATCH;
    default: return DISP_E_TYPEMISMATCH;
    }
}

// VT_BSTR counts as floating because its text may hold a fraction: "2.5" must be rounded like the
// number 2.5.
bool IsFloating(VARTYPE t) { return t == VT_R4 || t == VT_R8 || t == VT_BSTR; }

// Floating values go to integers rounded half to even, as automation does.
HRESULT ToInteger(double value, bool fromFloating, double lo, double hi, double* out)
{
    if (std::isnan(value)) return DISP_E_OVERFLOW;
    // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4. The range is tested after
    // rounding, so for VT_I2 32767.4 fits, while 32767.5 becomes 32768 and overflows.
    double r = fromFloating ? std::nearbyint(value) : value;
    if (r < lo || r > hi) return DISP_E_OVERFLOW;
    *out = r;
    return S_OK;
}

HRESULT ToText(const VARIANT& v, USHORT flags, BSTR* out)
{
    char buffer[64];
    switch (v.vt) {
    case VT_EMPTY: buffer[0] = 0; break;
    case VT_I2: std::snprintf(buffer, sizeof buffer, "%d", v.iVal); break;
    case VT_I4: std::snprintf(buffer, sizeof buffer, "%d", v.lVal); break;
    case VT_UI1: std::snprintf(buffer, sizeof buffer, "%u", v.bVal); break;
    // Seven digits for a float and fifteen for a double hide binary noise: 0.1 + 0.2 as a double
    // prints as 0.3.
    case VT_R4: std::snprintf(buffer, sizeof buffer, "%.7G", static_cast<double>(v.fltVal)); break;
    case VT_R8: std::snprintf(buffer, sizeof buffer, "%.15G", v.dblVal); break;
    case VT_BOOL:
        if (flags & VARIANT_ALPHABOOL)
            std::snprintf(buffer, sizeof buffer, "%s", v.boolVal ? "True" : "False");
        else
            std::snprintf(buffer, sizeof buffer, "%d", v.boolVal ? -1 : 0);
        break;
    default: return DISP_E_TYPEMISMATCH;
    }
    std::u16string wide = win32::ToUtf16(buffer);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Convert(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT* out)
{
    // Starts out empty, so a conversion that fails leaves out with nothing to release.
    VariantInit(out);
    if (s.vt == vt) return CopyValue(s, out);
    // Tested before the VT_NULL rule, so even a null value converts to empty.
    if (vt == VT_EMPTY) return S_OK;
    if (s.vt == VT_NULL || vt == VT_NULL || s.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;

    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        IUnknown* p = s.vt == VT_UNKNOWN ? s.punkVal : s.vt == VT_DISPATCH ? s.pdispVal : nullptr;
        if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        if (p == nullptr) {
            out->punkVal = nullptr;
            return S_OK;
        }
        void* q = nullptr;
        // Going through QueryInterface even for IUnknown yields the object's own pointer for that
        // interface, and the reference it adds becomes the result's.
        HRESULT hr = p->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &q);
        if (FAILED(hr)) {
            out->vt = VT_EMPTY;
            return DISP_E_TYPEMISMATCH;
        }
        if (vt == VT_UNKNOWN)
            out->punkVal = static_cast<IUnknown*>(q);
        else
            out->pdispVal = static_cast<IDispatch*>(q);
        return S_OK;
    }

    if (vt == VT_BSTR) {
        BSTR text = nullptr;
        HRESULT hr = ToText(s, flags, &text);
        if (FAILED(hr)) return hr;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return S_OK;
    }

    double n;
    HRESULT hr = NumberOf(s, &n);
    if (FAILED(hr)) return hr;
    bool floating = IsFloating(s.vt);
    double r;
    switch (vt) {
    case VT_I2:
        if (FAILED(hr = ToInteger(n, floating, -32768.0, 32767.0, &r))) return hr;
        out->iVal = static_cast<SHORT>(r);
        break;
    case VT_I4:
        if (FAILED(hr = ToInteger(n, floating, -2147483648.0, 2147483647.0, &r))) return hr;
        out->lVal = static_cast<LONG>(r);
        break;
    case VT_UI1:
        if (FAILED(hr = ToInteger(n, floating, 0.0, 255.0, &r))) return hr;
        out->bVal = static_cast<BYTE>(r);
        break;
    case VT_R4:
        // Only finite values can overflow here; an infinity is carried over as an infinity.
        if (std::isfinite(n) && std::fabs(n) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        out->fltVal = static_cast<FLOAT>(n);
        break;
    case VT_R8: out->dblVal = n; break;
    case VT_BOOL: out->boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_TYPEMISMATCH;
    }
    // The type is set last, after the value has passed its checks.
    out->vt = vt;
    return S_OK;
}

}  // namespace

void VariantInit(VARIANTARG* v)
{
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->dblVal = 0;
}

HRESULT VariantClear(VARIANTARG* v)
{
    if (v == nullptr) return E_INVALIDARG;
    // An unknown type is refused untouched, as there is no telling what its data would need to be
    // released.
    if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
    // A by-reference type still carries VT_BYREF and so matches no case: the variant is reset, but
    // the value it points at belongs to someone else.
    switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
    case VT_DISPATCH:
        if (v->pdispVal) v->pdispVal->Release();
        break;
    default: break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src)
{
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    // Clearing dest would destroy the source when both are the same variant.
    if (dest == src) return S_OK;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    // The reference is copied as it is, so both variants then point at the same value;
    // VariantCopyInd is the one that follows it.
    if (src->vt & VT_BYREF) {
        *dest = *src;
        return S_OK;
    }
    return CopyValue(*src, dest);
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src)
{
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Dereference(*src, &view);
    if (FAILED(hr)) return hr;
    VARIANT copy;
    // The copy is made before dest is cleared, because src may refer to something that dest owns.
    if (FAILED(hr = CopyValue(view, &copy))) return hr;
    if (dest != src && FAILED(hr = VariantClear(dest))) {
        VariantClear(&copy);
        return hr;
    }
    // In place, a by-value variant still holds the original that was copied, which must be
    // released. A by-reference one owns nothing and can be overwritten.
    if (dest == src && !(src->vt & VT_BYREF)) VariantClear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt)
{
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    // The target must be a plain known type, so VT_VARIANT is refused here as well as references
    // and arrays.
    if (!IsValidType(src->vt) || (vt & (VT_BYREF | VT_ARRAY)) || !IsKnownBaseType(vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Dereference(*src, &view);
    if (FAILED(hr)) return hr;
    VARIANT converted;
    if (FAILED(hr = Convert(view, flags, vt, &converted))) return hr;
    // Only now may dest (which can be src) let go of its old value.
    if (dest != src || !(src->vt & VT_BYREF)) {
        hr = VariantClear(dest);
        if (FAILED(hr)) {
            // The converted value may own a string or a reference that nobody else would release.
            VariantClear(&converted);
            return hr;
        }
    }
    *dest = converted;
    return S_OK;
}
