// Type libraries made from a description, read back through ITypeLib and
// ITypeInfo as a scripting host reads them, calls made through the type
// information, and libraries carried by modules: loaded, registered, found
// again by id and removed.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/cunknown.h"
#include "com/dispatch.h"
#include "com/objbase.h"
#include "com/typeinfo.h"
#include "fixture/sample.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;

// The four ids differ in their last byte alone, so a lookup that compared less than the whole id
// would find the wrong type.
DEFINE_GUID(LIBID_Test, 0x7A1D3C20, 0x51E4, 0x4B6A, 0x8C, 0x2F, 0x10, 0x42, 0x93, 0x5B, 0x6E, 0x01);
DEFINE_GUID(DIID_DTest, 0x7A1D3C20, 0x51E4, 0x4B6A, 0x8C, 0x2F, 0x10, 0x42, 0x93, 0x5B, 0x6E, 0x02);
DEFINE_GUID(DIID_DTestEvents, 0x7A1D3C20, 0x51E4, 0x4B6A, 0x8C, 0x2F, 0x10, 0x42, 0x93, 0x5B, 0x6E, 0x03);
DEFINE_GUID(CLSID_Test, 0x7A1D3C20, 0x51E4, 0x4B6A, 0x8C, 0x2F, 0x10, 0x42, 0x93, 0x5B, 0x6E, 0x04);

// Members deliberately out of DISPID order: the library keeps the order
// described.
com::TypeLibraryDescription TestLibrary()
{
    com::TypeLibraryDescription d;
    d.libid = LIBID_Test;
    d.name = u"TestLib";
    d.help = u"Test module";
    d.helpFile = u"test.hlp";
    d.majorVersion = 2;
    d.minorVersion = 3;
    // Each member gives its DISPID, name, parameters and help. A parameter without flags reads
    // back as an input, and VT_BYREF reads back as a pointer to the plain type. The extra true on
    // guidDevice marks it as unused, which lets a caller pass anything there.
    d.interfaces = {
        {DIID_DTest,
         u"_DTest",
         u"Dispatch interface for Test",
         TYPEFLAG_FDISPATCHABLE,
         {{7, u"setName", {{u"szName", VT_BSTR}, {u"lRetCode", VT_I4 | VT_BYREF, PARAMFLAG_FOUT}}, u"Names it"},
          {3,
           u"getLevel",
           {{u"Channel", VT_I4},
            {u"dbLevel", VT_R8 | VT_BYREF, PARAMFLAG_FOUT},
            {u"fMono", VT_BOOL | VT_BYREF, PARAMFLAG_FOUT},
            {u"lRetCode", VT_I4 | VT_BYREF, PARAMFLAG_FOUT}},
           {}},
          {5, u"setDevice", {{u"szDevice", VT_BSTR}, {u"guidDevice", VT_I4 | VT_BYREF, PARAMFLAG_FOUT, true}}, {}},
          {9, u"Reset", {}, {}}}},
        {DIID_DTestEvents,
         u"_DTestEvents",
         u"Event interface for Test",
         TYPEFLAG_FDISPATCHABLE,
         {{1, u"OnFound", {{u"szName", VT_BSTR}, {u"guid", VT_I4 | VT_BYREF}}, {}}}},
    };
    // The class names its interfaces by id, and each id must belong to an interface described
    // above. Both are defaults: one for calls into the object, the other, marked as a source, for
    // the events it raises.
    d.classes = {{CLSID_Test,
                  u"Test",
                  u"Test Control",
                  TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
                  {{DIID_DTest, IMPLTYPEFLAG_FDEFAULT}, {DIID_DTestEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}}};
    return d;
}

// A failure is recorded here but does not stop the caller, which then receives an empty pointer.
ComPtr<ITypeLib> MakeLibrary(const com::TypeLibraryDescription& d = TestLibrary())
{
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(com::CreateTypeLibrary(d, lib.Put()), S_OK);
    return lib;
}

// The result keeps its library alive, so callers may pass a temporary library, as in
// TypeOf(MakeLibrary().Get(), DIID_DTest).
ComPtr<ITypeInfo> TypeOf(ITypeLib* lib, REFGUID guid)
{
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(guid, info.Put()), S_OK);
    return info;
}

