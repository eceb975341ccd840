// BSTR and VARIANT: lengths, ownership and the conversions dispatch calls need.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "com/cunknown.h"
#include "com/dispatch.h"
#include "com/live.h"
#include "com/oleauto.h"

namespace {

// Guards the layout hosts rely on: a 4-byte byte count before the text, a
// zero after it, and embedded zeros kept.
TEST(Bstr, LengthsCountEmbeddedZerosAndTheTextIsTerminated)
{
    // The zero sits at index 1 and the array has no terminator. The length must therefore come
    // from the argument, and the zero checked at b[4] from the allocation.
    const char16_t text[] = {u'a', 0, u'b', u'c'};
    BSTR b = SysAllocStringLen(text, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(SysStringByteLen(b), 8u);
    DWORD prefix;
    // A BSTR points at its text, with the byte count in the four bytes before it: 4 characters of
    // 2 bytes give 8.
    std::memcpy(&prefix, reinterpret_cast<BYTE*>(b) - 4, 4);
    EXPECT_EQ(prefix, 8u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], u'c');
    EXPECT_EQ(b[4], 0);

    // A copy keeps every character, not just those before the first zero.
    com::Bstr copy = com::Bstr::Attach(SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b)));
    // The copy was attached and is freed by its own destructor, so only b needs SysFreeString. The
    // view is compared over all four characters, past the embedded zero.
    EXPECT_EQ(copy.View(), std::u16string_view(text, 4));
    SysFreeString(b);
}

TEST(Bstr, ByteLengthsAndNullStrings)
{
    BSTR odd = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    // Three bytes hold one whole 16-bit character; the division rounds down and the odd byte
    // counts only in the byte length.
    EXPECT_EQ(SysStringLen(odd), 1u);
    // The terminator follows the last byte, even at an odd offset.
    EXPECT_EQ(reinterpret_cast<const char*>(odd)[3], 0);
    SysFreeString(odd);

    // A null BSTR is the empty string.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    // Null in gives null out rather than an allocated empty string, and freeing null does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);

    // Without a source text the call only reserves room, here for three characters, and the length
    // is set from the start.
    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(SysStringLen(zeroed), 3u);
    EXPECT_EQ(zeroed[0], 0);
    SysFreeString(zeroed);
}

// Guards a use-after-free: the new text may be a part of the old string.
TEST(Bstr, ReallocFromInsideTheOldString)
{
    BSTR b = SysAllocString(u"recording");
    // The new text starts at index 6 of "recording" and lies inside the string being replaced. It
    // has to be copied before the old string is freed.
    ASSERT_TRUE(SysReAllocString(&b, b + 6));
    EXPECT_EQ(std::u16string_view(b, SysStringLen(b)), u"ing");
    // Here the source is the old string itself, cut to two characters, so "ing" becomes "in".
    ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
    EXPECT_EQ(std::u16string_view(b, SysStringLen(b)), u"in");
    SysFreeString(b);
}

TEST(Bstr, Utf8RoundTrip)
{
    com::Bstr b(std::string_view("Kamera \xC3\xA4 \xF0\x9F\x93\xB7"));
    // "Kamera " gives 7 units, the umlaut 1, the space 1 and the camera sign 2, which makes 11.
    EXPECT_EQ(b.Length(), 11u);  // the camera sign takes two UTF-16 units
    EXPECT_EQ(b.Utf8(), "Kamera \xC3\xA4 \xF0\x9F\x93\xB7");
}

// A counted object to watch references held by variants.
class Probe final : public CUnknown, public IDispatch {
public:
    Probe() : CUnknown("VariantProbe", nullptr) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The variant tests need an object that can be queried and counted, not one that can be
    // called, so the dispatch methods just refuse.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    // Reads the counter without changing it, which the return values of AddRef and Release could
    // not do.
    LONG Refs() const { return m_cRef.load(); }
};

