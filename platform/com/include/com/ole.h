// Controls in a container: the object's side of in-place activation
// (IOleObject, IOleInPlaceObject), the container's side (IOleClientSite,
// IOleInPlaceSite), drawing into a device context (IViewObject), and keeping
// properties in a property bag (IPersistPropertyBag).
//
// What the suite's controls and their tests use: activation with a window of
// the control's own inside the container's window. Monikers, data objects,
// advise sinks, verbs' enumeration, frames and undo are named only where a
// method's signature needs them, as incomplete types; the methods that take
// them may answer E_NOTIMPL.
#pragma once

#include "com/objbase.h"
#include "com/unknown.h"
#include "win32/message.h"
#include "win32/types.h"

// IViewObject::Draw takes its bounds in this type, while the in-place methods take RECT. The two
// are separate types, so a rectangle has to be copied field by field between them.
struct RECTL {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using SIZEL = SIZE;

// Verbs of IOleObject::DoVerb.
inline constexpr LONG OLEIVERB_PRIMARY = 0;
// Negative numbers are the verbs predefined by OLE; an object's own verbs count up from 0, the
// primary one.
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_OPEN = -2;
inline constexpr LONG OLEIVERB_HIDE = -3;
// Activates in place and also shows the control's own tools, whereas OLEIVERB_INPLACEACTIVATE
// stops once the window is active in place.
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr LONG OLEIVERB_DISCARDUNDOSTATE = -6;

inline constexpr DWORD DVASPECT_CONTENT = 1;

// These are alternatives, not flags, and 0 is a real choice: a container that passes 0 to Close
// asks for changed data to be saved.
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
inline constexpr DWORD OLECLOSE_PROMPTSAVE = 2;

inline constexpr DWORD USERCLASSTYPE_FULL = 1;
inline constexpr DWORD USERCLASSTYPE_SHORT = 2;
inline constexpr DWORD USERCLASSTYPE_APPNAME = 3;

inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = com::detail::Code(0x80040003);
inline constexpr HRESULT OLE_E_NOT_INPLACEACTIVE = com::detail::Code(0x80040010);
inline constexpr HRESULT DV_E_DVASPECT = com::detail::Code(0x8004006B);
// A success code, so it needs no cast from unsigned. It tells the DoVerb caller that the verb
// number was unknown and the primary verb was carried out instead; OLEOBJ_E_INVALIDVERB means that
// nothing was done.
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = 0x00040180;
inline constexpr HRESULT OLEOBJ_E_INVALIDVERB = com::detail::Code(0x80040181);

DEFINE_GUID(IID_IOleObject, 0x00000112, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceObject, 0x00000113, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// IOleInPlaceObject and IOleInPlaceSite both derive from IOleWindow, but inheritance does not make
// QueryInterface answer this IID. An implementation has to test for it beside the derived one.
DEFINE_GUID(IID_IOleWindow, 0x00000114, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleClientSite, 0x00000118, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceSite, 0x00000119, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IViewObject, 0x0000010D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersistPropertyBag, 0x37D84F60, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);

// As these types are incomplete, a pointer to one can be passed on or compared with null, but no
// method can be called through it, not even Release, and it does not convert to IUnknown*.
struct IMoniker;
struct IOleContainer;
struct IDataObject;
struct IEnumOLEVERB;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IPropertyBag;  // dshow/devenum.h
struct IErrorLog;
struct LOGPALETTE;
struct DVTARGETDEVICE;

// The caller of GetWindowContext sets cb to the size of the structure before the call. The number
// of entries in the haccel table is in cAccelEntries.
struct OLEINPLACEFRAMEINFO {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HANDLE haccel;
    UINT cAccelEntries;
};

// Methods are called through their position in the virtual table, also across separately built
// server libraries, so the order of declarations in these interfaces must not change and nothing
// may be inserted.
struct IOleWindow : IUnknown {
    STDMETHOD(GetWindow)(HWND* window) PURE;
    STDMETHOD(ContextSensitiveHelp)(BOOL enterMode) PURE;

protected:
    // Protected and not virtual, so deleting through an interface pointer does not compile; an
    // object's life ends through Release.
    ~IOleWindow() = default;
};

// The container's document and frame windows, known here only as windows:
// their border, menu and active-object methods are not used.
struct IOleInPlaceUIWindow : IOleWindow {
protected:
    ~IOleInPlaceUIWindow() = default;
};
struct IOleInPlaceFrame : IOleInPlaceUIWindow {
protected:
    ~IOleInPlaceFrame() = default;
};

struct IOleInPlaceObject : IOleWindow {
    // Ends the whole in-place session, including any active user interface, while UIDeactivate
    // takes away only the interface and leaves the object active in place.
    STDMETHOD(InPlaceDeactivate)() PURE;
    STDMETHOD(UIDeactivate)() PURE;
    // Where the object's window goes in the container's window, and the
    // part of it that shows.
    STDMETHOD(SetObjectRects)(const RECT* position, const RECT* clip) PURE;
    STDMETHOD(ReactivateAndUndo)() PURE;

protected:
    ~IOleInPlaceObject() = default;
};

// The object calls this side to reach its container, having received the pointer through
// IOleObject::SetClientSite.
struct IOleClientSite : IUnknown {
    STDMETHOD(SaveObject)() PURE;
    STDMETHOD(GetMoniker)(DWORD assign, DWORD which, IMoniker** moniker) PURE;
    STDMETHOD(GetContainer)(IOleContainer** container) PURE;
    STDMETHOD(ShowObject)() PURE;
    STDMETHOD(OnShowWindow)(BOOL show) PURE;
    STDMETHOD(RequestNewObjectLayout)() PURE;

protected:
    ~IOleClientSite() = default;
};

struct IOleInPlaceSite : IOleWindow {
    // S_FALSE means that activation is refused, so the answer must be compared with S_OK;
    // SUCCEEDED would take the refusal for consent. The object asks this before it calls
    // OnInPlaceActivate.
    STDMETHOD(CanInPlaceActivate)() PURE;
    STDMETHOD(OnInPlaceActivate)() PURE;
    STDMETHOD(OnUIActivate)() PURE;
    // The frame and document pointers come back with references that the caller must release. The
    // document is null when the document window is also the frame window.
    STDMETHOD(GetWindowContext)(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                RECT* clip, OLEINPLACEFRAMEINFO* frameInfo) PURE;
    STDMETHOD(Scroll)(SIZE extent) PURE;
    STDMETHOD(OnUIDeactivate)(BOOL undoable) PURE;
    // Pairs with OnInPlaceActivate, once the object has left the in-place state.
    STDMETHOD(OnInPlaceDeactivate)() PURE;
    STDMETHOD(DiscardUndoState)() PURE;
    STDMETHOD(DeactivateAndUndo)() PURE;
    // A request, not a notice of a finished move: the container decides on the rectangle and
    // answers by calling SetObjectRects, which may come before this call returns.
    STDMETHOD(OnPosRectChange)(const RECT* position) PURE;

protected:
    ~IOleInPlaceSite() = default;
};

struct IOleObject : IUnknown {
    // The object keeps a reference on the site and drops the one it held before. Passing null
    // makes it let go, which breaks the reference cycle between container and object at teardown.
    STDMETHOD(SetClientSite)(IOleClientSite* site) PURE;
    STDMETHOD(GetClientSite)(IOleClientSite** site) PURE;
    STDMETHOD(SetHostNames)(LPCOLESTR containerApp, LPCOLESTR containerObject) PURE;
    STDMETHOD(Close)(DWORD saveOption) PURE;
    STDMETHOD(SetMoniker)(DWORD which, IMoniker* moniker) PURE;
    STDMETHOD(GetMoniker)(DWORD assign, DWORD which, IMoniker** moniker) PURE;
    STDMETHOD(InitFromData)(IDataObject* data, BOOL creation, DWORD reserved) PURE;
    STDMETHOD(GetClipboardData)(DWORD reserved, IDataObject** data) PURE;
    // The position is in pixels, relative to the parent window.
    STDMETHOD(DoVerb)(LONG verb, MSG* message, IOleClientSite* activeSite, LONG index, HWND parent,
                      const RECT* position) PURE;
    STDMETHOD(EnumVerbs)(IEnumOLEVERB** verbs) PURE;
    STDMETHOD(Update)() PURE;
    // Answers S_OK when up to date and S_FALSE when not, so SUCCEEDED cannot tell the two apart.
    STDMETHOD(IsUpToDate)() PURE;
    STDMETHOD(GetUserClassID)(CLSID* clsid) PURE;
    // The text is task memory that the caller frees with CoTaskMemFree.
    STDMETHOD(GetUserType)(DWORD form, LPOLESTR* userType) PURE;
    // Sizes are in units of 0.01 mm, not pixels. An inch is 2540 units, so at 96 dots per inch a
    // width of 192 pixels is 192 * 2540 / 96 = 5080.
    STDMETHOD(SetExtent)(DWORD aspect, SIZEL* size) PURE;
    STDMETHOD(GetExtent)(DWORD aspect, SIZEL* size) PURE;
    // The number stored in connection is what Unadvise needs later to end this link.
    STDMETHOD(Advise)(IAdviseSink* sink, DWORD* connection) PURE;
    STDMETHOD(Unadvise)(DWORD connection) PURE;
    STDMETHOD(EnumAdvise)(IEnumSTATDATA** advise) PURE;
    STDMETHOD(GetMiscStatus)(DWORD aspect, DWORD* status) PURE;
    STDMETHOD(SetColorScheme)(LOGPALETTE* palette) PURE;

protected:
    ~IOleObject() = default;
};

struct IViewObject : IUnknown {
    // Draws the object's picture into `draw` over `bounds`.
    STDMETHOD(Draw)(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDevice, HDC draw,
                    const RECTL* bounds, const RECTL* windowBounds, BOOL (*keepGoing)(ULONG_PTR), ULONG_PTR argument)
        PURE;
    STDMETHOD(GetColorSet)(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDevice,
                           LOGPALETTE** colors) PURE;
    // Stores a key that must be handed to Unfreeze to let the picture change again.
    STDMETHOD(Freeze)(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) PURE;
    STDMETHOD(Unfreeze)(DWORD freeze) PURE;
    STDMETHOD(SetAdvise)(DWORD aspects, DWORD flags, IAdviseSink* sink) PURE;
    STDMETHOD(GetAdvise)(DWORD* aspects, DWORD* flags, IAdviseSink** sink) PURE;

protected:
    ~IViewObject() = default;
};

// A new object gets either InitNew or Load, not both: InitNew sets defaults when there is no saved
// state, Load reads it from the bag.
struct IPersistPropertyBag : IPersist {
    STDMETHOD(InitNew)() PURE;
    STDMETHOD(Load)(IPropertyBag* bag, IErrorLog* log) PURE;
    // With clearDirty false the object still counts as changed afterwards, as suits saving a copy.
    // With saveAll true it writes every property, even those still at their defaults.
    STDMETHOD(Save)(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) PURE;

protected:
    ~IPersistPropertyBag() = default;
};
