// The QNIOControl server: one control class over the simulated wireless
// camera bridge's line registers.
#include <new>

#include "com/server.h"
#include "devices/bridge_lines.h"
#include "qnio/QNIOControl.h"

namespace {

using devices::LineRegister;
using devices::LineWords;

// Builds its dispatch table in the constructor: each entry has an id, a name, argument types and a
// lambda that works on this object. Device failures go back in the status argument while the
// HRESULT stays S_OK, so a caller has to look at both.
class QNIOControl final : public CUnknown, public com::TableDispatch {
public:
    explicit QNIOControl(IUnknown* outer) : CUnknown("QNIOControl", outer)
    {
        const VARTYPE kI2Ref = VT_I2 | VT_BYREF, kI4Ref = VT_I4 | VT_BYREF;
        // Only the flag is cleared; a later get or set then gives kStatusNotOpened until the
        // device is initialised again.
        Table().Add({qnio::kReleaseDevice, u"ReleaseDevice", {}, [this](com::DispatchCall&) {
                         opened_ = false;
                         return S_OK;
                     }});
        // The three registers differ only in ids, names and register, so one loop makes their six
        // entries.
        struct Pair {
            DISPID get, set;
            const char16_t *getName, *setName;
            LineRegister reg;
        };
        for (const Pair& p : {Pair{qnio::kGetVendorMode, qnio::kSetVendorMode, u"GetVendorMode", u"SetVendorMode", LineRegister::Mode},
                              Pair{qnio::kGetVendorDir, qnio::kSetVendorDir, u"GetVendorDir", u"SetVendorDir", LineRegister::Direction},
                              Pair{qnio::kGetVendorLevel, qnio::kSetVendorLevel, u"GetVendorLevel", u"SetVendorLevel", LineRegister::Level}}) {
            // Copied because `p` refers to a temporary list that is gone after the loop, while the
            // lambdas run much later.
            LineRegister reg = p.reg;
            Table().Add({p.get, p.getName, {kI2Ref, kI2Ref, kI2Ref, kI4Ref}, [this, reg](com::DispatchCall& call) {
                             LineWords words;
                             // Transfer calls the inner lambda at once, so capturing the local
                             // `words` by reference is fine.
                             LONG status = Transfer([&] { return devices::ReadLineRegister(reg, words); });
                             // The caller's variables are written only on success. The casts keep
                             // the bits: a register word of 0xFFFF arrives as -1, and setting -1
                             // writes 0xFFFF.
                             if (status == 0) {
                                 *call.I2Ref(0) = static_cast<SHORT>(words.first);
                                 *call.I2Ref(1) = static_cast<SHORT>(words.second);
                                 *call.I2Ref(2) = static_cast<SHORT>(words.third);
                             }
                             *call.I4Ref(3) = status;
                             return S_OK;
                         }});
            Table().Add({p.set, p.setName, {VT_I2, VT_I2, VT_I2, kI4Ref}, [this, reg](com::DispatchCall& call) {
                             LineWords words{static_cast<WORD>(call.I2(0)), static_cast<WORD>(call.I2(1)),
                                             static_cast<WORD>(call.I2(2))};
                             *call.I4Ref(3) = Transfer([&] { return devices::WriteLineRegister(reg, words); });
                             return S_OK;
                         }});
        }
        Table().Add({qnio::kInitializeVideoDevice, u"InitializeVideoDevice", {VT_I4, VT_I4, kI4Ref},
                     [this](com::DispatchCall& call) {
                         // Assigned, not just set: a call with the wrong ids, or with no bridge
                         // attached, also closes a device opened earlier.
                         opened_ = devices::BridgeAttached() && call.I4(0) == devices::kBridgeVendorId &&
                                   call.I4(1) == devices::kBridgeProductId;
                         *call.I4Ref(2) = opened_ ? 1 : 0;
                         return S_OK;
                     }});
        Table().Add({qnio::kSetDefaultColorSpace, u"SetDefaultColorSpace", {kI2Ref, kI2Ref, kI2Ref, kI2Ref, kI4Ref},
                     [this](com::DispatchCall& call) {
                         // Read into a local first, so that a failed read leaves the four
                         // arguments alone.
                         devices::ColorSpace colors;
                         LONG status = Transfer([&] { return devices::ReadDefaultColorSpace(colors); });
                         if (status == 0) {
                             *call.I2Ref(0) = colors.brightness;
                             *call.I2Ref(1) = colors.hue;
                             *call.I2Ref(2) = colors.contrast;
                             *call.I2Ref(3) = colors.saturation;
                         }
                         *call.I4Ref(4) = status;
                         return S_OK;
                     }});
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // Both ids give the same IDispatch pointer, as the control's own interface is called
        // through dispatch only. Other ids, IUnknown among them, go to the base class, which needs
        // the non-delegating form for aggregation.
        if (riid == IID_IDispatch || riid == DIID__DQNIOControl) return GetInterface(static_cast<IDispatch*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

private:
    // Runs `transfer` only when a device is opened and still attached. The order decides the
    // status: without an opened device the answer is 21 even if the bridge is gone too. opened_
    // isn't cleared when the bridge goes, so calls work again once it is back.
    template <typename F>
    LONG Transfer(F transfer)
    {
        if (!opened_) return qnio::kStatusNotOpened;
        if (!devices::BridgeAttached()) return qnio::kStatusNotConnected;
        return transfer() ? 0 : qnio::kStatusTransferFailed;
    }

    bool opened_ = false;  // UI thread only, as the control is used
};

CUnknown* CreateControl(IUnknown* outer, HRESULT* phr)
{
    auto* control = new (std::nothrow) QNIOControl(outer);
    // Lack of memory is reported through phr with a null result; on success *phr is left as it
    // was.
    if (control == nullptr) *phr = E_OUTOFMEMORY;
    return control;
}

// DllGetClassObject passes the number of entries as a literal 1, so a new entry needs that count
// changed too.
const com::ClassEntry kClasses[] = {{&CLSID_QNIOControl, CreateControl}};

// Registering and unregistering both start from this description, so they name the same class and
// prog ids.
com::ClassRegistration ClassKeys()
{
    com::ClassRegistration r;
    r.clsid = CLSID_QNIOControl;
    r.name = "QNIOControl Control";
    r.serverPath = com::ModulePath(COM_MODULE_ADDRESS());
    // COM then delivers calls on the apartment thread that made the object, which is why opened_
    // needs no lock.
    r.threadingModel = "Apartment";
    r.progId = qnio::kProgId;
    r.versionIndependentProgId = "QNIOCONTROL.QNIOControlCtrl";
    r.extras = {{"Control", "", ""}};
    return r;
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return com::GetClassObject(kClasses, 1, clsid, riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow() { return com::ModuleCanUnloadNow(COM_MODULE_ADDRESS()); }

// Any failure is reported as the one self-registration code, so the underlying HRESULT isn't
// passed on.
extern "C" HRESULT DllRegisterServer() { return FAILED(com::RegisterInprocClass(ClassKeys())) ? SELFREG_E_CLASS : S_OK; }

extern "C" HRESULT DllUnregisterServer()
{
    return FAILED(com::UnregisterInprocClass(ClassKeys())) ? SELFREG_E_CLASS : S_OK;
}