// Guards double frees and leaks: each variant owns its own BSTR and its own
// reference; by-reference variants own nothing.
TEST(Variant, CopyAndClearOwnWhatTheyHold)
{
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString(u"camera");
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // Two pointers mean two strings, so clearing a below must leave the text in b readable.
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::u16string_view(b.bstrVal), u"camera");
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string_view(b.bstrVal), u"camera");

    auto* probe = new Probe;
    probe->NonDelegatingAddRef();
    a.vt = VT_DISPATCH;
    // Storing the raw pointer adds no reference. The AddRef below supplies the one that
    // VariantClear will later release.
    a.pdispVal = probe;
    probe->AddRef();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);  // also frees b's BSTR
    // One reference belongs to the test, one to a and one to the copy in b. The two clears bring
    // the count from 3 back to 1.
    EXPECT_EQ(probe->Refs(), 3);
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(probe->Refs(), 1);

    LONG value = 7;
    a.vt = VT_I4 | VT_BYREF;
    a.plVal = &value;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // Copying a by-reference variant copies just the pointer, so both refer to the same local
    // variable.
    EXPECT_EQ(b.plVal, &value);
    VARIANT deref;
    VariantInit(&deref);
    // Unlike VariantCopy, this follows the reference: the result is a plain VT_I4 with its own 7
    // and no VT_BYREF flag.
    ASSERT_EQ(VariantCopyInd(&deref, &a), S_OK);
    EXPECT_EQ(deref.vt, VT_I4);
    EXPECT_EQ(deref.lVal, 7);
    // Clearing a by-reference variant must not free what it points to; here that is a variable on
    // the stack.
    VariantClear(&a);
    VariantClear(&b);

    probe->Release();
    EXPECT_EQ(com::LiveObjects::Count("VariantProbe"), 0);
}

TEST(Variant, UnknownTypesAreRefused)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = 0x77;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    // The refused clear leaves the type as it was instead of marking the variant empty.
    EXPECT_EQ(v.vt, 0x77);
    VARIANT w;
    VariantInit(&w);
    EXPECT_EQ(VariantCopy(&w, &v), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&w, &v, 0, VT_I4), DISP_E_BADVARTYPE);
}

// Builders for the case table. None of these types owns memory or a reference, so the results can
// be copied freely and need no clearing.
VARIANT I2(SHORT v) { VARIANT r{}; r.vt = VT_I2; r.iVal = v; return r; }
VARIANT I4(LONG v) { VARIANT r{}; r.vt = VT_I4; r.lVal = v; return r; }
VARIANT R8(double v) { VARIANT r{}; r.vt = VT_R8; r.dblVal = v; return r; }
VARIANT Bool(bool v) { VARIANT r{}; r.vt = VT_BOOL; r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return r; }
// VT_EMPTY is zero, so a zeroed variant is already an empty one. VT_NULL is a different type and
// converts differently.
VARIANT Empty() { VARIANT r{}; return r; }
VARIANT Null() { VARIANT r{}; r.vt = VT_NULL; return r; }

// Puts type and value into one text, so a right value under a wrong type fails too. Doubles print
// with six decimals, as in "R8 150.000000", and booleans show their raw -1 or 0.
std::string Describe(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I2: return "I2 " + std::to_string(v.iVal);
    case VT_I4: return "I4 " + std::to_string(v.lVal);
    case VT_R8: return "R8 " + std::to_string(v.dblVal);
    case VT_BOOL: return "BOOL " + std::to_string(v.boolVal);
    case VT_BSTR: return "BSTR " + com::BstrToUtf8(v.bstrVal);
    case VT_EMPTY: return "EMPTY";
    default: return "vt " + std::to_string(v.vt);
    }
}

