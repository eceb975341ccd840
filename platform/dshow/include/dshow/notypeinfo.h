// CNoTypeInfo<Interface>: the IDispatch half of a dual interface for an
// object that describes none of its methods. There is no type information
// and calls by DISPID are not taken (E_NOTIMPL); applications call the
// interface's own methods.
//
// Use cases: the graph's control interfaces and the renderers' IVideoWindow
// and IBasicAudio. Derive from CNoTypeInfo<IBasicAudio> in place of
// IBasicAudio and implement only IBasicAudio's own methods.
#pragma once

#include "com/dispatch.h"

template <class Interface>
class CNoTypeInfo : public Interface {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info != nullptr) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

protected:
    ~CNoTypeInfo() = default;
};
