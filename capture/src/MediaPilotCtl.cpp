/*
 * Exposes a process-wide capture and playback engine to hosts as an OLE control with a property
 * page. A host's call goes through the dispatch table to a thin method, which forwards it to an
 * engine function or to g_Engine. The engine answers later through messages to the control's
 * notify window, which OnEngineMessage turns into host events. That window exists only after
 * initDShow, so a host calls it before it expects events. All controls share the one engine and
 * its single notify window, so the code keeps pointing it at a control that is still alive.
 */
#include "MediaPilotCtl.h"

#include <algorithm>
#include <new>
#include <utility>
#include <stdexcept>
#include <vector>

#include "AuxFunc.h"
#include "MediaPilotResources.h"
#include "MediaPilotTypeLib.h"
#include "com/objbase.h"
#include "dshow/devenum.h"
#include "gdi/gdi.h"
#include "log.h"
#include "vcl/forms.h"
#include "win32/strings.h"

namespace {

using namespace mediapilot;

// The byte size of a GUID, sent as the third argument of the four enumeration events.
constexpr LONG kClassIdSize = 16;

// A BSTR argument as the engine's wide text ("" for a null BSTR).
const WCHAR* Text(BSTR text) { return text != nullptr ? text : u""; }

// Only reinterprets the address carried by the message; nothing is copied, so the result lives no
// longer than the engine's own data.
LONG* ClassIdArg(LPARAM clsid) { return reinterpret_cast<LONG*>(clsid); }

// The controls alive in the process, oldest first (host thread only).
std::vector<CMediaPilotCtrl*>& LiveControls()
{
    // Built on first use, so it exists before the first control registers. The pointers are not
    // owned: the constructor adds each one and the destructor takes it out.
    static std::vector<CMediaPilotCtrl*> controls;
    return controls;
}

// Runs an enumeration with the engine reporting to `window`, so its events
// fire on the control that asked; the engine's own window is kept.
template <typename F>
void ReportTo(HWND window, F enumerate)
{
    // The engine has one notify window for the whole process, so the present one is read before it
    // is replaced. Putting it back straight afterwards works because the enumeration events fire
    // inside enumerate().
    HWND engineWindow = g_Engine.hNotifyWnd;
    SetEngineNotifyWindow(window);
    enumerate();
    SetEngineNotifyWindow(engineWindow);
}

}  // namespace

// ---- Life --------------------------------------------------------------------

CUnknown* CMediaPilotCtrl::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    // The nothrow form gives null when the object cannot be allocated, so the failure travels
    // through phr. Exceptions from the constructor itself still pass through.
    auto* control = new (std::nothrow) CMediaPilotCtrl(outer);
    if (control == nullptr) *phr = E_OUTOFMEMORY;
    return control;
}

CMediaPilotCtrl::CMediaPilotCtrl(IUnknown* outer)
    : CUnknown("CMediaPilotCtrl", outer), m_loadedVersion(mediapilot::kControlVersion)
{
    // The event source must be known to the connection point container before a host can look for
    // it there and subscribe.
    AddConnectionPoint(&m_events);
    BuildDispatchMap();
    // Hosts find the methods, their parameters and help in the type
    // information; names and calls go through it.
    UseTypeInfo(MediaPilotTypeInfo().Get());
    SetLogMask(LOG_LEVEL_ERROR);
    // This flag belongs to the shared engine, so creating a further control clears it for the
    // whole process.
    g_Engine.fEncoderPrepared = FALSE;
    // Registered last: if an earlier step throws, the destructor does not run, and the list would
    // keep a pointer to a control that was never finished.
    LiveControls().push_back(this);
}

// The order matters: leaving the container comes first, because it still needs the notify window,
// and that window is destroyed only after the engine has been pointed elsewhere.
CMediaPilotCtrl::~CMediaPilotCtrl()
{
    InPlaceDeactivate();
    std::vector<CMediaPilotCtrl*>& controls = LiveControls();
    // Taken out before the search below, so that the search cannot choose the control that is
    // going away.
    std::erase(controls, this);
    // The engine must not send to a window that is gone: its notices go to
    // the newest control left, as they would have before this one came.
    if (m_notifyWnd.Handle() != nullptr && g_Engine.hNotifyWnd == m_notifyWnd.Handle()) {
        HWND next = nullptr;
        // Walks from newest to oldest and stops at the first control with a notify window. With A,
        // B and C alive, C dying and B without a window, A gets the notices; if nobody has one,
        // the engine gets null.
        for (auto it = controls.rbegin(); it != controls.rend() && next == nullptr; ++it) next = (*it)->NotifyWindow();
        SetEngineNotifyWindow(next);
    }
    m_notifyWnd.Destroy();
    m_events.UnadviseAll();
}

// Each interface has its own base subobject, so the cast decides which method table the caller
// receives. A plain cast of the object's address would hand out the wrong one.
STDMETHODIMP CMediaPilotCtrl::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // A dispinterface adds no methods of its own to IDispatch, so both ids can share one pointer.
    if (riid == IID_IDispatch || riid == DIID__DMediaPilot) return GetInterface(static_cast<IDispatch*>(this), ppv);
    if (riid == IID_IConnectionPointContainer)
        return GetInterface(static_cast<IConnectionPointContainer*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (riid == IID_IOleObject) return GetInterface(static_cast<IOleObject*>(this), ppv);
    // IOleInPlaceObject derives from IOleWindow, so the one pointer serves both; the same holds
    // for IPersist below.
    if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow)
        return GetInterface(static_cast<IOleInPlaceObject*>(this), ppv);
    if (riid == IID_IViewObject) return GetInterface(static_cast<IViewObject*>(this), ppv);
    if (riid == IID_IPersistPropertyBag || riid == IID_IPersist)
        return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMediaPilotCtrl::GetPages(CAUUID* pages)
{
    if (pages == nullptr) return E_POINTER;
    // The array comes from the COM task allocator because the caller frees it with CoTaskMemFree.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (pages->pElems == nullptr) {
        // The count is cleared as well, so a caller that ignores the error does not walk a null
        // array.
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 1;
    pages->pElems[0] = CLSID_MediaPilotPropPage;
    return S_OK;
}

// ---- In a container ----------------------------------------------------------------