// The marker keeps a null string apart from an empty one. The string is not freed here; that stays
// with the caller.
std::string Text(BSTR b) { return b ? win32::ToUtf8(b) : "<null>"; }

// A FUNCDESC's parameters as "flags:type" ("2:ptr 5" is an out pointer to
// VT_R8).
std::string Params(const FUNCDESC& f)
{
    // The pointed-to type may be read only when the type is VT_PTR, hence the choice below. For
    // setName, an input string and an output pointer to a long, the result is "1:8 2:ptr 3".
    std::string text;
    for (SHORT i = 0; i < f.cParams; ++i) {
        const ELEMDESC& e = f.lprgelemdescParam[i];
        text += (i ? " " : "") + std::to_string(e.paramdesc.wParamFlags) + ":";
        text += e.tdesc.vt == VT_PTR ? "ptr " + std::to_string(e.tdesc.lptdesc->vt) : std::to_string(e.tdesc.vt);
    }
    return text;
}

// The library's attributes, its types in order, and each type's members,
// parameters and help, as a host walks them.
TEST(TypeInfo, DescriptionReadsBackThroughTheInterfaces)
{
    ComPtr<ITypeLib> lib = MakeLibrary();
    ASSERT_TRUE(lib);
    TLIBATTR* libAttr = nullptr;
    // The attributes are lent by the library and go back through ReleaseTLibAttr, so every check
    // on them comes before that call. TYPEATTR and FUNCDESC follow the same pattern below.
    ASSERT_EQ(lib->GetLibAttr(&libAttr), S_OK);
    EXPECT_EQ(libAttr->guid, LIBID_Test);
    EXPECT_EQ(libAttr->syskind, SYS_WIN32);
    EXPECT_EQ(libAttr->wMajorVerNum, 2);
    EXPECT_EQ(libAttr->wMinorVerNum, 3);
    lib->ReleaseTLibAttr(libAttr);
    // The two interfaces come first and the class after them, which makes the class number 2.
    ASSERT_EQ(lib->GetTypeInfoCount(), 3u);
    const TYPEKIND kinds[] = {TKIND_DISPATCH, TKIND_DISPATCH, TKIND_COCLASS};
    const char* names[] = {"_DTest", "_DTestEvents", "Test"};
    for (UINT i = 0; i < 3; ++i) {
        TYPEKIND kind{};
        EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, kinds[i]);
        BSTR name = nullptr;
        EXPECT_EQ(lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(Text(name), names[i]);
        SysFreeString(name);
    }
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    // Index -1 asks for the documentation of the library itself.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, &file), S_OK);
    EXPECT_EQ(Text(name) + "|" + Text(doc) + "|" + Text(file), "TestLib|Test module|test.hlp");
    SysFreeString(name), SysFreeString(doc), SysFreeString(file);
    // Valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(lib->GetDocumentation(3, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    ComPtr<ITypeInfo> info = TypeOf(lib.Get(), DIID_DTest);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, DIID_DTest);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->cFuncs, 4);
    EXPECT_EQ(attr->cVars, 0);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(attr->memidConstructor, MEMBERID_NIL);
    info->ReleaseTypeAttr(attr);

    // The names field holds the member's name followed by its parameter names, the order in which
    // GetNames returns them.
    struct Expected {
        MEMBERID id;
        std::string names;
        std::string params;
        std::string help;
    };
    // The rows follow the order of the description, 7, 3, 5, 9, and not the order of the DISPIDs.
    // The unused guidDevice reads back like any other output pointer.
    const Expected members[] = {
        {7, "setName szName lRetCode", "1:8 2:ptr 3", "Names it"},
        {3, "getLevel Channel dbLevel fMono lRetCode", "1:3 2:ptr 5 2:ptr 11 2:ptr 3", "<null>"},
        {5, "setDevice szDevice guidDevice", "1:8 2:ptr 3", "<null>"},
        {9, "Reset", "", "<null>"},
    };
    // GetFuncDesc takes a position, while GetNames and GetDocumentation take a DISPID. Mixing them
    // up would show here, because no member's position equals its id.
    for (UINT i = 0; i < 4; ++i) {
        const Expected& e = members[i];
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        EXPECT_EQ(f->memid, e.id);
        EXPECT_EQ(f->funckind, FUNC_DISPATCH);
        EXPECT_EQ(f->invkind, INVOKE_FUNC);
        EXPECT_EQ(f->cParamsOpt, 0);
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_VOID);
        EXPECT_EQ(Params(*f), e.params) << e.names;
        info->ReleaseFuncDesc(f);
        // Eight places are enough: getLevel has the most names, five with its own.
        BSTR all[8] = {};
        UINT count = 0;
        ASSERT_EQ(info->GetNames(e.id, all, 8, &count), S_OK);
        std::string joined;
        // Each string belongs to the caller and is freed as soon as it has been joined.
        for (UINT n = 0; n < count; ++n) joined += (n ? " " : "") + Text(all[n]), SysFreeString(all[n]);
        EXPECT_EQ(joined, e.names);
        BSTR help = nullptr;
        ASSERT_EQ(info->GetDocumentation(e.id, nullptr, &help, nullptr, nullptr), S_OK);
        EXPECT_EQ(Text(help), e.help);
        SysFreeString(help);
    }
    FUNCDESC* none = nullptr;
    EXPECT_EQ(info->GetFuncDesc(4, &none), TYPE_E_ELEMENTNOTFOUND);
    // Room for fewer names than there are: the first ones.
    BSTR two[2] = {};
    UINT count = 0;
    ASSERT_EQ(info->GetNames(3, two, 2, &count), S_OK);
    // The count tells how many names were written, here 2 of the 5 that getLevel has.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Text(two[1]), "Channel");
    SysFreeString(two[0]), SysFreeString(two[1]);
    // The DISPIDs in use are 3, 5, 7 and 9, so 4 names no member.
    EXPECT_EQ(info->GetNames(4, two, 2, &count), TYPE_E_ELEMENTNOTFOUND);
    // MEMBERID_NIL asks about the type itself instead of one of its members.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name) + "|" + Text(doc), "_DTest|Dispatch interface for Test");
    SysFreeString(name), SysFreeString(doc);

    // The class: its interfaces by reference, in the library, with flags.
    ComPtr<ITypeInfo> coclass = TypeOf(lib.Get(), CLSID_Test);
    ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_EQ(attr->cImplTypes, 2);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL);
    coclass->ReleaseTypeAttr(attr);
    const std::pair<GUID, INT> implemented[] = {{DIID_DTest, IMPLTYPEFLAG_FDEFAULT},
                                                {DIID_DTestEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    // Reaching an implemented interface takes two steps: the position gives a reference, and the
    // same type information turns that reference into the interface's own.
    for (UINT i = 0; i < 2; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        ComPtr<ITypeInfo> itf;
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
        ASSERT_EQ(coclass->GetRefTypeInfo(ref, itf.Put()), S_OK);
        ASSERT_EQ(itf->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, implemented[i].first);
        itf->ReleaseTypeAttr(attr);
        ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, implemented[i].second);
    }
    HREFTYPE ref = 0;
    EXPECT_EQ(coclass->GetRefTypeOfImplType(2, &ref), TYPE_E_ELEMENTNOTFOUND);
    ComPtr<ITypeLib> containing;
    // The start value 9 is no valid position, so the check below shows that the call wrote the
    // real one.
    UINT index = 9;
    ASSERT_EQ(coclass->GetContainingTypeLib(containing.Put(), &index), S_OK);
    // The very same library object comes back, not a second one with equal content.
    EXPECT_EQ(containing.Get(), lib.Get());
    EXPECT_EQ(index, 2u);

    // Names anywhere in the library, in any case; the library's own case
    // comes back.
    std::u16string asked = u"GETLEVEL";
    BOOL found = FALSE;
    // IsName writes the library's spelling over the text it was given, so it needs a writable
    // buffer. The spellings differ in case alone, so the length stays the same.
    ASSERT_EQ(lib->IsName(asked.data(), 0, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(win32::ToUtf8(asked), "getLevel");
    asked = u"nothing";
    ASSERT_EQ(lib->IsName(asked.data(), 0, &found), S_OK);
    EXPECT_FALSE(found);
    asked = u"reset";
    ITypeInfo* infos[4] = {};
    MEMBERID ids[4] = {};
    // This goes in as the number of places in both arrays and comes back as the number of matches,
    // here one.
    USHORT room = 4;
    ASSERT_EQ(lib->FindName(asked.data(), 0, infos, ids, &room), S_OK);
    ASSERT_EQ(room, 1);
    EXPECT_EQ(ids[0], 9);
    EXPECT_EQ(infos[0], info.Get());
    // Each type found carries a reference for the caller to release.
    infos[0]->Release();
}

// The type information keeps its library alive: a host may drop the
// library and go on with a type it took from it.
TEST(TypeInfo, ATypeKeepsItsLibrary)
{
    ComPtr<ITypeInfo> info;
    {
        // When this block ends, the test's last reference to the library is gone and only the type
        // is left to hold it.
        ComPtr<ITypeLib> lib = MakeLibrary();
        info = TypeOf(lib.Get(), DIID_DTestEvents);
    }
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), "OnFound");
    SysFreeString(name);
}

