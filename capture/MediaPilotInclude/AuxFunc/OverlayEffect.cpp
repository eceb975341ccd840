#include "OverlayEffect.h"

COverlayEffect::COverlayEffect(IBaseFilter* filter)
{
    if (filter != nullptr) filter->QueryInterface(IID_ICaptionStamp, reinterpret_cast<void**>(&m_pEffect));
}

COverlayEffect::~COverlayEffect() { Clear(); }

void COverlayEffect::Clear()
{
    if (m_pEffect != nullptr) m_pEffect->Release();
    m_pEffect = nullptr;
}
