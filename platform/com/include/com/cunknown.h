// CUnknown: the base of every reference-counted object the suite builds,
// with aggregation.
//
// Use cases:
//  - a plain object: derive from CUnknown and the interfaces, put
//    DECLARE_IUNKNOWN in the class, answer your IIDs in
//    NonDelegatingQueryInterface (with GetInterface) and pass anything else
//    to the base;
//  - an aggregated object: the same class, created with an outer unknown.
//    Its interfaces then delegate QueryInterface/AddRef/Release to the outer
//    object, and only the outer one holds the inner object's own
//    (non-delegating) IUnknown, which it gets from the class factory or from
//    NonDelegatingQueryInterface(IID_IUnknown).
// A subclass must override NonDelegatingQueryInterface for its own
// interfaces; it may give a name, which counts its live instances in
// com::LiveObjects.
//
// The object is deleted when its non-delegating reference count drops to 0.
// From its first reference on, it also keeps the server library that holds
// its class from being unloaded (see com/server.h); an object that takes a
// reference on itself inside its constructor is charged to the library of
// the class being constructed then.
#pragma once

#include <atomic>

#include "com/unknown.h"

struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

protected:
    ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
public:
    // `name` (may be null) is counted in com::LiveObjects while the object
    // lives; `outer` is the controlling unknown when the object is aggregated.
    CUnknown(const char* name, IUnknown* outer);
    CUnknown(const char* name, IUnknown* outer, HRESULT* phr);
    virtual ~CUnknown();

    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // The controlling unknown: the outer object when aggregated, else this
    // object's own non-delegating IUnknown.
    IUnknown* GetOwner() const { return m_pUnknown; }
    const char* Name() const { return m_pName; }

    // IID_IUnknown gives the non-delegating IUnknown; anything else
    // E_NOINTERFACE.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};

private:
    // This object's own identity: an IUnknown whose methods are the
    // non-delegating ones.
    class NonDelegatingIUnknown final : public IUnknown {
    public:
        explicit NonDelegatingIUnknown(CUnknown* object) : m_object(object) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            return m_object->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_object->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_object->NonDelegatingRelease(); }

    private:
        CUnknown* m_object;
    };

    void CountInModule();

    const char* m_pName;
    NonDelegatingIUnknown m_nonDelegating{this};
    IUnknown* m_pUnknown;
    const void* m_module = nullptr;       // server module charged with this object, once referenced
    std::atomic<bool> m_counted{false};
};

// Hands out an interface of this object: stores it and takes a reference
// through it (so an aggregated object's reference goes to its owner).
HRESULT GetInterface(IUnknown* pUnk, void** ppv);

// The delegating IUnknown methods of a CUnknown subclass.
#define DECLARE_IUNKNOWN                                                                              \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override                                     \
    {                                                                                                 \
        return GetOwner()->QueryInterface(riid, ppv);                                                 \
    }                                                                                                 \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                           \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

namespace com {

// Makes one object for a class factory; reports failures through *phr.
using CreateInstanceFn = CUnknown* (*)(IUnknown* outer, HRESULT* phr);

// A class factory over a creation function. An outer unknown asking for any
// interface but IID_IUnknown is refused with CLASS_E_NOAGGREGATION (an
// aggregate must hold the inner object's own IUnknown). The module holding
// `create` stays loaded while the factory lives and while LockServer(TRUE)
// calls outnumber LockServer(FALSE) calls (on any of its factories).
class ClassFactory final : public CUnknown, public IClassFactory {
public:
    ClassFactory(REFCLSID clsid, CreateInstanceFn create);
    ~ClassFactory() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL lock) override;

    const CLSID& ClassId() const { return m_clsid; }

private:
    CLSID m_clsid;
    CreateInstanceFn m_create;
};

}  // namespace com
