/*
 * Answers ITypeLib and ITypeInfo queries from a plain description of dispatch interfaces and
 * classes. CreateTypeLibrary checks the description first, and the lookups rely on what it
 * refuses: duplicate GUIDs, clashing names or ids, classes with unlisted interfaces. The library
 * then keeps a constant copy and builds one type object per entry, interfaces first and classes
 * after them. A type object holds only the library and an index, so its answers are read from that
 * shared copy. One atomic count on the library covers both kinds of object, so a reference on a
 * type keeps the whole library alive.
 */
#include "com/typeinfo.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "com/objbase.h"

namespace com {

namespace {

// Only A to Z are folded, so accented letters that differ in case stay different names.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Folding maps one unit to one unit, so names of different lengths can't match and the size test
// settles those early.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Gives a key for sets of names. It must fold exactly as SameName does, or CreateTypeLibrary would
// let through names that a lookup can't tell apart.
std::u16string Folded(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) c = Fold(c);
    return out;
}

// A new BSTR in *out when out is given; false when memory runs out.
bool PutText(BSTR* out, const std::u16string& text, bool emptyAsNull = false)
{
    // A caller that doesn't want this text passes null, which counts as success so that calls can
    // be chained with &&.
    if (out == nullptr) return true;
    // Without emptyAsNull an empty text still becomes a real BSTR of length 0, and null in *out
    // then means that memory ran out.
    if (emptyAsNull && text.empty()) {
        *out = nullptr;
        return true;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr;
}

class TypeLib;

// One type of a library. It has no count of its own: it lives as long as
// its library, which each reference on it keeps.
class TypeInfo final : public ITypeInfo {
public:
    // The index counts over the library's interfaces and then its classes. TypeLib's constructor
    // is the one place that hands it out, which keeps it in range.
    TypeInfo(TypeLib& lib, UINT index) : lib_(lib), index_(index) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
            AddRef();
            *ppv = static_cast<ITypeInfo*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release are defined after TypeLib, because they call into it and it is still an
    // incomplete type here.
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetTypeAttr(TYPEATTR** attr) override;
    STDMETHODIMP GetTypeComp(ITypeComp** comp) override
    {
        if (comp != nullptr) *comp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** desc) override;
    // Descriptions have no variables, so each index is answered as not found.
    STDMETHODIMP GetVarDesc(UINT, VARDESC** desc) override
    {
        if (desc == nullptr) return E_INVALIDARG;
        *desc = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    STDMETHODIMP GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override;
    STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override;
    STDMETHODIMP GetImplTypeFlags(UINT index, INT* flags) override;
    STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    STDMETHODIMP Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override;
    STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                                  BSTR* helpFile) override;
    STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
    STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID* address) override
    {
        if (address != nullptr) *address = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, PVOID* object) override;
    STDMETHODIMP GetMops(MEMBERID, BSTR* mops) override
    {
        if (mops == nullptr) return E_INVALIDARG;
        *mops = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    // Each release matches its allocation: GetTypeAttr uses a new expression, GetFuncDesc raw
    // operator new for a block of mixed parts. Swapping the two forms of delete would be undefined
    // behaviour.
    STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC* desc) override { ::operator delete(desc); }
    STDMETHODIMP_(void) ReleaseVarDesc(VARDESC*) override {}

    // What it describes: a dispatch interface or a class.
    const InterfaceDescription* Interface() const;
    const CoClassDescription* CoClass() const;
    // A type that isn't an interface must be a class, since the index always falls in one of the
    // two lists. Guid, Name and Help use CoClass() without a null test for the same reason.
    TYPEKIND Kind() const { return Interface() != nullptr ? TKIND_DISPATCH : TKIND_COCLASS; }
    const GUID& Guid() const { return Interface() ? Interface()->iid : CoClass()->clsid; }
    const std::u16string& Name() const { return Interface() ? Interface()->name : CoClass()->name; }
    const std::u16string& Help() const { return Interface() ? Interface()->help : CoClass()->help; }
    // Returns null for an unknown id, and for a class, which has no functions of its own.
    const FunctionDescription* Function(MEMBERID memid) const;

private:
    // A plain reference that isn't counted: the library owns this object, so a counted one would
    // form a cycle and neither would ever be freed.
    TypeLib& lib_;
    UINT index_;
};

class TypeLib final : public ITypeLib {
public:
    // The description is moved into d_ before the body runs, and the body must read d_, because
    // the parameter has been emptied by then.
    explicit TypeLib(TypeLibraryDescription description) : d_(std::move(description))
    {
        const size_t count = d_.interfaces.size() + d_.classes.size();
        for (size_t i = 0; i < count; ++i) infos_.push_back(std::make_unique<TypeInfo>(*this, static_cast<UINT>(i)));
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            AddRef();
            *ppv = static_cast<ITypeLib*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because refs_ no longer exists once the object is
        // deleted.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    STDMETHODIMP_(UINT) GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
    // The reference handed out is counted on the library, so the caller may release its ITypeLib
    // and go on using the type.
    STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** info) override
    {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *info = Info(index);
        (*info)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* kind) override
    {
        if (kind == nullptr) return E_INVALIDARG;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = infos_[index]->Kind();
        return S_OK;
    }
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override
    {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        // Interfaces and classes share one search. At most one can match, as CreateTypeLibrary
        // refuses a GUID that occurs twice.
        for (auto& t : infos_)
            if (t->Guid() == guid) {
                *info = t.get();
                t->AddRef();
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // The structure belongs to the caller until it is given back through ReleaseTLibAttr.
    STDMETHODIMP GetLibAttr(TLIBATTR** attr) override
    {
        if (attr == nullptr) return E_INVALIDARG;
        *attr = new (std::nothrow) TLIBATTR{d_.libid, d_.lcid, SYS_WIN32, d_.majorVersion, d_.minorVersion, d_.libFlags};
        return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetTypeComp(ITypeComp** comp) override
    {
        if (comp != nullptr) *comp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override
    {
        // Index -1 means the library itself. The sign is tested before the cast, since a negative
        // number cast to size_t would become huge.
        if (index < -1 || (index >= 0 && static_cast<size_t>(index) >= infos_.size())) return TYPE_E_ELEMENTNOTFOUND;
        const std::u16string& n = index < 0 ? d_.name : infos_[static_cast<size_t>(index)]->Name();
        const std::u16string& h = index < 0 ? d_.help : infos_[static_cast<size_t>(index)]->Help();
        return Document(n, h, name, docString, helpContext, helpFile);
    }
    STDMETHODIMP IsName(LPOLESTR name, ULONG, BOOL* found) override
    {
        if (name == nullptr || found == nullptr) return E_INVALIDARG;
        *found = FALSE;
        const std::u16string wanted(name);
        for (const std::u16string* known : Names())
            if (SameName(*known, wanted)) {
                // The caller's buffer gets the library's own spelling, so "getvalue" becomes
                // "GetValue". SameName has made sure the lengths are equal, so the text fits and
                // the terminator stays where it was.
                std::memcpy(name, known->data(), known->size() * sizeof(char16_t));
                *found = TRUE;
                break;
            }
        return S_OK;
    }
    // Reports types and functions with this name, but not parameters. One type can fill two slots,
    // once for itself with MEMBERID_NIL and once for a function of the same name.
    STDMETHODIMP FindName(LPOLESTR name, ULONG, ITypeInfo** infos, MEMBERID* ids, USHORT* found) override
    {
        if (name == nullptr || infos == nullptr || ids == nullptr || found == nullptr) return E_INVALIDARG;
        const std::u16string wanted(name);
        // *found works both ways: on entry it is the room in both arrays, on return the number of
        // slots filled.
        const USHORT room = *found;
        USHORT n = 0;
        auto add = [&](TypeInfo* info, MEMBERID id) {
            // Matches beyond the room are dropped before AddRef, so each reference taken has a
            // slot through which the caller can release it. With room for 1 and two matches, only
            // the first is returned.
            if (n >= room) return;
            info->AddRef();
            infos[n] = info;
            ids[n] = id;
            ++n;
        };
        for (auto& t : infos_) {
            if (SameName(t->Name(), wanted)) add(t.get(), MEMBERID_NIL);
            if (const InterfaceDescription* itf = t->Interface())
                for (const FunctionDescription& f : itf->functions)
                    if (SameName(f.name, wanted)) add(t.get(), f.id);
        }
        *found = n;
        return S_OK;
    }
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

    const TypeLibraryDescription& Description() const { return d_; }
    TypeInfo* Info(size_t index) const { return infos_[index].get(); }
    // The index of the type with this guid, or -1.
    int IndexOf(const GUID& guid) const
    {
        for (size_t i = 0; i < infos_.size(); ++i)
            if (infos_[i]->Guid() == guid) return static_cast<int>(i);
        return -1;
    }
    // Shared by the library, its types and their functions: the name and help text vary, while the
    // help file is the library's and the help context is 0. Null outputs are skipped.
    HRESULT Document(const std::u16string& n, const std::u16string& h, BSTR* name, BSTR* docString,
                     DWORD* helpContext, BSTR* helpFile) const
    {
        // The outputs are cleared before anything is allocated. If a later text fails, the cleanup
        // below then frees either a string made here or null, which SysFreeString ignores, and not
        // a stale value of the caller's.
        if (name != nullptr) *name = nullptr;
        if (docString != nullptr) *docString = nullptr;
        if (helpFile != nullptr) *helpFile = nullptr;
        if (helpContext != nullptr) *helpContext = 0;
        if (PutText(name, n) && PutText(docString, h, true) && PutText(helpFile, d_.helpFile, true)) return S_OK;
        if (name != nullptr) SysFreeString(*name);
        if (docString != nullptr) SysFreeString(*docString);
        if (helpFile != nullptr) SysFreeString(*helpFile);
        return E_OUTOFMEMORY;
    }

private:
    // Private, so that outside code can't delete the library or put it on the stack; Release ends
    // its life.
    ~TypeLib() = default;

    // The pointers lead into d_, so they are good for as long as the library is.
    std::vector<const std::u16string*> Names() const
    {
        std::vector<const std::u16string*> names;
        for (const auto& t : infos_) {
            names.push_back(&t->Name());
            if (const InterfaceDescription* itf = t->Interface())
                for (const FunctionDescription& f : itf->functions) names.push_back(&f.name);
        }
        return names;
    }

    // Starts at 1, the reference that CreateTypeLibrary passes to its caller.
    std::atomic<ULONG> refs_{1};
    // Constant, because pointers and references into it are handed around within the library and a
    // change could leave them dangling. Declared before infos_, so it is also destroyed after it.
    const TypeLibraryDescription d_;
    std::vector<std::unique_ptr<TypeInfo>> infos_;
};

// ---- TypeInfo --------------------------------------------------------------

ULONG TypeInfo::AddRef() { return lib_.AddRef(); }
// Releasing the last reference deletes the library and this object with it, so nothing may touch a
// member after the call.
ULONG TypeInfo::Release() { return lib_.Release(); }

// The index serves directly for interfaces. With 3 interfaces and 2 classes, 0 to 2 are
// interfaces, and index 3 gives null here and classes[0] in CoClass.
const InterfaceDescription* TypeInfo::Interface() const
{
    const auto& itfs = lib_.Description().interfaces;
    return index_ < itfs.size() ? &itfs[index_] : nullptr;
}

const CoClassDescription* TypeInfo::CoClass() const
{
    const auto& d = lib_.Description();
    return index_ >= d.interfaces.size() ? &d.classes[index_ - d.interfaces.size()] : nullptr;
}

const FunctionDescription* TypeInfo::Function(MEMBERID memid) const
{
    if (const InterfaceDescription* itf = Interface())
        for (const FunctionDescription& f : itf->functions)
            if (f.id == memid) return &f;
    return nullptr;
}

STDMETHODIMP TypeInfo::GetTypeAttr(TYPEATTR** attr)
{
    if (attr == nullptr) return E_INVALIDARG;
    // The braces zero the structure, so the fields not set below, such as the count of variables,
    // read as 0.
    auto* a = new (std::nothrow) TYPEATTR{};
    *attr = a;
    if (a == nullptr) return E_OUTOFMEMORY;
    a->guid = Guid();
    a->lcid = lib_.Description().lcid;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->typekind = Kind();
    if (const InterfaceDescription* itf = Interface()) {
        a->cFuncs = static_cast<WORD>(itf->functions.size());
        // Seven slots are IUnknown's three and IDispatch's four, 56 bytes with 8-byte pointers.
        // The described functions add none, as they are reached through Invoke.
        a->cbSizeVft = static_cast<WORD>(7 * sizeof(void*));  // IDispatch's table
        a->cbSizeInstance = sizeof(void*);
        a->wTypeFlags = itf->typeFlags;
    } else {
        a->cImplTypes = static_cast<WORD>(CoClass()->interfaces.size());
        a->cbSizeInstance = sizeof(void*);
        a->wTypeFlags = CoClass()->typeFlags;
    }
    a->cbAlignment = alignof(void*);
    a->tdescAlias.vt = VT_EMPTY;
    return S_OK;
}

// A FUNCDESC and its parameters' descriptions in one block, freed whole by
// ReleaseFuncDesc.
STDMETHODIMP TypeInfo::GetFuncDesc(UINT index, FUNCDESC** desc)
{
    if (desc == nullptr) return E_INVALIDARG;
    *desc = nullptr;
    const InterfaceDescription* itf = Interface();
    // A class has no functions, so it takes the same path as an index past the end.
    if (itf == nullptr || index >= itf->functions.size()) return TYPE_E_ELEMENTNOTFOUND;
    const FunctionDescription& f = itf->functions[index];
    const size_t n = f.params.size();
    // The block holds the FUNCDESC, then n ELEMDESCs, then n TYPEDESCs. Each parameter has a
    // TYPEDESC reserved, though only by-reference ones use it, so that parameter i can take
    // pointees[i] without a separate count.
    const size_t bytes = sizeof(FUNCDESC) + n * sizeof(ELEMDESC) + n * sizeof(TYPEDESC);
    void* block = ::operator new(bytes, std::nothrow);
    if (block == nullptr) return E_OUTOFMEMORY;
    // Raw memory from operator new isn't cleared, and the fields not set below must read as 0 or
    // null.
    std::memset(block, 0, bytes);
    auto* d = static_cast<FUNCDESC*>(block);
    auto* params = reinterpret_cast<ELEMDESC*>(static_cast<char*>(block) + sizeof(FUNCDESC));
    auto* pointees = reinterpret_cast<TYPEDESC*>(params + n);
    d->memid = f.id;
    d->lprgelemdescParam = n != 0 ? params : nullptr;
    d->funckind = FUNC_DISPATCH;
    d->invkind = INVOKE_FUNC;
    d->callconv = CC_STDCALL;
    d->cParams = static_cast<SHORT>(n);
    d->elemdescFunc.tdesc.vt = VT_VOID;
    for (size_t i = 0; i < n; ++i) {
        const ParamDescription& p = f.params[i];
        // A by-reference type is described as a pointer to its base type: VT_I4 | VT_BYREF gives
        // VT_PTR whose lptdesc leads to a TYPEDESC with VT_I4. That TYPEDESC lies in the same
        // block, so it goes with it.
        if (p.type & VT_BYREF) {
            pointees[i].vt = static_cast<VARTYPE>(p.type & ~VT_BYREF);
            params[i].tdesc.vt = VT_PTR;
            params[i].tdesc.lptdesc = &pointees[i];
        } else {
            params[i].tdesc.vt = p.type;
        }
        params[i].paramdesc.wParamFlags = p.flags;
    }
    *desc = d;
    return S_OK;
}

STDMETHODIMP TypeInfo::GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count)
{
    if (names == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    const FunctionDescription* f = Function(memid);
    if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    // The function's name comes first, then its parameters in order. With parameters a and b and
    // maxNames 2, the caller gets the function's name and "a", and *count is 2.
    std::vector<const std::u16string*> all = {&f->name};
    for (const ParamDescription& p : f->params) all.push_back(&p.name);
    for (UINT i = 0; i < maxNames && i < all.size(); ++i) {
        if (!PutText(&names[i], *all[i])) {
            // The call fails as a whole, so the strings already made in it are freed here.
            for (UINT j = 0; j < i; ++j) SysFreeString(names[j]);
            return E_OUTOFMEMORY;
        }
        *count = i + 1;
    }
    return S_OK;
}

// An HREFTYPE is simply the index of the type in this library, which GetRefTypeInfo turns back
// into a type. IndexOf finds a match because CreateTypeLibrary refuses a class whose interface
// isn't in the description.
STDMETHODIMP TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* ref)
{
    if (ref == nullptr) return E_INVALIDARG;
    const CoClassDescription* c = CoClass();
    if (c == nullptr || index >= c->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ref = static_cast<HREFTYPE>(lib_.IndexOf(c->interfaces[index].iid));
    return S_OK;
}

STDMETHODIMP TypeInfo::GetImplTypeFlags(UINT index, INT* flags)
{
    if (flags == nullptr) return E_INVALIDARG;
    const CoClassDescription* c = CoClass();
    if (c == nullptr || index >= c->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = c->interfaces[index].flags;
    return S_OK;
}

// names[0] is the function and the rest are its parameters, whose ids are their positions from 0.
// For a function Add(a, b), the names "add" and "B" give Add's id and 1.
STDMETHODIMP TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids)
{
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    // Set beforehand so that a name that isn't found is left as MEMBERID_NIL. The loop below also
    // reads this mark to tell whether a parameter matched.
    for (UINT i = 0; i < count; ++i) ids[i] = MEMBERID_NIL;
    const FunctionDescription* f = nullptr;
    if (const InterfaceDescription* itf = Interface())
        for (const FunctionDescription& candidate : itf->functions)
            if (names[0] != nullptr && SameName(candidate.name, names[0])) f = &candidate;
    if (f == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = f->id;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        for (size_t p = 0; p < f->params.size(); ++p)
            if (names[i] != nullptr && SameName(f->params[p].name, names[i])) ids[i] = static_cast<MEMBERID>(p);
        // The loop goes on after an unknown name, so the caller sees the ids of the others along
        // with the error.
        if (ids[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP TypeInfo::Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepInfo, UINT* argErr)
{
    if (instance == nullptr) return E_INVALIDARG;
    const FunctionDescription* f = Function(memid);
    // Members are described as methods only, so a call that asks just for a property get or put
    // finds nothing.
    if (f == nullptr || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    // A void pointer carries no type, so the caller must have passed the object's MemberInvoker
    // pointer. A pointer to another base of the same object would be misread.
    auto* invoker = static_cast<MemberInvoker*>(instance);
    // InvokeBound gets the arguments along with the types the function declares, and the lambda
    // passes the resulting call on to the instance under the same member id.
    return InvokeBound(
        BindingTypes(*f), [&](DispatchCall& call) { return invoker->InvokeMember(memid, call); }, params, result,
        excepInfo, argErr, true);
}

STDMETHODIMP TypeInfo::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                                        BSTR* helpFile)
{
    if (memid == MEMBERID_NIL) return lib_.Document(Name(), Help(), name, docString, helpContext, helpFile);
    const FunctionDescription* f = Function(memid);
    if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return lib_.Document(f->name, f->help, name, docString, helpContext, helpFile);
}

STDMETHODIMP TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info)
{
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    // Also turns away a reference made from -1, which as an unsigned HREFTYPE is larger than any
    // index.
    if (ref >= lib_.GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
    return lib_.GetTypeInfo(ref, info);
}

STDMETHODIMP TypeInfo::CreateInstance(IUnknown* outer, REFIID riid, PVOID* object)
{
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    const CoClassDescription* c = CoClass();
    // An interface has no clsid to create from.
    if (c == nullptr) return TYPE_E_WRONGTYPEKIND;
    return CoCreateInstance(c->clsid, outer, CLSCTX_INPROC_SERVER, riid, object);
}

STDMETHODIMP TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index)
{
    // Both outputs are optional. The library is handed out with a reference of its own, which the
    // caller must release.
    if (lib != nullptr) {
        lib_.AddRef();
        *lib = &lib_;
    }
    if (index != nullptr) *index = index_;
    return S_OK;
}

}  // namespace

// Gives one type for each parameter, in order, so positions agree with the ids from GetIDsOfNames.
// An unused parameter keeps its place and is bound as VT_VARIANT whatever its declared type.
std::vector<VARTYPE> BindingTypes(const FunctionDescription& function)
{
    std::vector<VARTYPE> types;
    types.reserve(function.params.size());
    for (const ParamDescription& p : function.params) types.push_back(p.unused ? VARTYPE(VT_VARIANT) : p.type);
    return types;
}

HRESULT CreateTypeLibrary(const TypeLibraryDescription& description, ITypeLib** lib)
{
    if (lib == nullptr) return E_POINTER;
    *lib = nullptr;
    // One set serves interfaces and classes alike, so an iid can't equal a clsid either, and a
    // search by GUID has one answer.
    std::set<GUID> guids;
    for (const InterfaceDescription& itf : description.interfaces) {
        if (!guids.insert(itf.iid).second) return E_INVALIDARG;
        std::set<DISPID> ids;
        std::set<std::u16string> names;
        for (const FunctionDescription& f : itf.functions) {
            // Ids and folded names are unique within one interface; two interfaces may share them.
            // "Open" and "OPEN" clash, and a function must have a name.
            if (!ids.insert(f.id).second || !names.insert(Folded(f.name)).second || f.name.empty())
                return E_INVALIDARG;
            // Parameter names need only differ within their function. An empty name counts as a
            // name, so one unnamed parameter passes and a second is refused.
            std::set<std::u16string> params;
            for (const ParamDescription& p : f.params)
                if (!params.insert(Folded(p.name)).second) return E_INVALIDARG;
        }
    }
    for (const CoClassDescription& c : description.classes) {
        if (!guids.insert(c.clsid).second) return E_INVALIDARG;
        for (const auto& implemented : c.interfaces) {
            bool known = false;
            // A class may come before or after in meaning, but its interfaces must all be in this
            // same description, or their references would have no index.
            for (const InterfaceDescription& itf : description.interfaces) known |= itf.iid == implemented.iid;
            if (!known) return E_INVALIDARG;
        }
    }
    // The constructor copies the description and allocates each type object, so a lack of memory
    // shows up as bad_alloc and becomes an error code here.
    try {
        *lib = new TypeLib(description);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace com
