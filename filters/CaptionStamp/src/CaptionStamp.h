// CaptionStamp: up to eight bitmap items laid over RGB24, YUY2 or I420 video
// in place, each with a position and a colour-key table.
//
// The application asks through ICaptionStamp; the streaming thread takes
// each request with the next frame: slot i of m_pPendingEffect holds what
// the application wrote for overlay id i, slot i of m_pActiveEffect what is
// drawn.
#pragma once

#include "CaptionStamp/iCaptionStamp.h"
#include "EffectProcess.h"
#include "FilterCommon/InPlacePins.h"
#include "dshow/transinplace.h"

enum VIDEOTYPE {
    VIDEOTYPE_NONE = 0,
    VIDEOTYPE_RGB24 = 1,
    VIDEOTYPE_YUY2 = 2,
    VIDEOTYPE_I420 = 3,
};

// One overlay item. Its buffers belong to it and are freed with it.
struct EFFECTITEMSTRUCTURE {
    DWORD dwState;      // EFFECTSTATE
    BYTE* pRGBData;     // bottom-up 24-bit DIB
    BYTE* pYUVData;     // converted to the stream's format, top-down
    DWORD dwXPos;
    DWORD dwYPos;
    DWORD dwWidth;
    DWORD dwHeight;
    BYTE* pKeyTable;
    BYTE* pYUVKeyTable;
    // Sizes kept so that nothing is read past a buffer.
    DWORD dwRGBSize;    // bytes of pRGBData
    DWORD dwSrcWidth;   // active item: the size its bitmap was given with
    DWORD dwSrcHeight;
    DWORD dwYUVWidth;   // active item: the size pYUVData was made for
    DWORD dwYUVHeight;
    DWORD dwYUVType;    // active item: the VIDEOTYPE pYUVData was made for
    // Active item: what a frame takes, made from the picture and key table
    // for the stream's format on the first frame that draws them.
    effect::BlendPlan* pPlan;
};

inline constexpr int kEffectSlots = 8;

class CCaptionStamp final : public CTransInPlaceFilter, public ICaptionStamp {
public:
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    ~CCaptionStamp() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ICaptionStamp
    STDMETHODIMP AddEffect(int* pId) override;
    STDMETHODIMP ModifyEffectData(int id, DATAITEMTYPE type, DWORD value) override;
    STDMETHODIMP ModifyEffectData(int id, DATAITEMTYPE type, BYTE* data, DWORD size) override;
    STDMETHODIMP ShowEffect(int id) override;
    STDMETHODIMP HideEffect(int id) override;
    STDMETHODIMP DeleteEffect(int id) override;

    // Video of RGB24, YUY2 or WMMEDIASUBTYPE_I420 with a VideoInfo block of
    // exactly 88 bytes or a VideoInfo2 block.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Pin 0 "Input", pin 1 "Output", each made on its first request.
    CBasePin* GetPin(int n) override;
    HRESULT Transform(IMediaSample* pSample) override;
    // The type the input connects with is the stream's format.
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

private:
    CCaptionStamp(LPUNKNOWN pUnk, HRESULT* phr);

    // The format a type describes (VIDEOTYPE_NONE when the filter cannot draw
    // on it).
    struct Format {
        VIDEOTYPE type = VIDEOTYPE_NONE;
        DWORD width = 0;
        DWORD height = 0;
        bool topDown = false;
    };
    static HRESULT ParseType(const CMediaType* mt, Format* format);
    void UseFormat(const Format& format);  // m_EffectLock held

    // The pending item of `id` while it takes requests, else null
    // (m_SlotLock held).
    EFFECTITEMSTRUCTURE* IdlePending(int id);
    HRESULT Request(int id, EFFECTSTATE state);
    void CopyEffectItem(EFFECTITEMSTRUCTURE** ppActive, EFFECTITEMSTRUCTURE* pPending);
    bool FrameFits(LONG bufferSize) const;
    // The item's blend plan for the stream's format and the item's size,
    // made when there is none yet for them; null when the item has nothing
    // to draw in this format.
    const effect::BlendPlan* PlanFor(EFFECTITEMSTRUCTURE& item) const;
    // The item's plan and place for this frame; no plan when it has nothing
    // to draw or does not fit the frame.
    effect::PlacedPlan Placed(EFFECTITEMSTRUCTURE& item) const;
    static void FreeItem(EFFECTITEMSTRUCTURE*& item);

    // Held by Transform for a whole frame; guards the active items and the
    // stream's format.
    CCritSec m_EffectLock;
    // Guards both slot arrays and the pending items' contents: the interface
    // methods run on the application's thread while Transform hands requests
    // over and frees deleted items.
    CCritSec m_SlotLock;
    EFFECTITEMSTRUCTURE* m_pPendingEffect[kEffectSlots] = {};
    EFFECTITEMSTRUCTURE* m_pActiveEffect[kEffectSlots] = {};
    DWORD m_dwFrameWidth = 0;   // guarded by m_EffectLock
    DWORD m_dwFrameHeight = 0;  // guarded by m_EffectLock
    bool m_bTopDown = false;    // guarded by m_EffectLock: RGB24 rows run top-down
    VIDEOTYPE VideoType = VIDEOTYPE_NONE;  // guarded by m_EffectLock
    // The shown items' plans as a frame takes them; guarded by m_EffectLock.
    effect::Overlay m_Overlay;
};
