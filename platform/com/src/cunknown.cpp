#include "com/cunknown.h"

#include <typeinfo>

#include "com/live.h"
#include "com/server.h"
#include "module.h"

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : m_pName(name), m_pUnknown(outer != nullptr ? outer : &m_nonDelegating)
{
    if (m_pName != nullptr) com::LiveObjects::Increment(m_pName);
}

CUnknown::CUnknown(const char* name, IUnknown* outer, HRESULT* /*phr*/) : CUnknown(name, outer) {}

CUnknown::~CUnknown()
{
    if (m_counted.load(std::memory_order_acquire)) com::detail::ReleaseObject(m_module);
    if (m_pName != nullptr) com::LiveObjects::Decrement(m_pName);
}

void CUnknown::CountInModule()
{
    // The object's class (fully constructed by the time anyone holds a
    // reference) says which module's code it runs: that module must stay.
    if (m_counted.exchange(true, std::memory_order_acq_rel)) return;
    m_module = com::detail::ChargeObject(&typeid(*this));
}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) return GetInterface(&m_nonDelegating, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    LONG count = m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 1 && !m_counted.load(std::memory_order_relaxed)) CountInModule();
    return static_cast<ULONG>(count);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        // Keep the count above zero while the destructor runs, so a
        // reference taken and dropped during teardown cannot delete twice.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT GetInterface(IUnknown* pUnk, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}

namespace com {

ClassFactory::ClassFactory(REFCLSID clsid, CreateInstanceFn create)
    : CUnknown("ClassFactory", nullptr), m_clsid(clsid), m_create(create)
{
    ModuleLock(reinterpret_cast<const void*>(m_create), true);
}

ClassFactory::~ClassFactory() { ModuleLock(reinterpret_cast<const void*>(m_create), false); }

STDMETHODIMP ClassFactory::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IClassFactory) return GetInterface(static_cast<IClassFactory*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregate must be able to hold the inner object's own IUnknown.
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;

    HRESULT hr = S_OK;
    CUnknown* object = m_create(outer, &hr);
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP ClassFactory::LockServer(BOOL lock)
{
    // The lock belongs to the server, not to this factory: it outlasts the
    // factory until some factory of the server unlocks it.
    ModuleLock(reinterpret_cast<const void*>(m_create), lock != FALSE);
    return S_OK;
}

HRESULT GetClassObject(const ClassEntry* entries, size_t count, REFCLSID clsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (*entries[i].clsid != clsid) continue;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        auto* factory = new (std::nothrow) ClassFactory(clsid, entries[i].create);
        if (factory == nullptr) return E_OUTOFMEMORY;
        factory->NonDelegatingAddRef();
        HRESULT hr = factory->NonDelegatingQueryInterface(riid, ppv);
        factory->NonDelegatingRelease();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace com
