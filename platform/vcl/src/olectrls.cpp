/*
 * Hosts an in-process COM control inside a window of this library. The constructor creates the
 * object and gives it a Site, through which the control asks for its window and area. Creating the
 * window handle activates the control in place, Resize passes on new bounds, and losing the handle
 * deactivates it. Both TOleControl and Site change active_, since a control may also deactivate by
 * itself. The destructor undoes these steps in reverse, ending with the dispatch pointer.
 */
#include "vcl/olectrls.h"

#include "com/objbase.h"
#include "vcl/sysutils.h"

// The host's side of the conversation: its window and where the control
// goes in it. Lives as long as the host holds it or the control does.
class TOleControl::Site final : public IOleClientSite, public IOleInPlaceSite {
public:
    explicit Site(TOleControl* host) : host_(host) {}

    // Called when the host dies. The control may hold its reference longer, so the methods that
    // use host_ test it for null.
    void Detach() { host_ = nullptr; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown gets the IOleClientSite pointer every time, because COM compares objects by
        // that address. The casts matter: the two bases sit at different addresses in the object.
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *ppv = static_cast<IOleClientSite*>(this);
        } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
            *ppv = static_cast<IOleInPlaceSite*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IOleClientSite: no document to save, no moniker, no container.
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override
    {
        if (moniker != nullptr) *moniker = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** container) override
    {
        if (container != nullptr) *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleInPlaceSite: the host's window, the control filling it.
    STDMETHODIMP GetWindow(HWND* window) override
    {
        if (window == nullptr) return E_POINTER;
        *window = host_ != nullptr && host_->HandleAllocated() ? host_->Handle() : nullptr;
        return *window != nullptr ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // S_FALSE refuses activation as long as there is no window to put the control in.
    STDMETHODIMP CanInPlaceActivate() override { return host_ != nullptr && host_->HandleAllocated() ? S_OK : S_FALSE; }
    STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                  RECT* clip, OLEINPLACEFRAMEINFO* frameInfo) override
    {
        if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr) return E_POINTER;
        *frame = nullptr;
        *document = nullptr;
        if (host_ == nullptr) return E_FAIL;
        *position = *clip = host_->ClientArea();
        // The caller may leave frameInfo out. It is filled to say that there is no frame window
        // and there are no accelerators.
        if (frameInfo != nullptr) {
            frameInfo->fMDIApp = FALSE;
            frameInfo->hwndFrame = nullptr;
            frameInfo->haccel = nullptr;
            frameInfo->cAccelEntries = 0;
        }
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override
    {
        // Reached from inside Deactivate too, when the control reports back during
        // InPlaceDeactivate.
        if (host_ != nullptr) host_->active_ = false;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return E_NOTIMPL; }
    STDMETHODIMP OnPosRectChange(const RECT*) override { return S_OK; }

private:
    ~Site() = default;

    TOleControl* host_;
    // Starts at 1 for the reference held by the TOleControl, which its destructor gives back.
    ULONG refs_ = 1;
};

TOleControl::TOleControl(TComponent* owner, const CLSID& clsid, const char* name) : TWinControl(owner)
{
    void* p = nullptr;
    OleCheck(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p), name, "creating the control");
    dispatch_ = static_cast<IDispatch*>(p);
    // A control without IOleObject is still called through IDispatch; it
    // only never gets a window.
    void* ole = nullptr;
    if (SUCCEEDED(dispatch_->QueryInterface(IID_IOleObject, &ole))) {
        ole_ = static_cast<IOleObject*>(ole);
        site_ = new Site(this);
        // If the site is refused, ole_ goes back to null, which the other methods read as no
        // in-place support. site_ is kept until the destructor.
        if (FAILED(ole_->SetClientSite(site_))) {
            ole_->Release();
            ole_ = nullptr;
        }
    }
}

TOleControl::~TOleControl()
{
    Deactivate();
    if (ole_ != nullptr) {
        ole_->Close(OLECLOSE_NOSAVE);
        ole_->SetClientSite(nullptr);
        ole_->Release();
    }
    // Detached before the release, because the release need not be the last one.
    if (site_ != nullptr) {
        site_->Detach();
        site_->Release();
    }
    if (dispatch_ != nullptr) dispatch_->Release();
}

HWND TOleControl::ControlWindow() const
{
    if (!active_ || ole_ == nullptr) return nullptr;
    void* p = nullptr;
    if (FAILED(ole_->QueryInterface(IID_IOleInPlaceObject, &p))) return nullptr;
    auto* inPlace = static_cast<IOleInPlaceObject*>(p);
    HWND window = nullptr;
    if (FAILED(inPlace->GetWindow(&window))) window = nullptr;
    // Each successful QueryInterface added a reference, so it is released once the window is
    // known.
    inPlace->Release();
    return window;
}

void TOleControl::CreateHandle()
{
    const bool had = HandleAllocated();
    TWinControl::CreateHandle();
    // Activates only when this call made the handle. A repeated call, or a control without
    // IOleObject, stops here.
    if (had || !HandleAllocated() || ole_ == nullptr || active_) return;
    const RECT area = ClientArea();
    // Set before DoVerb, so calls coming back during activation already find the control active.
    // It is not set again on success, so a deactivation reported meanwhile is kept.
    active_ = true;
    // A control that cannot be active in place stays usable without a
    // window, as it was before the host had one.
    if (FAILED(ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_, 0, Handle(), &area))) active_ = false;
}

void TOleControl::DestroyHandle()
{
    // Done first, while the window that holds the control still exists.
    Deactivate();
    TWinControl::DestroyHandle();
}

void TOleControl::Resize()
{
    TWinControl::Resize();
    if (!active_ || ole_ == nullptr) return;
    void* p = nullptr;
    if (FAILED(ole_->QueryInterface(IID_IOleInPlaceObject, &p))) return;
    auto* inPlace = static_cast<IOleInPlaceObject*>(p);
    const RECT area = ClientArea();
    // Position and clip are the same rectangle, so the control fills the client area.
    inPlace->SetObjectRects(&area, &area);
    inPlace->Release();
}

void TOleControl::Deactivate()
{
    if (!active_ || ole_ == nullptr) return;
    void* p = nullptr;
    if (SUCCEEDED(ole_->QueryInterface(IID_IOleInPlaceObject, &p))) {
        auto* inPlace = static_cast<IOleInPlaceObject*>(p);
        inPlace->InPlaceDeactivate();
        inPlace->Release();
    }
    // Set here as well, for a control that lacks the interface or does not call
    // OnInPlaceDeactivate.
    active_ = false;
}
