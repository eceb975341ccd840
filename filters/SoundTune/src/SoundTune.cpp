/*
 * Accepts PCM audio, offers the same format on its output and copies each buffer it passes on,
 * leaving one out at a fixed interval. Connecting the input stores its wave format, and the
 * offered type, the buffer size and the trimming to whole blocks all rely on that stored copy.
 * While streaming, a buffer counter picks the buffer to drop, and a running media time stamps the
 * output so that a drop leaves no gap.
 */
#include "SoundTune.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "FilterCommon/CopyingTransform.h"

CSoundTune::CSoundTune() : CTransformFilter(nullptr, nullptr, CLSID_SoundTune) {}

CUnknown* CSoundTune::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    return CreateUnaggregated(pUnk, phr, [] { return new (std::nothrow) CSoundTune(); });
}

STDMETHODIMP CSoundTune::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_ISoundTune) return GetInterface(static_cast<ISoundTune*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Types --------------------------------------------------------------------

namespace {

// Audio, PCM, an 18-byte WaveFormatEx block with format tag 1.
const WAVEFORMATEX* PcmFormat(const CMediaType* mt)
{
    // The length must match exactly, so a 16-byte format block is refused and callers can read or
    // copy a whole WAVEFORMATEX.
    if (mt == nullptr || *mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM ||
        *mt->FormatType() != FORMAT_WaveFormatEx || mt->FormatLength() != sizeof(WAVEFORMATEX) ||
        mt->Format() == nullptr)
        return nullptr;
    auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->Format());
    return wfx->wFormatTag == WAVE_FORMAT_PCM ? wfx : nullptr;
}

}  // namespace

HRESULT CSoundTune::CheckPCMInput(const CMediaType* mt, WAVEFORMATEX* wfx)
{
    const WAVEFORMATEX* format = PcmFormat(mt);
    // 12-bit samples, for instance, leave 12 % 8 = 4 and are refused.
    if (format == nullptr || format->wBitsPerSample % 8 != 0) return VFW_E_TYPE_NOT_ACCEPTED;
    if (wfx != nullptr) std::memcpy(wfx, format, sizeof *wfx);
    return S_OK;
}

HRESULT CSoundTune::CheckPCMOutput(const CMediaType* mt)
{
    return PcmFormat(mt) != nullptr ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSoundTune::CheckInputType(const CMediaType* mtIn) { return CheckPCMInput(mtIn, nullptr); }

HRESULT CSoundTune::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    HRESULT hr = CheckPCMInput(mtIn, nullptr);
    if (FAILED(hr)) return hr;
    return CheckPCMOutput(mtOut);
}

HRESULT CSoundTune::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    // Kept from the connection, not from every type a pin was asked about:
    // the output offers what actually comes in.
    if (direction == PINDIR_INPUT) return CheckPCMInput(pmt, &m_wfxInput);
    // An output type is not stored, so m_wfxInput still describes the input.
    return S_OK;
}

HRESULT CSoundTune::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (HRESULT hr = OneTypeAt(m_pInput, iPosition, pMediaType); hr != S_OK) return hr;
    pMediaType->SetType(&MEDIATYPE_Audio);
    pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
    // The sample size is a second of bytes, not one block: 176400 for 16-bit stereo at 44100 Hz.
    pMediaType->SetSampleSize(m_wfxInput.nAvgBytesPerSec);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
    if (!pMediaType->SetFormat(reinterpret_cast<const BYTE*>(&m_wfxInput), sizeof m_wfxInput)) return S_FALSE;
    return S_OK;
}

HRESULT CSoundTune::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop)
{
    // A second of audio, and also the largest buffer the source sends: a
    // longer one would lose its end while its media times still cover it.
    return DecideOneBuffer(m_pInput, pAllocator, pprop, static_cast<LONG>(m_wfxInput.nAvgBytesPerSec), true);
}

// Streaming ----------------------------------------------------------------

HRESULT CSoundTune::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    CAutoLock lock(&m_PcmLock);
    if (pIn == nullptr) return S_FALSE;
    BYTE* source = nullptr;
    HRESULT hr = pIn->GetPointer(&source);
    if (FAILED(hr)) return hr;
    // A negative length would turn into a huge size_t in the memcpy below.
    LONG length = std::max(pIn->GetActualDataLength(), LONG{0});

    LONGLONG mediaStart = 0, mediaStop = 0;
    // S_FALSE makes the base class skip delivery without an error. Leaving here keeps the counter
    // and the running time as they were.
    if (pIn->GetMediaTime(&mediaStart, &mediaStop) != S_OK) return S_FALSE;
    if (mediaStart == 0) {
        m_rtMediaTime = 0;
        m_nBufferCount = 1;
    }
    int k = m_nBufferCount++;
    // The dropped buffer has been counted but m_rtMediaTime has not moved, so the next output
    // starts where this one would have.
    if (k % kDropPeriod == 2) return S_FALSE;

    BYTE* target = nullptr;
    hr = pOut->GetPointer(&target);
    if (FAILED(hr)) return hr;
    LONG copied = std::min(length, pOut->GetSize());
    LONGLONG span = mediaStop - mediaStart;
    if (copied < length) {
        // Only whole blocks go out, and the media times cover what went.
        if (m_wfxInput.nBlockAlign > 1) copied -= copied % m_wfxInput.nBlockAlign;
        // Scales the span to the bytes kept; dividing first keeps the product small. With span
        // 2205, length 8820 and copied 4410 it gives 0 + 2205 * 4410 / 8820 = 1102, rounded down.
        span = span / length * copied + span % length * copied / length;
    }
    std::memcpy(target, source, static_cast<size_t>(copied));
    hr = pOut->SetActualDataLength(copied);
    if (FAILED(hr)) return hr;

    REFERENCE_TIME start = 0, stop = 0;
    if (pIn->GetTime(&start, &stop) == S_OK) {
        if (stop < start) std::swap(start, stop);
        pOut->SetTime(&start, &stop);
    }

    LONGLONG outStart = m_rtMediaTime, outStop = m_rtMediaTime + span;
    pOut->SetMediaTime(&outStart, &outStop);
    // Advances only once the buffer is filled, so an earlier failure uses up no media time.
    m_rtMediaTime = outStop;
    return S_OK;
}
