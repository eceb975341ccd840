// The enumerators the base classes hand out: the pins of a filter and the
// media types a pin offers.
#pragma once

#include <vector>

#include "com/cunknown.h"
#include "dshow/basefilter.h"

namespace dshow::detail {

// Pins of a filter as they were when the enumerator was made (or Reset);
// VFW_E_ENUM_OUT_OF_SYNC once the filter's pins changed since.
class CEnumPins final : public CUnknown, public IEnumPins {
public:
    explicit CEnumPins(CBaseFilter* filter);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    void Refresh();

    CBaseFilter* m_filter;  // referenced
    std::vector<IPin*> m_pins;  // not referenced: they live as long as the filter
    size_t m_position = 0;
    LONG m_version = 0;
};

// The types of CBasePin::GetMediaType, position by position, asked for as
// the enumeration goes.
class CEnumMediaTypes final : public CUnknown, public IEnumMediaTypes {
public:
    explicit CEnumMediaTypes(CBasePin* pin);
    ~CEnumMediaTypes() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    CBasePin* m_pin;  // its filter is referenced
    int m_position = 0;
};

}  // namespace dshow::detail
