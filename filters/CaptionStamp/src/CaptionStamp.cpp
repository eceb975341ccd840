/*
 * Lays up to eight bitmap items over video samples in place, passing the application's requests to
 * the streaming thread. An interface call edits a slot's pending item while it is idle, then marks
 * it for show, hide or delete. The next Transform takes the mark: it moves new buffers into the
 * active item of the same slot and makes the pending one idle again, or frees both. The active
 * items' blend plans then go to m_Overlay, which draws them into the frame. ParseType and
 * UseFormat supply the frame size and pixel format that the copying, the size checks and the plans
 * depend on.
 */
#include "CaptionStamp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "EffectProcess.h"

using effect::RgbSize;

CCaptionStamp::CCaptionStamp(LPUNKNOWN pUnk, HRESULT* phr)
    : CTransInPlaceFilter("CCaptionStamp", pUnk, CLSID_CAPTIONSTAMP, phr, true)
{
}

CCaptionStamp::~CCaptionStamp()
{
    // FreeItem accepts empty slots, so both arrays are walked in full whatever the application has
    // added or deleted.
    for (int i = 0; i < kEffectSlots; ++i) {
        FreeItem(m_pPendingEffect[i]);
        FreeItem(m_pActiveEffect[i]);
    }
}

CUnknown* CCaptionStamp::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    // The nothrow form returns null when memory runs out, so that case is reported through phr,
    // which may itself be null.
    auto* filter = new (std::nothrow) CCaptionStamp(pUnk, phr);
    if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

