/*
 * Answers what a copying filter is asked about its output type and its buffers; both functions
 * need a connected input, and the second negotiates with the allocator.
 */
#include "FilterCommon/CopyingTransform.h"

#include <algorithm>

HRESULT OneTypeAt(CTransformInputPin* input, int iPosition, CMediaType* pMediaType)
{
    if (input == nullptr || !input->IsConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (pMediaType == nullptr) return E_UNEXPECTED;
    pMediaType->InitMediaType();
    return S_OK;
}

HRESULT DecideOneBuffer(CTransformInputPin* input, IMemAllocator* pAllocator, const ALLOCATOR_PROPERTIES* pprop,
                        LONG bytes, bool holdInputBuffer)
{
    if (input == nullptr || !input->IsConnected() || pprop == nullptr) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES request{};
    request.cBuffers = 1;
    request.cbBuffer = bytes;
    request.cbPrefix = 0;
    request.cbAlign = pprop->cbAlign;
    if (request.cbBuffer <= 0 || pAllocator == nullptr) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES inputProps{};
    // The larger size wins: for 1000 bytes and input buffers of 1500 it asks for 1500. If the
    // input's properties cannot be read, `bytes` stands.
    if (IMemAllocator* inputAllocator = input->PeekAllocator();
        holdInputBuffer && inputAllocator != nullptr && SUCCEEDED(inputAllocator->GetProperties(&inputProps)))
        request.cbBuffer = std::max(request.cbBuffer, inputProps.cbBuffer);

    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAllocator->SetProperties(&request, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties can succeed and still grant less than was asked, so the granted values decide.
    if (actual.cBuffers < 1 || actual.cbBuffer < request.cbBuffer) return E_FAIL;
    return S_OK;
}
