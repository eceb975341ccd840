// The graph's IVideoWindow: every call goes to the first filter of the
// graph that has a video window (the video renderer); without one the
// calls answer E_NOINTERFACE, as they do on a graph that renders no video.
#include <new>

#include "dshow/graphcontrol.h"
#include "dshow/notypeinfo.h"
#include "graphplugins.h"

namespace dshow::detail {

namespace {

// Answers IVideoWindow for the graph by forwarding. The interface methods are all one-line uses of
// PASS, which hands the call to Pass, and Pass looks up the window again for each call. No window
// pointer is kept between calls, so filters may come and go without this object being told, and
// two calls in a row may reach different filters if the graph changed in between.
class CVideoWindowDistributor final : public CUnknown, public CNoTypeInfo<IVideoWindow> {
public:
    // The owner goes to CUnknown as the outer object of the aggregation. The graph is taken by
    // reference and must outlive this object.
    CVideoWindowDistributor(IUnknown* owner, GraphAccess& graph)
        : CUnknown("CVideoWindowDistributor", owner), m_graph(graph)
    {
    }

    // Supplies the delegating IUnknown methods, while the NonDelegating set carries the object's
    // own behaviour.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // Checked first, so a null ppv gets the same answer whatever interface is asked for.
        if (ppv == nullptr) return E_POINTER;
        // IVideoWindow is the one interface named here. Requests for others, its base IDispatch
        // included, go on to CUnknown.
        if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

// Expands to the whole method body: put_Left(10) ends as w->put_Left(10) on the window found. The
// commas of a longer call such as SetWindowPosition sit inside its own parentheses, so it still
// counts as one macro argument. Capturing the parameters by reference is sound because Pass runs
// the lambda before the method returns.
#define PASS(call) \
    { return Pass([&](IVideoWindow* w) { return w->call; }); }
    STDMETHODIMP put_Caption(BSTR strCaption) override PASS(put_Caption(strCaption))
    STDMETHODIMP get_Caption(BSTR* strCaption) override PASS(get_Caption(strCaption))
    STDMETHODIMP put_WindowStyle(LONG WindowStyle) override PASS(put_WindowStyle(WindowStyle))
    STDMETHODIMP get_WindowStyle(LONG* WindowStyle) override PASS(get_WindowStyle(WindowStyle))
    STDMETHODIMP put_WindowStyleEx(LONG WindowStyleEx) override PASS(put_WindowStyleEx(WindowStyleEx))
    STDMETHODIMP get_WindowStyleEx(LONG* WindowStyleEx) override PASS(get_WindowStyleEx(WindowStyleEx))
    STDMETHODIMP put_AutoShow(LONG AutoShow) override PASS(put_AutoShow(AutoShow))
    STDMETHODIMP get_AutoShow(LONG* AutoShow) override PASS(get_AutoShow(AutoShow))
    STDMETHODIMP put_WindowState(LONG WindowState) override PASS(put_WindowState(WindowState))
    STDMETHODIMP get_WindowState(LONG* WindowState) override PASS(get_WindowState(WindowState))
    STDMETHODIMP put_BackgroundPalette(LONG BackgroundPalette) override PASS(put_BackgroundPalette(BackgroundPalette))
    STDMETHODIMP get_BackgroundPalette(LONG* pBackgroundPalette) override PASS(get_BackgroundPalette(pBackgroundPalette))
    STDMETHODIMP put_Visible(LONG Visible) override PASS(put_Visible(Visible))
    STDMETHODIMP get_Visible(LONG* pVisible) override PASS(get_Visible(pVisible))
    STDMETHODIMP put_Left(LONG Left) override PASS(put_Left(Left))
    STDMETHODIMP get_Left(LONG* pLeft) override PASS(get_Left(pLeft))
    STDMETHODIMP put_Width(LONG Width) override PASS(put_Width(Width))
    STDMETHODIMP get_Width(LONG* pWidth) override PASS(get_Width(pWidth))
    STDMETHODIMP put_Top(LONG Top) override PASS(put_Top(Top))
    STDMETHODIMP get_Top(LONG* pTop) override PASS(get_Top(pTop))
    STDMETHODIMP put_Height(LONG Height) override PASS(put_Height(Height))
    STDMETHODIMP get_Height(LONG* pHeight) override PASS(get_Height(pHeight))
    STDMETHODIMP put_Owner(OAHWND Owner) override PASS(put_Owner(Owner))
    STDMETHODIMP get_Owner(OAHWND* Owner) override PASS(get_Owner(Owner))
    STDMETHODIMP put_MessageDrain(OAHWND Drain) override PASS(put_MessageDrain(Drain))
    STDMETHODIMP get_MessageDrain(OAHWND* Drain) override PASS(get_MessageDrain(Drain))
    STDMETHODIMP get_BorderColor(LONG* Color) override PASS(get_BorderColor(Color))
    STDMETHODIMP put_BorderColor(LONG Color) override PASS(put_BorderColor(Color))
    STDMETHODIMP get_FullScreenMode(LONG* FullScreenMode) override PASS(get_FullScreenMode(FullScreenMode))
    STDMETHODIMP put_FullScreenMode(LONG FullScreenMode) override PASS(put_FullScreenMode(FullScreenMode))
    STDMETHODIMP SetWindowForeground(LONG Focus) override PASS(SetWindowForeground(Focus))
    STDMETHODIMP NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) override PASS(NotifyOwnerMessage(hwnd, uMsg, wParam, lParam))
    STDMETHODIMP SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) override PASS(SetWindowPosition(Left, Top, Width, Height))
    STDMETHODIMP GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override PASS(GetWindowPosition(pLeft, pTop, pWidth, pHeight))
    STDMETHODIMP GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) override PASS(GetMinIdealImageSize(pWidth, pHeight))
    STDMETHODIMP GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) override PASS(GetMaxIdealImageSize(pWidth, pHeight))
    STDMETHODIMP GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) override PASS(GetRestorePosition(pLeft, pTop, pWidth, pHeight))
    STDMETHODIMP HideCursor(LONG HideCursor) override PASS(HideCursor(HideCursor))
    STDMETHODIMP IsCursorHidden(LONG* CursorHidden) override PASS(IsCursorHidden(CursorHidden))
#undef PASS

private:
    template <typename F>
    HRESULT Pass(F call)
    {
        // The smart pointer holds a reference while the call runs, so the window stays alive even
        // if its filter leaves the graph meanwhile.
        com::ComPtr<IVideoWindow> window = FirstWith<IVideoWindow>(m_graph, IID_IVideoWindow);
        // The forwarded call is not made here, so a getter's output parameters keep what the
        // caller had in them.
        if (!window) return E_NOINTERFACE;
        // The window's own HRESULT goes back unchanged, success codes other than S_OK included.
        return call(window.Get());
    }

    // Not counted and not owned.
    GraphAccess& m_graph;
};

}  // namespace

CUnknown* CreateVideoWindowDistributor(IUnknown* owner, GraphAccess& graph)
{
    // Gives null when memory runs out instead of throwing, so the caller has to test the result.
    return new (std::nothrow) CVideoWindowDistributor(owner, graph);
}

}  // namespace dshow::detail
