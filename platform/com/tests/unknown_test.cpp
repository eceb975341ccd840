// CUnknown, aggregation and the class factory.
#include <gtest/gtest.h>

#include "com/cunknown.h"
#include "com/live.h"
#include "com/server.h"

namespace {

// The three ids differ only in their last byte, so a new id in this series needs a last byte not
// yet used.
DEFINE_GUID(IID_ITally, 0x8D1F0C2A, 0x6B3E, 0x4C55, 0x90, 0x1A, 0x3E, 0x55, 0x21, 0x7B, 0x40, 0x01);
DEFINE_GUID(IID_IHolder, 0x8D1F0C2A, 0x6B3E, 0x4C55, 0x90, 0x1A, 0x3E, 0x55, 0x21, 0x7B, 0x40, 0x02);
DEFINE_GUID(CLSID_Tally, 0x8D1F0C2A, 0x6B3E, 0x4C55, 0x90, 0x1A, 0x3E, 0x55, 0x21, 0x7B, 0x40, 0x03);

struct ITally : IUnknown {
    STDMETHOD(Bump)() PURE;
    STDMETHOD_(LONG, Value)() PURE;

protected:
    // Protected and non-virtual, so deleting through an ITally pointer does not compile; a holder
    // lets go with Release.
    ~ITally() = default;
};

struct IHolder : IUnknown {
    STDMETHOD_(LONG, Id)() PURE;

protected:
    ~IHolder() = default;
};

class Tally final : public CUnknown, public ITally {
public:
    explicit Tally(IUnknown* outer) : CUnknown("Tally", outer) {}
    // Calls to QueryInterface, AddRef and Release through ITally go to the owner. For an
    // aggregated Tally that is the outer object, which is how t->QueryInterface can find IHolder
    // below.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // The cast must come before the pointer turns into a void*: with two bases, the ITally
        // part need not sit at the object's own address.
        if (riid == IID_ITally) return GetInterface(static_cast<ITally*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP Bump() override
    {
        ++value_;
        return S_OK;
    }
    STDMETHODIMP_(LONG) Value() override { return value_; }
    // Reads this object's own count even when aggregated, so a test can tell references on the
    // inner object from those on the outer one.
    LONG Refs() const { return m_cRef.load(); }

private:
    LONG value_ = 0;
};

// Holds no reference, so it may be used only while something else keeps the Tally alive.
Tally* g_lastTally = nullptr;
HRESULT g_createResult = S_OK;

CUnknown* CreateTally(IUnknown* outer, HRESULT* phr)
{
    // Two kinds of failure: E_OUTOFMEMORY yields no object at all, while any other failing code
    // comes back together with a finished Tally that the factory must dispose of.
    if (g_createResult == E_OUTOFMEMORY) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    g_lastTally = new Tally(outer);
    *phr = g_createResult;
    return g_lastTally;
}

// An object that aggregates a Tally and exposes ITally as its own.
class Holder final : public CUnknown, public IHolder {
public:
    // The inner object gets this object as its outer and is asked for IID_IUnknown, which yields
    // its non-delegating IUnknown. The reference in inner_ therefore counts on the Tally, not on
    // the Holder, and the two do not keep each other alive.
    Holder(IClassFactory* innerFactory, HRESULT* hr) : CUnknown("Holder", nullptr)
    {
        *hr = innerFactory->CreateInstance(GetOwner(), IID_IUnknown, reinterpret_cast<void**>(&inner_));
    }
    ~Holder() override
    {
        // Null when creation failed. Otherwise this drops the Tally's own count, normally from 1
        // to 0, and the Tally goes with its Holder.
        if (inner_) inner_->Release();
    }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IHolder) return GetInterface(static_cast<IHolder*>(this), ppv);
        // inner_ is the non-delegating IUnknown, so the query reaches Tally's own lookup. A
        // delegating pointer would send it straight back here without end.
        if (riid == IID_ITally) return inner_->QueryInterface(riid, ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(LONG) Id() override { return 7; }
    LONG Refs() const { return m_cRef.load(); }
    // Lends the pointer without adding a reference.
    IUnknown* Inner() const { return inner_; }

private:
    IUnknown* inner_ = nullptr;
};

class UnknownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_createResult = S_OK;
        auto* f = new com::ClassFactory(CLSID_Tally, CreateTally);
        // A new object starts with a count of zero, so the first reference is taken by hand;
        // Release in TearDown matches it.
        f->NonDelegatingAddRef();
        factory = f;
    }
    void TearDown() override
    {
        factory->Release();
        // Runs after the factory is released, so a test that leaks an object fails here even if
        // its own checks passed.
        EXPECT_EQ(com::LiveObjects::Total(), 0) << com::LiveObjects::Report();
    }
    IClassFactory* factory = nullptr;
};

