// The enumerators the base classes hand out: the pins of a filter and the
// media types a pin offers.
#pragma once

#include <new>
#include <vector>

#include "com/cunknown.h"
#include "dshow/basefilter.h"
#include "handout.h"

namespace dshow::detail {

// What both enumerators share: the one interface they answer to, the
// object they enumerate (referenced while they live), their position, and
// handing out a new one, fresh (EnumPins, EnumMediaTypes) or a clone at the
// same position.
template <class Self, class Interface, const IID& Iid, class Source, class Position>
class CEnumerator : public CUnknown, public Interface {
public:
    // A new enumerator over `source` from `position`, as *ppEnum.
    static HRESULT HandOutNew(Source* source, Position position, Interface** ppEnum)
    {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        auto* e = new (std::nothrow) Self(source);
        if (e == nullptr) return E_OUTOFMEMORY;
        e->m_position = position;
        return HandOut(e, Iid, reinterpret_cast<void**>(ppEnum));
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == Iid) return GetInterface(static_cast<Interface*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Clone(Interface** ppEnum) override { return HandOutNew(m_source, m_position, ppEnum); }

protected:
    CEnumerator(const char* name, Source* source) : CUnknown(name, nullptr), m_source(source)
    {
        m_source->AddRef();
    }
    ~CEnumerator() override { m_source->Release(); }

    Source* const m_source;
    Position m_position{};
};

// Pins of a filter as they were when the enumerator was made (or Reset);
// VFW_E_ENUM_OUT_OF_SYNC once the filter's pins changed since.
class CEnumPins final : public CEnumerator<CEnumPins, IEnumPins, IID_IEnumPins, CBaseFilter, size_t> {
public:
    explicit CEnumPins(CBaseFilter* filter);

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;

private:
    void Refresh();

    std::vector<IPin*> m_pins;  // not referenced: they live as long as the filter
    LONG m_version = 0;
};

// The types of CBasePin::GetMediaType, position by position, asked for as
// the enumeration goes.
class CEnumMediaTypes final
    : public CEnumerator<CEnumMediaTypes, IEnumMediaTypes, IID_IEnumMediaTypes, CBasePin, int> {
public:
    explicit CEnumMediaTypes(CBasePin* pin);

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
};

}  // namespace dshow::detail