TEST(TypeInfo, NamesGiveMemberAndParameterIds)
{
    ComPtr<ITypeInfo> info = TypeOf(MakeLibrary().Get(), DIID_DTest);
    // The first id is the member's DISPID, the others are zero-based parameter positions.
    // MEMBERID_NIL marks a name that was not found.
    struct Case {
        std::vector<std::u16string> names;
        HRESULT result;
        std::vector<MEMBERID> ids;
    };
    // In the second row the two threes differ in meaning: getLevel has DISPID 3, and lRetCode is
    // its parameter at position 3. The third row shows that an unknown name does not end the
    // search, as fMono still gets its position 2.
    const Case cases[] = {
        {{u"GetLevel"}, S_OK, {3}},
        {{u"getlevel", u"LRETCODE", u"channel"}, S_OK, {3, 3, 0}},
        {{u"getLevel", u"nothing", u"fMono"}, DISP_E_UNKNOWNNAME, {3, MEMBERID_NIL, 2}},
        // A parameter of another member is not one of this member's.
        {{u"setName", u"dbLevel"}, DISP_E_UNKNOWNNAME, {7, MEMBERID_NIL}},
        {{u"noSuchMember", u"lRetCode"}, DISP_E_UNKNOWNNAME, {MEMBERID_NIL, MEMBERID_NIL}},
    };
    for (const Case& c : cases) {
        // The call takes pointers to writable text, so it works on a copy. The pointers are taken
        // once all the strings are in place.
        std::vector<std::u16string> texts = c.names;
        std::vector<LPOLESTR> names;
        for (auto& t : texts) names.push_back(t.data());
        // The filler 12345 would show any place the call left unwritten.
        std::vector<MEMBERID> ids(names.size(), 12345);
        EXPECT_EQ(info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), ids.data()), c.result)
            << win32::ToUtf8(c.names[0]);
        EXPECT_EQ(ids, c.ids) << win32::ToUtf8(c.names[0]);
    }
}

