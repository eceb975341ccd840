// The "Video Renderer" (CLSID_VideoRenderer): shows uncompressed video
// frames in a rectangle of its owner window and keeps the last frame and a
// count for IRenderedSamples.
//
// It has no window of its own. Its IVideoWindow keeps what a video window
// would have (owner, position, style, visibility, caption, ...): while it
// is visible and has an owner, each frame goes to the drawing surface of
// the owner window (win32/surface.h), scaled into the window's position;
// without a surface (no form library, a test) the frame is only counted.
// With AutoShow on (the default) it becomes visible when the graph pauses
// or runs. Frames later than kLateLimit are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dshow/graphcontrol.h"
#include "dshow/notypeinfo.h"
#include "renderer.h"
#include "win32/surface.h"

namespace dshow::renderers {

class CVideoRenderer final : public CRendererBase, public CNoTypeInfo<IVideoWindow> {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CVideoRenderer() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IVideoWindow
    STDMETHODIMP put_Caption(BSTR strCaption) override;
    STDMETHODIMP get_Caption(BSTR* strCaption) override;
    // WS_DISABLED, WS_MINIMIZE, WS_MAXIMIZE, WS_HSCROLL and WS_VSCROLL are
    // refused (E_INVALIDARG).
    STDMETHODIMP put_WindowStyle(LONG WindowStyle) override;
    STDMETHODIMP get_WindowStyle(LONG* WindowStyle) override;
    STDMETHODIMP put_WindowStyleEx(LONG WindowStyleEx) override;
    STDMETHODIMP get_WindowStyleEx(LONG* WindowStyleEx) override;
    STDMETHODIMP put_AutoShow(LONG AutoShow) override;
    STDMETHODIMP get_AutoShow(LONG* AutoShow) override;
    // SW_HIDE hides; the others show.
    STDMETHODIMP put_WindowState(LONG WindowState) override;
    STDMETHODIMP get_WindowState(LONG* WindowState) override;
    STDMETHODIMP put_BackgroundPalette(LONG BackgroundPalette) override;
    STDMETHODIMP get_BackgroundPalette(LONG* pBackgroundPalette) override;
    STDMETHODIMP put_Visible(LONG Visible) override;
    STDMETHODIMP get_Visible(LONG* pVisible) override;
    STDMETHODIMP put_Left(LONG Left) override;
    STDMETHODIMP get_Left(LONG* pLeft) override;
    STDMETHODIMP put_Width(LONG Width) override;
    STDMETHODIMP get_Width(LONG* pWidth) override;
    STDMETHODIMP put_Top(LONG Top) override;
    STDMETHODIMP get_Top(LONG* pTop) override;
    STDMETHODIMP put_Height(LONG Height) override;
    STDMETHODIMP get_Height(LONG* pHeight) override;
    // 0, or a window (E_INVALIDARG otherwise).
    STDMETHODIMP put_Owner(OAHWND Owner) override;
    STDMETHODIMP get_Owner(OAHWND* Owner) override;
    STDMETHODIMP put_MessageDrain(OAHWND Drain) override;
    STDMETHODIMP get_MessageDrain(OAHWND* Drain) override;
    STDMETHODIMP get_BorderColor(LONG* Color) override;
    STDMETHODIMP put_BorderColor(LONG Color) override;
    // Full screen is not offered: OAFALSE, and E_NOTIMPL for OATRUE.
    STDMETHODIMP get_FullScreenMode(LONG* FullScreenMode) override;
    STDMETHODIMP put_FullScreenMode(LONG FullScreenMode) override;
    STDMETHODIMP SetWindowForeground(LONG Focus) override;
    STDMETHODIMP NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) override;
    // A width or height below 1 is refused (E_INVALIDARG).
    STDMETHODIMP SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override;
    STDMETHODIMP GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    // The video's own size (VFW_E_NOT_CONNECTED before the pin connects).
    STDMETHODIMP GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override;
    STDMETHODIMP HideCursor(LONG HideCursor) override;
    STDMETHODIMP IsCursorHidden(LONG* CursorHidden) override;

protected:
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    void DoRenderSample(IMediaSample* pSample) override;
    void OnStateChanged(FILTER_STATE state) override;
    // A paused picture shows the frame playback stands at.
    bool ShowsCue() const override { return true; }

private:
    CVideoRenderer();

    // The surface frames go to now (with the rectangle), or null.
    std::shared_ptr<win32::Surface> Target(RECT* where);
    // After a change of owner or visibility: the old surface lets go of
    // the picture. Called without m_windowLock.
    void Retarget();
    template <typename T>
    HRESULT Put(T& field, T value);
    template <typename T>
    HRESULT Get(const T& field, T* out);
    // One edge or side of the window set by the application: from then on
    // the window stands where the application put it.
    HRESULT Place(LONG& field, LONG value);

    std::mutex m_windowLock;
    std::u16string m_caption = u"ActiveMovie Window";  // guarded by m_windowLock
    LONG m_style;                                      // guarded by m_windowLock
    LONG m_styleEx = 0;                                // guarded by m_windowLock
    LONG m_autoShow = OATRUE;                          // guarded by m_windowLock
    LONG m_visible = OAFALSE;                          // guarded by m_windowLock
    LONG m_left = 0, m_top = 0, m_width = 0, m_height = 0;  // guarded by m_windowLock
    bool m_positioned = false;                         // guarded by m_windowLock: set by the application
    OAHWND m_owner = 0;                                // guarded by m_windowLock
    OAHWND m_drain = 0;                                // guarded by m_windowLock
    LONG m_borderColor = 0;                            // guarded by m_windowLock
    LONG m_palette = OAFALSE;                          // guarded by m_windowLock
    LONG m_cursorHidden = OAFALSE;                     // guarded by m_windowLock
    int m_videoWidth = 0, m_videoHeight = 0;           // guarded by m_windowLock
    std::shared_ptr<win32::Surface> m_shown;           // guarded by m_windowLock: the surface showing a frame

    std::vector<std::uint32_t> m_pixels;  // render lock: the frame as the screen takes it
};

}  // namespace dshow::renderers