STDMETHODIMP CMediaPilotCtrl::SetClientSite(IOleClientSite* site)
{
    // A null site empties the field. ActivateInPlace falls back on this site when a verb arrives
    // without one.
    m_clientSite = com::ComPtr<IOleClientSite>(site);
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::GetClientSite(IOleClientSite** site)
{
    if (site == nullptr) return E_POINTER;
    *site = m_clientSite.Get();
    // The caller receives its own reference and must release it. Having no site is not an error:
    // the answer is then null with S_OK.
    if (*site != nullptr) (*site)->AddRef();
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::Close(DWORD)
{
    // Nothing is stored with the container: closing only ends the activation.
    return InPlaceDeactivate();
}

STDMETHODIMP CMediaPilotCtrl::GetMoniker(DWORD, DWORD, IMoniker** moniker)
{
    // COM expects out pointers to be null on failure, so that a caller can release them without
    // checking; the other refusing methods below do the same.
    if (moniker != nullptr) *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CMediaPilotCtrl::GetClipboardData(DWORD, IDataObject** data)
{
    if (data != nullptr) *data = nullptr;
    return E_NOTIMPL;
}

// Showing, UI activation and plain in-place activation come to the same thing here. OLEIVERB_OPEN,
// which is negative, gets E_NOTIMPL, while an unknown positive verb such as 5 activates the
// control and answers OLEOBJ_S_INVALIDVERB, which is still a success code.
STDMETHODIMP CMediaPilotCtrl::DoVerb(LONG verb, MSG*, IOleClientSite* activeSite, LONG, HWND, const RECT*)
{
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE: return ActivateInPlace(activeSite, true);
    case OLEIVERB_HIDE:
        // Hiding keeps the window and the activation, so a later show verb only has to make the
        // window visible again.
        if (m_hWnd != nullptr) ShowWindow(m_hWnd, SW_HIDE);
        return S_OK;
    case OLEIVERB_DISCARDUNDOSTATE: return S_OK;
    default: break;
    }
    if (verb < 0) return E_NOTIMPL;  // opening in a window of its own, among others
    // A verb the control does not have acts as the primary one.
    const HRESULT hr = ActivateInPlace(activeSite, true);
    // A real activation error takes precedence over the notice about the unknown verb.
    return SUCCEEDED(hr) ? OLEOBJ_S_INVALIDVERB : hr;
}

// Negotiates with the container and creates the control's window; m_hWnd being set is what marks
// the control as active. Once OnInPlaceActivate has succeeded, a failed attempt must be closed
// with OnInPlaceDeactivate, or the container would go on believing the control is active.
HRESULT CMediaPilotCtrl::ActivateInPlace(IOleClientSite* site, bool show)
{
    // Already active: a second window would orphan the first, so only visibility changes. With
    // show false nothing happens.
    if (m_hWnd != nullptr) {
        if (show) ShowWindow(m_hWnd, SW_SHOW);
        return S_OK;
    }
    // The site given with the verb wins over the one stored by SetClientSite.
    if (site == nullptr) site = m_clientSite.Get();
    if (site == nullptr) return E_UNEXPECTED;
    com::ComPtr<IOleInPlaceSite> inPlace = com::As<IOleInPlaceSite>(site, IID_IOleInPlaceSite);
    if (!inPlace) return E_NOINTERFACE;
    // A container refuses with S_FALSE, which SUCCEEDED would accept, hence the comparison with
    // S_OK.
    if (inPlace->CanInPlaceActivate() != S_OK) return E_FAIL;
    if (FAILED(inPlace->OnInPlaceActivate())) return E_FAIL;
    HWND parent = nullptr;
    RECT position{}, clip{};
    // The container reads the size field to know which layout it is filling, so it must be set
    // before the call.
    OLEINPLACEFRAMEINFO frameInfo{sizeof frameInfo, FALSE, nullptr, nullptr, 0};
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    HRESULT hr = inPlace->GetWindow(&parent);
    if (SUCCEEDED(hr)) hr = inPlace->GetWindowContext(&frame, &document, &position, &clip, &frameInfo);
    // The frame and document pointers arrive with references that are not needed here. They start
    // out null, so releasing them is right even when the context call was skipped or failed.
    if (frame != nullptr) frame->Release();
    if (document != nullptr) document->Release();
    // The control's own window, where the container puts it.
    if (SUCCEEDED(hr) && IsWindow(parent))
        m_hWnd = CreateWindowExA(0, "STATIC", "", WS_CHILD | (show ? WS_VISIBLE : 0), position.left, position.top,
                                 position.right - position.left, position.bottom - position.top, parent, nullptr,
                                 nullptr, nullptr);
    // This one test covers a failed site call, a dead parent and a failed window creation, since
    // m_hWnd stays null in each case.
    if (m_hWnd == nullptr) {
        inPlace->OnInPlaceDeactivate();
        return E_FAIL;
    }
    // Kept only after success, so InPlaceDeactivate notifies exactly the site that saw the
    // activation through.
    m_inPlaceSite = inPlace;
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::EnumVerbs(IEnumOLEVERB** verbs)
{
    if (verbs != nullptr) *verbs = nullptr;
    return E_NOTIMPL;
}

// Also answers GetClassID, since the control is stored and shown under the same class.
STDMETHODIMP CMediaPilotCtrl::GetUserClassID(CLSID* clsid)
{
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_MediaPilot;
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::GetUserType(DWORD, LPOLESTR* userType)
{
    if (userType == nullptr) return E_POINTER;
    // The name is the same resource text that registration writes as the class name.
    const std::u16string name = win32::ToUtf16(mediapilot::LoadText(mediapilot::kIdsMediaPilot));
    *userType = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (*userType == nullptr) return E_OUTOFMEMORY;
    // Copies size() + 1 units so that the terminator goes along: a 9-letter name fills 10 units,
    // 20 bytes. The caller frees the block with CoTaskMemFree.
    std::copy(name.c_str(), name.c_str() + name.size() + 1, *userType);
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::SetExtent(DWORD aspect, SIZEL* size)
{
    if (size == nullptr) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Only remembers the size so that GetExtent can return it; the window itself is moved and
    // resized by SetObjectRects.
    m_extent = *size;
    m_extentSet = true;
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::GetExtent(DWORD aspect, SIZEL* size)
{
    if (size == nullptr) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!m_extentSet) return E_FAIL;  // the control has no size of its own
    *size = m_extent;
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::Advise(IAdviseSink*, DWORD* connection)
{
    if (connection != nullptr) *connection = 0;
    return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP CMediaPilotCtrl::EnumAdvise(IEnumSTATDATA** advise)
{
    if (advise != nullptr) *advise = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
}

// Registration writes the same value under MiscStatus\1, the content aspect, and 0 as the default,
// so the running control and the registry must keep agreeing.
STDMETHODIMP CMediaPilotCtrl::GetMiscStatus(DWORD aspect, DWORD* status)
{
    if (status == nullptr) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? mediapilot::kMiscStatus : 0;
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::GetWindow(HWND* window)
{
    if (window == nullptr) return E_POINTER;
    *window = m_hWnd;
    // An inactive control answers null together with E_FAIL, so a caller may test either.
    return m_hWnd != nullptr ? S_OK : E_FAIL;
}

// Reached from Close, from the destructor and from the container itself, so it has to tolerate
// being called when there is nothing to undo.
STDMETHODIMP CMediaPilotCtrl::InPlaceDeactivate()
{
    if (m_hWnd == nullptr) return S_OK;
    // The notify window outlives the control's window: the engine's notices
    // keep arriving.
    HWND notify = m_notifyWnd.Handle();
    // Windows destroys child windows along with their parent, so the notify window is moved under
    // the desktop beforehand. If initDShow ran while the control was inactive, it is there already
    // and the test leaves it alone.
    if (notify != nullptr && GetParent(notify) == m_hWnd) SetParent(notify, GetDesktopWindow());
    // Nor may the engine go on drawing into a window that is gone.
    if (g_Engine.hOwnerWnd == m_hWnd) g_Engine.hOwnerWnd = nullptr;
    // The field is emptied before the window goes, so a call that comes back in during destruction
    // sees an inactive control and returns at once.
    DestroyWindow(std::exchange(m_hWnd, nullptr));
    // The site is moved into a local first: the container may call back into the control, which
    // then no longer holds it. The local reference keeps the site alive until the call returns.
    if (com::ComPtr<IOleInPlaceSite> site = std::exchange(m_inPlaceSite, nullptr)) site->OnInPlaceDeactivate();
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::SetObjectRects(const RECT* position, const RECT*)
{
    if (position == nullptr) return E_POINTER;
    if (m_hWnd == nullptr) return OLE_E_NOT_INPLACEACTIVE;
    // MoveWindow wants a width and height, while the container gives edges: left 10 and right 330
    // make a width of 320. The clipping rectangle is not used.
    MoveWindow(m_hWnd, position->left, position->top, position->right - position->left,
               position->bottom - position->top, TRUE);
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC draw, const RECTL* bounds,
                                   const RECTL*, BOOL (*)(ULONG_PTR), ULONG_PTR)
{
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (draw == nullptr || bounds == nullptr) return E_INVALIDARG;
    // IViewObject passes a RECTL while OnDraw takes a RECT, so the edges are copied one by one.
    OnDraw(draw, RECT{bounds->left, bounds->top, bounds->right, bounds->bottom});
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors)
{
    if (colors == nullptr) return E_POINTER;
    *colors = nullptr;
    return S_FALSE;  // no palette of its own
}

// The picture of the control for containers that draw it without a window: a white box with an
// ellipse touching its four sides. The ellipse uses whatever pen and brush the context has
// selected.
void CMediaPilotCtrl::OnDraw(HDC dc, const RECT& bounds)
{
    FillRect(dc, &bounds, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    Ellipse(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
}

STDMETHODIMP CMediaPilotCtrl::GetClassID(CLSID* clsid) { return GetUserClassID(clsid); }

STDMETHODIMP CMediaPilotCtrl::InitNew()
{
    // A new control counts as saved by the present version, the same state Load reaches with a bag
    // that has no version.
    m_loadedVersion = mediapilot::kControlVersion;
    return S_OK;
}

// The property exchange: "_Version" and nothing else. A bag without it holds
// this version's properties (there are none).
STDMETHODIMP CMediaPilotCtrl::Load(IPropertyBag* bag, IErrorLog* log)
{
    if (bag == nullptr) return E_POINTER;
    VARIANT version;
    VariantInit(&version);
    // Setting the type before the read tells the bag which type is wanted.
    version.vt = VT_I4;
    // A bag may still answer with another type, so the value is converted in place: the string "7"
    // becomes the number 7. A failed read or conversion falls back to the present version, and
    // loading succeeds either way.
    m_loadedVersion = SUCCEEDED(bag->Read(u"_Version", &version, log)) &&
                              SUCCEEDED(VariantChangeType(&version, &version, 0, VT_I4))
                          ? version.lVal
                          : mediapilot::kControlVersion;
    // Must follow the use of lVal; it frees a string the bag may have left when the conversion
    // failed.
    VariantClear(&version);
    return S_OK;
}

STDMETHODIMP CMediaPilotCtrl::Save(IPropertyBag* bag, BOOL, BOOL)
{
    if (bag == nullptr) return E_POINTER;
    VARIANT version;
    VariantInit(&version);
    version.vt = VT_I4;
    version.lVal = mediapilot::kControlVersion;
    // A VT_I4 value owns no memory, so nothing needs clearing afterwards.
    return bag->Write(u"_Version", &version);
}

// ---- The dispatch map ------------------------------------------------------------

void CMediaPilotCtrl::BuildDispatchMap()
{
    // Each method's name and parameter types come from the type library;
    // here only what it does.
    com::DispatchTable& t = Table();
    // Joins a DISPID with its type library description and wraps the body so that it reports S_OK.
    // Invoke's own result thus says only that the method ran; whether it worked is told by the
    // method's return-code parameter.
    auto add = [&t](DISPID id, std::function<void(com::DispatchCall&)> body) {
        const com::FunctionDescription* f = FindMediaPilotMethod(id);
        // Thrown while the control is being constructed, so a DISPID missing from the type library
        // shows up at once and not at a host's first call.
        if (f == nullptr) throw std::logic_error("a method the type library does not have");
        t.Add({id, f->name, com::BindingTypes(*f), [body = std::move(body)](com::DispatchCall& c) {
                   body(c);
                   return S_OK;
               }});
    };
    // The numbers are argument positions counted from 0 in declaration order, and the Ref forms
    // write to the caller's variable. They must fit the type library's signature: in routeXbarPin,
    // 0 is the output, 1 the input and 2 the return code.
    add(kGetChnnlMaxMin, [this](auto& c) { getChnnlMaxMin(c.I4Ref(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kGetChnl, [this](auto& c) { getChnl(c.I4Ref(0), c.I4Ref(1)); });
    add(kGetCountryCode, [this](auto& c) { getCountryCode(c.I4Ref(0), c.I4Ref(1)); });
    add(kSetChnl, [this](auto& c) { setChnl(c.I4(0), c.I4Ref(1)); });
    add(kPutCountryCode, [this](auto& c) { putCountryCode(c.I4(0), c.I4Ref(1)); });
    add(kPutAudioMono, [this](auto& c) { putAudioMono(c.Bool(0), c.I4Ref(1)); });
    add(kGetAudioMono, [this](auto& c) { getAudioMono(c.BoolRef(0), c.I4Ref(1)); });
    add(kPutAudioEnable, [this](auto& c) { putAudioEnable(c.Bool(0), c.I4Ref(1)); });
    add(kGetAudioEnable, [this](auto& c) { getAudioEnable(c.BoolRef(0), c.I4Ref(1)); });
    add(kInitPrvFilter, [this](auto& c) { initPrvFilter(c.Bool(0), c.I4Ref(1)); });
    add(kInitDsRec, [this](auto& c) { initDsRec(c.Bstr(0), c.I4Ref(1)); });
    add(kInitDsPlayFile, [this](auto& c) { initDsPlayFile(c.Bstr(0), c.I4Ref(1)); });
    add(kPlayDsFile, [this](auto& c) { playDsFile(c.I4Ref(0)); });
    add(kPauseFilePlay, [this](auto& c) { pauseFilePlay(c.I4Ref(0)); });
    add(kStopFilePlay, [this](auto& c) { stopFilePlay(c.I4Ref(0)); });
    add(kRunFilePlay, [this](auto& c) { runFilePlay(c.I4Ref(0)); });
    add(kGetAvailableTVFormat, [this](auto& c) { getAvailableTVFormat(c.I4Ref(0), c.I4Ref(1)); });
    add(kGetTVFormat, [this](auto& c) { getTVFormat(c.I4Ref(0), c.I4Ref(1)); });
    add(kPutTVFormat, [this](auto& c) { putTVFormat(c.I4(0), c.I4Ref(1)); });
    add(kGetXbarPinCnt, [this](auto& c) { getXbarPinCnt(c.I4Ref(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kRouteXbarPin, [this](auto& c) { routeXbarPin(c.I4(0), c.I4(1), c.I4Ref(2)); });
    add(kShowVideoWND, [this](auto& c) { showVideoWND(c.I4(0), c.I4Ref(1)); });
    add(kEnableOSDMenu, [this](auto& c) { enableOSDMenu(c.I4Ref(0)); });
    add(kReleaseDS, [this](auto&) { ReleaseDS(); });
    add(kResizeWindow, [this](auto& c) { ResizeWindow(c.I4(0), c.I4(1)); });
    add(kToPaint, [this](auto&) { ToPaint(); });
    add(kEnableRecProc, [this](auto& c) { enableRecProc(c.Bool(0), c.I4Ref(1)); });
    add(kGetDisplayVideoSize, [this](auto& c) { getDisplayVideoSize(c.I4Ref(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kGetRecShowSize, [this](auto& c) { getRecShowSize(c.I4Ref(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kPutCompressQuality, [this](auto& c) { putCompressQuality(c.I4(0), c.I4Ref(1)); });
    add(kPutDisplayVideoSize, [this](auto& c) { putDisplayVideoSize(c.I4(0), c.I4(1), c.I4Ref(2)); });
    add(kPutRecShowSize, [this](auto& c) { putRecShowSize(c.I4(0), c.I4(1), c.I4Ref(2)); });
    add(kInitDShow, [this](auto& c) { initDShow(c.I4(0), c.I4(1), c.I4Ref(2)); });
    add(kGetRecMixLevel, [this](auto& c) { getRecMixLevel(c.R8Ref(0), c.I4Ref(1)); });
    add(kPutRecMixLevel, [this](auto& c) { putRecMixLevel(c.R8(0), c.I4Ref(1)); });
    add(kGetPlyFlDurTime, [this](auto& c) { getPlyFlDurTime(c.I4Ref(0), c.I4Ref(1)); });
    add(kGetCurtPlyFlyPosTime, [this](auto& c) { getCurtPlyFlyPosTime(c.I4Ref(0), c.I4Ref(1)); });
    add(kPutPlyFlPosTime, [this](auto& c) { putPlyFlPosTime(c.I4(0), c.I4Ref(1)); });
    add(kStillTapToDisk, [this](auto& c) { stillTapToDisk(c.Bstr(0), c.I4Ref(1)); });
    add(kGetVideoSourceSize, [this](auto& c) { getVideoSourceSize(c.I4Ref(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kGetVideoQualityRange, [this](auto& c) { getVideoQualityRange(c.I4(0), c.I4Ref(1), c.I4Ref(2), c.I4Ref(3), c.I4Ref(4), c.I4Ref(5)); });
    add(kSetVideoQuality, [this](auto& c) { setVideoQuality(c.I4(0), c.I4(1), c.I4Ref(2)); });
    add(kGetVideoQuality, [this](auto& c) { getVideoQuality(c.I4(0), c.I4Ref(1), c.I4Ref(2)); });
    add(kDisableOSDMenu, [this](auto& c) { disableOSDMenu(c.I4Ref(0)); });
    add(kSetCompressionFormat, [this](auto& c) { setCompressionFormat(c.I4(0), c.I4Ref(1)); });
    add(kSetTextOverlay, [this](auto& c) { setTextOverlay(c.I4(0), c.I4Ref(1)); });
    add(kEnumVideoDevice, [this](auto& c) { enumVideoDevice(c.I4Ref(0)); });
    add(kEnumAudioDevice, [this](auto& c) { enumAudioDevice(c.I4Ref(0)); });
    add(kEnumVideoEncoder, [this](auto& c) { enumVideoEncoder(c.I4Ref(0)); });
    add(kEnumAudioEncoder, [this](auto& c) { enumAudioEncoder(c.I4Ref(0)); });
    // The device and encoder setters take position 0 alone; the class id behind it is left unread.
    add(kSetVideoDevice, [this](auto& c) { setVideoDevice(c.Bstr(0)); });
    add(kSetAudioDevice, [this](auto& c) { setAudioDevice(c.Bstr(0)); });
    add(kSetVideoEncoder, [this](auto& c) { setVideoEncoder(c.Bstr(0)); });
    add(kSetAudioEncoder, [this](auto& c) { setAudioEncoder(c.Bstr(0)); });
    add(kSetCapVideoFormat, [this](auto& c) { setCapVideoFormat(c.I4(0), c.I4(1), c.I4(2)); });
    add(kSetCapAudioFormat, [this](auto& c) { setCapAudioFormat(c.I4(0), c.I4(1)); });
    add(kAddEffect, [this](auto& c) { AddEffect(c.Bool(0), c.I4Ref(1)); });
    // Colour and font handle travel as plain 32-bit numbers, because automation has no types for
    // them.
    add(kAttachText, [this](auto& c) { AttachText(c.Bool(0), c.I4(1), c.Bstr(2), c.I4(3), c.I4(4), c.I4Ref(5)); });
    add(kSetPosition, [this](auto& c) { SetPosition(c.Bool(0), c.I4(1), c.I4(2), c.I4(3), c.I4Ref(4)); });
    add(kShowEffect, [this](auto& c) { ShowEffect(c.Bool(0), c.I4(1), c.I4Ref(2)); });
    add(kHideEffect, [this](auto& c) { HideEffect(c.Bool(0), c.I4(1), c.I4Ref(2)); });
    add(kSetAudioBitRate, [this](auto& c) { setAudioBitRate(c.I4(0)); });
    add(kSetVideoIFrameInterval, [this](auto& c) { setVideoIFrameInterval(c.I4(0)); });
    add(kIsSignalChnl, [this](auto& c) { isSignalChnl(c.I4(0), c.I4Ref(1)); });
    add(kGetAVIVideoSourceSize, [this](auto& c) { getAVIVideoSourceSize(c.Bstr(0), c.I4Ref(1), c.I4Ref(2), c.I4Ref(3)); });
    add(kDropExtraAudio, [this](auto& c) { dropExtraAudio(c.Bool(0), c.I4Ref(1)); });
    // The four colour values are 16-bit references, unlike the 32-bit ones used elsewhere, so
    // I2Ref must stay: writing 32 bits would overrun the host's variables.
    add(kSetDefaultColorSpace, [this](auto& c) { SetDefaultColorSpace(c.I2Ref(0), c.I2Ref(1), c.I2Ref(2), c.I2Ref(3), c.I4Ref(4)); });
    add(kSetRecFrameRate, [this](auto& c) { setRecFrameRate(c.I4(0), c.I4Ref(1)); });
}

// ---- Methods ----------------------------------------------------------------------

void CMediaPilotCtrl::getChnnlMaxMin(LONG* plgChnlMax, LONG* plgChnnlMin, LONG* lRetCode)
{
    // The host's own pointers go straight to the engine function, which fills in the values and
    // the return code; most methods below work in the same way.
    GetChannelRange(plgChnlMax, plgChnnlMin, lRetCode);
}
void CMediaPilotCtrl::getChnl(LONG* plChnl, LONG* lRetCode) { GetChannel(plChnl, lRetCode); }
void CMediaPilotCtrl::getCountryCode(LONG* plCountryCode, LONG* lRetCode) { GetCountryCode(plCountryCode, lRetCode); }
void CMediaPilotCtrl::setChnl(LONG lChannel, LONG* lRetCode) { SetChannel(lChannel, lRetCode); }
void CMediaPilotCtrl::putCountryCode(LONG lCountryCode, LONG* lRetCode) { PutCountryCode(lCountryCode, lRetCode); }
void CMediaPilotCtrl::putAudioMono(VARIANT_BOOL fMono, LONG* lRetCode) { SetAudioMono(fMono, lRetCode); }
void CMediaPilotCtrl::getAudioMono(VARIANT_BOOL* fMono, LONG* lRetCode) { GetAudioMono(fMono, lRetCode); }
void CMediaPilotCtrl::putAudioEnable(VARIANT_BOOL fEnable, LONG* lRetCode) { SetAudioEnable(fEnable, lRetCode); }
void CMediaPilotCtrl::getAudioEnable(VARIANT_BOOL* fEnable, LONG* lRetCode) { GetAudioEnable(fEnable, lRetCode); }

void CMediaPilotCtrl::initPrvFilter(VARIANT_BOOL fRecOverlayText, LONG* lRetCode)
{
    // Automation's true is -1; the engine's flag is stored as 1 or 0.
    g_Engine.fRecOverlayText = fRecOverlayText ? 1 : 0;
    // The old graphs go before a new preview is built. ReleaseDS also turns audio back on and sets
    // the mix level to 1.0, so a host must set these again after this call.
    ReleaseDS();
    InitPreview(lRetCode);
}

// Unlike the preview and playback initialisers, this does not call ReleaseDS, so graphs that are
// already up stay in place.
void CMediaPilotCtrl::initDsRec(BSTR szRecFileName, LONG* lRetCode) { InitRecord(Text(szRecFileName), lRetCode); }

void CMediaPilotCtrl::initDsPlayFile(BSTR szPlayFileName, LONG* lRetCode)
{
    // Playback starts from torn-down graphs too, so opening a file ends a running preview.
    ReleaseDS();
    BuildPlaybackGraph(Text(szPlayFileName), lRetCode);
}

void CMediaPilotCtrl::playDsFile(LONG* lRetCode) { RunPlaybackGraph(lRetCode); }
void CMediaPilotCtrl::pauseFilePlay(LONG* lRetCode) { PausePlayback(lRetCode); }
void CMediaPilotCtrl::stopFilePlay(LONG* lRetCode) { StopPlayback(lRetCode); }
void CMediaPilotCtrl::runFilePlay(LONG* lRetCode) { RunPlayback(lRetCode); }
void CMediaPilotCtrl::getAvailableTVFormat(LONG*, LONG*) {}
void CMediaPilotCtrl::getTVFormat(LONG* lTVFormat, LONG* lRetCode) { GetTunerFormat(lTVFormat, lRetCode); }
void CMediaPilotCtrl::putTVFormat(LONG lPutTVFormat, LONG* lRetCode) { PutTunerFormat(lPutTVFormat, lRetCode); }

void CMediaPilotCtrl::getXbarPinCnt(LONG* lOutputCnt, LONG* lInputCnt, LONG* lRetCode)
{
    GetCrossbarPinCounts(lOutputCnt, lInputCnt, lRetCode);
}

void CMediaPilotCtrl::routeXbarPin(LONG lOutputIndex, LONG lInputIndex, LONG* lRetCode)
{
    RouteCrossbarPin(lOutputIndex, lInputIndex, lRetCode);
}

void CMediaPilotCtrl::showVideoWND(LONG hWnd, LONG* lRetCode)
{
    // Going through an unsigned 32-bit type prevents sign extension when the value is widened to a
    // handle: -16 is passed on as 0xFFFFFFF0.
    AttachVideoWindow(HandleFromId<HWND>(static_cast<std::uint32_t>(hWnd)), lRetCode);
}

void CMediaPilotCtrl::enableOSDMenu(LONG* lRetCode) { EnableOsd(lRetCode); }

// Called by the host, by both initialisers and after a lost device. Audio and mix level are reset
// before the teardown, while the graphs are still there to receive them.
void CMediaPilotCtrl::ReleaseDS()
{
    // Takes both return codes unread: the teardown goes ahead whatever they say, for instance when
    // no graph was built.
    LONG dropped = 0;
    SetAudioEnable(VARIANT_TRUE, &dropped);
    PutRecordMixLevel(1.0, &dropped);
    TearDownGraphs();
    // Later notices still reach this control.
    SetEngineNotifyWindow(m_notifyWnd.Handle());
}

void CMediaPilotCtrl::ResizeWindow(LONG, LONG) {}
void CMediaPilotCtrl::ToPaint() {}
void CMediaPilotCtrl::enableRecProc(VARIANT_BOOL, LONG* lRetCode) { PrepareEncoder(lRetCode); }

void CMediaPilotCtrl::getDisplayVideoSize(LONG* plVideoWidth, LONG* plVideoHeigh, LONG* lRetCode)
{
    *plVideoWidth = 0;
    *plVideoHeigh = 0;
    *lRetCode = -1;
}

void CMediaPilotCtrl::getRecShowSize(LONG* plWidth, LONG* plHeigh, LONG* lRetCode)
{
    GetRecordShowSize(plWidth, plHeigh, lRetCode);
}

void CMediaPilotCtrl::putCompressQuality(LONG lQualityLevel, LONG* lRetCode)
{
    StoreCompressQuality(lQualityLevel, lRetCode);
}

void CMediaPilotCtrl::putDisplayVideoSize(LONG lVideoWidth, LONG lVideoHeigh, LONG* lRetCode)
{
    PutDisplayVideoSize(lVideoWidth, lVideoHeigh, lRetCode);
}

void CMediaPilotCtrl::putRecShowSize(LONG lWidth, LONG lHeight, LONG* lRetCode)
{
    // The size is stored in any case, while the return code speaks only for the write to the
    // encoder. A -1 therefore does not undo the stored size.
    StoreRecordShowSize(lWidth, lHeight);
    WriteEncoderResize(lWidth, lHeight, lRetCode);
}

// Gives the control its notify window and resets the engine. It may be called again, and it works
// without activation; the first two arguments are not used.
void CMediaPilotCtrl::initDShow(LONG, LONG, LONG* lRetCode)
{
    // The previous window goes first, so a repeated call does not leave two windows reporting to
    // one control.
    m_notifyWnd.Destroy();
    // An inactive control has no window of its own, so the desktop serves as parent.
    // InPlaceDeactivate checks this parent to decide whether the notify window must be moved.
    HWND parent = m_hWnd != nullptr ? m_hWnd : GetDesktopWindow();
    // The window keeps a bare pointer to the control, which is why the destructor has to destroy
    // the window.
    if (m_notifyWnd.Create(parent)) m_notifyWnd.SetCallback(ControlMessageCallback, this);
    *lRetCode = -1;
    // Passes null when the control is not active, leaving the engine without an owner window from
    // here.
    ResetEngineDefaults(m_hWnd, lRetCode);
    // Done after the reset, so that this control's window is the one in force whatever the reset
    // did to it.
    SetEngineNotifyWindow(m_notifyWnd.Handle());
}

void CMediaPilotCtrl::getRecMixLevel(DOUBLE* dbLevel, LONG* lRetCode) { GetRecordMixLevel(dbLevel, lRetCode); }
void CMediaPilotCtrl::putRecMixLevel(DOUBLE dbLevel, LONG* lRetCode) { PutRecordMixLevel(dbLevel, lRetCode); }
void CMediaPilotCtrl::getPlyFlDurTime(LONG* lDurTim, LONG* lRetCode) { GetPlaybackDuration(lDurTim, lRetCode); }
void CMediaPilotCtrl::getCurtPlyFlyPosTime(LONG* lCurTime, LONG* lRetCode) { GetPlaybackPosition(lCurTime, lRetCode); }
void CMediaPilotCtrl::putPlyFlPosTime(LONG lTimPos, LONG* lRetCode) { SetPlaybackPosition(lTimPos, lRetCode); }
// A null path reaches the engine as empty text, as with the other file and device names.
void CMediaPilotCtrl::stillTapToDisk(BSTR szGrabPath, LONG* lRetCode) { GrabStillToBmp(Text(szGrabPath), lRetCode); }

void CMediaPilotCtrl::getVideoSourceSize(LONG* lVideoWidth, LONG* lVideoHeight, LONG* lRetCode)
{
    GetVideoSourceSize(lVideoWidth, lVideoHeight, lRetCode);
}

void CMediaPilotCtrl::getVideoQualityRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                                           LONG* pDefault, LONG* lRetCode)
{
    GetProcAmpRange(Property, pMin, pMax, pSteppingDelta, pDefault, lRetCode);
}

void CMediaPilotCtrl::setVideoQuality(LONG Property, LONG lValue, LONG* lRetCode)
{
    SetProcAmpValue(Property, lValue, lRetCode);
}

void CMediaPilotCtrl::getVideoQuality(LONG Property, LONG* lValue, LONG* lRetCode)
{
    GetProcAmpValue(Property, lValue, lRetCode);
}

void CMediaPilotCtrl::disableOSDMenu(LONG* lRetCode) { DisableOsd(lRetCode); }
void CMediaPilotCtrl::setCompressionFormat(LONG lgFomateID, LONG* lRetCode) { WriteEncoderCodecId(lgFomateID, lRetCode); }
void CMediaPilotCtrl::setTextOverlay(LONG, LONG* lRetCode) { *lRetCode = -1; }
void CMediaPilotCtrl::enumVideoDevice(LONG* lRetCode)
{
    // The events have fired by the time this returns, so the host's handlers run before it sees
    // the return code.
    ReportTo(m_notifyWnd.Handle(), [&] { EnumVideoDevices(lRetCode); });
}

void CMediaPilotCtrl::enumAudioDevice(LONG* lRetCode)
{
    ReportTo(m_notifyWnd.Handle(), [&] { EnumAudioDevices(lRetCode); });
}

void CMediaPilotCtrl::enumVideoEncoder(LONG* lRetCode)
{
    ReportTo(m_notifyWnd.Handle(), [&] { EnumVideoEncoders(lRetCode); });
}

void CMediaPilotCtrl::enumAudioEncoder(LONG* lRetCode)
{
    ReportTo(m_notifyWnd.Handle(), [&] { EnumAudioEncoders(lRetCode); });
}
// These four setters only store a name and have no return code, so a name that fits no device is
// not reported here.
void CMediaPilotCtrl::setVideoDevice(BSTR szVideoDevice) { StoreVideoDeviceName(Text(szVideoDevice)); }
void CMediaPilotCtrl::setAudioDevice(BSTR szAudioDevice) { StoreAudioDeviceName(Text(szAudioDevice)); }
void CMediaPilotCtrl::setVideoEncoder(BSTR szVideoEncoder) { StoreVideoEncoderName(Text(szVideoEncoder)); }
void CMediaPilotCtrl::setAudioEncoder(BSTR szAudioEncoder) { StoreAudioEncoderName(Text(szAudioEncoder)); }

void CMediaPilotCtrl::setCapVideoFormat(LONG lWidth, LONG lHeight, LONG lMediaType)
{
    StoreCaptureVideoFormat(lWidth, lHeight, lMediaType);
}

void CMediaPilotCtrl::setCapAudioFormat(LONG lSampleRate, LONG lChannels)
{
    StoreCaptureAudioFormat(lSampleRate, lChannels);
}

// Only this call passes the capture flag on. The overlay calls below drop it and go by the id
// alone, so a host must keep the id it gets here.
void CMediaPilotCtrl::AddEffect(VARIANT_BOOL bCapture, LONG* lRetValue) { AddOverlayEffect(bCapture, lRetValue); }

void CMediaPilotCtrl::AttachText(VARIANT_BOOL, LONG iID, BSTR szTextcontent, LONG crColor, LONG hFont,
                                 LONG* lRetValue)
{
    // The text goes on as it came, without Text(), so a null string stays null and is not turned
    // into an empty one.
    AttachOverlayText(iID, szTextcontent, crColor, hFont, lRetValue);
}

void CMediaPilotCtrl::SetPosition(VARIANT_BOOL, LONG iID, LONG dwLeft, LONG dwTop, LONG* lRetValue)
{
    SetOverlayPosition(iID, dwLeft, dwTop, lRetValue);
}

void CMediaPilotCtrl::ShowEffect(VARIANT_BOOL, LONG iID, LONG* lRetCode) { ShowOverlayEffect(iID, lRetCode); }
void CMediaPilotCtrl::HideEffect(VARIANT_BOOL, LONG iID, LONG* lRetCode) { HideOverlayEffect(iID, lRetCode); }
// Written straight into the shared engine state, so it applies to every control in the process.
void CMediaPilotCtrl::setAudioBitRate(LONG lBitRate) { g_Engine.lAudioBitRate = lBitRate; }
void CMediaPilotCtrl::setVideoIFrameInterval(LONG lInterval) { StoreIFrameInterval(lInterval); }
void CMediaPilotCtrl::isSignalChnl(LONG lChnl, LONG* lRetCode) { IsSignalLocked(lChnl, lRetCode); }

void CMediaPilotCtrl::getAVIVideoSourceSize(BSTR szAVIFile, LONG* lWidth, LONG* lHeight, LONG* lRetCode)
{
    GetAviVideoSize(Text(szAVIFile), lWidth, lHeight, lRetCode);
}

// Comparing with 0 accepts any nonzero value as true, automation's -1 as well as a plain 1.
void CMediaPilotCtrl::dropExtraAudio(VARIANT_BOOL bDrop, LONG* lRetCode) { StoreDropExtraAudio(bDrop != 0, lRetCode); }

// The leading :: selects the engine's function of the same name. Without it the call would find
// this method again and recurse until the stack runs out.
void CMediaPilotCtrl::SetDefaultColorSpace(SHORT* iBrightness, SHORT* iHue, SHORT* iContrast, SHORT* iSaturation,
                                           LONG* lRetCode)
{
    ::SetDefaultColorSpace(iBrightness, iHue, iContrast, iSaturation, lRetCode);
}

void CMediaPilotCtrl::setRecFrameRate(LONG lFrameRate, LONG* lRetCode) { SetRecordFrameRate(lFrameRate, lRetCode); }

// ---- The engine's notices ---------------------------------------------------------

void ControlMessageCallback(void* control, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The pointer is the one initDShow registered, and it was a CMediaPilotCtrl* before it became
    // void*, so this cast restores it exactly.
    static_cast<CMediaPilotCtrl*>(control)->OnEngineMessage(message, wParam, lParam);
}

// Runs on the thread that owns the notify window and translates messages into host events. The
// enumeration messages carry addresses in their parameters, so they can only be handled while the
// engine waits for the answer.
void CMediaPilotCtrl::OnEngineMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ENUM_VIDEO_DEVICE:
    case WM_ENUM_AUDIO_DEVICE: {
        // For devices wParam is the address of a record with name, PID and VID; for the encoders
        // below it is the address of the name itself. Mixing the two up would read text as a
        // record.
        const auto* record = reinterpret_cast<const CaptureDeviceRecord*>(wParam);
        // The argument order is the signature in the event interface, so the name, class id, size,
        // PID and VID must keep their places.
        m_events.Fire(message == WM_ENUM_VIDEO_DEVICE ? kOnEnumVideoDevice : kOnEnumAudioDevice,
                      {com::Arg(record->szName), com::Arg(ClassIdArg(lParam)), com::Arg(kClassIdSize),
                       com::Arg(static_cast<const char16_t*>(record->szPID)),
                       com::Arg(static_cast<const char16_t*>(record->szVID))});
        break;
    }
    case WM_ENUM_VIDEO_ENCODER:
    case WM_ENUM_AUDIO_ENCODER:
        m_events.Fire(message == WM_ENUM_VIDEO_ENCODER ? kOnEnumVideoEncoder : kOnEnumAudioEncoder,
                      {com::Arg(reinterpret_cast<const char16_t*>(wParam)), com::Arg(ClassIdArg(lParam)),
                       com::Arg(kClassIdSize)});
        break;
    case WM_GRAPH_NOTIFY:
        OnGraphNotify();
        break;
    case WM_PLAY_GRAPH_NOTIFY:
        OnPlayGraphNotify();
        break;
    default:
        break;
    }
}

// Empties the capture graph's event queue and acts only on a fatal error or the loss of the video
// source. The teardown waits until the loop has ended, because the loop still uses the graph's
// event interface.
void CMediaPilotCtrl::OnGraphNotify()
{
    // A notice can still be waiting in the message queue after its graph has been torn down; there
    // is nothing to read then.
    if (g_Engine.pMediaEvent == nullptr) return;
    bool lost = false;
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    // One message can stand for several events, so the queue is read until it is empty; the
    // timeout of 0 keeps the host thread from waiting. Testing lost first means no further event
    // is fetched and then left unfreed.
    while (!lost && g_Engine.pMediaEvent->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        if (code == EC_ERRORABORT) lost = true;
        // Removed (0), and the capture device itself.
        if (code == EC_DEVICE_LOST && param2 == 0 &&
            com::SameObject(reinterpret_cast<IUnknown*>(param1), g_Engine.pVideoSource))
            lost = true;
        // Must come after the comparison: param1 is an interface pointer, and this call releases
        // it. It is needed for every event fetched, including the one that ends the loop.
        g_Engine.pMediaEvent->FreeEventParams(code, param1, param2);
    }
    // A device that has come back (param2 of 1) or another device going away ends here without any
    // effect on the graphs.
    if (!lost) return;
    // Finished before the event fires, so a handler may start a new preview at once without this
    // teardown destroying it.
    ReleaseDS();
    m_events.Fire(kOnVideoCaptureError,
                  {com::Arg(static_cast<const char16_t*>(g_Engine.szVideoDevice)), com::Arg(static_cast<LONG*>(nullptr)),
                   com::Arg(static_cast<LONG>(0))});
}

// Drains the playback graph's queue up to its end or an abort. It neither stops the graph nor
// raises an event, so a host learns of the end by asking for the position.
void CMediaPilotCtrl::OnPlayGraphNotify()
{
    if (g_Engine.pPlayGraph == nullptr) return;
    // The interface is fetched for each notice and released on every way out, so no reference
    // outlasts the playback graph.
    com::ComPtr<IMediaEvent> events;
    if (FAILED(g_Engine.pPlayGraph->QueryInterface(IID_IMediaEvent, events.PutVoid()))) return;
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    while (events->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        // Freed before the test, so leaving the loop loses nothing; the code is a plain number and
        // stays valid.
        events->FreeEventParams(code, param1, param2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
    }
}

// ---- The property page ------------------------------------------------------------

CUnknown* CMediaPilotPropPage::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    // Follows the control's pattern: no memory means a null result and E_OUTOFMEMORY through phr.
    auto* page = new (std::nothrow) CMediaPilotPropPage(outer);
    if (page == nullptr) *phr = E_OUTOFMEMORY;
    return page;
}

CMediaPilotPropPage::CMediaPilotPropPage(IUnknown* outer) : CUnknown("CMediaPilotPropPage", outer) {}

CMediaPilotPropPage::~CMediaPilotPropPage()
{
    // A frame that let go without deactivating: the window goes too.
    if (m_dialog != nullptr) Deactivate();
}

STDMETHODIMP CMediaPilotPropPage::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMediaPilotPropPage::SetPageSite(IPropertyPageSite* site)
{
    // A page has one site from its frame until the frame takes it back.
    if (site != nullptr && m_site) return E_UNEXPECTED;
    // Assigning null is how the frame takes its site back, after which another may be set.
    m_site = com::ComPtr<IPropertyPageSite>(site);
    return S_OK;
}

// Builds the page's window inside the frame. Exceptions from the form library are turned into
// result codes here, because they must not cross a COM call.
STDMETHODIMP CMediaPilotPropPage::Activate(HWND parent, const RECT* rect, BOOL)
{
    if (rect == nullptr) return E_POINTER;
    if (parent == nullptr || !IsWindow(parent)) return E_INVALIDARG;
    // Activating twice without Deactivate in between is refused; it would overwrite the pointer
    // and leak the first form.
    if (m_dialog != nullptr) return E_UNEXPECTED;
    try {
        // Dialog 200: a child of the frame's page area, hidden until the
        // frame shows it, and nothing on it.
        m_dialog = vcl::MakeForm<TForm>(nullptr);
        m_dialog->SetName("MediaPilotPropPage");
        m_dialog->SetBorderStyle(bsNone);
        m_dialog->SetCaption(mediapilot::LoadText(mediapilot::kIdsPropPageCaption));
        // Set before the handle is asked for, so the window is created as a child of the frame
        // from the start.
        m_dialog->SetParentWindow(parent);
        m_dialog->SetBounds(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
        // Reading the handle makes the form library create the window now. A failure thus falls
        // inside the try block and is reported by Activate, not by a later Show.
        m_dialog->Handle();
    } catch (const std::bad_alloc&) {
        // Deletes a half-built form. If the form was never made, the pointer is still null and the
        // call does nothing; its result is ignored on purpose of returning the real error.
        Deactivate();
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        Deactivate();
        return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CMediaPilotPropPage::Deactivate()
{
    if (m_dialog == nullptr) return E_UNEXPECTED;
    // The pointer is emptied before the form is destroyed, so nothing reached from its destructor
    // finds it, and the page can be activated again.
    delete std::exchange(m_dialog, nullptr);
    return S_OK;
}

STDMETHODIMP CMediaPilotPropPage::GetPageInfo(PROPPAGEINFO* info)
{
    if (info == nullptr) return E_POINTER;
    *info = PROPPAGEINFO{};
    // The structure has just been zeroed, so the description and help fields stay null and the
    // frame does not try to free them.
    info->cb = sizeof *info;
    const std::u16string title = win32::ToUtf16(mediapilot::LoadText(mediapilot::kIdsPropPageCaption));
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((title.size() + 1) * sizeof(OLECHAR)));
    if (info->pszTitle == nullptr) return E_OUTOFMEMORY;
    // The terminator is copied too: a 5-letter title takes 6 units. The frame owns the text and
    // frees it with CoTaskMemFree.
    std::copy(title.c_str(), title.c_str() + title.size() + 1, info->pszTitle);
    info->size = mediapilot::kPropPageDialogSize;
    return S_OK;
}

void CMediaPilotPropPage::ReleaseObjects() { m_objects.clear(); }

STDMETHODIMP CMediaPilotPropPage::SetObjects(ULONG count, IUnknown** objects)
{
    // By the interface's convention a count of 0 means letting go of the objects, so the array is
    // not looked at and may be null.
    if (count == 0) {
        ReleaseObjects();
        return S_OK;
    }
    if (objects == nullptr) return E_POINTER;
    // Every entry is checked before anything is released, so a refused call leaves the previous
    // objects in place.
    for (ULONG i = 0; i < count; ++i)
        if (objects[i] == nullptr) return E_POINTER;
    ReleaseObjects();
    for (ULONG i = 0; i < count; ++i) m_objects.emplace_back(objects[i]);
    return S_OK;
}

STDMETHODIMP CMediaPilotPropPage::Show(UINT command)
{
    if (m_dialog == nullptr) return E_UNEXPECTED;
    // The show variants are treated alike, with or without activation; other commands, such as
    // minimising, make no sense for a child page and are refused.
    switch (command) {
    case SW_HIDE: m_dialog->Hide(); return S_OK;
    case SW_SHOW:
    case SW_SHOWNORMAL:
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE: m_dialog->Show(); return S_OK;
    default: return E_INVALIDARG;
    }
}

STDMETHODIMP CMediaPilotPropPage::Move(const RECT* rect)
{
    if (rect == nullptr) return E_POINTER;
    if (m_dialog == nullptr) return E_UNEXPECTED;
    // The frame gives edges while SetBounds takes a size: left 8 and right 208 make a width of
    // 200.
    m_dialog->SetBounds(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    return S_OK;
}

// Nothing on the page can change.
STDMETHODIMP CMediaPilotPropPage::IsPageDirty() { return S_FALSE; }
// Succeeds with nothing to write, so a frame that applies all its pages together is not stopped by
// this one.
STDMETHODIMP CMediaPilotPropPage::Apply() { return S_OK; }
// The help file is not installed.
STDMETHODIMP CMediaPilotPropPage::Help(LPCOLESTR) { return E_NOTIMPL; }
// No control on the page takes keys.
STDMETHODIMP CMediaPilotPropPage::TranslateAccelerator(MSG* message) { return message ? S_FALSE : E_POINTER; }