// Guards the conversions a dispatch call makes on its arguments: rounding
// half to even, range checks, booleans as -1/0, text both ways.
TEST(Variant, ChangeTypeAmongTheDispatchTypes)
{
    // One conversion: the source, the target type and flags, the expected HRESULT and the expected
    // Describe text. The text is unused when a failure is expected.
    struct Case {
        const char* what;
        VARIANT from;
        const char16_t* fromText;  // when set, `from` is this text
        VARTYPE to;
        USHORT flags;
        HRESULT hr;
        std::string expected;
    };
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where rounding up would give 3
    // and 4. Out of range is an error, not a cut: 40000 exceeds the 32767 of a short and 3e9 the
    // 2147483647 of a long.
    const Case cases[] = {
        {"I4 to I2", I4(-300), nullptr, VT_I2, 0, S_OK, "I2 -300"},
        {"I4 too big for I2", I4(40000), nullptr, VT_I2, 0, DISP_E_OVERFLOW, ""},
        {"I2 to I4", I2(-5), nullptr, VT_I4, 0, S_OK, "I4 -5"},
        {"R8 2.5 rounds to even", R8(2.5), nullptr, VT_I4, 0, S_OK, "I4 2"},
        {"R8 3.5 rounds to even", R8(3.5), nullptr, VT_I4, 0, S_OK, "I4 4"},
        {"R8 -2.5 rounds to even", R8(-2.5), nullptr, VT_I4, 0, S_OK, "I4 -2"},
        {"R8 too big for I4", R8(3e9), nullptr, VT_I4, 0, DISP_E_OVERFLOW, ""},
        {"BOOL true to I4", Bool(true), nullptr, VT_I4, 0, S_OK, "I4 -1"},
        {"I4 5 to BOOL", I4(5), nullptr, VT_BOOL, 0, S_OK, "BOOL -1"},
        {"I4 0 to BOOL", I4(0), nullptr, VT_BOOL, 0, S_OK, "BOOL 0"},
        {"I4 to R8", I4(48000), nullptr, VT_R8, 0, S_OK, "R8 48000.000000"},
        {"I4 to BSTR", I4(-12), nullptr, VT_BSTR, 0, S_OK, "BSTR -12"},
        {"R8 to BSTR", R8(0.25), nullptr, VT_BSTR, 0, S_OK, "BSTR 0.25"},
        {"BOOL to BSTR", Bool(true), nullptr, VT_BSTR, 0, S_OK, "BSTR -1"},
        {"BOOL to BSTR, words", Bool(false), nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR False"},
        {"BSTR to I4", {}, u" 720 ", VT_I4, 0, S_OK, "I4 720"},
        {"BSTR to R8", {}, u"1.5E+2", VT_R8, 0, S_OK, "R8 150.000000"},
        {"BSTR word to BOOL", {}, u"true", VT_BOOL, 0, S_OK, "BOOL -1"},
        {"BSTR not a number", {}, u"12a", VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {"empty BSTR to I4", {}, u"", VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
        {"EMPTY to I4", Empty(), nullptr, VT_I4, 0, S_OK, "I4 0"},
        {"EMPTY to BSTR", Empty(), nullptr, VT_BSTR, 0, S_OK, "BSTR "},
        {"NULL to I4", Null(), nullptr, VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
    };
    for (const Case& c : cases) {
        VARIANT from = c.from;
        // Strings are allocated for each run rather than in the table, so from owns its BSTR and
        // the VariantClear at the end of the loop frees it.
        if (c.fromText) {
            from.vt = VT_BSTR;
            from.bstrVal = SysAllocString(c.fromText);
        }
        VARIANT to;
        VariantInit(&to);
        to.vt = VT_I4;
        // A known value in the target shows whether a failed conversion changed it.
        to.lVal = 99;
        HRESULT hr = VariantChangeType(&to, &from, c.flags, c.to);
        EXPECT_EQ(hr, c.hr) << c.what;
        // Branches on the expected result, so a conversion that wrongly succeeds is still checked
        // against the untouched 99.
        if (SUCCEEDED(c.hr))
            EXPECT_EQ(Describe(to), c.expected) << c.what;
        else
            EXPECT_EQ(Describe(to), "I4 99") << c.what << ": a failed conversion leaves dest alone";
        VariantClear(&to);
        VariantClear(&from);
    }
}

// Guards leaks and stale pointers when converting in place and through
// references.
TEST(Variant, ChangeTypeInPlaceAndThroughReferences)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"42");
    // Source and target are the same variant, so the text has to be read before it is replaced by
    // the number.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is freed (LeakSanitizer checks)
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);

    double level = 0.5;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_R8 | VT_BYREF;
    ref.pdblVal = &level;
    VARIANT out;
    VariantInit(&out);
    // The reference is followed first, so the text is made from the 0.5 it points to; level itself
    // stays with the test.
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(com::BstrToUtf8(out.bstrVal), "0.5");
    // Frees the text and leaves out empty, ready for the next conversion.
    VariantClear(&out);

    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_I2;
    inner.iVal = 9;
    VARIANT varRef;
    VariantInit(&varRef);
    varRef.vt = VT_VARIANT | VT_BYREF;
    varRef.pvarVal = &inner;
    // Two steps in one call: the reference leads to the inner short, and its 9 is then widened to
    // a long.
    ASSERT_EQ(VariantChangeType(&out, &varRef, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 9);
    EXPECT_EQ(inner.vt, VT_I2) << "the source behind the reference is not changed";
}

TEST(Variant, InterfacesConvertByQuery)
{
    auto* probe = new Probe;
    probe->NonDelegatingAddRef();
    VARIANT unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    unk.punkVal = probe->GetOwner();
    // The variant will release one reference when it is cleared, so it is given one here.
    unk.punkVal->AddRef();
    VARIANT disp;
    VariantInit(&disp);
    ASSERT_EQ(VariantChangeType(&disp, &unk, 0, VT_DISPATCH), S_OK);
    // The conversion goes through QueryInterface, so the result is the IDispatch base of the
    // probe, with a reference of its own.
    EXPECT_EQ(disp.pdispVal, static_cast<IDispatch*>(probe));
    // The refused conversion leaves disp as it was, still holding its reference, which the clear
    // below gives back.
    EXPECT_EQ(VariantChangeType(&disp, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VariantClear(&disp);
    VariantClear(&unk);
    // Both variants have returned their references and only the test's own is left.
    EXPECT_EQ(probe->Refs(), 1);
    probe->Release();
}

}  // namespace
