// Type information: what a type library tells a scripting host about a
// server's classes and dispatch interfaces (their names, member ids,
// parameters with their types and kinds, help strings), through ITypeLib and
// ITypeInfo.
//
// A server describes its library once (TypeLibraryDescription) and
// CreateTypeLibrary makes the library from it. The library a module carries
// (its "resource") is what its exported ComTypeLibraryResource() describes;
// LoadTypeLib reads it from the module's file, RegisterTypeLib writes the
// library's keys under HKEY_CLASSES_ROOT\TypeLib and \Interface, and
// LoadRegTypeLib finds a registered library again by its id and version.
//
// Dispatch interfaces only (TKIND_DISPATCH, with methods) and classes
// (TKIND_COCLASS); no properties, variables, enumerations or records. The
// IDispatch a dispatch interface derives from is not described (cImplTypes
// is 0 for it).
//
// ITypeInfo::Invoke of a described dispatch interface takes as its instance
// a com::MemberInvoker* (com/dispatch.h): the implementation that runs a
// member once the type information has checked and bound the arguments
// (com::TableDispatch is one). Named arguments are taken by the parameters'
// DISPIDs, which are their positions.
#pragma once

#include <string>
#include <vector>

#include "com/dispatch.h"

using HREFTYPE = DWORD;

inline constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

enum TYPEKIND {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
};

enum FUNCKIND {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL = 1,
    FUNC_NONVIRTUAL = 2,
    FUNC_STATIC = 3,
    FUNC_DISPATCH = 4,
};

enum INVOKEKIND {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};

enum CALLCONV {
    CC_FASTCALL = 0,
    CC_CDECL = 1,
    CC_PASCAL = 2,
    CC_MACPASCAL = 3,
    CC_STDCALL = 4,
};

enum VARKIND {
    VAR_PERINSTANCE = 0,
    VAR_STATIC = 1,
    VAR_CONST = 2,
    VAR_DISPATCH = 3,
};

enum SYSKIND {
    SYS_WIN16 = 0,
    SYS_WIN32 = 1,
    SYS_MAC = 2,
    SYS_WIN64 = 3,
};

// A pointer type (a by-reference parameter) in a TYPEDESC.
inline constexpr VARTYPE VT_VOID = 24;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_PTR = 26;
inline constexpr VARTYPE VT_USERDEFINED = 29;

inline constexpr USHORT PARAMFLAG_NONE = 0x00;
inline constexpr USHORT PARAMFLAG_FIN = 0x01;
inline constexpr USHORT PARAMFLAG_FOUT = 0x02;
inline constexpr USHORT PARAMFLAG_FLCID = 0x04;
inline constexpr USHORT PARAMFLAG_FRETVAL = 0x08;
inline constexpr USHORT PARAMFLAG_FOPT = 0x10;
inline constexpr USHORT PARAMFLAG_FHASDEFAULT = 0x20;

inline constexpr WORD TYPEFLAG_FAPPOBJECT = 0x0001;
inline constexpr WORD TYPEFLAG_FCANCREATE = 0x0002;
inline constexpr WORD TYPEFLAG_FLICENSED = 0x0004;
inline constexpr WORD TYPEFLAG_FPREDECLID = 0x0008;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x0010;
inline constexpr WORD TYPEFLAG_FCONTROL = 0x0020;
inline constexpr WORD TYPEFLAG_FDUAL = 0x0040;
inline constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x0080;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x0100;
inline constexpr WORD TYPEFLAG_FRESTRICTED = 0x0200;
inline constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

inline constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;
inline constexpr INT IMPLTYPEFLAG_FRESTRICTED = 0x4;

inline constexpr WORD LIBFLAG_FRESTRICTED = 0x1;
inline constexpr WORD LIBFLAG_FCONTROL = 0x2;
inline constexpr WORD LIBFLAG_FHIDDEN = 0x4;

inline constexpr HRESULT TYPE_E_WRONGTYPEKIND = com::detail::Code(0x8002802A);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = com::detail::Code(0x8002802B);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = com::detail::Code(0x80029C4A);

struct ARRAYDESC;

struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;  // VT_PTR, VT_SAFEARRAY: the type pointed at
        ARRAYDESC* lpadesc;
        HREFTYPE hreftype;  // VT_USERDEFINED
    };
    VARTYPE vt;
};

struct PARAMDESCEX;

struct PARAMDESC {
    PARAMDESCEX* pparamdescex;
    USHORT wParamFlags;
};

struct IDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
};

struct ELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
};

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
};

struct FUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};

struct VARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    union {
        ULONG oInst;
        VARIANT* lpvarValue;
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
};

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_ITypeComp, 0x00020403, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct ITypeComp;
struct ITypeLib;

