// CMediaPilotCtrl: the MediaPilot control. Its dispatch interface
// _DMediaPilot (68 methods, each answering through its last long pointer)
// drives the process-wide engine (AuxFunc.h); its event interface
// _DMediaPilotEvents reports the devices and compressors the engine finds
// and the loss of the capture device.
//
// The control is apartment threaded: methods and events run on the host's
// thread. A container that activates it in place gives it a window of its
// own, a child of the container's: initDShow then makes the notify window
// its child and the engine's owner window. Without one (never activated, as
// CamWard hosts it) the notify window is a child of the desktop and the
// engine's owner window stays none.
//
// The engine is shared by every control of the process. Each control's
// notify window knows its own control: the engine's graph notices reach the
// control whose window the engine was given (the most recent initDShow or
// ReleaseDS), a control's enumerations report to that control itself, and a
// control that goes hands the engine's notices to the newest control left.
#pragma once

#include "MediaPilot/MediaPilot.h"
#include "NotifyWnd.h"
#include "com/connection.h"
#include "com/cunknown.h"
#include "com/dispatch.h"
#include "com/ole.h"
#include "com/proppage.h"

#include <vector>

class TForm;

class CMediaPilotCtrl final : public CUnknown,
                              public com::TableDispatch,
                              public com::ConnectionPointContainer,
                              public ISpecifyPropertyPages,
                              public IOleObject,
                              public IOleInPlaceObject,
                              public IViewObject,
                              public IPersistPropertyBag {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CMediaPilotCtrl() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ISpecifyPropertyPages: the one property page.
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IOleObject: in a container. In-place activation gives the control a
    // window of its own, a child of the container's window.
    STDMETHODIMP SetClientSite(IOleClientSite* site) override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP Close(DWORD saveOption) override;
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override;
    STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject** data) override;
    STDMETHODIMP DoVerb(LONG verb, MSG* message, IOleClientSite* activeSite, LONG index, HWND parent,
                        const RECT* position) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
    STDMETHODIMP Update() override { return S_OK; }
    STDMETHODIMP IsUpToDate() override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID* clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* userType) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP Advise(IAdviseSink*, DWORD* connection) override;
    STDMETHODIMP Unadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleInPlaceObject.
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP InPlaceDeactivate() override;
    STDMETHODIMP UIDeactivate() override { return S_OK; }
    STDMETHODIMP SetObjectRects(const RECT* position, const RECT* clip) override;
    STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

    // IViewObject: the control draws itself (OnDraw).
    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDevice, HDC draw,
                      const RECTL* bounds, const RECTL* windowBounds, BOOL (*keepGoing)(ULONG_PTR),
                      ULONG_PTR argument) override;
    STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) override;
    STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Unfreeze(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP SetAdvise(DWORD, DWORD, IAdviseSink*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAdvise(DWORD*, DWORD*, IAdviseSink**) override { return E_NOTIMPL; }

    // IPersistPropertyBag: the property exchange, which records only the
    // control's version, 1.0.
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP InitNew() override;
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    // The control's picture: the bounds filled with the white stock brush
    // and the ellipse inscribed in them.
    void OnDraw(HDC dc, const RECT& bounds);
    // The control's own window while it is in-place active, else none.
    HWND ControlWindow() const { return m_hWnd; }
    // The version the last property exchange read (the control's own when
    // none was read).
    LONG LoadedVersion() const { return m_loadedVersion; }

    // The methods of _DMediaPilot, by DISPID.
    void getChnnlMaxMin(LONG* plgChnlMax, LONG* plgChnnlMin, LONG* lRetCode);      // 1
    void getChnl(LONG* plChnl, LONG* lRetCode);                                    // 2
    void getCountryCode(LONG* plCountryCode, LONG* lRetCode);                      // 3
    void setChnl(LONG lChannel, LONG* lRetCode);                                   // 4
    void putCountryCode(LONG lCountryCode, LONG* lRetCode);                        // 5
    void putAudioMono(VARIANT_BOOL fMono, LONG* lRetCode);                         // 6
    void getAudioMono(VARIANT_BOOL* fMono, LONG* lRetCode);                        // 7
    void putAudioEnable(VARIANT_BOOL fEnable, LONG* lRetCode);                     // 8
    void getAudioEnable(VARIANT_BOOL* fEnable, LONG* lRetCode);                    // 9
    void initPrvFilter(VARIANT_BOOL fRecOverlayText, LONG* lRetCode);              // 10
    void initDsRec(BSTR szRecFileName, LONG* lRetCode);                            // 11
    void initDsPlayFile(BSTR szPlayFileName, LONG* lRetCode);                      // 12
    void playDsFile(LONG* lRetCode);                                               // 13
    void pauseFilePlay(LONG* lRetCode);                                            // 14
    void stopFilePlay(LONG* lRetCode);                                             // 15
    void runFilePlay(LONG* lRetCode);                                              // 16
    void getAvailableTVFormat(LONG* lAnalogAvailableFormat, LONG* lRetCode);       // 17
    void getTVFormat(LONG* lTVFormat, LONG* lRetCode);                             // 18
    void putTVFormat(LONG lPutTVFormat, LONG* lRetCode);                           // 19
    void getXbarPinCnt(LONG* lOutputCnt, LONG* lInputCnt, LONG* lRetCode);         // 20
    void routeXbarPin(LONG lOutputIndex, LONG lInputIndex, LONG* lRetCode);        // 21
    void showVideoWND(LONG hWnd, LONG* lRetCode);                                  // 22
    void enableOSDMenu(LONG* lRetCode);                                            // 23
    void ReleaseDS();                                                              // 24
    void ResizeWindow(LONG Width, LONG Height);                                    // 25
    void ToPaint();                                                                // 26
    void enableRecProc(VARIANT_BOOL pfEnableRec, LONG* lRetCode);                  // 27
    void getDisplayVideoSize(LONG* plVideoWidth, LONG* plVideoHeigh, LONG* lRetCode);  // 28
    void getRecShowSize(LONG* plWidth, LONG* plHeigh, LONG* lRetCode);             // 29
    void putCompressQuality(LONG lQualityLevel, LONG* lRetCode);                   // 30
    void putDisplayVideoSize(LONG lVideoWidth, LONG lVideoHeigh, LONG* lRetCode);  // 31
    void putRecShowSize(LONG lWidth, LONG lHeight, LONG* lRetCode);                // 32
    void initDShow(LONG hWnd, LONG Index, LONG* lRetCode);                         // 33
    void getRecMixLevel(DOUBLE* dbLevel, LONG* lRetCode);                          // 34
    void putRecMixLevel(DOUBLE dbLevel, LONG* lRetCode);                           // 35
    void getPlyFlDurTime(LONG* lDurTim, LONG* lRetCode);                           // 36
    void getCurtPlyFlyPosTime(LONG* lCurTime, LONG* lRetCode);                     // 37
    void putPlyFlPosTime(LONG lTimPos, LONG* lRetCode);                            // 38
    void stillTapToDisk(BSTR szGrabPath, LONG* lRetCode);                          // 39
    void getVideoSourceSize(LONG* lVideoWidth, LONG* lVideoHeight, LONG* lRetCode);  // 40
    void getVideoQualityRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                              LONG* lRetCode);                                     // 41
    void setVideoQuality(LONG Property, LONG lValue, LONG* lRetCode);              // 42
    void getVideoQuality(LONG Property, LONG* lValue, LONG* lRetCode);             // 43
    void disableOSDMenu(LONG* lRetCode);                                           // 44
    void setCompressionFormat(LONG lgFomateID, LONG* lRetCode);                    // 45
    void setTextOverlay(LONG lgID, LONG* lRetCode);                                // 46
    void enumVideoDevice(LONG* lRetCode);                                          // 47
    void enumAudioDevice(LONG* lRetCode);                                          // 48
    void enumVideoEncoder(LONG* lRetCode);                                         // 49
    void enumAudioEncoder(LONG* lRetCode);                                         // 50
    void setVideoDevice(BSTR szVideoDevice);                                       // 51
    void setAudioDevice(BSTR szAudioDevice);                                       // 52
    void setVideoEncoder(BSTR szVideoEncoder);                                     // 53
    void setAudioEncoder(BSTR szAudioEncoder);                                     // 54
    void setCapVideoFormat(LONG lWidth, LONG lHeight, LONG lMediaType);            // 55
    void setCapAudioFormat(LONG lSampleRate, LONG lChannels);                      // 56
    void AddEffect(VARIANT_BOOL bCapture, LONG* lRetValue);                        // 57
    void AttachText(VARIANT_BOOL bCapture, LONG iID, BSTR szTextcontent, LONG crColor, LONG hFont,
                    LONG* lRetValue);                                              // 58
    void SetPosition(VARIANT_BOOL bCapture, LONG iID, LONG dwLeft, LONG dwTop, LONG* lRetValue);  // 59
    void ShowEffect(VARIANT_BOOL bCapture, LONG iID, LONG* lRetCode);              // 60
    void HideEffect(VARIANT_BOOL bCapture, LONG iID, LONG* lRetCode);              // 61
    void setAudioBitRate(LONG lBitRate);                                           // 62
    void setVideoIFrameInterval(LONG lInterval);                                   // 63
    void isSignalChnl(LONG lChnl, LONG* lRetCode);                                 // 64
    void getAVIVideoSourceSize(BSTR szAVIFile, LONG* lWidth, LONG* lHeight, LONG* lRetCode);  // 65
    void dropExtraAudio(VARIANT_BOOL bDrop, LONG* lRetCode);                       // 66
    void SetDefaultColorSpace(SHORT* iBrightness, SHORT* iHue, SHORT* iContrast, SHORT* iSaturation,
                              LONG* lRetCode);                                     // 67
    void setRecFrameRate(LONG lFrameRate, LONG* lRetCode);                         // 68

    // The engine's notices, through the notify window.
    void OnEngineMessage(UINT message, WPARAM wParam, LPARAM lParam);
    HWND NotifyWindow() const { return m_notifyWnd.Handle(); }

private:
    explicit CMediaPilotCtrl(IUnknown* outer);
    void BuildDispatchMap();
    void OnGraphNotify();
    void OnPlayGraphNotify();

    HRESULT ActivateInPlace(IOleClientSite* site, bool show);

    HWND m_hWnd = nullptr;  // the control's own window while in-place active
    com::ComPtr<IOleClientSite> m_clientSite;
    com::ComPtr<IOleInPlaceSite> m_inPlaceSite;  // while in-place active
    LONG m_loadedVersion;
    SIZEL m_extent{};  // as the container last set it (HIMETRIC)
    bool m_extentSet = false;
    CNotifyWnd m_notifyWnd;
    com::ConnectionPoint m_events{*this, DIID__DMediaPilotEvents};
};

// The notify window's callback: hands a notice to the control it belongs to.
void ControlMessageCallback(void* control, UINT message, WPARAM wParam, LPARAM lParam);

// The property page "General": dialog 200, which holds no controls, made on
// the form library as a child of the frame's window while the page is
// active. With nothing on it, it is never dirty and applying changes
// nothing.
class CMediaPilotPropPage final : public CUnknown, public IPropertyPage {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CMediaPilotPropPage() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, const RECT* rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT command) override;
    STDMETHODIMP Move(const RECT* rect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR helpDir) override;
    STDMETHODIMP TranslateAccelerator(MSG* message) override;

    // Dialog 200 while the page is active, else none.
    TForm* Dialog() const { return m_dialog; }

private:
    explicit CMediaPilotPropPage(IUnknown* outer);
    void ReleaseObjects();

    com::ComPtr<IPropertyPageSite> m_site;
    std::vector<com::ComPtr<IUnknown>> m_objects;
    TForm* m_dialog = nullptr;  // dialog 200 while active
};