// An object whose calls go through the type information: it records what
// each member received.
class Described final : public CUnknown, public com::TableDispatch {
public:
    // The handlers use the DISPIDs of the described interface and write into this object's fields,
    // where the test can look afterwards.
    explicit Described(ITypeInfo* info) : CUnknown("Described", nullptr)
    {
        com::DispatchTable& t = Table();
        t.Add({7, u"setName", {VT_BSTR, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   name = win32::ToUtf8(c.Bstr(0));
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({3, u"getLevel", {VT_I4, VT_R8 | VT_BYREF, VT_BOOL | VT_BYREF, VT_I4 | VT_BYREF},
               [this](com::DispatchCall& c) {
                   // A quarter of a small whole number is exact in binary, so the tests can
                   // compare levels for equality: channel 12 gives 3.0.
                   channel = c.I4(0);
                   *c.R8Ref(1) = 0.25 * channel;
                   *c.BoolRef(2) = VARIANT_TRUE;
                   *c.I4Ref(3) = 1;
                   return S_OK;
               }});
        // The table says VT_VARIANT where the description has a pointer to a long marked as
        // unused. The handler reads only the first argument.
        t.Add({5, u"setDevice", {VT_BSTR, VT_VARIANT}, [this](com::DispatchCall& c) {
                   name = win32::ToUtf8(c.Bstr(0));
                   return S_OK;
               }});
        // The return type has to be spelled out, because a lambda that only throws would otherwise
        // be taken to return void.
        t.Add({9, u"Reset", {}, [](com::DispatchCall&) -> HRESULT { throw std::runtime_error("cannot reset"); }});
        UseTypeInfo(info);
    }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // IDispatch is the one interface added here; the base class answers for the rest.
        if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    std::string name;
    LONG channel = 0;
};

// Calls through the type information: the described types are enforced
// and coerced, arguments may be named, an unused parameter takes anything,
// and what the member raises reaches the caller.
TEST(TypeInfo, CallsAreBoundByTheDescription)
{
    ComPtr<ITypeInfo> info = TypeOf(MakeLibrary().Get(), DIID_DTest);
    // The raw pointer is for looking at the fields. The object's lifetime hangs on d, which holds
    // the reference taken two lines below.
    auto* object = new Described(info.Get());
    ComPtr<IDispatch> d;
    ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IDispatch, d.PutVoid()), S_OK);

    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> given;
    ASSERT_EQ(d->GetTypeInfo(0, 0, given.Put()), S_OK);
    EXPECT_EQ(given.Get(), info.Get());
    EXPECT_EQ(d->GetTypeInfo(1, 0, given.Put()), DISP_E_BADINDEX);

    // Positional, with a number given as text.
    LONG status = 0;
    DOUBLE level = 0;
    VARIANT_BOOL mono = VARIANT_FALSE;
    // The text "12" is converted to the described VT_I4 before the handler sees it, and the level
    // comes back as 0.25 * 12 = 3.
    EXPECT_EQ(com::CallMethod(d.Get(), 3, {com::Arg(u"12"), com::Arg(&level), com::Arg::BoolRef(&mono), com::Arg(&status)}),
              S_OK);
    EXPECT_EQ(object->channel, 12);
    EXPECT_EQ(level, 3.0);
    EXPECT_EQ(mono, VARIANT_TRUE);
    EXPECT_EQ(status, 1);

    // Named: lRetCode, then dbLevel, fMono and Channel out of order.
    VARIANT args[4];
    for (VARIANT& v : args) VariantInit(&v);
    args[0].vt = VT_I4 | VT_BYREF, args[0].plVal = &status;
    args[1].vt = VT_BOOL | VT_BYREF, args[1].pboolVal = &mono;
    args[2].vt = VT_I4, args[2].lVal = 8;
    args[3].vt = VT_R8 | VT_BYREF, args[3].pdblVal = &level;
    // Each entry gives the parameter position of the argument at the same index: args[0] goes to
    // position 3, lRetCode, and args[2] to position 0, Channel.
    DISPID named[4] = {3, 2, 0, 1};
    DISPPARAMS params{args, named, 4, 4};
    // The status is cleared so that the 1 expected afterwards must come from this call and not
    // from the one before.
    status = 0;
    EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(object->channel, 8);
    EXPECT_EQ(level, 2.0);
    EXPECT_EQ(status, 1);
    // Channel and dbLevel by position, lRetCode and fMono by name: the named
    // ones stand first, the positional ones last first.
    VARIANT mixed[4];
    for (VARIANT& v : mixed) VariantInit(&v);
    mixed[0].vt = VT_I4 | VT_BYREF, mixed[0].plVal = &status;
    mixed[1].vt = VT_BOOL | VT_BYREF, mixed[1].pboolVal = &mono;
    mixed[2].vt = VT_R8 | VT_BYREF, mixed[2].pdblVal = &level;
    mixed[3].vt = VT_I4, mixed[3].lVal = 4;
    // Two names cover mixed[0] and mixed[1]. The other two are positional and run backwards, so
    // mixed[3] is Channel and mixed[2] is dbLevel; channel 4 then gives level 1.0.
    DISPID mixedNames[2] = {3, 2};
    DISPPARAMS mixedParams{mixed, mixedNames, 4, 2};
    status = 0;
    EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &mixedParams, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(object->channel, 4);
    EXPECT_EQ(level, 1.0);
    EXPECT_EQ(status, 1);

    // A name that is no parameter, or one given twice.
    DISPID wrong[4] = {3, 2, 0, 7};
    params.rgdispidNamedArgs = wrong;
    UINT bad = 99;
    EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &bad), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(bad, 3u);
    // Position 3 is given twice and position 2 not at all.
    DISPID twice[4] = {3, 3, 0, 1};
    params.rgdispidNamedArgs = twice;
    EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &bad), DISP_E_PARAMNOTFOUND);

    // Types, counts and members that do not fit.
    bad = 99;
    // The second parameter is an output, so a plain number cannot stand for it. The index counts
    // in the reversed order of DISPPARAMS, where the last argument is number 0.
    EXPECT_EQ(com::CallMethod(d.Get(), 7, {com::Arg(u"x"), com::Arg(LONG{3})}, nullptr, &bad), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(bad, 0u) << "the last argument, counted from the end";
    EXPECT_EQ(com::CallMethod(d.Get(), 7, {com::Arg(u"x")}), DISP_E_BADPARAMCOUNT);
    // A null pointer has the right type but leaves nowhere to write the result, so it gets an
    // error of its own.
    EXPECT_EQ(com::CallMethod(d.Get(), 7, {com::Arg(u"x"), com::Arg(static_cast<LONG*>(nullptr))}), E_POINTER);
    EXPECT_EQ(com::CallMethod(d.Get(), 8, {}), DISP_E_MEMBERNOTFOUND);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Member 9 is a method, so reading it as a property is refused before its handler can throw.
    EXPECT_EQ(d->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

    // The unused class id: a null reference, nothing at all, or a number.
    for (VARTYPE vt : {VARTYPE(VT_I4 | VT_BYREF), VARTYPE(VT_EMPTY), VARTYPE(VT_I4)}) {
        VARIANT unused;
        VariantInit(&unused);
        unused.vt = vt;
        // One null pointer serves all three types: it is the null reference for the first, is
        // ignored by VT_EMPTY, and reads as 0 for VT_I4.
        unused.plVal = nullptr;
        EXPECT_EQ(com::CallMethod(d.Get(), 5, {com::Arg(u"cam"), com::Arg(unused)}), S_OK) << vt;
    }
    EXPECT_EQ(object->name, "cam");

    // The text of the C++ exception travels in bstrDescription, which the caller has to free.
    EXCEPINFO excep{};
    EXPECT_EQ(com::CallMethod(d.Get(), 9, {}, nullptr, nullptr, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(Text(excep.bstrDescription), "cannot reset");
    SysFreeString(excep.bstrDescription);

    // Without type information the table answers on its own again.
    object->UseTypeInfo(nullptr);
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(d->GetTypeInfo(0, 0, given.Put()), E_NOTIMPL);
}

TEST(TypeInfo, DescriptionsThatContradictThemselvesAreRefused)
{
    // Each case spoils a fresh, valid description in a single place, so the refusal can have no
    // other cause.
    struct Case {
        const char* what;
        std::function<void(com::TypeLibraryDescription&)> spoil;
    };
    // Positions count as in TestLibrary: functions[1] is getLevel, which takes over the id 7 or
    // the name of setName, and functions[3] is Reset. Renaming dbLevel to "channel" clashes with
    // Channel, because names are compared without regard to case.
    const Case cases[] = {
        {"a DISPID twice", [](auto& d) { d.interfaces[0].functions[1].id = 7; }},
        {"a name twice, in another case", [](auto& d) { d.interfaces[0].functions[1].name = u"SETNAME"; }},
        {"a parameter name twice", [](auto& d) { d.interfaces[0].functions[1].params[1].name = u"channel"; }},
        {"a member without a name", [](auto& d) { d.interfaces[0].functions[3].name.clear(); }},
        {"a guid twice", [](auto& d) { d.classes[0].clsid = DIID_DTest; }},
        {"a class offering an interface not in the library",
         [](auto& d) { d.classes[0].interfaces[0].iid = IID_IDispatch; }},
    };
    for (const Case& c : cases) {
        com::TypeLibraryDescription d = TestLibrary();
        c.spoil(d);
        // The pointer starts as a non-null dummy to show that a refusal clears it.
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(com::CreateTypeLibrary(d, &lib), E_INVALIDARG) << c.what;
        EXPECT_EQ(lib, nullptr) << c.what;
    }
}

fs::path FixtureServer(int n)
{
    const char* dir = std::getenv("CAMWARD_BUILD_DIR");
    return (dir ? fs::path(dir) : fs::path()) / "lib" / "fixtures" / ("com_fixture_server" + std::to_string(n) + ".so");
}

// The two markers separate a key that is absent from a key without that value. After removal the
// tests expect the first, so an emptied key left behind would be noticed.
std::string RegistryText(const std::string& path, const char* value = "")
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    char text[512] = {};
    DWORD size = sizeof text, type = 0;
    const LONG rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? text : "<no value>";
}

// A module's library: read from its file, registered with the path and help
// folder given, found again by id and version, and removed again.
TEST(TypeLib, ModuleLibraryIsLoadedRegisteredFoundAndRemoved)
{
    const std::u16string path = win32::ToUtf16(FixtureServer(1).string());
    ComPtr<ITypeLib> lib;
    // This needs a registry in which the library has not been registered before.
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleCounter1, 1, 0, 0, lib.Put()), TYPE_E_LIBNOTREGISTERED);
    // Loading by path works without any registration and does not stand in for it; RegisterTypeLib
    // below is a step of its own.
    ASSERT_EQ(LoadTypeLib(path.c_str(), lib.Put()), S_OK);
    EXPECT_TRUE(TypeOf(lib.Get(), DIID_DSampleCounter));

    // A module without a library, and no module at all.
    ComPtr<ITypeLib> none;
    // A module that exists but carries no library gives the same result as a file that does not
    // exist.
    EXPECT_EQ(LoadTypeLib(win32::ToUtf16(FixtureServer(2).string()).c_str(), none.Put()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(u"/no/such/module.so", none.Put()), TYPE_E_CANTLOADLIBRARY);

    // The path and the help folder are stored as given by the caller, which is why both are read
    // back below.
    ASSERT_EQ(RegisterTypeLib(lib.Get(), path.c_str(), u"/help"), S_OK);
    const std::string version = "TypeLib\\" + win32::GuidToString(LIBID_SampleCounter1) + "\\1.0";
    const std::string itf = "Interface\\" + win32::GuidToString(DIID_DSampleCounter);
    EXPECT_EQ(RegistryText(version), "CamWard Test Counter module");
    EXPECT_EQ(RegistryText(version + "\\0\\win32"), win32::ToUtf8(path));
    EXPECT_EQ(RegistryText(version + "\\HELPDIR"), "/help");
    EXPECT_EQ(RegistryText(itf), "DSampleCounter");
    EXPECT_EQ(RegistryText(itf + "\\TypeLib"), win32::GuidToString(LIBID_SampleCounter1));

    ComPtr<ITypeLib> found;
    // The library was registered under language 0, the "\\0\\" in the key above. A request for
    // language 0x0409 still finds it.
    ASSERT_EQ(LoadRegTypeLib(LIBID_SampleCounter1, 1, 0, 0x0409, found.Put()), S_OK);
    ComPtr<ITypeInfo> counter = TypeOf(found.Get(), DIID_DSampleCounter);
    BSTR help = nullptr;
    ASSERT_EQ(counter->GetDocumentation(1, nullptr, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(help), "Adds to the total");
    SysFreeString(help);
    // A higher minor version, or another major one, is not there.
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleCounter1, 1, 1, 0, found.Put()), TYPE_E_LIBNOTREGISTERED);
    // Major versions have to match exactly: the registered 1.0 does not serve a request for 2.0.
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleCounter1, 2, 0, 0, found.Put()), TYPE_E_LIBNOTREGISTERED);

    EXPECT_EQ(UnRegisterTypeLib(LIBID_SampleCounter1, 1, 0, 0, SYS_WIN32), S_OK);
    EXPECT_EQ(RegistryText(version), "<missing>");
    EXPECT_EQ(RegistryText(itf), "<missing>");
    // With its only version gone, the library's own key is removed as well.
    EXPECT_EQ(RegistryText("TypeLib\\" + win32::GuidToString(LIBID_SampleCounter1)), "<missing>");
    // Removing it again is no error: S_FALSE is a success code that says there was nothing to
    // remove.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_SampleCounter1, 1, 0, 0, SYS_WIN32), S_FALSE);
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleCounter1, 1, 0, 0, found.Put()), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
