/*
 * Lets C++ handlers be called through IDispatch, and C++ code call other objects the same way. On
 * the serving side a call is matched to a table entry by DISPID, its arguments are brought to the
 * declared types, and the handler reads them through a DispatchCall that checks each read. When
 * type information is set, names and calls go through it instead, and InvokeMember leads back to
 * the same table's handlers. On the client side an Arg owns one argument value for the length of a
 * call, and CallMethod lines the Args up in the order that Invoke expects.
 */
#include "com/dispatch.h"

#include "com/typeinfo.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace com {

namespace {

// Folds only A to Z; other letters must match exactly, whatever the locale.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// `count` is the number of leading parameters already bound. If binding fails at index 2, only 0
// and 1 are cleared.
void ClearOwned(const std::vector<VARTYPE>& types, std::vector<VARIANT>& values, size_t count)
{
    // By-value arguments were coerced into copies this call owns; references
    // and VARIANT arguments belong to the caller.
    for (size_t i = 0; i < count; ++i)
        if (!(types[i] & VT_BYREF) && types[i] != VT_VARIANT) VariantClear(&values[i]);
}

// A by-reference argument: the caller's own slot of the declared type, or a
// VARIANT reference whose value is (made) of that type.
HRESULT BindReference(VARIANT& arg, VARTYPE want, VARIANT* bound)
{
    VARTYPE base = want & ~VT_BYREF;
    if (arg.vt == want) {
        if (arg.byref == nullptr) return E_POINTER;
        *bound = arg;
        return S_OK;
    }
    if (arg.vt == (VT_VARIANT | VT_BYREF) && base != VT_VARIANT) {
        VARIANT* inner = arg.pvarVal;
        if (inner == nullptr) return E_POINTER;
        // Only one level of reference is followed.
        if (inner->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
        if (inner->vt != base) {
            // Converts the caller's own VARIANT in place, so its type changes for the caller too.
            // For a wanted VT_I4 reference, a VARIANT holding VT_I2 5 becomes VT_I4 5, and the
            // handler then writes straight into it. Every failure here, overflow included, is
            // reported as a type mismatch.
            HRESULT hr = VariantChangeType(inner, inner, 0, base);
            if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        }
        VariantInit(bound);
        bound->vt = want;
        // The value members of a VARIANT share one address, so that of lVal serves for whichever
        // type `base` names.
        bound->byref = static_cast<void*>(&inner->lVal);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

}  // namespace

// ---- DispatchCall ----------------------------------------------------------

const VARIANT& DispatchCall::Checked(size_t i, VARTYPE vt) const
{
    // The type must match exactly, with no conversion, because binding has already converted.
    // Inside InvokeBound the throw is caught and reaches the client as DISP_E_EXCEPTION with
    // E_FAIL.
    if (i >= values_.size() || types_[i] != vt)
        throw std::logic_error("dispatch handler read an argument as a type it was not declared with");
    return values_[i];
}

LONG DispatchCall::I4(size_t i) const { return Checked(i, VT_I4).lVal; }
SHORT DispatchCall::I2(size_t i) const { return Checked(i, VT_I2).iVal; }
BYTE DispatchCall::UI1(size_t i) const { return Checked(i, VT_UI1).bVal; }
FLOAT DispatchCall::R4(size_t i) const { return Checked(i, VT_R4).fltVal; }
DOUBLE DispatchCall::R8(size_t i) const { return Checked(i, VT_R8).dblVal; }
VARIANT_BOOL DispatchCall::Bool(size_t i) const { return Checked(i, VT_BOOL).boolVal; }
// Strings and interface pointers are lent to the handler: InvokeBound clears by-value arguments
// once it returns. A handler that keeps one must copy the string or add a reference.
BSTR DispatchCall::Bstr(size_t i) const { return Checked(i, VT_BSTR).bstrVal; }
IUnknown* DispatchCall::Unknown(size_t i) const { return Checked(i, VT_UNKNOWN).punkVal; }
IDispatch* DispatchCall::Dispatch(size_t i) const { return Checked(i, VT_DISPATCH).pdispVal; }
const VARIANT& DispatchCall::Variant(size_t i) const { return Checked(i, VT_VARIANT); }
// The Ref readers give the address of the caller's storage, so what a handler writes there is seen
// by the caller directly. BindReference turns away null references before the handler runs.
LONG* DispatchCall::I4Ref(size_t i) const { return Checked(i, VT_I4 | VT_BYREF).plVal; }
SHORT* DispatchCall::I2Ref(size_t i) const { return Checked(i, VT_I2 | VT_BYREF).piVal; }
DOUBLE* DispatchCall::R8Ref(size_t i) const { return Checked(i, VT_R8 | VT_BYREF).pdblVal; }
VARIANT_BOOL* DispatchCall::BoolRef(size_t i) const { return Checked(i, VT_BOOL | VT_BYREF).pboolVal; }
BSTR* DispatchCall::BstrRef(size_t i) const { return Checked(i, VT_BSTR | VT_BYREF).pbstrVal; }
VARIANT* DispatchCall::VariantRef(size_t i) const { return Checked(i, VT_VARIANT | VT_BYREF).pvarVal; }

// Only records the error and does not leave the handler. InvokeBound looks at it afterwards and
// lets it override the handler's return value; a second call replaces the first.
void DispatchCall::Raise(SCODE code, std::u16string_view description)
{
    raised_ = true;
    raisedCode_ = code;
    raisedDescription_ = description;
}

// ---- DispatchTable ---------------------------------------------------------

DispatchTable::DispatchTable(std::initializer_list<DispatchMethod> methods)
{
    for (const auto& m : methods) Add(m);
}

void DispatchTable::Add(DispatchMethod method)
{
    // Only DISPIDs are checked for duplicates. If two entries share a name, the lookup by name
    // finds the one added first.
    if (Find(method.id) != nullptr) throw std::logic_error("dispatch table: a DISPID given twice");
    methods_.push_back(std::move(method));
}

const DispatchMethod* DispatchTable::Find(DISPID id) const
{
    for (const auto& m : methods_)
        if (m.id == id) return &m;
    return nullptr;
}

const DispatchMethod* DispatchTable::Find(std::u16string_view name) const
{
    for (const auto& m : methods_)
        if (SameName(m.name, name)) return &m;
    return nullptr;
}

HRESULT DispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID /*lcid*/, DISPID* ids) const
{
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    // Only the member name is known; parameter names are not.
    HRESULT hr = S_OK;
    // An unknown or null member name still fills ids[0], with DISPID_UNKNOWN.
    const DispatchMethod* m = names[0] ? Find(std::u16string_view(names[0])) : nullptr;
    ids[0] = m ? m->id : DISPID_UNKNOWN;
    if (m == nullptr) hr = DISP_E_UNKNOWNNAME;
    // Any further name makes the whole call fail, yet ids[0] keeps the member's id: asking for a
    // known member plus one parameter name gives {id, DISPID_UNKNOWN} and DISP_E_UNKNOWNNAME.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Binds `params` to the declared `types`, runs `body` on them and turns its outcome into an
// HRESULT. `namedArgs` says whether named arguments are accepted at all.
HRESULT InvokeBound(const std::vector<VARTYPE>& types, const std::function<HRESULT(DispatchCall&)>& body,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr, bool namedArgs)
{
    if (params == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs != 0 && !namedArgs) return DISP_E_NONAMEDARGS;
    const size_t n = types.size();
    // The count must match exactly; there are no optional parameters.
    if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;
    if (n != 0 && params->rgvarg == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs || (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;

    // Where each parameter's argument stands in rgvarg: the positional ones
    // last first behind the named ones, each named one where its name says.
    const size_t positional = params->cArgs - params->cNamedArgs;
    std::vector<UINT> at(n, 0);
    std::vector<bool> given(n, false);
    for (size_t i = 0; i < positional; ++i) {
        // With three arguments of which one is named 2, `positional` is 2: parameter 0 is read
        // from rgvarg[2], parameter 1 from rgvarg[1], and the named one from rgvarg[0].
        at[i] = static_cast<UINT>(params->cArgs - 1 - i);
        given[i] = true;
    }
    for (UINT k = 0; k < params->cNamedArgs; ++k) {
        const DISPID index = params->rgdispidNamedArgs[k];
        // Refuses an index that is out of range or already filled. Since the counts agree, passing
        // this check for each name also means that every parameter has exactly one argument, so no
        // entry of `at` is left at its default.
        if (index < 0 || static_cast<size_t>(index) >= n || given[static_cast<size_t>(index)]) {
            if (argErr != nullptr) *argErr = k;
            return DISP_E_PARAMNOTFOUND;
        }
        at[static_cast<size_t>(index)] = k;
        given[static_cast<size_t>(index)] = true;
    }

    std::vector<VARIANT> values(n);
    for (auto& v : values) VariantInit(&v);
    for (size_t i = 0; i < n; ++i) {
        const UINT position = at[i];
        VARIANT& arg = params->rgvarg[position];
        const VARTYPE want = types[i];
        HRESULT hr;
        if (want & VT_BYREF) {
            hr = BindReference(arg, want, &values[i]);
        } else if (want == VT_VARIANT) {
            // A plain copy that still shares the caller's string or object, which is why
            // ClearOwned passes over it.
            values[i] = arg;
            hr = S_OK;
        } else {
            hr = VariantChangeType(&values[i], &arg, 0, want);
            // Overflow and lack of memory keep their own codes; other conversion failures become a
            // type mismatch.
            if (FAILED(hr) && hr != DISP_E_OVERFLOW && hr != E_OUTOFMEMORY) hr = DISP_E_TYPEMISMATCH;
        }
        if (FAILED(hr)) {
            ClearOwned(types, values, i);
            // This is the index in rgvarg, not the parameter number: with three positional
            // arguments, a bad first parameter is reported as 2.
            if (argErr != nullptr) *argErr = position;
            return hr;
        }
    }

    // Initializes without freeing, so the caller must not pass a VARIANT that still owns
    // something. A call that fails to bind leaves it untouched.
    if (result != nullptr) VariantInit(result);
    DispatchCall call(types, values, result);
    HRESULT hr;
    // Standard exceptions stop here and become HRESULTs, so they do not pass through the COM call.
    // An exception's text becomes the description given to the client.
    try {
        hr = body ? body(call) : E_NOTIMPL;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        call.Raise(E_FAIL, win32::ToUtf16(e.what()));
        hr = DISP_E_EXCEPTION;
    }
    // Comes after the handler has finished on every path, since its readers return what these
    // values hold.
    ClearOwned(types, values, n);

    if (call.Raised()) {
        if (excepInfo != nullptr) {
            // Overwrites the structure without freeing old strings. The description allocated
            // below belongs to the caller.
            std::memset(excepInfo, 0, sizeof *excepInfo);
            excepInfo->scode = call.RaisedCode();
            const std::u16string& text = call.RaisedDescription();
            excepInfo->bstrDescription = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        }
        return DISP_E_EXCEPTION;
    }
    return hr;
}

HRESULT DispatchTable::Invoke(DISPID id, REFIID riid, LCID /*lcid*/, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepInfo, UINT* argErr) const
{
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const DispatchMethod* m = Find(id);
    // A call that asks only for a property get or put finds nothing: table entries answer to
    // DISPATCH_METHOD alone.
    if (m == nullptr || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    return InvokeBound(m->params, m->handler, params, result, excepInfo, argErr, false);
}

// ---- TableDispatch ---------------------------------------------------------

TableDispatch::~TableDispatch() { UseTypeInfo(nullptr); }

void TableDispatch::UseTypeInfo(ITypeInfo* info)
{
    // Adding the new reference first makes it harmless to set the pointer that is already held,
    // even if it is the last reference. Null drops the type information and returns to the plain
    // table.
    if (info != nullptr) info->AddRef();
    if (typeInfo_ != nullptr) typeInfo_->Release();
    typeInfo_ = info;
}

STDMETHODIMP TableDispatch::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr) return E_POINTER;
    *count = typeInfo_ != nullptr ? 1 : 0;
    return S_OK;
}

STDMETHODIMP TableDispatch::GetTypeInfo(UINT index, LCID /*lcid*/, ITypeInfo** info)
{
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // Without type information this answer comes first, whatever the index.
    if (typeInfo_ == nullptr) return E_NOTIMPL;
    if (index != 0) return DISP_E_BADINDEX;
    typeInfo_->AddRef();
    *info = typeInfo_;
    return S_OK;
}

STDMETHODIMP TableDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    if (typeInfo_ == nullptr) return table_.GetIDsOfNames(riid, names, count, lcid, ids);
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return typeInfo_->GetIDsOfNames(names, count, ids);
}

STDMETHODIMP TableDispatch::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excepInfo, UINT* argErr)
{
    if (typeInfo_ == nullptr) return table_.Invoke(id, riid, lcid, flags, params, result, excepInfo, argErr);
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // The cast picks out the MemberInvoker part of this object, whose address may differ from
    // `this`; the receiver has to treat the pointer as that type.
    return typeInfo_->Invoke(static_cast<MemberInvoker*>(this), id, flags, params, result, excepInfo, argErr);
}

// Runs a handler on a call that is already bound. The types come from the caller of this method,
// not from the entry's own parameter list, so the two must agree or the DispatchCall readers
// throw.
HRESULT TableDispatch::InvokeMember(DISPID id, DispatchCall& call)
{
    const DispatchMethod* m = table_.Find(id);
    if (m == nullptr || !m->handler) return DISP_E_MEMBERNOTFOUND;
    return m->handler(call);
}

// ---- Arg -------------------------------------------------------------------

Arg::Arg(LONG v) { v_.vt = VT_I4, v_.lVal = v; }
Arg::Arg(SHORT v) { v_.vt = VT_I2, v_.iVal = v; }
Arg::Arg(DOUBLE v) { v_.vt = VT_R8, v_.dblVal = v; }
// True in a VARIANT is VARIANT_TRUE, which is -1 and not 1.
Arg::Arg(bool v) { v_.vt = VT_BOOL, v_.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }

Arg::Arg(const char16_t* text)
{
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(text);
    // Null text is a valid argument and stays a null BSTR; only a null result for real text means
    // that memory ran out.
    if (text != nullptr && v_.bstrVal == nullptr) throw std::bad_alloc();
}

Arg::Arg(std::u16string_view text)
{
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Here null always means failure, because SysAllocStringLen gives even an empty text a block
    // of its own.
    if (v_.bstrVal == nullptr) throw std::bad_alloc();
}

Arg::Arg(IUnknown* p)
{
    v_.vt = VT_UNKNOWN;
    v_.punkVal = p;
    // This reference is the Arg's own, given back by VariantClear in the destructor.
    if (p) p->AddRef();
}

Arg::Arg(IDispatch* p)
{
    v_.vt = VT_DISPATCH;
    v_.pdispVal = p;
    if (p) p->AddRef();
}

Arg::Arg(const VARIANT& v)
{
    // VariantCopy clears its destination first, so that must hold a valid value.
    VariantInit(&v_);
    HRESULT hr = VariantCopy(&v_, &v);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr)) throw std::invalid_argument("a VARIANT argument of an unknown type");
}