struct ITypeInfo : IUnknown {
    STDMETHOD(GetTypeAttr)(TYPEATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** comp) PURE;
    STDMETHOD(GetFuncDesc)(UINT index, FUNCDESC** desc) PURE;
    STDMETHOD(GetVarDesc)(UINT index, VARDESC** desc) PURE;
    STDMETHOD(GetNames)(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) PURE;
    STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* ref) PURE;
    STDMETHOD(GetImplTypeFlags)(UINT index, INT* flags) PURE;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* names, UINT count, MEMBERID* ids) PURE;
    STDMETHOD(Invoke)(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argErr) PURE;
    STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                                BSTR* helpFile) PURE;
    STDMETHOD(GetDllEntry)(MEMBERID memid, INVOKEKIND kind, BSTR* dllName, BSTR* name, WORD* ordinal) PURE;
    STDMETHOD(GetRefTypeInfo)(HREFTYPE ref, ITypeInfo** info) PURE;
    STDMETHOD(AddressOfMember)(MEMBERID memid, INVOKEKIND kind, PVOID* address) PURE;
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, PVOID* object) PURE;
    STDMETHOD(GetMops)(MEMBERID memid, BSTR* mops) PURE;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** lib, UINT* index) PURE;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* attr) PURE;
    STDMETHOD_(void, ReleaseFuncDesc)(FUNCDESC* desc) PURE;
    STDMETHOD_(void, ReleaseVarDesc)(VARDESC* desc) PURE;

protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** info) PURE;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* kind) PURE;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** info) PURE;
    STDMETHOD(GetLibAttr)(TLIBATTR** attr) PURE;
    STDMETHOD(GetTypeComp)(ITypeComp** comp) PURE;
    // index -1: the library itself.
    STDMETHOD(GetDocumentation)(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) PURE;
    // Whether a type or member of the library has the name (any case); when
    // it has, the name is rewritten in the library's own letter case.
    STDMETHOD(IsName)(LPOLESTR name, ULONG hashVal, BOOL* found) PURE;
    STDMETHOD(FindName)(LPOLESTR name, ULONG hashVal, ITypeInfo** infos, MEMBERID* ids, USHORT* found) PURE;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) PURE;

protected:
    ~ITypeLib() = default;
};

// Reads the library a module carries (its ComTypeLibraryResource). TYPE_E_CANTLOADLIBRARY
// when the file cannot be loaded or carries none.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib);
// The library registered as TypeLib\{libid}\<major>.<minor> (or the highest
// minor version above it with the same major), for `lcid` or language 0.
// TYPE_E_LIBNOTREGISTERED, or LoadTypeLib's failure.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);
// Writes the library's keys (com::RegisterTypeLibrary): its help string (or
// its name) as the version key's text, the path, the help folder, and each
// dispatch interface under Interface. TYPE_E_REGISTRYACCESS.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
// Removes what RegisterTypeLib wrote for that version (the interfaces found
// by loading the registered library; only the library's own keys when it
// cannot be loaded). S_FALSE when that version is not registered;
// TYPE_E_REGISTRYACCESS.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

namespace com {

// One parameter: its name, its type (VT_x, or VT_x | VT_BYREF for a pointer
// to one) and its kind (PARAMFLAG_FIN, PARAMFLAG_FOUT).
struct ParamDescription {
    std::u16string name;
    VARTYPE type = VT_I4;
    USHORT flags = PARAMFLAG_FIN;
    // The member never reads or writes it: a call may pass anything in its
    // place, a null reference included (it reaches the member as a VARIANT).
    bool unused = false;
};

// A method of a dispatch interface; it returns nothing.
struct FunctionDescription {
    DISPID id = 0;
    std::u16string name;
    std::vector<ParamDescription> params;
    std::u16string help;
};

// A dispatch interface: its methods in the library's order.
struct InterfaceDescription {
    IID iid{};
    std::u16string name;
    std::u16string help;
    WORD typeFlags = TYPEFLAG_FDISPATCHABLE;
    std::vector<FunctionDescription> functions;
};

// A class and the interfaces it offers (each by an interface of the same
// library, with its IMPLTYPEFLAG_x).
struct CoClassDescription {
    CLSID clsid{};
    std::u16string name;
    std::u16string help;
    WORD typeFlags = TYPEFLAG_FCANCREATE;
    struct Implemented {
        IID iid{};
        INT flags = 0;
    };
    std::vector<Implemented> interfaces;
};

struct TypeLibraryDescription {
    GUID libid{};
    std::u16string name;
    std::u16string help;
    std::u16string helpFile;
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    LCID lcid = 0;
    WORD libFlags = 0;
    // The library's types in this order: the interfaces, then the classes.
    std::vector<InterfaceDescription> interfaces;
    std::vector<CoClassDescription> classes;
};

// A library made from a description (copied: the description may go). Every
// name is checked: E_INVALIDARG for a member id or name given twice in one
// interface, or a class offering an interface the library lacks.
HRESULT CreateTypeLibrary(const TypeLibraryDescription& description, ITypeLib** lib);

// The types a member's arguments are bound to when it is invoked: the
// described type of each parameter, VT_VARIANT for an unused one.
std::vector<VARTYPE> BindingTypes(const FunctionDescription& function);

}  // namespace com

// What a module exports to carry a type library (its "resource"); the
// description must live as long as the module.
extern "C" const com::TypeLibraryDescription* ComTypeLibraryResource();