STDMETHODIMP CCaptionStamp::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // The cast picks the ICaptionStamp base of this object; a pointer to the other base would
    // carry the wrong method table.
    if (riid == IID_ICaptionStamp) return GetInterface(static_cast<ICaptionStamp*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Takes the slot by reference and nulls it, so a freed slot reads as empty and a second call does
// nothing. The item and its byte buffers come from malloc or calloc and go to free, but the plan
// comes from new and needs delete, which has to happen before the item holding its pointer is
// released.
void CCaptionStamp::FreeItem(EFFECTITEMSTRUCTURE*& item)
{
    if (item == nullptr) return;
    std::free(item->pRGBData);
    std::free(item->pYUVData);
    std::free(item->pKeyTable);
    std::free(item->pYUVKeyTable);
    delete item->pPlan;
    std::free(item);
    item = nullptr;
}

// ICaptionStamp ------------------------------------------------------------

STDMETHODIMP CCaptionStamp::AddEffect(int* pId)
{
    if (pId == nullptr) return S_FALSE;
    *pId = -3;
    CAutoLock slots(&m_SlotLock);
    for (int i = 0; i < kEffectSlots; ++i) {
        // Testing the pending array is enough to find a free id, because a delete request frees
        // the pending and the active item of a slot together.
        if (m_pPendingEffect[i] != nullptr) continue;
        // Zeroed memory is the valid starting state: null buffers mean that nothing has been
        // supplied yet, and the sizes and position start at 0.
        auto* item = static_cast<EFFECTITEMSTRUCTURE*>(std::calloc(1, sizeof(EFFECTITEMSTRUCTURE)));
        if (item == nullptr) return S_FALSE;
        item->dwState = EFFECT_IDLE;
        m_pPendingEffect[i] = item;
        *pId = i;
        return S_OK;
    }
    return S_FALSE;
}

// Gate for the calls that change an item. An id outside 0 to 7, an empty slot and an item whose
// request still waits for a frame all give null, so Transform never meets a half-edited request.
// The pointer is good only while the caller holds m_SlotLock, since Transform may free the item
// afterwards.
EFFECTITEMSTRUCTURE* CCaptionStamp::IdlePending(int id)
{
    if (id < 0 || id >= kEffectSlots) return nullptr;
    EFFECTITEMSTRUCTURE* item = m_pPendingEffect[id];
    if (item == nullptr || item->dwState != EFFECT_IDLE) return nullptr;
    return item;
}

// Stores the number unchecked, because the frame size belongs to the streaming thread. Request
// compares the size with the bitmap, and CopyEffectItem later fits size and position to the frame.
STDMETHODIMP CCaptionStamp::ModifyEffectData(int id, DATAITEMTYPE type, DWORD value)
{
    CAutoLock slots(&m_SlotLock);
    EFFECTITEMSTRUCTURE* item = IdlePending(id);
    if (item == nullptr) return S_FALSE;
    switch (type) {
    case DATAITEM_XPOS:
        item->dwXPos = value;
        return S_OK;
    case DATAITEM_YPOS:
        item->dwYPos = value;
        return S_OK;
    case DATAITEM_WIDTH:
        item->dwWidth = value;
        return S_OK;
    case DATAITEM_HEIGHT:
        item->dwHeight = value;
        return S_OK;
    default:
        return S_FALSE;
    }
}

// Arguments are checked before the lock is taken, and the caller's data is copied, so the caller
// keeps its own buffer. A key table with 3 entries needs 2 + 3 * 4 = 14 bytes.
STDMETHODIMP CCaptionStamp::ModifyEffectData(int id, DATAITEMTYPE type, BYTE* data, DWORD size)
{
    if (type != DATAITEM_BITMAP && type != DATAITEM_KEYTABLE) return S_FALSE;
    if (data == nullptr || size == 0) return S_FALSE;
    // A key table shorter than its own count of entries would be read past
    // its end by every frame.
    if (type == DATAITEM_KEYTABLE && (size < 2 || size < effect::KeyTableSize(data[0]))) return S_FALSE;
    CAutoLock slots(&m_SlotLock);
    EFFECTITEMSTRUCTURE* item = IdlePending(id);
    if (item == nullptr) return S_FALSE;
    // A reference to the chosen pointer lets one path replace either buffer. Only the bitmap needs
    // its byte count stored; a key table's length follows from its first byte.
    BYTE*& target = type == DATAITEM_BITMAP ? item->pRGBData : item->pKeyTable;
    std::free(target);
    target = static_cast<BYTE*>(std::malloc(size));
    if (target == nullptr) {
        if (type == DATAITEM_BITMAP) item->dwRGBSize = 0;
        return S_FALSE;
    }
    std::memcpy(target, data, size);
    if (type == DATAITEM_BITMAP) item->dwRGBSize = size;
    return S_OK;
}

// Only marks the item; the work is done by the next Transform. Deleting needs no size check, as
// nothing will be drawn from the item.
HRESULT CCaptionStamp::Request(int id, EFFECTSTATE state)
{
    CAutoLock slots(&m_SlotLock);
    EFFECTITEMSTRUCTURE* item = IdlePending(id);
    if (item == nullptr) return S_FALSE;
    if (state != EFFECT_DELETE) {
        // The bitmap the next frame would take (the new one, else the one
        // drawn now) must cover the size given for it.
        const EFFECTITEMSTRUCTURE* active = m_pActiveEffect[id];
        bool fresh = item->pRGBData != nullptr;
        bool hasBitmap = fresh || (active != nullptr && active->pRGBData != nullptr);
        DWORD size = fresh ? item->dwRGBSize : (active != nullptr ? active->dwRGBSize : 0);
        // Widened to 64 bits so that a huge width and height cannot wrap to a small product. With
        // rows padded to 4 bytes, a 5 x 2 bitmap needs 16 * 2 = 32 bytes. An item without any
        // bitmap passes.
        if (hasBitmap && static_cast<std::uint64_t>(effect::RgbStride(item->dwWidth)) * item->dwHeight > size)
            return S_FALSE;
    }
    item->dwState = state;
    return S_OK;
}

STDMETHODIMP CCaptionStamp::ShowEffect(int id) { return Request(id, EFFECT_SHOW); }
STDMETHODIMP CCaptionStamp::HideEffect(int id) { return Request(id, EFFECT_HIDE); }
STDMETHODIMP CCaptionStamp::DeleteEffect(int id) { return Request(id, EFFECT_DELETE); }

// Types and pins -----------------------------------------------------------

HRESULT CCaptionStamp::ParseType(const CMediaType* mt, Format* format)
{
    *format = Format{};
    // The output was reset first and is filled only at the end, so a refused type leaves
    // VIDEOTYPE_NONE and a zero size, which FrameFits rejects. Callers that ignore the result
    // depend on this.
    if (mt == nullptr || *mt->Type() != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    VIDEOTYPE type;
    if (*mt->Subtype() == MEDIASUBTYPE_RGB24)
        type = VIDEOTYPE_RGB24;
    else if (*mt->Subtype() == MEDIASUBTYPE_YUY2)
        type = VIDEOTYPE_YUY2;
    else if (*mt->Subtype() == WMMEDIASUBTYPE_I420)
        type = VIDEOTYPE_I420;
    else
        return VFW_E_TYPE_NOT_ACCEPTED;

    const BITMAPINFOHEADER* header = nullptr;
    if (*mt->FormatType() == FORMAT_VideoInfo) {
        if (mt->FormatLength() != sizeof(VIDEOINFOHEADER) || mt->Format() == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
        header = &reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
    } else if (*mt->FormatType() == FORMAT_VideoInfo2) {
        // The block must hold the header it is read for.
        if (mt->Format() == nullptr || mt->FormatLength() < sizeof(VIDEOINFOHEADER2)) return VFW_E_TYPE_NOT_ACCEPTED;
        header = &reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format())->bmiHeader;
    } else {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    format->type = type;
    format->width = static_cast<DWORD>(header->biWidth);
    // A negative height means top-down rows; YUV rows are top-down anyway.
    LONGLONG height = header->biHeight;
    format->topDown = height < 0;
    // The height was widened to 64 bits because negating the lowest 32-bit value, -2147483648,
    // would overflow a LONG.
    format->height = static_cast<DWORD>(height < 0 ? -height : height);
    return S_OK;
}

// Parses into a local and leaves the stream's format alone, so a type can be tested without being
// adopted.
HRESULT CCaptionStamp::CheckInputType(const CMediaType* mtIn)
{
    Format format;
    return ParseType(mtIn, &format);
}

// The four fields describe one frame layout and change together. Active items are not adjusted
// here; Placed and PlanFor leave out those that no longer match.
void CCaptionStamp::UseFormat(const Format& format)
{
    VideoType = format.type;
    m_dwFrameWidth = format.width;
    m_dwFrameHeight = format.height;
    m_bTopDown = format.topDown;
}

HRESULT CCaptionStamp::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    // Only the input's type sets the format. The lock keeps the change from landing in the middle
    // of a frame that Transform is drawing.
    if (direction == PINDIR_INPUT) {
        Format format;
        ParseType(pmt, &format);
        CAutoLock lock(&m_EffectLock);
        UseFormat(format);
    }
    return S_OK;
}

CBasePin* CCaptionStamp::GetPin(int n)
{
    return CaptionStampPin(this, n, m_pInput, m_pOutput, "CaptionStamp input pin", "CaptionStamp output pin");
}

// Streaming ----------------------------------------------------------------

void CCaptionStamp::CopyEffectItem(EFFECTITEMSTRUCTURE** ppActive, EFFECTITEMSTRUCTURE* pPending)
{
    DWORD frameWidth = m_dwFrameWidth, frameHeight = m_dwFrameHeight;
    // An item larger than the frame is not taken over. The active item, if there is one, keeps its
    // old picture and place, and the pending item keeps its buffers for a later request.
    if (pPending->dwWidth > frameWidth || pPending->dwHeight > frameHeight) return;

    DWORD x = pPending->dwXPos, y = pPending->dwYPos;
    DWORD width = pPending->dwWidth, height = pPending->dwHeight;
    // In 64 bits: a position near 2^32 (a negative one from the host) must
    // clip too, not wrap round.
    if (static_cast<std::uint64_t>(x) + width > frameWidth) x = frameWidth - width;
    // Items are pushed back inside the frame rather than cut. In a 640-wide frame, a 100-wide item
    // at x = -10 arrives as 4294967286; the 64-bit sum exceeds 640, so x becomes 540. A 32-bit sum
    // would wrap to 90 and pass.
    if (static_cast<std::uint64_t>(y) + height > frameHeight) y = frameHeight - height;
    bool yuv = VideoType == VIDEOTYPE_YUY2 || VideoType == VIDEOTYPE_I420;
    if (yuv) {
        // YUY2 shares chroma between two pixels, so position and width go down to even: x = 51 and
        // width = 101 become 50 and 100. I420 shares it between two rows as well, hence the same
        // for y and height below.
        x &= ~1u;
        width &= ~1u;
    }
    if (VideoType == VIDEOTYPE_I420) {
        y &= ~1u;
        height &= ~1u;
    }

    if (*ppActive == nullptr) {
        *ppActive = static_cast<EFFECTITEMSTRUCTURE*>(std::calloc(1, sizeof(EFFECTITEMSTRUCTURE)));
        if (*ppActive == nullptr) return;
    }
    EFFECTITEMSTRUCTURE* active = *ppActive;
    active->dwXPos = x;
    active->dwYPos = y;
    active->dwWidth = width;
    active->dwHeight = height;
    // The size as given is kept beside the rounded one, because the bitmap's row stride and its
    // bottom-up row order follow from the unrounded size.
    active->dwSrcWidth = pPending->dwWidth;
    active->dwSrcHeight = pPending->dwHeight;

    // A null pending buffer means no change, so a request that only moves an item keeps the
    // picture and key table it already has.
    bool newBitmap = pPending->pRGBData != nullptr;
    bool newKeyTable = pPending->pKeyTable != nullptr;
    if (newBitmap || newKeyTable) {
        // Made from what is replaced now.
        delete active->pPlan;
        active->pPlan = nullptr;
    }
    // Ownership moves to the active item without a copy. Clearing the pending pointer prevents a
    // double free and tells the next Request that no new bitmap is waiting. The converted picture
    // goes too, as it shows the old bitmap.
    if (newBitmap) {
        std::free(active->pRGBData);
        std::free(active->pYUVData);
        active->pYUVData = nullptr;
        active->pRGBData = pPending->pRGBData;
        active->dwRGBSize = pPending->dwRGBSize;
        pPending->pRGBData = nullptr;
        pPending->dwRGBSize = 0;
    }
    if (newKeyTable) {
        std::free(active->pKeyTable);
        std::free(active->pYUVKeyTable);
        active->pYUVKeyTable = nullptr;
        active->pKeyTable = pPending->pKeyTable;
        pPending->pKeyTable = nullptr;
    }
    // RGB24 frames are drawn straight from the bitmap and its key table, so the conversion below
    // concerns YUV only.
    if (!yuv) return;

    // A converted picture is only good for the size and format it was made
    // for: a new size, or a format changed in mid-stream (the I420 buffer is
    // smaller than a YUY2 one), converts the bitmap again.
    bool stale = active->pYUVData != nullptr && (active->dwYUVWidth != width || active->dwYUVHeight != height ||
                                                 active->dwYUVType != static_cast<DWORD>(VideoType));
    if (!newBitmap && !newKeyTable && !stale) return;
    if (stale) {
        std::free(active->pYUVData);
        active->pYUVData = nullptr;
    }
    if (active->pRGBData == nullptr ||
        static_cast<std::uint64_t>(effect::RgbStride(active->dwSrcWidth)) * active->dwSrcHeight > active->dwRGBSize)
        return;
    if (VideoType == VIDEOTYPE_YUY2)
        RGB24ToYUY2(&active->pYUVData, width, height, active->pRGBData, active->dwSrcWidth, active->dwSrcHeight,
                    &active->pYUVKeyTable, active->pKeyTable);
    else
        RGB24ToI420(&active->pYUVData, width, height, active->pRGBData, active->dwSrcWidth, active->dwSrcHeight,
                    &active->pYUVKeyTable, active->pKeyTable);
    // The size and format are recorded only once a converted picture exists; PlanFor compares them
    // before it reads the buffer.
    if (active->pYUVData != nullptr) {
        active->dwYUVWidth = width;
        active->dwYUVHeight = height;
        active->dwYUVType = static_cast<DWORD>(VideoType);
    }
}

bool CCaptionStamp::FrameFits(LONG bufferSize) const
{
    // Computed in 64 bits. RGB24 rows are padded to 4 bytes, so 5 pixels take 16 bytes. For I420
    // the sum is where the V plane starts plus its length: 640 x 480 gives 384000 + 76800 =
    // 460800.
    std::uint64_t w = m_dwFrameWidth, h = m_dwFrameHeight, needed = 0;
    if (w == 0 || h == 0 || bufferSize <= 0) return false;
    switch (VideoType) {
    case VIDEOTYPE_RGB24:
        needed = ((w * 3 + 3) & ~std::uint64_t{3}) * h;
        break;
    case VIDEOTYPE_YUY2:
        needed = w * 2 * h;
        break;
    case VIDEOTYPE_I420:
        needed = w * h * 5 / 4 + (w / 2) * (h / 2);
        break;
    default:
        return false;
    }
    return needed <= static_cast<std::uint64_t>(bufferSize);
}

// Checks that the buffers for the current format exist and match the item's size, then reuses or
// makes the plan. The plan is stored in the item, so the item changes although the method is
// const.
const effect::BlendPlan* CCaptionStamp::PlanFor(EFFECTITEMSTRUCTURE& item) const
{
    using Format = effect::BlendPlan::Format;
    Format format;
    switch (VideoType) {
    case VIDEOTYPE_RGB24:
        if (item.pRGBData == nullptr || item.pKeyTable == nullptr) return nullptr;
        if (static_cast<std::uint64_t>(effect::RgbStride(item.dwWidth)) * item.dwHeight > item.dwRGBSize)
            return nullptr;
        format = Format::Rgb24;
        break;
    case VIDEOTYPE_YUY2:
    case VIDEOTYPE_I420:
        if (item.pYUVData == nullptr || item.pYUVKeyTable == nullptr) return nullptr;
        if (item.dwYUVWidth != item.dwWidth || item.dwYUVHeight != item.dwHeight ||
            item.dwYUVType != static_cast<DWORD>(VideoType))
            return nullptr;
        format = VideoType == VIDEOTYPE_YUY2 ? Format::Yuy2 : Format::I420;
        break;
    default:
        return nullptr;
    }
    effect::BlendPlan*& plan = item.pPlan;
    // Format and size are all that need comparing, since CopyEffectItem deletes the plan whenever
    // the bitmap or key table is replaced.
    if (plan != nullptr && plan->format() == format && plan->width() == item.dwWidth &&
        plan->height() == item.dwHeight)
        return plan;
    if (plan == nullptr) plan = new (std::nothrow) effect::BlendPlan;
    if (plan == nullptr) return nullptr;
    bool made = false;
    switch (format) {
    case Format::Rgb24:
        made = plan->MakeRgb24(item.pRGBData, item.dwWidth, item.dwHeight, item.pKeyTable);
        break;
    case Format::Yuy2:
        made = plan->MakeYuy2(item.pYUVData, item.dwWidth, item.dwHeight, item.pYUVKeyTable);
        break;
    case Format::I420:
        made = plan->MakeI420(item.pYUVData, item.dwWidth, item.dwHeight, item.pYUVKeyTable);
        break;
    case Format::None:
        break;
    }
    // A failed Make leaves the plan without a format, so it will not match above and the next
    // frame tries again.
    return made ? plan : nullptr;
}

effect::PlacedPlan CCaptionStamp::Placed(EFFECTITEMSTRUCTURE& item) const
{
    // An item made for an earlier frame size may not fit this one.
    if (static_cast<std::uint64_t>(item.dwXPos) + item.dwWidth > m_dwFrameWidth ||
        static_cast<std::uint64_t>(item.dwYPos) + item.dwHeight > m_dwFrameHeight)
        return {};
    // The position is kept outside the plan, so moving an item does not cause its plan to be made
    // again.
    return {PlanFor(item), item.dwXPos, item.dwYPos};
}

// The order matters: a format change is adopted first, because the requests are fitted to the
// frame size, and drawing follows once the requests are in. Locks are taken with m_EffectLock
// first and m_SlotLock inside it; the ICaptionStamp methods take only the latter.
HRESULT CCaptionStamp::Transform(IMediaSample* pSample)
{
    CAutoLock lock(&m_EffectLock);
    BYTE* frame = nullptr;
    HRESULT hr = pSample->GetPointer(&frame);
    if (FAILED(hr)) return hr;

    // A format change that travels with the sample is the format from here on.
    AM_MEDIA_TYPE* changed = nullptr;
    if (pSample->GetMediaType(&changed) == S_OK && changed != nullptr) {
        Format format;
        CMediaType type(*changed);
        // The sample hands out an allocated copy of the type, which is released here once
        // CMediaType has made its own.
        DeleteMediaType(changed);
        ParseType(&type, &format);
        UseFormat(format);
    }

    {
        // Held only while requests are taken over, so the application's calls do not wait for the
        // blending.
        CAutoLock slots(&m_SlotLock);
        for (int i = 0; i < kEffectSlots; ++i) {
            EFFECTITEMSTRUCTURE* pending = m_pPendingEffect[i];
            if (pending == nullptr) continue;
            switch (pending->dwState) {
            case EFFECT_SHOW:
            case EFFECT_HIDE:
                // A hide request copies its changes too, so an item can be altered while it is out
                // of sight.
                CopyEffectItem(&m_pActiveEffect[i], pending);
                if (m_pActiveEffect[i] != nullptr) m_pActiveEffect[i]->dwState = pending->dwState;
                pending->dwState = EFFECT_IDLE;
                break;
            case EFFECT_DELETE:
                // Emptying both slots makes the id available to AddEffect again.
                FreeItem(m_pActiveEffect[i]);
                FreeItem(m_pPendingEffect[i]);
                break;
            default:
                break;
            }
        }
    }

    // A buffer smaller than the format says is left alone.
    if (!FrameFits(pSample->GetSize())) return S_OK;
    // What RGB24EffectProcess, YUY2EffectProcess or I420EffectProcess would
    // do item after item, with each item's part worked out once rather than
    // every frame, and items over the same columns blended in one pass.
    effect::PlacedPlan placed[kEffectSlots];
    size_t count = 0;
    for (int i = 0; i < kEffectSlots; ++i) {
        EFFECTITEMSTRUCTURE* item = m_pActiveEffect[i];
        if (item == nullptr || item->dwState == EFFECT_HIDE) continue;
        placed[count] = Placed(*item);
        // An entry without a plan is overwritten by the next item. Slot order is kept, so where
        // items overlap, a higher id is blended over a lower one.
        if (placed[count].plan != nullptr) ++count;
    }
    m_Overlay.Apply(placed, count, frame, m_dwFrameWidth, m_dwFrameHeight, m_bTopDown);
    return S_OK;
}