// By-reference Args only borrow the pointer: the variable must outlive the call, and VariantClear
// does not touch what it points to.
Arg::Arg(LONG* p) { v_.vt = VT_I4 | VT_BYREF, v_.plVal = p; }
Arg::Arg(SHORT* p) { v_.vt = VT_I2 | VT_BYREF, v_.piVal = p; }
Arg::Arg(DOUBLE* p) { v_.vt = VT_R8 | VT_BYREF, v_.pdblVal = p; }
Arg::Arg(BSTR* p) { v_.vt = VT_BSTR | VT_BYREF, v_.pbstrVal = p; }
Arg::Arg(VARIANT* p) { v_.vt = VT_VARIANT | VT_BYREF, v_.pvarVal = p; }

Arg Arg::BoolRef(VARIANT_BOOL* p)
{
    // VARIANT_BOOL is a short, so a constructor for its pointer would clash with the one for
    // SHORT. The null LONG pointer is just a start that owns nothing and is overwritten at once.
    Arg a(static_cast<LONG*>(nullptr));
    a.v_.vt = VT_BOOL | VT_BYREF;
    a.v_.pboolVal = p;
    return a;
}

Arg Arg::FromBstr(BSTR b)
{
    Arg a(static_cast<LONG*>(nullptr));
    a.v_.vt = VT_BSTR;
    // Copies by byte count instead of looking for the terminator. A BSTR of `a`, a zero character
    // and `b` keeps its 6 bytes, where the text constructor would stop after the first 2.
    a.v_.bstrVal = b ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b)) : nullptr;
    if (b && !a.v_.bstrVal) throw std::bad_alloc();
    return a;
}

