// The ffdshow encoder object: the encoder settings of the registry behind
// IFfdshowEncoderSettings and IFfdshowParams. See dshow/codecs.h.
#pragma once

#include <mutex>

#include "com/cunknown.h"
#include "com/proppage.h"
#include "dshow/codecs.h"
#include "encodersettings.h"

namespace dshow::codecs {

class CFfdshowEncoder final : public CUnknown,
                              public IFfdshowBase,
                              public IFfdshowEncoderSettings,
                              public IFfdshowParams,
                              public ISpecifyPropertyPages {
public:
    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFfdshowBase
    STDMETHODIMP GetVersion(DWORD* version) override;

    // IFfdshowEncoderSettings
    STDMETHODIMP LoadSettings() override;
    STDMETHODIMP GetCodec(int* codecId) override;
    STDMETHODIMP SetCodec(int codecId) override;
    STDMETHODIMP GetCodecCount(int* count) override;
    STDMETHODIMP GetCodecAt(int index, int* codecId) override;
    STDMETHODIMP GetCodecName(int codecId, LPWSTR buffer, int chars) override;
    STDMETHODIMP GetFrameSize(int* width, int* height) override;
    STDMETHODIMP SetFrameSize(int width, int height) override;
    STDMETHODIMP GetBitRate(int* kbitsPerSecond) override;
    STDMETHODIMP SetBitRate(int kbitsPerSecond) override;
    STDMETHODIMP GetKeyFrameInterval(int* frames) override;
    STDMETHODIMP SetKeyFrameInterval(int frames) override;
    STDMETHODIMP GetQuantizerRange(int* minimum, int* maximum) override;
    STDMETHODIMP SetQuantizerRange(int minimum, int maximum) override;
    STDMETHODIMP ResetSettings() override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP GetSettingsKey(LPWSTR buffer, int chars) override;
    STDMETHODIMP SaveSettings() override;

    // IFfdshowParams
    STDMETHODIMP GetParamCount(int* count) override;
    STDMETHODIMP GetParamId(int index, int* id) override;
    STDMETHODIMP GetParam(int id, int* value) override;
    STDMETHODIMP PutParam(int id, int value) override;

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;

private:
    explicit CFfdshowEncoder(IUnknown* pUnk);

    // Takes settings changed from the current ones (m_lock held).
    HRESULT Change(EncoderSettings changed);
    // One setting as it stands.
    HRESULT Read(int EncoderSettings::*field, int* value);
    // The current settings with `edit` applied, taken through Change.
    template <typename Edit>
    HRESULT Update(Edit edit);

    std::mutex m_lock;
    EncoderSettings m_settings;  // guarded by m_lock
    bool m_dirty = false;        // guarded by m_lock
};

}  // namespace dshow::codecs