// Guards the aggregation rules: the inner object's interfaces answer for the
// outer object, its references count on the outer object, and the outer
// object alone decides when both go.
TEST_F(UnknownTest, AnAggregatedObjectLivesAndAnswersThroughItsOuterObject)
{
    HRESULT hr = E_FAIL;
    auto* holder = new Holder(factory, &hr);
    ASSERT_EQ(hr, S_OK);
    holder->NonDelegatingAddRef();
    Tally* tally = g_lastTally;
    ASSERT_NE(tally, nullptr);
    EXPECT_EQ(tally->GetOwner(), holder->GetOwner());
    EXPECT_EQ(tally->Refs(), 1) << "only the outer object holds the inner one";

    ITally* t = nullptr;
    // The query goes from Holder through inner_ to Tally, and the reference it adds is delegated
    // back out: Holder goes from 1 to 2, Tally stays at 1.
    ASSERT_EQ(holder->GetOwner()->QueryInterface(IID_ITally, reinterpret_cast<void**>(&t)), S_OK);
    EXPECT_EQ(holder->Refs(), 2) << "a reference through the inner interface counts on the outer object";
    EXPECT_EQ(tally->Refs(), 1);

    // From the inner interface back to the outer object's interfaces and identity.
    IHolder* h = nullptr;
    ASSERT_EQ(t->QueryInterface(IID_IHolder, reinterpret_cast<void**>(&h)), S_OK);
    EXPECT_EQ(h->Id(), 7);
    IUnknown* identityFromInner = nullptr;
    IUnknown* identityFromOuter = nullptr;
    ASSERT_EQ(t->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromInner)), S_OK);
    ASSERT_EQ(h->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromOuter)), S_OK);
    // COM compares objects by their IUnknown pointer, so a query for it must give the same address
    // from either interface.
    EXPECT_EQ(identityFromInner, identityFromOuter);
    EXPECT_NE(identityFromInner, holder->Inner()) << "the inner IUnknown is not the object's identity";
    identityFromInner->Release();
    identityFromOuter->Release();

    // Only the non-delegating path gives the inner object's own IUnknown.
    IUnknown* own = nullptr;
    ASSERT_EQ(tally->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&own)), S_OK);
    EXPECT_EQ(own, holder->Inner());
    EXPECT_EQ(tally->Refs(), 2);
    own->Release();

    t->Bump();
    EXPECT_EQ(t->Value(), 1);
    // Holder's count is 3 here: the first reference, t and h. These two releases leave 1, and
    // releasing t destroys Holder, whose destructor then releases the Tally.
    h->Release();
    holder->Release();
    EXPECT_EQ(com::LiveObjects::Count("Tally"), 1) << "t still holds the outer object";
    t->Release();
    EXPECT_EQ(com::LiveObjects::Count("Holder"), 0);
    EXPECT_EQ(com::LiveObjects::Count("Tally"), 0);
}

// Guards com::As: the interface comes with a reference of its own, given
// back when the pointer goes, and a missing interface or a null object give
// an empty pointer, not a fault.
TEST_F(UnknownTest, AsGivesAHeldInterfaceOrNone)
{
    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    Tally* tally = g_lastTally;
    const LONG refs = tally->Refs();
    {
        // The inner scope ends t's life before the count is compared with refs again.
        com::ComPtr<ITally> t = com::As<ITally>(object, IID_ITally);
        ASSERT_TRUE(t);
        EXPECT_EQ(tally->Refs(), refs + 1);
        EXPECT_EQ(t->Bump(), S_OK);
        EXPECT_EQ(tally->Value(), 1);
        EXPECT_FALSE(com::As<IHolder>(object, IID_IHolder));
        // The failed query for IHolder must not leave a reference behind.
        EXPECT_EQ(tally->Refs(), refs + 1);
    }
    EXPECT_EQ(tally->Refs(), refs);
    EXPECT_FALSE(com::As<ITally>(nullptr, IID_ITally));
    object->Release();
}

