// IDispatch from a table, called the way a host calls a control: by DISPID
// with typed arguments and by-reference out values.
#include <string>

#include <gtest/gtest.h>

#include "com/cunknown.h"
#include "com/dispatch.h"
#include "com/live.h"

namespace {

// A control-shaped object: each method answers through its last out value
// (1 success, -1 failure), as the capture control's methods do.
class Control final : public CUnknown, public com::TableDispatch {
public:
    // Fills the table that Invoke works from. Handlers that need state capture a raw this, so they
    // may run only while the object lives.
    Control() : CUnknown("TestControl", nullptr)
    {
        com::DispatchTable& t = Table();
        // An entry holds the DISPID, the name, the declared parameter types and the handler.
        // Handlers count arguments from 0 in declared order, although the caller's array is
        // reversed. VT_BYREF marks an out value, written through the matching Ref accessor.
        t.Add({1, u"getChnnlMaxMin", {VT_I4 | VT_BYREF, VT_I4 | VT_BYREF, VT_I4 | VT_BYREF}, [](com::DispatchCall& c) {
                   *c.I4Ref(0) = 99;
                   *c.I4Ref(1) = 1;
                   *c.I4Ref(2) = 1;
                   return S_OK;
               }});
        t.Add({7, u"getAudioMono", {VT_BOOL | VT_BYREF, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   *c.BoolRef(0) = mono ? VARIANT_TRUE : VARIANT_FALSE;
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({6, u"putAudioMono", {VT_BOOL, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   // Compares with VARIANT_FALSE because VARIANT_TRUE is -1, not 1; a test against
                   // 1 would miss it.
                   mono = c.Bool(0) != VARIANT_FALSE;
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({11, u"initDsRec", {VT_BSTR, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   // An empty name is reported as -1 through the out value while the HRESULT stays
                   // S_OK, so a caller has to look at both.
                   fileName = com::BstrToUtf8(c.Bstr(0));
                   *c.I4Ref(1) = fileName.empty() ? -1 : 1;
                   return S_OK;
               }});
        t.Add({33, u"initDShow", {VT_I4, VT_I4, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   window = c.I4(0);
                   index = c.I4(1);
                   *c.I4Ref(2) = 1;
                   return S_OK;
               }});
        t.Add({34, u"getRecMixLevel", {VT_R8 | VT_BYREF, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   *c.R8Ref(0) = level;
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({35, u"putRecMixLevel", {VT_R8, VT_I4 | VT_BYREF}, [this](com::DispatchCall& c) {
                   level = c.R8(0);
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({67, u"SetDefaultColorSpace",
               {VT_I2 | VT_BYREF, VT_I2 | VT_BYREF, VT_I2 | VT_BYREF, VT_I2 | VT_BYREF, VT_I4 | VT_BYREF},
               [](com::DispatchCall& c) {
                   *c.I2Ref(0) = 128;
                   *c.I2Ref(1) = -3;
                   *c.I2Ref(2) = 64;
                   *c.I2Ref(3) = 200;
                   *c.I4Ref(4) = 1;
                   return S_OK;
               }});
        t.Add({70, u"getDeviceName", {VT_BSTR | VT_BYREF, VT_I4 | VT_BYREF}, [](com::DispatchCall& c) {
                   // The caller's string arrives by reference and is replaced, so the old one must
                   // be freed first or it would leak.
                   SysFreeString(*c.BstrRef(0));
                   *c.BstrRef(0) = SysAllocString(u"usbqn740 Wireless Camera");
                   *c.I4Ref(1) = 1;
                   return S_OK;
               }});
        t.Add({71, u"swapVariant", {VT_VARIANT | VT_BYREF, VT_VARIANT}, [](com::DispatchCall& c) {
                   // VariantCopy clears the target and makes a copy of its own, so the caller
                   // keeps ownership of the by-value argument. Its HRESULT becomes the result of
                   // the method.
                   return VariantCopy(c.VariantRef(0), &c.Variant(1));
               }});
        t.Add({72, u"fail", {}, [](com::DispatchCall& c) {
                   // The raised error outweighs the S_OK returned below: the caller gets
                   // DISP_E_EXCEPTION, with this text in the EXCEPINFO.
                   c.Raise(E_FAIL, u"the graph is gone");
                   return S_OK;
               }});
        t.Add({73, u"twice", {VT_I4}, [](com::DispatchCall& c) {
                   // A caller that wants no return value passes no result variant, so the pointer
                   // may be null.
                   if (c.Result()) {
                       c.Result()->vt = VT_I4;
                       c.Result()->lVal = c.I4(0) * 2;
                   }
                   return S_OK;
               }});
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    bool mono = false;
    double level = 1.0;
    // Starts at 0 while the refused calls pass 1, so a handler that ran by mistake would show.
    LONG window = 0;
    // Starts at -1 so that an index of 0 passed by a test can be told from one that was never
    // stored.
    LONG index = -1;
    std::string fileName;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        control = new Control;
        control->NonDelegatingAddRef();
        // The same object seen through its IDispatch base. No reference is added, so this pointer
        // is valid only as long as control is.
        dispatch = control;
    }
    void TearDown() override
    {
        control->Release();
        EXPECT_EQ(com::LiveObjects::Count("TestControl"), 0);
    }
    Control* control = nullptr;
    IDispatch* dispatch = nullptr;
};

// Guards argument order (COM passes the last argument first) and out values
// of every type the capture control's methods use.
TEST_F(DispatchTest, OutValuesOfEveryTypeLandWhereTheCallerLooks)
{
    LONG ret = 0;
    // The values 17 and 0 differ, so swapped arguments would end up in the wrong fields.
    ASSERT_EQ(com::CallMethod(dispatch, 33, {LONG(17), LONG(0), &ret}), S_OK);
    EXPECT_EQ(control->window, 17);
    EXPECT_EQ(control->index, 0);
    EXPECT_EQ(ret, 1);

    LONG max = 0, min = 0;
    ret = 0;
    ASSERT_EQ(com::CallMethod(dispatch, 1, {&max, &min, &ret}), S_OK);
    EXPECT_EQ(max, 99);
    EXPECT_EQ(min, 1);

    ASSERT_EQ(com::CallMethod(dispatch, 6, {true, &ret}), S_OK);
    // Starts false, so the true seen below must have come from the callee.
    VARIANT_BOOL mono = VARIANT_FALSE;
    // VARIANT_BOOL is a plain short in C++, so a bare pointer would look like VT_I2. The named
    // helper marks it as a reference to a boolean.
    ASSERT_EQ(com::CallMethod(dispatch, 7, {com::Arg::BoolRef(&mono), &ret}), S_OK);
    EXPECT_EQ(mono, VARIANT_TRUE);

    ASSERT_EQ(com::CallMethod(dispatch, 35, {0.25, &ret}), S_OK);
    double level = 0;
    ASSERT_EQ(com::CallMethod(dispatch, 34, {&level, &ret}), S_OK);
    EXPECT_DOUBLE_EQ(level, 0.25);

    SHORT bright = 0, hue = 0, contrast = 0, saturation = 0;
    ret = 0;
    ASSERT_EQ(com::CallMethod(dispatch, 67, {&bright, &hue, &contrast, &saturation, &ret}), S_OK);
    EXPECT_EQ(bright, 128);
    // A negative value checks that the sign survives the 16-bit reference.
    EXPECT_EQ(hue, -3);
    EXPECT_EQ(contrast, 64);
    EXPECT_EQ(saturation, 200);
    EXPECT_EQ(ret, 1);

    ASSERT_EQ(com::CallMethod(dispatch, 11, {u"C:\\rec\\gate_Camera2.avi", &ret}), S_OK);
    EXPECT_EQ(control->fileName, "C:\\rec\\gate_Camera2.avi");

    com::Bstr name(u"old");  // the callee frees what was there
    ASSERT_EQ(com::CallMethod(dispatch, 70, {name.Put(), &ret}), S_OK);
    EXPECT_EQ(name.Utf8(), "usbqn740 Wireless Camera");

    VARIANT slot;
    VariantInit(&slot);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"x");
    ASSERT_EQ(com::CallMethod(dispatch, 71, {&slot, value}), S_OK);
    EXPECT_EQ(slot.vt, VT_BSTR);
    // Different pointers prove that the text was copied. With a shared pointer, the two
    // VariantClear calls below would free the same string twice.
    EXPECT_NE(slot.bstrVal, value.bstrVal);
    VariantClear(&slot);
    VariantClear(&value);

    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(com::CallMethod(dispatch, 73, {LONG(21)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 42);
}

// Guards the coercion of by-value arguments (a late-bound caller may pass
// a short, a text or a double where a long is declared).
TEST_F(DispatchTest, ByValueArgumentsAreCoercedToTheDeclaredType)
{
    LONG ret = 0;
    // The short 5 becomes the long 5 and the text "3" becomes 3, both before the handler runs. The
    // out value is passed with its exact type.
    ASSERT_EQ(com::CallMethod(dispatch, 33, {SHORT(5), u"3", &ret}), S_OK);
    EXPECT_EQ(control->window, 5);
    EXPECT_EQ(control->index, 3);
    // A long is widened to the declared double, and in the next call a long 0 is accepted where a
    // boolean is declared.
    ASSERT_EQ(com::CallMethod(dispatch, 35, {LONG(2), &ret}), S_OK);
    EXPECT_DOUBLE_EQ(control->level, 2.0);
    ASSERT_EQ(com::CallMethod(dispatch, 6, {LONG(0), &ret}), S_OK);
    EXPECT_FALSE(control->mono);
}

// A VB-style caller passes out values as references to VARIANTs.
TEST_F(DispatchTest, OutValuesThroughVariantReferences)
{
    VARIANT max, min, ret;
    VariantInit(&max);
    VariantInit(&min);
    VariantInit(&ret);
    // The three variants start out empty. The call has to set both the type and the value in each,
    // so max ends as VT_I4 with 99.
    ASSERT_EQ(com::CallMethod(dispatch, 1, {&max, &min, &ret}), S_OK);
    EXPECT_EQ(max.vt, VT_I4);
    EXPECT_EQ(max.lVal, 99);
    EXPECT_EQ(ret.lVal, 1);
}

// Guards the errors a wrong call gets, and that puArgErr names the argument
// by its position in rgvarg (reverse order).
TEST_F(DispatchTest, WrongCallsAreRefusedWithTheRightCode)
{
    LONG ret = 0;
    // No call here has that many arguments, so a position that was really written cannot be
    // mistaken for this start value.
    UINT argErr = 1234;
    // The method declares three parameters; two and then four arguments are both refused, since
    // the count has to match exactly.
    EXPECT_EQ(com::CallMethod(dispatch, 33, {LONG(1), &ret}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(com::CallMethod(dispatch, 33, {LONG(1), LONG(2), LONG(3), &ret}), DISP_E_BADPARAMCOUNT);

    // initDShow(hWnd, Index, &ret): "abc" for Index is argument 1 of 3, so
    // rgvarg position 1.
    EXPECT_EQ(com::CallMethod(dispatch, 33, {LONG(1), u"abc", &ret}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    // A by-value long where an out long is declared: the first argument,
    // position 2.
    LONG min = 0;
    EXPECT_EQ(com::CallMethod(dispatch, 1, {LONG(0), &min, &ret}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 2u);
    // An out long where an out double is declared.
    EXPECT_EQ(com::CallMethod(dispatch, 34, {&ret, &ret}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    // With two arguments the first one sits at position 1 of the reversed array, and that is the
    // one declared as a double.
    EXPECT_EQ(argErr, 1u);
    // The table has no entry with this DISPID.
    EXPECT_EQ(com::CallMethod(dispatch, 30, {LONG(1), &ret}), DISP_E_MEMBERNOTFOUND);
    // The refused calls to this method passed 1 as the window, so a value still at 0 shows that
    // each was stopped before its handler.
    EXPECT_EQ(control->window, 0) << "nothing ran";

    DISPPARAMS noArgs{nullptr, nullptr, 0, 0};
    // Invoke requires IID_NULL in this parameter. Had the method run, the answer would have been
    // DISP_E_EXCEPTION.
    EXPECT_EQ(dispatch->Invoke(72, IID_IDispatch, 0, DISPATCH_METHOD, &noArgs, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // The table holds methods only, so a property put finds no member even though the DISPID
    // exists.
    EXPECT_EQ(dispatch->Invoke(72, IID_NULL, 0, DISPATCH_PROPERTYPUT, &noArgs, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    DISPID named = 0;
    // One argument, and it is a named one. Its type and the count fit the method, so the name is
    // the only reason left to refuse the call.
    DISPPARAMS withName{&arg, &named, 1, 1};
    EXPECT_EQ(dispatch->Invoke(73, IID_NULL, 0, DISPATCH_METHOD, &withName, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);

    EXCEPINFO info{};
    EXPECT_EQ(com::CallMethod(dispatch, 72, {}, nullptr, nullptr, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(com::BstrToUtf8(info.bstrDescription), "the graph is gone");
    // The description is handed to the caller, who has to free it.
    SysFreeString(info.bstrDescription);
}

TEST_F(DispatchTest, NamesFindTheirIdsWithoutRegardToCase)
{
    DISPID id = 0;
    EXPECT_EQ(com::GetDispId(dispatch, u"INITDSHOW", &id), S_OK);
    EXPECT_EQ(id, 33);
    EXPECT_EQ(com::GetDispId(dispatch, u"noSuchMethod", &id), DISP_E_UNKNOWNNAME);
    // The failed lookup overwrites the 33 left from the first one, so a caller that ignores the
    // error does not go on with an old id.
    EXPECT_EQ(id, DISPID_UNKNOWN);
    UINT count = 5;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    // Zero tells the host that there is no type information and that it has to work by name or
    // DISPID.
    EXPECT_EQ(count, 0u);
}

}  // namespace
