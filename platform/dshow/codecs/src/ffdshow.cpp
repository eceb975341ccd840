/*
 * Keeps one copy of the encoder settings in memory and serves it through two interfaces, one with
 * named methods and one with numbered parameters. Setters of both go through Update, which edits a
 * copy under the lock and hands it to Change; that checks the whole set before it replaces the
 * current one, so a refused call leaves everything as it was. The registry is touched only when
 * the object is made, by LoadSettings and by SaveSettings, and the dirty flag tells whether memory
 * has been changed since.
 */
#include "ffdshow.h"

#include <new>
#include <string>

#include "com/objbase.h"
#include "win32/strings.h"

namespace dshow::codecs {

namespace {

// The order is what GetCodecAt exposes: index 0 is MPEG-4, the default codec.
constexpr int kCodecIds[] = {FFDSHOW_CODEC_MPEG4, FFDSHOW_CODEC_MPEG1, FFDSHOW_CODEC_MPEG2, FFDSHOW_CODEC_MJPEG};
// Each id listed here needs its case in ParamField, or GetParam would refuse an id that GetParamId
// handed out.
constexpr int kParamIds[] = {1, 2, 3, 4, 5, 6, 7};

// The setting behind each parameter id; null for an unknown id.
int EncoderSettings::*ParamField(int id)
{
    switch (id) {
    case 1: return &EncoderSettings::codecId;
    case 2: return &EncoderSettings::width;
    case 3: return &EncoderSettings::height;
    case 4: return &EncoderSettings::keyInterval;
    case 5: return &EncoderSettings::quantMin;
    case 6: return &EncoderSettings::quantMax;
    case 7: return &EncoderSettings::bitRateKbps;
    default: return nullptr;
    }
}

// The length of a list of ids, and its entries by index.
template <size_t N>
HRESULT ListCount(const int (&ids)[N], int* count)
{
    if (count == nullptr) return E_POINTER;
    *count = static_cast<int>(N);
    return S_OK;
}

template <size_t N>
HRESULT ListAt(const int (&ids)[N], int index, int* id)
{
    if (id == nullptr) return E_POINTER;
    if (index < 0 || index >= static_cast<int>(N)) return E_INVALIDARG;
    *id = ids[index];
    return S_OK;
}

// Copies text into a caller's buffer, cut to fit with its terminator.
HRESULT CopyText(const std::u16string& text, LPWSTR buffer, int chars)
{
    if (buffer == nullptr) return E_POINTER;
    if (chars <= 0) return E_INVALIDARG;
    // One place is kept for the terminator: "MPEG-4" into 5 characters copies 4, giving "MPEG" and
    // S_FALSE, while 7 characters hold it whole and return S_OK.
    size_t n = std::min(text.size(), static_cast<size_t>(chars - 1));
    text.copy(buffer, n);
    // u16string::copy writes no terminator of its own.
    buffer[n] = 0;
    return n < text.size() ? S_FALSE : S_OK;
}

// Judges the set as a whole, because the quantizer bounds depend on each other. Either side may be
// 0 while the other is set, which lets PutParam change width and height in two calls.
bool Valid(const EncoderSettings& s)
{
    // A side of 0 is not set; the compressors take a size only as a pair.
    bool size = (s.width == 0 || IsValidFrameSide(s.width)) && (s.height == 0 || IsValidFrameSide(s.height));
    return IsKnownCodecId(s.codecId) && size && s.bitRateKbps > 0 && s.bitRateKbps <= 1000000 && s.keyInterval >= 1 &&
           s.quantMin >= 1 && s.quantMin <= s.quantMax && s.quantMax <= 31;
}

}  // namespace

CUnknown* CFfdshowEncoder::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    // The nothrow form turns a failed allocation into a null pointer, reported as E_OUTOFMEMORY
    // instead of an exception.
    auto* object = new (std::nothrow) CFfdshowEncoder(pUnk);
    if (object == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return object;
}

CFfdshowEncoder::CFfdshowEncoder(IUnknown* pUnk) : CUnknown("CFfdshowEncoder", pUnk), m_settings(LoadEncoderSettings())
{
}

STDMETHODIMP CFfdshowEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IFfdshowBase) return GetInterface(static_cast<IFfdshowBase*>(this), ppv);
    if (riid == IID_IFfdshowEncoderSettings) return GetInterface(static_cast<IFfdshowEncoderSettings*>(this), ppv);
    if (riid == IID_IFfdshowParams) return GetInterface(static_cast<IFfdshowParams*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CFfdshowEncoder::GetVersion(DWORD* version)
{
    if (version == nullptr) return E_POINTER;
    *version = 0x0100;
    return S_OK;
}

// Setting a value that is already current succeeds without marking the object dirty. The flag is
// not cleared when a later change returns to the saved values; only a load or a save does that.
HRESULT CFfdshowEncoder::Change(EncoderSettings changed)
{
    if (!Valid(changed)) return E_INVALIDARG;
    if (!(changed == m_settings)) {
        m_settings = changed;
        m_dirty = true;
    }
    return S_OK;
}

HRESULT CFfdshowEncoder::Read(int EncoderSettings::*field, int* value)
{
    if (value == nullptr) return E_POINTER;
    // Guards against a copy being taken while another thread replaces the settings; the null check
    // needs no lock.
    std::lock_guard hold(m_lock);
    *value = m_settings.*field;
    return S_OK;
}

template <typename Edit>
HRESULT CFfdshowEncoder::Update(Edit edit)
{
    // Held from the copy to the end of Change, so two setters running at once cannot lose each
    // other's edit. Change must not lock again, since std::mutex is not recursive.
    std::lock_guard hold(m_lock);
    EncoderSettings s = m_settings;
    edit(s);
    return Change(s);
}

STDMETHODIMP CFfdshowEncoder::LoadSettings()
{
    std::lock_guard hold(m_lock);
    // Unsaved changes are dropped here.
    m_settings = LoadEncoderSettings();
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP CFfdshowEncoder::GetCodec(int* codecId) { return Read(&EncoderSettings::codecId, codecId); }

STDMETHODIMP CFfdshowEncoder::SetCodec(int codecId)
{
    return Update([&](EncoderSettings& s) { s.codecId = codecId; });
}

STDMETHODIMP CFfdshowEncoder::GetCodecCount(int* count) { return ListCount(kCodecIds, count); }

STDMETHODIMP CFfdshowEncoder::GetCodecAt(int index, int* codecId) { return ListAt(kCodecIds, index, codecId); }

STDMETHODIMP CFfdshowEncoder::GetCodecName(int codecId, LPWSTR buffer, int chars)
{
    // Without this check CodecFromId would map an unknown id to MPEG-4 and return that name for
    // it.
    if (!IsKnownCodecId(codecId)) return E_INVALIDARG;
    return CopyText(CodecName(CodecFromId(codecId)), buffer, chars);
}

STDMETHODIMP CFfdshowEncoder::GetFrameSize(int* width, int* height)
{
    if (width == nullptr || height == nullptr) return E_POINTER;
    // Both sides are read under one lock, so the caller never gets the width of one size with the
    // height of another.
    std::lock_guard hold(m_lock);
    *width = m_settings.width;
    *height = m_settings.height;
    return S_OK;
}

STDMETHODIMP CFfdshowEncoder::SetFrameSize(int width, int height)
{
    return Update([&](EncoderSettings& s) {
        s.width = width;
        s.height = height;
    });
}

STDMETHODIMP CFfdshowEncoder::GetBitRate(int* kbitsPerSecond)
{
    return Read(&EncoderSettings::bitRateKbps, kbitsPerSecond);
}

STDMETHODIMP CFfdshowEncoder::SetBitRate(int kbitsPerSecond)
{
    return Update([&](EncoderSettings& s) { s.bitRateKbps = kbitsPerSecond; });
}

STDMETHODIMP CFfdshowEncoder::GetKeyFrameInterval(int* frames) { return Read(&EncoderSettings::keyInterval, frames); }

STDMETHODIMP CFfdshowEncoder::SetKeyFrameInterval(int frames)
{
    return Update([&](EncoderSettings& s) { s.keyInterval = frames; });
}

STDMETHODIMP CFfdshowEncoder::GetQuantizerRange(int* minimum, int* maximum)
{
    if (minimum == nullptr || maximum == nullptr) return E_POINTER;
    std::lock_guard hold(m_lock);
    *minimum = m_settings.quantMin;
    *maximum = m_settings.quantMax;
    return S_OK;
}

STDMETHODIMP CFfdshowEncoder::SetQuantizerRange(int minimum, int maximum)
{
    // Both bounds change in one edit. Going from 2..8 to 10..20 through PutParam needs the maximum
    // first, because a minimum of 10 above a maximum of 8 is refused.
    return Update([&](EncoderSettings& s) {
        s.quantMin = minimum;
        s.quantMax = maximum;
    });
}

STDMETHODIMP CFfdshowEncoder::ResetSettings()
{
    std::lock_guard hold(m_lock);
    // The defaults pass the check, so this succeeds, and the object becomes dirty only if they
    // differ from the current settings.
    return Change(EncoderSettings{});
}

STDMETHODIMP CFfdshowEncoder::IsDirty()
{
    std::lock_guard hold(m_lock);
    return m_dirty ? S_OK : S_FALSE;
}

STDMETHODIMP CFfdshowEncoder::GetSettingsKey(LPWSTR buffer, int chars)
{
    return CopyText(win32::ToUtf16(std::string("HKEY_CURRENT_USER\\") + kCodecKey), buffer, chars);
}

STDMETHODIMP CFfdshowEncoder::SaveSettings()
{
    std::lock_guard hold(m_lock);
    // A failed save leaves the dirty flag as it was, so IsDirty still reports changes that were
    // pending.
    if (!SaveEncoderSettings(m_settings)) return E_FAIL;
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP CFfdshowEncoder::GetParamCount(int* count) { return ListCount(kParamIds, count); }

STDMETHODIMP CFfdshowEncoder::GetParamId(int index, int* id) { return ListAt(kParamIds, index, id); }

STDMETHODIMP CFfdshowEncoder::GetParam(int id, int* value)
{
    if (value == nullptr) return E_POINTER;
    int EncoderSettings::*field = ParamField(id);
    if (field == nullptr) return E_INVALIDARG;
    return Read(field, value);
}

STDMETHODIMP CFfdshowEncoder::PutParam(int id, int value)
{
    int EncoderSettings::*field = ParamField(id);
    if (field == nullptr) return E_INVALIDARG;
    // The value is checked together with the other six settings, by the same rules as the named
    // setters.
    return Update([&](EncoderSettings& s) { s.*field = value; });
}

STDMETHODIMP CFfdshowEncoder::GetPages(CAUUID* pages)
{
    if (pages == nullptr) return E_POINTER;
    // A count of zero with a null array leaves the caller nothing to free.
    pages->cElems = 0;
    pages->pElems = nullptr;
    return S_OK;
}

}  // namespace dshow::codecs