// An outer object must ask for IUnknown when it aggregates; any other interface would delegate to
// it and leave it no hold on the inner object's own count.
TEST_F(UnknownTest, FactoryRefusesAnOuterObjectAskingForAnotherInterface)
{
    HRESULT hr = E_FAIL;
    auto* holder = new Holder(factory, &hr);
    holder->NonDelegatingAddRef();
    // Creating the Holder has just set this pointer. Cleared, it shows whether the refused call
    // reached CreateTally.
    g_lastTally = nullptr;
    // Starts non-null so that the null check proves the factory wrote to it.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(holder->GetOwner(), IID_ITally, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_lastTally, nullptr) << "nothing was made";
    holder->Release();
}

// Guards leaks and stray objects on the factory's failure paths.
TEST_F(UnknownTest, FactoryFailuresLeaveNothingBehind)
{
    void* p = nullptr;
    g_createResult = E_OUTOFMEMORY;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITally, &p), E_OUTOFMEMORY);
    // Here CreateTally does build a Tally before reporting failure, so the zero count below shows
    // that the factory destroyed it.
    g_createResult = E_UNEXPECTED;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITally, &p), E_UNEXPECTED);
    EXPECT_EQ(com::LiveObjects::Count("Tally"), 0);
    g_createResult = S_OK;
    // Creation succeeds and the query fails afterwards, so again there is an object to clean up.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IHolder, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(com::LiveObjects::Count("Tally"), 0);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITally, nullptr), E_POINTER);

    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITally, &p), S_OK);
    EXPECT_EQ(com::LiveObjects::Count("Tally"), 1);
    // The void* holds an ITally address, so it must be cast back to ITally and not to Tally.
    static_cast<ITally*>(p)->Release();
}

// An object whose teardown takes and drops a reference on itself.
class SelfTouching final : public CUnknown {
public:
    SelfTouching() : CUnknown("SelfTouching", nullptr) {}
    ~SelfTouching() override
    {
        // The count has already reached zero. This pair takes it to 1 and back to 0, the same step
        // that started the deletion.
        GetOwner()->AddRef();
        GetOwner()->Release();
    }
};

// Guards a double delete when a destructor touches its own count.
TEST_F(UnknownTest, ADestructorThatTouchesItsOwnCountDoesNotDeleteTwice)
{
    auto* object = new SelfTouching;
    object->NonDelegatingAddRef();
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(com::LiveObjects::Count("SelfTouching"), 0);
}

// Guards DllCanUnloadNow's answer: live objects of a module's classes and
// its locks keep it; nothing else does.
TEST_F(UnknownTest, ModuleCountsFollowObjectsAndLocks)
{
    const void* here = COM_MODULE_ADDRESS();
    // Counts are compared with a starting value, so objects already alive, such as the fixture's
    // factory, do not matter.
    const LONG before = com::ModuleObjectCount(here);

    ITally* t = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITally, reinterpret_cast<void**>(&t)), S_OK);
    EXPECT_EQ(com::ModuleObjectCount(here), before + 1);
    EXPECT_EQ(com::ModuleCanUnloadNow(here), S_FALSE);
    t->Release();
    EXPECT_EQ(com::ModuleObjectCount(here), before);

    // The lock is the module's: it outlasts the factory that took it.
    const LONG locks = com::ModuleLockCount(here);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(com::ModuleLockCount(here), locks + 1);
    // A second factory undoes the first one's lock, which works only if the count belongs to the
    // module and not to a factory.
    auto* other = new com::ClassFactory(CLSID_Tally, CreateTally);
    other->NonDelegatingAddRef();
    ASSERT_EQ(other->LockServer(FALSE), S_OK);
    other->Release();
    EXPECT_EQ(com::ModuleLockCount(here), locks);

    // Two different addresses in the same module must lead to the same file, given as an absolute
    // path.
    EXPECT_EQ(com::ModulePath(here), com::ModulePath(reinterpret_cast<const void*>(&CreateTally)));
    EXPECT_FALSE(com::ModulePath(here).empty());
    EXPECT_EQ(com::ModulePath(here).front(), '/');
}

}  // namespace
