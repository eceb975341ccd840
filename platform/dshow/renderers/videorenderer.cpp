/*
 * Draws video frames onto the surface attached to an owner window and answers the IVideoWindow
 * calls that say where and whether they appear. A media type fixes the picture size, then each
 * sample goes through DoRenderSample, which asks Target for a surface and rectangle, converts the
 * pixels and shows them. The window calls arrive separately and mostly just change fields, which
 * the next frame picks up. Both sides share those fields under m_windowLock, and the surface's
 * ShowPicture and HidePicture are called only after that lock is released. m_shown remembers the
 * surface last handed out for drawing, so that Retarget or the destructor can take the picture off
 * it.
 */
#include "videorenderer.h"

#include <new>

#include "com/oleauto.h"
#include "frames.h"
#include "win32/window.h"

namespace dshow::renderers {

namespace {

constexpr LONG kDefaultStyle = static_cast<LONG>(WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
// A style with even one of these bits is refused whole: WS_CHILD is stored, WS_CHILD | WS_MAXIMIZE
// gives E_INVALIDARG. The default style has none of them, so a caller may read it and write it
// back.
constexpr LONG kRefusedStyles = static_cast<LONG>(WS_DISABLED | WS_MINIMIZE | WS_MAXIMIZE | 0x00100000 /*WS_HSCROLL*/ |
                                                  0x00200000 /*WS_VSCROLL*/);

}  // namespace

CVideoRenderer::CVideoRenderer()
    : CRendererBase("CVideoRenderer", CLSID_VideoRenderer, u"Input", true), m_style(kDefaultStyle)
{
}

CVideoRenderer::~CVideoRenderer()
{
    // The owner's window can outlive the renderer, and without this its surface would keep the
    // last frame. The pointer is moved out under the lock and used after it.
    std::shared_ptr<win32::Surface> shown;
    {
        std::lock_guard hold(m_windowLock);
        shown = std::move(m_shown);
    }
    if (shown) shown->HidePicture();
}

CUnknown* CVideoRenderer::CreateInstance(IUnknown* /*outer*/, HRESULT* phr)
{
    // A failed allocation comes back as null with E_OUTOFMEMORY in phr, not as an exception
    // crossing into COM.
    auto* renderer = new (std::nothrow) CVideoRenderer();
    if (renderer == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return renderer;
}

STDMETHODIMP CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // The cast picks the IVideoWindow base, whose address can differ from that of the object
    // itself.
    if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    return CRendererBase::NonDelegatingQueryInterface(riid, ppv);
}

// ---- The pin -------------------------------------------------------------------

HRESULT CVideoRenderer::CheckMediaType(const CMediaType* pmt)
{
    return pmt != nullptr && IsDisplayable(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoRenderer::SetMediaType(const CMediaType* pmt)
{
    int w = 0, h = 0;
    if (!FrameSize(*pmt, &w, &h)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The size is read before the lock is taken, so a type without a usable frame size leaves the
    // old values untouched. A 4x2 video gives a 4x2 window at first; once SetWindowPosition has
    // made it 160x120, a new type changes only the video size.
    std::lock_guard hold(m_windowLock);
    m_videoWidth = w;
    m_videoHeight = h;
    // Until the application places it, the window takes the video's size.
    if (!m_positioned) {
        m_width = w;
        m_height = h;
    }
    return S_OK;
}

// Decides for each frame whether and where to draw; null means the frame is not shown. Left 10,
// top 20, width 160 and height 120 give the rectangle 10, 20, 170, 140, right and bottom being
// sums and not sizes. The returned shared pointer keeps the surface alive while the caller draws
// without the lock.
std::shared_ptr<win32::Surface> CVideoRenderer::Target(RECT* where)
{
    std::lock_guard hold(m_windowLock);
    if (m_owner == 0 || m_visible != OATRUE || m_width <= 0 || m_height <= 0) return nullptr;
    std::shared_ptr<win32::Surface> surface = win32::WindowSurface(reinterpret_cast<HWND>(m_owner));
    if (!surface) return nullptr;
    *where = {m_left, m_top, m_left + m_width, m_top + m_height};
    // Recorded before anything is drawn, so a later hide or change of owner knows which surface to
    // clear.
    m_shown = surface;
    return surface;
}

void CVideoRenderer::DoRenderSample(IMediaSample* pSample)
{
    RECT where{};
    // Asked first so that a hidden or ownerless window costs no pixel conversion. Returning early
    // is not an error: the frame still counts as rendered.
    std::shared_ptr<win32::Surface> surface = Target(&where);
    if (!surface) return;
    BYTE* data = nullptr;
    if (FAILED(pSample->GetPointer(&data)) || data == nullptr) return;
    const CMediaType& type = ConnectionType();
    int w = 0, h = 0;
    if (!FrameSize(type, &w, &h)) return;
    if (!ToScreenPixels(type, data, static_cast<size_t>(pSample->GetActualDataLength()), &m_pixels)) return;
    surface->ShowPicture(where, w, h, m_pixels.data());
}

void CVideoRenderer::OnStateChanged(FILTER_STATE state)
{
    // Stopping leaves visibility as it is. On pause or run a hidden window is shown again unless
    // AutoShow is off, even if put_Visible had hidden it.
    if (state == State_Stopped) return;
    bool show = false;
    {
        std::lock_guard hold(m_windowLock);
        show = m_autoShow == OATRUE && m_visible != OATRUE;
        if (show) m_visible = OATRUE;
    }
    // Called outside the block above because Retarget takes m_windowLock itself.
    if (show) Retarget();
}

// Run after the owner or visibility changes, to take the picture off a surface that should no
// longer carry it. It draws nothing: a new owner gets its picture with the next frame, when Target
// sets m_shown again.
void CVideoRenderer::Retarget()
{
    std::shared_ptr<win32::Surface> old;
    {
        std::lock_guard hold(m_windowLock);
        std::shared_ptr<win32::Surface> now;
        // Stays null for a hidden or ownerless window, so whatever surface was in use differs from
        // it and is cleared.
        if (m_owner != 0 && m_visible == OATRUE) now = win32::WindowSurface(reinterpret_cast<HWND>(m_owner));
        if (m_shown && m_shown != now) old = std::move(m_shown);
        m_shown.reset();
    }
    if (old) old->HidePicture();
}

// ---- IDispatch -------------------------------------------------------------------

// ---- IVideoWindow ------------------------------------------------------------------

template <typename T>
HRESULT CVideoRenderer::Put(T& field, T value)
{
    // Held only for the assignment, so put_Visible and put_Owner can call Retarget straight
    // afterwards.
    std::lock_guard hold(m_windowLock);
    field = value;
    return S_OK;
}

template <typename T>
HRESULT CVideoRenderer::Get(const T& field, T* out)
{
    if (out == nullptr) return E_POINTER;
    std::lock_guard hold(m_windowLock);
    *out = field;
    return S_OK;
}

// Setting a single edge already counts as placing the window: from then on SetMediaType leaves its
// width and height alone.
HRESULT CVideoRenderer::Place(LONG& field, LONG value)
{
    std::lock_guard hold(m_windowLock);
    field = value;
    m_positioned = true;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::put_Caption(BSTR strCaption)
{
    std::lock_guard hold(m_windowLock);
    // The length comes from the BSTR's own prefix, so embedded nulls survive. A null caption is
    // stored as an empty one.
    m_caption = strCaption != nullptr ? std::u16string(strCaption, SysStringLen(strCaption)) : std::u16string();
    return S_OK;
}

STDMETHODIMP CVideoRenderer::get_Caption(BSTR* strCaption)
{
    if (strCaption == nullptr) return E_POINTER;
    std::lock_guard hold(m_windowLock);
    *strCaption = SysAllocStringLen(m_caption.data(), static_cast<UINT>(m_caption.size()));
    return *strCaption != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CVideoRenderer::put_WindowStyle(LONG WindowStyle)
{
    if ((WindowStyle & kRefusedStyles) != 0) return E_INVALIDARG;
    return Put(m_style, WindowStyle);
}

STDMETHODIMP CVideoRenderer::get_WindowStyle(LONG* WindowStyle) { return Get(m_style, WindowStyle); }
STDMETHODIMP CVideoRenderer::put_WindowStyleEx(LONG WindowStyleEx) { return Put(m_styleEx, WindowStyleEx); }
STDMETHODIMP CVideoRenderer::get_WindowStyleEx(LONG* WindowStyleEx) { return Get(m_styleEx, WindowStyleEx); }

STDMETHODIMP CVideoRenderer::put_AutoShow(LONG AutoShow)
{
    return Put(m_autoShow, AutoShow != OAFALSE ? OATRUE : OAFALSE);
}

STDMETHODIMP CVideoRenderer::get_AutoShow(LONG* AutoShow) { return Get(m_autoShow, AutoShow); }

STDMETHODIMP CVideoRenderer::put_WindowState(LONG WindowState)
{
    // Every state other than SW_HIDE just means visible, so SW_MAXIMIZE reads back as SW_SHOW.
    return put_Visible(WindowState == SW_HIDE ? OAFALSE : OATRUE);
}

STDMETHODIMP CVideoRenderer::get_WindowState(LONG* WindowState)
{
    if (WindowState == nullptr) return E_POINTER;
    std::lock_guard hold(m_windowLock);
    *WindowState = m_visible == OATRUE ? SW_SHOW : SW_HIDE;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::put_BackgroundPalette(LONG BackgroundPalette)
{
    return Put(m_palette, BackgroundPalette != OAFALSE ? OATRUE : OAFALSE);
}

STDMETHODIMP CVideoRenderer::get_BackgroundPalette(LONG* pBackgroundPalette) { return Get(m_palette, pBackgroundPalette); }

STDMETHODIMP CVideoRenderer::put_Visible(LONG Visible)
{
    // Any nonzero value is stored as OATRUE, which is -1. Target and Retarget compare with OATRUE
    // exactly, so a raw 1 would count as hidden.
    Put(m_visible, Visible != OAFALSE ? OATRUE : OAFALSE);
    Retarget();
    return S_OK;
}

STDMETHODIMP CVideoRenderer::get_Visible(LONG* pVisible) { return Get(m_visible, pVisible); }

STDMETHODIMP CVideoRenderer::put_Left(LONG Left) { return Place(m_left, Left); }

STDMETHODIMP CVideoRenderer::get_Left(LONG* pLeft) { return Get(m_left, pLeft); }

STDMETHODIMP CVideoRenderer::put_Width(LONG Width)
{
    if (Width < 1) return E_INVALIDARG;
    return Place(m_width, Width);
}

STDMETHODIMP CVideoRenderer::get_Width(LONG* pWidth) { return Get(m_width, pWidth); }

STDMETHODIMP CVideoRenderer::put_Top(LONG Top) { return Place(m_top, Top); }

STDMETHODIMP CVideoRenderer::get_Top(LONG* pTop) { return Get(m_top, pTop); }

STDMETHODIMP CVideoRenderer::put_Height(LONG Height)
{
    if (Height < 1) return E_INVALIDARG;
    return Place(m_height, Height);
}

STDMETHODIMP CVideoRenderer::get_Height(LONG* pHeight) { return Get(m_height, pHeight); }

STDMETHODIMP CVideoRenderer::put_Owner(OAHWND Owner)
{
    // Zero is allowed and detaches the renderer from its owner; any other value must be an
    // existing window.
    if (Owner != 0 && !IsWindow(reinterpret_cast<HWND>(Owner))) return E_INVALIDARG;
    Put(m_owner, Owner);
    Retarget();
    return S_OK;
}

STDMETHODIMP CVideoRenderer::get_Owner(OAHWND* Owner) { return Get(m_owner, Owner); }
STDMETHODIMP CVideoRenderer::put_MessageDrain(OAHWND Drain) { return Put(m_drain, Drain); }
STDMETHODIMP CVideoRenderer::get_MessageDrain(OAHWND* Drain) { return Get(m_drain, Drain); }
STDMETHODIMP CVideoRenderer::get_BorderColor(LONG* Color) { return Get(m_borderColor, Color); }
STDMETHODIMP CVideoRenderer::put_BorderColor(LONG Color) { return Put(m_borderColor, Color); }

STDMETHODIMP CVideoRenderer::get_FullScreenMode(LONG* FullScreenMode)
{
    if (FullScreenMode == nullptr) return E_POINTER;
    *FullScreenMode = OAFALSE;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::put_FullScreenMode(LONG FullScreenMode)
{
    // Turning full screen off succeeds because it is never on; turning it on is refused.
    return FullScreenMode == OAFALSE ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CVideoRenderer::SetWindowForeground(LONG /*Focus*/) { return S_OK; }

STDMETHODIMP CVideoRenderer::NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) { return S_OK; }

STDMETHODIMP CVideoRenderer::SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height)
{
    // Checked before any field changes, so a refused call leaves the old rectangle whole. Left and
    // Top may be negative. The new rectangle takes effect with the next frame.
    if (Width < 1 || Height < 1) return E_INVALIDARG;
    std::lock_guard hold(m_windowLock);
    m_left = Left;
    m_top = Top;
    m_width = Width;
    m_height = Height;
    m_positioned = true;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight)
{
    if (pLeft == nullptr || pTop == nullptr || pWidth == nullptr || pHeight == nullptr) return E_POINTER;
    std::lock_guard hold(m_windowLock);
    *pLeft = m_left;
    *pTop = m_top;
    *pWidth = m_width;
    *pHeight = m_height;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::GetMinIdealImageSize(LONG* pWidth, LONG* pHeight)
{
    if (pWidth == nullptr || pHeight == nullptr) return E_POINTER;
    // The answer is the video's own size, not the window's: 4x2 even when the window is 160x120.
    // Without a connection there is no current video to measure.
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    std::lock_guard hold(m_windowLock);
    *pWidth = m_videoWidth;
    *pHeight = m_videoHeight;
    return S_OK;
}

STDMETHODIMP CVideoRenderer::GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight)
{
    // The picture has one ideal size, so the largest equals the smallest.
    return GetMinIdealImageSize(pWidth, pHeight);
}

STDMETHODIMP CVideoRenderer::GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight)
{
    // No minimized or maximized state is kept, so the place to restore to is the current one.
    return GetWindowPosition(pLeft, pTop, pWidth, pHeight);
}

STDMETHODIMP CVideoRenderer::HideCursor(LONG Hide) { return Put(m_cursorHidden, Hide != OAFALSE ? OATRUE : OAFALSE); }
STDMETHODIMP CVideoRenderer::IsCursorHidden(LONG* CursorHidden) { return Get(m_cursorHidden, CursorHidden); }

}  // namespace dshow::renderers
