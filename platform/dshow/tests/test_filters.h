// Filters built on the base classes inside the tests, each as small as a
// subclass should be.
#pragma once

#include <atomic>
#include <functional>

#include "dshow/transinplace.h"
#include "dshow/videotransform.h"

namespace dshow::test {

// The three ids differ only in their last byte; a filter added here needs a value of its own.
DEFINE_GUID(CLSID_TestInverter, 0x2B41E0A0, 0x1C44, 0x4E1D, 0x8F, 0x21, 0x40, 0x11, 0x22, 0x33, 0x44, 0x01);
DEFINE_GUID(CLSID_TestCopy, 0x2B41E0A0, 0x1C44, 0x4E1D, 0x8F, 0x21, 0x40, 0x11, 0x22, 0x33, 0x44, 0x02);
DEFINE_GUID(CLSID_TestVideoCopy, 0x2B41E0A0, 0x1C44, 0x4E1D, 0x8F, 0x21, 0x40, 0x11, 0x22, 0x33, 0x44, 0x03);

// Inverts every byte in place; takes the video subtypes it is told.
class CInverter final : public CTransInPlaceFilter {
public:
    CInverter(std::vector<GUID> subtypes, bool modifies = true)
        : CTransInPlaceFilter("CInverter", nullptr, CLSID_TestInverter, nullptr, modifies),
          m_subtypes(std::move(subtypes))
    {
    }

    // Takes video whose subtype is on the list. An empty list refuses everything, as no subtype
    // can match.
    HRESULT CheckInputType(const CMediaType* mt) override
    {
        if (*mt->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
        for (const GUID& s : m_subtypes)
            if (*mt->Subtype() == s) return S_OK;
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    // Every call is counted, even when the filter is set not to modify data and returns before
    // touching the buffer. Otherwise only the bytes in use are inverted, not the whole buffer:
    // 0x0F becomes 0xF0.
    HRESULT Transform(IMediaSample* sample) override
    {
        ++m_calls;
        if (!m_bModifiesData) return S_OK;
        BYTE* p = nullptr;
        HRESULT hr = sample->GetPointer(&p);
        if (FAILED(hr)) return hr;
        for (LONG i = 0, n = sample->GetActualDataLength(); i < n; ++i) p[i] = static_cast<BYTE>(~p[i]);
        return S_OK;
    }

    // Atomic because the streaming thread counts while a test may read it from its own thread.
    std::atomic<int> m_calls{0};

private:
    std::vector<GUID> m_subtypes;
};

// Copies each frame adding 1 to every byte; drops the frames `drop` picks.
template <typename Base>
class CCopyBase : public Base {
public:
    CCopyBase(const char* name, REFCLSID clsid) : Base(name, nullptr, clsid) {}

    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return *mt->Type() == MEDIATYPE_Video && VideoBitmapHeader(*mt) != nullptr ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The copy keeps the byte layout as it is, so the output type must equal the input type.
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override
    {
        return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position < 0) return E_INVALIDARG;
        if (position > 0) return VFW_S_NO_MORE_ITEMS;
        // The input's current type is the only one offered, so the input must be connected first.
        // The this-> is required because the member comes from a base that depends on the template
        // parameter.
        return mt->Set(this->m_pInput->CurrentMediaType());
    }
    // Starts from the properties passed in but asks for one buffer of the input's sample size. The
    // allocator may grant something else, so success alone is not enough and a smaller buffer is
    // refused.
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override
    {
        ALLOCATOR_PROPERTIES want = *props, got{};
        want.cBuffers = 1;
        want.cbBuffer = static_cast<LONG>(this->m_pInput->CurrentMediaType().GetSampleSize());
        if (want.cbAlign == 0) want.cbAlign = 1;
        HRESULT hr = alloc->SetProperties(&want, &got);
        if (FAILED(hr)) return hr;
        return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
    }
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        // The index advances before drop is asked, so dropped frames are numbered too. S_FALSE
        // tells the base class not to deliver this frame.
        LONGLONG index = m_frames++;
        if (drop && drop(index)) return S_FALSE;
        BYTE* from = nullptr;
        BYTE* to = nullptr;
        in->GetPointer(&from);
        out->GetPointer(&to);
        LONG n = std::min(in->GetActualDataLength(), out->GetSize());
        // The addition wraps in a byte: 255 becomes 0.
        for (LONG i = 0; i < n; ++i) to[i] = static_cast<BYTE>(from[i] + 1);
        out->SetActualDataLength(n);
        return S_OK;
    }

    std::function<bool(LONGLONG)> drop;  // set before streaming

private:
    // Nothing here resets it, so numbering continues when the same filter is run again.
    LONGLONG m_frames = 0;  // streaming thread
};

class CCopyTransform final : public CCopyBase<CTransformFilter> {
public:
    CCopyTransform() : CCopyBase("CCopyTransform", CLSID_TestCopy) {}
};

class CVideoCopy final : public CCopyBase<CVideoTransformFilter> {
public:
    CVideoCopy() : CCopyBase("CVideoCopy", CLSID_TestVideoCopy) {}
};

// Passes its arguments on to the constructor of T. A bare braced list cannot be deduced here, so
// CInverter's subtypes must be given as a std::vector<GUID>.
template <typename T, typename... Args>
com::ComPtr<T> Make(Args&&... args)
{
    return com::ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace dshow::test