Arg::~Arg() { VariantClear(&v_); }

// ---- client calls ----------------------------------------------------------

HRESULT CallMethod(IDispatch* dispatch, DISPID id, std::initializer_list<Arg> args, VARIANT* result, UINT* argErr,
                   EXCEPINFO* excepInfo)
{
    if (dispatch == nullptr) return E_POINTER;
    const size_t n = args.size();
    std::vector<VARIANT> reversed(n);
    size_t i = 0;
    // Reversed as IDispatch requires: the first of two arguments goes to index 1. The Args keep
    // ownership and outlive the Invoke below.
    for (const Arg& a : args) reversed[n - 1 - i++] = a.Value();
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(n), 0};
    EXCEPINFO local{};
    UINT localErr = 0;
    HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result,
                                  excepInfo ? excepInfo : &local, argErr ? argErr : &localErr);
    // Strings in a caller's own EXCEPINFO are left for the caller to free; those in the local one
    // would otherwise leak.
    if (excepInfo == nullptr) {
        SysFreeString(local.bstrSource);
        SysFreeString(local.bstrDescription);
        SysFreeString(local.bstrHelpFile);
    }
    return hr;
}

HRESULT GetDispId(IDispatch* dispatch, std::u16string_view name, DISPID* id)
{
    if (dispatch == nullptr || id == nullptr) return E_POINTER;
    // GetIDsOfNames takes a writable, zero-terminated string, and a view promises neither.
    std::u16string text(name);
    LPOLESTR names[1] = {text.data()};
    return dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

}  // namespace com
