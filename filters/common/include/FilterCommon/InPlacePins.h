// The pin pair the suite's in-place filters share (CaptionStamp, FlowTune).
// They change only how a type is checked:
// - the input takes whatever the downstream pin takes once the output is
//   connected, and anything before (it does not ask the filter: the type
//   is checked by the filter when the output connects);
// - the output checks as the in-place base does: the filter's
//   CheckInputType, then the upstream pin's QueryAccept.
#pragma once

#include "dshow/transinplace.h"

class CCaptionStampInputPin : public CTransInPlaceInputPin {
public:
    CCaptionStampInputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);
    ~CCaptionStampInputPin() override;

    // E_UNEXPECTED without a filter.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
};

class CCaptionStampOutputPin : public CTransInPlaceOutputPin {
public:
    CCaptionStampOutputPin(const char* pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);
    ~CCaptionStampOutputPin() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
};

// GetPin for a filter on this pair whose pins are each made on their first
// request: pin 0 "Input", pin 1 "Output", null for any other n or when the
// pin cannot be made. `input` and `output` are the filter's pin members; the
// object names tell the filters' pins apart.
CBasePin* CaptionStampPin(CTransInPlaceFilter* filter, int n, CTransformInputPin*& input, CTransformOutputPin*& output,
                          const char* inputObjectName, const char* outputObjectName);
