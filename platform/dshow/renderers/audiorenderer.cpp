/*
 * Turns each PCM buffer into what a sound device would receive and hands it on as the kept sample.
 * CheckMediaType admits only the layouts that DoRenderSample can scale, so the scaling code tests
 * just the channel count and sample width. DoRenderSample fills m_played, and KeepSample then
 * swaps it out, so the two must run in that order. Volume and balance are atomics, set through
 * IBasicAudio and read once for each buffer.
 */
#include "audiorenderer.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace dshow::renderers {

namespace {

// The result points into the media type's own format block, so it is good only as long as that
// block is. Null means another format type or a block too short to read.
const WAVEFORMATEX* Wave(const AM_MEDIA_TYPE& mt)
{
    return mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) && mt.pbFormat != nullptr
               ? reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)
               : nullptr;
}

}  // namespace

int GainOf(LONG volume)
{
    // The formula would give 0.66 at -10000 and round to 1, so silence needs its own case.
    if (volume <= -10000) return 0;
    // Gain never exceeds 65536, which is unity, so scaling cannot push a sample out of its range.
    // As an example below it, -2000 gives a tenth, 6554.
    if (volume >= 0) return 65536;
    // Hundredths of a decibel: an amplitude factor of 10^(v / 2000).
    return static_cast<int>(std::lround(65536.0 * std::pow(10.0, static_cast<double>(volume) / 2000.0)));
}

CAudioRenderer::CAudioRenderer() : CRendererBase("CAudioRenderer", CLSID_AudioRender, u"Audio Input pin (rendered)", false)
{
}

CUnknown* CAudioRenderer::CreateInstance(IUnknown* /*outer*/, HRESULT* phr)
{
    auto* renderer = new (std::nothrow) CAudioRenderer();
    if (renderer == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return renderer;
}

STDMETHODIMP CAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    return CRendererBase::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAudioRenderer::CheckMediaType(const CMediaType* pmt)
{
    if (pmt == nullptr || *pmt->Type() != MEDIATYPE_Audio || *pmt->Subtype() != MEDIASUBTYPE_PCM)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX* wfx = Wave(*pmt);
    if (wfx == nullptr || wfx->wFormatTag != WAVE_FORMAT_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
    if (wfx->nChannels < 1 || wfx->nChannels > 2) return VFW_E_TYPE_NOT_ACCEPTED;
    if (wfx->wBitsPerSample != 8 && wfx->wBitsPerSample != 16) return VFW_E_TYPE_NOT_ACCEPTED;
    // A block is one sample for each channel: 16-bit stereo needs 4 bytes.
    if (wfx->nSamplesPerSec == 0 || wfx->nBlockAlign != wfx->nChannels * wfx->wBitsPerSample / 8)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

void CAudioRenderer::DoRenderSample(IMediaSample* pSample)
{
    BYTE* data = nullptr;
    LONG length = pSample->GetActualDataLength();
    const WAVEFORMATEX* wfx = Wave(ConnectionType());
    if (FAILED(pSample->GetPointer(&data)) || data == nullptr || length <= 0 || wfx == nullptr) {
        // Emptied so that an unusable buffer is not followed by KeepSample handing on older sound.
        m_played.clear();
        return;
    }
    // The gain is applied to a copy, leaving the upstream filter's buffer untouched.
    m_played.assign(data, data + length);
    LONG volume = m_volume.load(), balance = m_balance.load();
    // The balance takes the far side down by its own decibels.
    int left = GainOf(volume - (balance > 0 ? balance : 0));
    // With volume 0 and balance 2000, left gets -2000 and a gain of 6554 while right stays at
    // 65536. Sums can reach -20000, which GainOf treats as silence.
    int right = GainOf(volume - (balance < 0 ? -balance : 0));
    if (left == 65536 && right == 65536) return;
    bool stereo = wfx->nChannels == 2;
    if (wfx->wBitsPerSample == 16) {
        // Counts whole samples only; an odd last byte stays as it came.
        size_t count = m_played.size() / 2;
        for (size_t i = 0; i < count; ++i) {
            auto* p = m_played.data() + 2 * i;
            // Low byte first, then through int16 to recover the sign: FF FF becomes -1, not 65535.
            int v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
            int gain = stereo && i % 2 == 1 ? right : left;
            // A sample of 1000 at gain 6554 gives 6554000, and the shift brings it to 100.
            auto out = static_cast<std::uint16_t>(static_cast<std::int16_t>((static_cast<long long>(v) * gain) >> 16));
            p[0] = static_cast<BYTE>(out & 0xFF);
            p[1] = static_cast<BYTE>(out >> 8);
        }
    } else {
        for (size_t i = 0; i < m_played.size(); ++i) {
            // 8-bit PCM is unsigned around 128, so the gain applies to the distance from it: 228
            // is 100 above, which at gain 6554 becomes 10 and is stored as 138.
            int v = m_played[i] - 128;
            int gain = stereo && i % 2 == 1 ? right : left;
            m_played[i] = static_cast<BYTE>(128 + ((v * gain) >> 16));
        }
    }
}

// Swapping avoids a copy; whatever kept held lands in m_played, where the next DoRenderSample
// overwrites or clears it.
void CAudioRenderer::KeepSample(IMediaSample* /*pSample*/, std::vector<BYTE>& kept) { kept.swap(m_played); }

STDMETHODIMP CAudioRenderer::put_Volume(LONG lVolume)
{
    // A refused value leaves the current volume in force.
    if (lVolume < -10000 || lVolume > 0) return E_INVALIDARG;
    m_volume = lVolume;
    return S_OK;
}

STDMETHODIMP CAudioRenderer::get_Volume(LONG* plVolume)
{
    if (plVolume == nullptr) return E_POINTER;
    *plVolume = m_volume;
    return S_OK;
}

STDMETHODIMP CAudioRenderer::put_Balance(LONG lBalance)
{
    if (lBalance < -10000 || lBalance > 10000) return E_INVALIDARG;
    // Takes effect with the next buffer rendered, as one being scaled has already read its values.
    m_balance = lBalance;
    return S_OK;
}

STDMETHODIMP CAudioRenderer::get_Balance(LONG* plBalance)
{
    if (plBalance == nullptr) return E_POINTER;
    *plBalance = m_balance;
    return S_OK;
}

}  // namespace dshow::renderers
