// A capture control of the test's own, offered to the process under the
// real control's class id: it answers the methods the host calls with
// scripted statuses, records each call with its arguments, fires the
// enumeration events inside the enumerating calls, writes a small bitmap
// for a still grab and hands out stamp ids 0, 1, 2 ...; a test may fire
// the lost-device event as the real control does.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QImage>

#include "MediaPilot/MediaPilot.h"
#include "com/connection.h"
#include "com/cunknown.h"
#include "com/objbase.h"
#include "host_fixture.h"
#include "win32/strings.h"

namespace camward_test {

// Plays the capture control inside the test process. The constructor fills a dispatch table with
// one entry for each method the control answers; a call through IDispatch lands in the wrapper
// made by add, which logs it, sets its status and then runs the method's own part, and events go
// back to the host through m_events. The script and the pointer to the current object are static,
// so a test can set statuses before the control exists; the call log and the stamp counter start
// afresh with each object.
class ScriptedPilot final : public CUnknown, public com::TableDispatch, public com::ConnectionPointContainer {
public:
    // The one made last (the host's).
    static ScriptedPilot*& Current()
    {
        static ScriptedPilot* current = nullptr;
        return current;
    }
    // The script, read at each call: a method's status (1 unless given).
    static std::map<std::string, LONG>& Statuses()
    {
        // Keyed by the exact name given to add, case included. An entry for a method without a
        // by-reference long, such as setVideoDevice or ReleaseDS, has no effect.
        static std::map<std::string, LONG> statuses;
        return statuses;
    }
    // What the enumerations report. Emptying a list gives an enumeration that answers success yet
    // fires no event, a different case from a failing status.
    struct Names {
        std::vector<std::string> videoDevices{"usbqn740 Wireless Camera"};
        std::vector<std::string> audioDevices{"Wireless Camera"};
        std::vector<std::string> videoEncoders{"Quentar MPEG-4 Video Encoder", "Quentar Mpeg4 Encoder"};
        std::vector<std::string> audioEncoders{"MPEG Layer-3"};
        bool writeStill = true;  // a grab that answers success writes its file
    };
    static Names& Script()
    {
        static Names names;
        return names;
    }

    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr)
    {
        auto* p = new ScriptedPilot(outer);
        // The host creates the control through COM, so this pointer is the test's way to the
        // object and its log. It owns nothing.
        Current() = p;
        return p;
    }
    ~ScriptedPilot() override
    {
        // A newer control may already have taken the slot; clearing it regardless would lose the
        // live one.
        if (Current() == this) Current() = nullptr;
        m_events.UnadviseAll();
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // A dispinterface is plain IDispatch with agreed ids, so both ids get the same pointer.
        if (riid == IID_IDispatch || riid == DIID__DMediaPilot) return GetInterface(static_cast<IDispatch*>(this), ppv);
        if (riid == IID_IConnectionPointContainer)
            return GetInterface(static_cast<IConnectionPointContainer*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // The calls, "name(arg,arg,...)".
    std::vector<std::string> calls;
    // The calls of one method.
    std::vector<std::string> CallsOf(const std::string& name) const
    {
        std::vector<std::string> found;
        // The parenthesis is part of the match, so getVideoQuality does not also collect
        // getVideoQualityRange.
        for (const std::string& c : calls)
            if (c.compare(0, name.size() + 1, name + "(") == 0) found.push_back(c);
        return found;
    }

    void FireCaptureError(const std::string& device)
    {
        // The converted string is a temporary that lives until the end of this statement, long
        // enough for Fire. The class id goes out as a null reference.
        m_events.Fire(mediapilot::kOnVideoCaptureError, {com::Arg(std::u16string_view(win32::ToUtf16(device))),
                                                         com::Arg(static_cast<LONG*>(nullptr)), com::Arg(LONG{0})});
    }

private:
    explicit ScriptedPilot(IUnknown* outer) : CUnknown("ScriptedPilot", outer)
    {
        AddConnectionPoint(&m_events);
        using namespace mediapilot;
        constexpr VARTYPE I4Ref = VT_I4 | VT_BYREF;
        add(kInitDShow, u"initDShow", {VT_I4, VT_I4, I4Ref});
        // The body runs whatever the status, so an enumeration scripted to fail still fires its
        // names.
        add(kEnumVideoDevice, u"enumVideoDevice", {I4Ref}, [this](com::DispatchCall&) {
            for (const std::string& n : Script().videoDevices) FireName(kOnEnumVideoDevice, n, true);
        });
        add(kEnumAudioDevice, u"enumAudioDevice", {I4Ref}, [this](com::DispatchCall&) {
            for (const std::string& n : Script().audioDevices) FireName(kOnEnumAudioDevice, n, true);
        });
        add(kEnumVideoEncoder, u"enumVideoEncoder", {I4Ref}, [this](com::DispatchCall&) {
            for (const std::string& n : Script().videoEncoders) FireName(kOnEnumVideoEncoder, n, false);
        });
        add(kEnumAudioEncoder, u"enumAudioEncoder", {I4Ref}, [this](com::DispatchCall&) {
            for (const std::string& n : Script().audioEncoders) FireName(kOnEnumAudioEncoder, n, false);
        });
        // These four share one signature. The VARIANT is logged as "?", and with no status slot
        // they cannot be made to fail.
        for (auto [id, name] : {std::pair{kSetVideoDevice, u"setVideoDevice"}, {kSetAudioDevice, u"setAudioDevice"},
                                {kSetVideoEncoder, u"setVideoEncoder"}, {kSetAudioEncoder, u"setAudioEncoder"}})
            add(id, name, {VT_BSTR, VT_VARIANT, VT_I4});
        add(kSetCapVideoFormat, u"setCapVideoFormat", {VT_I4, VT_I4, VT_I4});
        add(kSetCapAudioFormat, u"setCapAudioFormat", {VT_I4, VT_I4});
        add(kInitPrvFilter, u"initPrvFilter", {VT_BOOL, I4Ref});
        add(kShowVideoWND, u"showVideoWND", {VT_I4, I4Ref});
        add(kSetVideoIFrameInterval, u"setVideoIFrameInterval", {VT_I4});
        add(kSetRecFrameRate, u"setRecFrameRate", {VT_I4, I4Ref});
        add(kReleaseDS, u"ReleaseDS", {});
        add(kPutCompressQuality, u"putCompressQuality", {VT_I4, I4Ref});
        add(kPutRecShowSize, u"putRecShowSize", {VT_I4, VT_I4, I4Ref});
        add(kSetCompressionFormat, u"setCompressionFormat", {VT_I4, I4Ref});
        add(kInitDsRec, u"initDsRec", {VT_BSTR, I4Ref});
        add(kSetVideoQuality, u"setVideoQuality", {VT_I4, VT_I4, I4Ref});
        // Argument 5 holds the status, because add uses the last by-reference long; 1 to 4 are
        // left for the range.
        add(kGetVideoQualityRange, u"getVideoQualityRange", {VT_I4, I4Ref, I4Ref, I4Ref, I4Ref, I4Ref},
            [](com::DispatchCall& c) {
                *c.I4Ref(1) = -10;
                *c.I4Ref(2) = 10;
                *c.I4Ref(3) = 1;
                *c.I4Ref(4) = 3;  // the default
            });
        // Differs from the default of 3 above, so a test can tell which of the two the host handed
        // back.
        add(kGetVideoQuality, u"getVideoQuality", {VT_I4, I4Ref, I4Ref}, [](com::DispatchCall& c) { *c.I4Ref(1) = 7; });
        add(kPutAudioEnable, u"putAudioEnable", {VT_BOOL, I4Ref});
        add(kPutRecMixLevel, u"putRecMixLevel", {VT_R8, I4Ref});
        add(kStillTapToDisk, u"stillTapToDisk", {VT_BSTR, I4Ref}, [](com::DispatchCall& c) {
            // The status is already in place when this runs. Any value but 1 leaves no file, and
            // writeStill off gives success without one.
            if (*c.I4Ref(1) != 1 || !Script().writeStill) return;
            // A 16 x 8 picture: left half red, right half blue.
            QImage image(16, 8, QImage::Format_RGB888);
            image.fill(QColor(255, 0, 0));
            for (int y = 0; y < 8; ++y)
                for (int x = 8; x < 16; ++x) image.setPixelColor(x, y, QColor(0, 0, 255));
            TBitmap bitmap;
            bitmap.SetImage(image);
            bitmap.SaveToFile(win32::ToUtf8(c.Bstr(0)));
        });
        add(kPutDisplayVideoSize, u"putDisplayVideoSize", {VT_I4, VT_I4, I4Ref});
        // The status slot doubles as the result: a scripted -4 stays and uses up no id, while the
        // usual 1 is replaced by 0, then 1, then 2.
        add(kAddEffect, u"AddEffect", {VT_BOOL, I4Ref}, [this](com::DispatchCall& c) {
            if (*c.I4Ref(1) >= 0) *c.I4Ref(1) = nextId_++;
        });
        add(kAttachText, u"AttachText", {VT_BOOL, VT_I4, VT_BSTR, VT_I4, VT_I4, I4Ref});
        add(kSetPosition, u"SetPosition", {VT_BOOL, VT_I4, VT_I4, VT_I4, I4Ref});
        add(kShowEffect, u"ShowEffect", {VT_BOOL, VT_I4, I4Ref});
        add(kHideEffect, u"HideEffect", {VT_BOOL, VT_I4, I4Ref});
    }

    // Records the call, writes the scripted status into the last
    // by-reference long, then runs the method's own part.
    void add(DISPID id, const char16_t* name, std::vector<VARTYPE> params,
             std::function<void(com::DispatchCall&)> body = {})
    {
        const std::string text = win32::ToUtf8(name);
        // The table keeps this lambda after add returns, so the name, types and body are captured
        // by value.
        Table().Add({id, name, params, [this, text, params, body](com::DispatchCall& c) {
                         std::string call = text + "(";
                         LONG* status = nullptr;
                         bool first = true;
                         for (size_t i = 0; i < params.size(); ++i) {
                             std::string arg;
                             switch (params[i]) {
                             case VT_I4: arg = std::to_string(c.I4(i)); break;
                             case VT_BOOL: arg = c.Bool(i) ? "true" : "false"; break;
                             case VT_R8: arg = std::to_string(c.R8(i)); break;
                             case VT_BSTR: arg = c.Bstr(i) ? win32::ToUtf8(c.Bstr(i)) : ""; break;
                             // Skipped before the comma logic, so output slots leave no trace in
                             // the log: initDsRec shows its path alone.
                             case VT_I4 | VT_BYREF: status = c.I4Ref(i); continue;
                             default: arg = "?"; break;
                             }
                             call += (first ? "" : ",") + arg;
                             first = false;
                         }
                         // Logged before the body, so calls the host makes from within an event
                         // handler come after the call that fired it.
                         calls.push_back(call + ")");
                         if (status != nullptr) {
                             // Looked up with find, since operator[] would insert a 0 for a method
                             // the test never scripted.
                             auto it = Statuses().find(text);
                             *status = it != Statuses().end() ? it->second : 1;
                         }
                         if (body) body(c);
                         // Failures show only in the status long; the dispatch call itself
                         // succeeds.
                         return S_OK;
                     }});
    }

    void FireName(DISPID id, const std::string& name, bool device)
    {
        // Passed by reference from this frame, so it is valid only while Fire runs.
        GUID clsid{};
        LONG* classId = reinterpret_cast<LONG*>(&clsid);
        // Device events carry two more strings than encoder events.
        if (device)
            m_events.Fire(id, {com::Arg(std::u16string_view(win32::ToUtf16(name))), com::Arg(classId), com::Arg(LONG{16}),
                               com::Arg(u"0740"), com::Arg(u"3274")});
        else
            m_events.Fire(id, {com::Arg(std::u16string_view(win32::ToUtf16(name))), com::Arg(classId), com::Arg(LONG{16})});
    }

    com::ConnectionPoint m_events{*this, DIID__DMediaPilotEvents};
    LONG nextId_ = 0;
};

// The host with the scripted control in place of the real one.
class ScriptedHostTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Both are static and outlive a test, so a failure scripted by the one before would carry
        // over.
        ScriptedPilot::Statuses().clear();
        ScriptedPilot::Script() = ScriptedPilot::Names{};
        factory_ = new com::ClassFactory(CLSID_MediaPilot, &ScriptedPilot::CreateInstance);
        // The fixture's own reference, which keeps the factory alive until TearDown has revoked
        // it.
        factory_->NonDelegatingAddRef();
        // Multiple use lets one registration serve each host a test makes, as after Restart.
        ASSERT_EQ(CoRegisterClassObject(CLSID_MediaPilot, static_cast<IClassFactory*>(factory_), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    void TearDown() override
    {
        // The base tears down while the class is still registered; then COM's registration goes,
        // and the fixture's reference last.
        HostTest::TearDown();
        CoRevokeClassObject(cookie_);
        factory_->NonDelegatingRelease();
    }

    // The host, its control's calls made while it was made forgotten.
    RecordingHost* MakeScriptedHost()
    {
        RecordingHost* host = MakeHost();
        // Fetched anew each time, because a restart followed by a new host brings a new control.
        pilot = ScriptedPilot::Current();
        EXPECT_NE(pilot, nullptr);
        // EXPECT_NE reports a missing control but does not stop the function.
        if (pilot) pilot->calls.clear();
        return host;
    }

    // A preview started with every call answered.
    RecordingHost* StartedHost()
    {
        RecordingHost* host = MakeScriptedHost();
        // Reads the script like any call, so a test that wants a later step to fail sets its
        // status after StartedHost, not before.
        host->StartPreview(FormMain->PanelFrame5->Handle());
        EXPECT_TRUE(host->Started);
        // Leaves the test with only the calls and warnings that it causes itself.
        pilot->calls.clear();
        host->warnings.clear();
        return host;
    }

    // The video panel's handle in decimal, the form in which add logs a long argument.
    std::string Window() const { return std::to_string(HandleToId(FormMain->PanelFrame5->Handle())); }

    ScriptedPilot* pilot = nullptr;
    com::ClassFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
};

}  // namespace camward_test
