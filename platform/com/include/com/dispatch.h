// IDispatch: methods called by DISPID with their arguments in VARIANTs, and
// the helpers on both sides of it.
//
// Server side: describe each method once in a DispatchTable (DISPID, name,
// parameter types, handler) and derive from TableDispatch; Invoke then checks
// the argument count, coerces every by-value argument to its declared type,
// hands by-reference arguments through as pointers into the caller's storage
// (so out values land where the caller looks), and maps failures to
// DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with the argument's position in
// puArgErr) and DISP_E_MEMBERNOTFOUND.
//
// Client side: CallMethod(dispatch, dispid, {args...}) lays typed arguments out
// in COM's reverse order and invokes the method.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/oleauto.h"
#include "com/unknown.h"
#include "win32/system.h"

using DISPID = LONG;
using MEMBERID = DISPID;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;


// The arguments of a call: rgvarg[0] is the LAST argument, rgvarg[cArgs - 1]
// the first.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// Type information: com/typeinfo.h.
struct ITypeInfo;

DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* count) PURE;
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) PURE;
    STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argErr) PURE;

protected:
    ~IDispatch() = default;
};

namespace com {

// One call as the handler sees it: the arguments in declaration order
// (index 0 is the first), already of their declared types.
class DispatchCall {
public:
    DispatchCall(const std::vector<VARTYPE>& types, std::vector<VARIANT>& values, VARIANT* result)
        : types_(types), values_(values), result_(result)
    {
    }

    size_t Count() const { return values_.size(); }
    VARTYPE Type(size_t i) const { return types_.at(i); }

    // By value (the accessor must match the declared type).
    LONG I4(size_t i) const;
    SHORT I2(size_t i) const;
    BYTE UI1(size_t i) const;
    FLOAT R4(size_t i) const;
    DOUBLE R8(size_t i) const;
    VARIANT_BOOL Bool(size_t i) const;
    BSTR Bstr(size_t i) const;  // borrowed for the call
    IUnknown* Unknown(size_t i) const;
    IDispatch* Dispatch(size_t i) const;
    const VARIANT& Variant(size_t i) const;

    // By reference: where the caller keeps the value (never null).
    LONG* I4Ref(size_t i) const;
    SHORT* I2Ref(size_t i) const;
    DOUBLE* R8Ref(size_t i) const;
    VARIANT_BOOL* BoolRef(size_t i) const;
    BSTR* BstrRef(size_t i) const;  // free the old text before writing a new one
    VARIANT* VariantRef(size_t i) const;

    // The caller's result slot, or null when it wants none.
    VARIANT* Result() const { return result_; }

    // Makes Invoke fail with DISP_E_EXCEPTION and this description.
    void Raise(SCODE code, std::u16string_view description);
    bool Raised() const { return raised_; }
    SCODE RaisedCode() const { return raisedCode_; }
    const std::u16string& RaisedDescription() const { return raisedDescription_; }

private:
    const VARIANT& Checked(size_t i, VARTYPE vt) const;

    const std::vector<VARTYPE>& types_;
    std::vector<VARIANT>& values_;
    VARIANT* result_;
    bool raised_ = false;
    SCODE raisedCode_ = S_OK;
    std::u16string raisedDescription_;
};

// A method of a dispatch interface.
struct DispatchMethod {
    DISPID id;
    std::u16string name;
    std::vector<VARTYPE> params;  // VT_I4, VT_BOOL, VT_BSTR, ..., or VT_x | VT_BYREF
    std::function<HRESULT(DispatchCall&)> handler;
};

// Binds the arguments of a call to `types` (declaration order) and runs
// `body` on them, as IDispatch::Invoke does: the argument count is checked,
// by-value arguments are coerced to their declared types, by-reference ones
// are handed through as pointers into the caller's storage, and failures
// become DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with the argument's
// position in argErr), DISP_E_EXCEPTION (with excepInfo) and so on. With
// `namedArgs` named arguments are taken too, each named by its parameter's
// position; else they give DISP_E_NONAMEDARGS.
HRESULT InvokeBound(const std::vector<VARTYPE>& types, const std::function<HRESULT(DispatchCall&)>& body,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr, bool namedArgs);

// What ITypeInfo::Invoke runs a member of a dispatch interface on, once the
// type information has bound the arguments to their described types.
class MemberInvoker {
public:
    virtual HRESULT InvokeMember(DISPID id, DispatchCall& call) = 0;

protected:
    ~MemberInvoker() = default;
};

class DispatchTable {
public:
    DispatchTable() = default;
    DispatchTable(std::initializer_list<DispatchMethod> methods);
    void Add(DispatchMethod method);

    const DispatchMethod* Find(DISPID id) const;
    // Names compare without regard to letter case, as automation does.
    const DispatchMethod* Find(std::u16string_view name) const;
    size_t Size() const { return methods_.size(); }

    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) const;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) const;

private:
    std::vector<DispatchMethod> methods_;
};

// IDispatch's four methods over a table; the subclass gives IUnknown (with
// DECLARE_IUNKNOWN on a CUnknown) and fills the table.
//
// Without type information GetTypeInfoCount answers 0 and GetTypeInfo
// E_NOTIMPL. Once UseTypeInfo has given the interface's type information,
// GetTypeInfo hands it out, and names and calls go through it: its
// GetIDsOfNames (parameter names too), and its Invoke, which checks and binds
// the arguments by the described types and then runs the table's handler of
// that DISPID.
class TableDispatch : public IDispatch, public MemberInvoker {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override;
    HRESULT InvokeMember(DISPID id, DispatchCall& call) override;

    DispatchTable& Table() { return table_; }
    const DispatchTable& Table() const { return table_; }
    // Takes a reference on `info` (none: back to the table alone).
    void UseTypeInfo(ITypeInfo* info);

protected:
    TableDispatch() = default;
    explicit TableDispatch(DispatchTable table) : table_(std::move(table)) {}
    ~TableDispatch();

private:
    DispatchTable table_;
    ITypeInfo* typeInfo_ = nullptr;
};

// One argument of a client call or an event. By-value arguments are owned
// for the call (a BSTR made from text is freed after it); by-reference ones
// point at the caller's variables.
class Arg {
public:
    Arg(LONG v);
    Arg(SHORT v);
    Arg(DOUBLE v);
    Arg(bool v);                    // VT_BOOL
    Arg(const char16_t* text);      // VT_BSTR, a new copy
    Arg(std::u16string_view text);  // VT_BSTR, a new copy
    Arg(IUnknown* p);               // VT_UNKNOWN, holding a reference for the call
    Arg(IDispatch* p);              // VT_DISPATCH, holding a reference for the call
    Arg(const VARIANT& v);          // a copy of v
    Arg(LONG* p);
    Arg(SHORT* p);
    Arg(DOUBLE* p);
    Arg(BSTR* p);
    Arg(VARIANT* p);
    static Arg BoolRef(VARIANT_BOOL* p);
    // A BSTR passed as it is (embedded zeros kept), copied for the call.
    static Arg FromBstr(BSTR b);

    Arg(Arg&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg();

    const VARIANT& Value() const { return v_; }

private:
    VARIANT v_{};
};

// Invokes a method with DISPATCH_METHOD; `args` in declaration order.
HRESULT CallMethod(IDispatch* dispatch, DISPID id, std::initializer_list<Arg> args, VARIANT* result = nullptr,
                   UINT* argErr = nullptr, EXCEPINFO* excepInfo = nullptr);

// The DISPID of a method name.
HRESULT GetDispId(IDispatch* dispatch, std::u16string_view name, DISPID* id);

}  // namespace com
