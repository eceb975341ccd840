// The capture control's wrapper: every method by its DISPID through
// IDispatch, the events through an advised sink.
#include "FormQNControls.h"
#include "MediaPilot/MediaPilot.h"
#include "com/connection.h"
#include "com/objbase.h"
#include "win32/strings.h"

using com::Arg;
using namespace mediapilot;

namespace {

// A failed call of the control raises EOleSysError saying which.
void Check(HRESULT hr, const char* what) { OleCheck(hr, "MediaPilot", what); }

// A null BSTR is COM's usual form of an empty string, so it becomes an empty name and never
// reaches the conversion.
std::string Text(BSTR text) { return text != nullptr ? win32::ToUtf8(text) : std::string(); }

}  // namespace

// Builds the event connection in a fixed order: the dispatch interface, the table of the five
// events, the sink that takes the table over, and last the advise that ties sink and control
// together. A failure in either of the last two raises EOleSysError, so a finished object has its
// events connected.
TMediaPilot::TMediaPilot(TComponent* owner) : TOleControl(owner, CLSID_MediaPilot, "MediaPilot")
{
    // Borrowed, so the destructor does not release it. It has to be fetched before the advise
    // below and before any wrapper method runs, since both go through it.
    dispatch_ = DefaultDispatch();

    // Each event reaches its handler with the reported name; the class ids,
    // sizes, PID and VID are not used by the host.
    auto named = [this](DISPID id, const char16_t* name, std::vector<VARTYPE> params,
                        std::function<void(TObject*, const std::string&)> TMediaPilot::*handler) {
        // The handler is held as a pointer to member and looked up when the event arrives, so the
        // form can assign or replace it after construction. With no handler set the event is
        // dropped and still answered with S_OK.
        return com::DispatchMethod{id, name, std::move(params), [this, handler](com::DispatchCall& c) {
                                       if (this->*handler) (this->*handler)(this, Text(c.Bstr(0)));
                                       return S_OK;
                                   }};
    };
    // The parameter types of each event, in order. Only parameter 0, the name, is read; an encoder
    // event has the first three types of a device event and lacks the two strings at the end.
    const std::vector<VARTYPE> device = {VT_BSTR, VT_I4 | VT_BYREF, VT_I4, VT_BSTR, VT_BSTR};
    const std::vector<VARTYPE> encoder = {VT_BSTR, VT_I4 | VT_BYREF, VT_I4};
    com::DispatchTable table;
    table.Add(named(kOnEnumVideoDevice, u"OnEnumVideoDevice", device, &TMediaPilot::OnEnumVideoDevice));
    table.Add(named(kOnEnumAudioDevice, u"OnEnumAudioDevice", device, &TMediaPilot::OnEnumAudioDevice));
    table.Add(named(kOnEnumVideoEncoder, u"OnEnumVideoEncoder", encoder, &TMediaPilot::OnEnumVideoEncoder));
    table.Add(named(kOnEnumAudioEncoder, u"OnEnumAudioEncoder", encoder, &TMediaPilot::OnEnumAudioEncoder));
    // The lost device's class id comes as a null reference: only a VARIANT
    // slot takes it.
    table.Add(named(kOnVideoCaptureError, u"OnVideoCaptureError", {VT_BSTR, VT_VARIANT, VT_I4},
                    &TMediaPilot::OnVideoCaptureError));
    // The table is moved into the sink, so every event must have been added by now. The reference
    // received in sink_ is this object's own and is given back in the destructor.
    Check(com::EventSink::Create(DIID__DMediaPilotEvents, std::move(table), &sink_), "making the event sink");
    // The cookie identifies this connection and is needed again to end it.
    Check(com::Advise(dispatch_, DIID__DMediaPilotEvents, sink_, &cookie_), "connecting the events");
}

// The connection ends before the sink is released, because the sink's entries hold a plain pointer
// to this object and must not be called once its handlers are gone. The base class is destroyed
// after this body, so the borrowed dispatch pointer is still usable here. A cookie of 0 means that
// nothing was connected.
TMediaPilot::~TMediaPilot()
{
    if (dispatch_ != nullptr && cookie_ != 0) com::Unadvise(dispatch_, DIID__DMediaPilotEvents, cookie_);
    if (sink_ != nullptr) sink_->Release();
}

// The single way into the control for all the methods below. Only the HRESULT of the call is
// checked here; a status the control writes through a pointer argument is left for the caller to
// examine.
void TMediaPilot::Call(DISPID id, std::initializer_list<Arg> args, const char* what)
{
    Check(com::CallMethod(dispatch_, id, args), what);
}

// The pattern of the simple wrappers: plain values go in by value, and the address of the caller's
// variable goes in where the control writes a result.
void TMediaPilot::initDShow(LONG window, LONG index, LONG& status)
{
    Call(kInitDShow, {window, index, &status}, "initDShow");
}
// The four enumerations return only a status. The names arrive through the matching OnEnum event,
// so its handler should be set before the call.
void TMediaPilot::enumVideoDevice(LONG& status) { Call(kEnumVideoDevice, {&status}, "enumVideoDevice"); }
void TMediaPilot::enumAudioDevice(LONG& status) { Call(kEnumAudioDevice, {&status}, "enumAudioDevice"); }
void TMediaPilot::enumVideoEncoder(LONG& status) { Call(kEnumVideoEncoder, {&status}, "enumVideoEncoder"); }
void TMediaPilot::enumAudioEncoder(LONG& status) { Call(kEnumAudioEncoder, {&status}, "enumAudioEncoder"); }

// The typed null and the typed zero fill the places of the class id and the last parameter; the
// casts make them a LONG reference and a LONG. There is no status, so only a failure at the COM
// level shows. The other three name setters work alike.
void TMediaPilot::setVideoDevice(const std::string& name)
{
    Call(kSetVideoDevice, {Arg(win32::ToUtf16(name)), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}, "setVideoDevice");
}
void TMediaPilot::setAudioDevice(const std::string& name)
{
    Call(kSetAudioDevice, {Arg(win32::ToUtf16(name)), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}, "setAudioDevice");
}
void TMediaPilot::setVideoEncoder(const std::string& name)
{
    Call(kSetVideoEncoder, {Arg(win32::ToUtf16(name)), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})},
         "setVideoEncoder");
}
void TMediaPilot::setAudioEncoder(const std::string& name)
{
    Call(kSetAudioEncoder, {Arg(win32::ToUtf16(name)), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})},
         "setAudioEncoder");
}

void TMediaPilot::setCapVideoFormat(LONG width, LONG height, LONG mediaType)
{
    Call(kSetCapVideoFormat, {width, height, mediaType}, "setCapVideoFormat");
}
void TMediaPilot::setCapAudioFormat(LONG sampleRate, LONG channels)
{
    Call(kSetCapAudioFormat, {sampleRate, channels}, "setCapAudioFormat");
}
void TMediaPilot::initPrvFilter(bool recordOverlayText, LONG& status)
{
    Call(kInitPrvFilter, {recordOverlayText, &status}, "initPrvFilter");
}
void TMediaPilot::showVideoWND(LONG window, LONG& status) { Call(kShowVideoWND, {window, &status}, "showVideoWND"); }
void TMediaPilot::setVideoIFrameInterval(LONG interval)
{
    Call(kSetVideoIFrameInterval, {interval}, "setVideoIFrameInterval");
}
void TMediaPilot::setRecFrameRate(LONG rate, LONG& status) { Call(kSetRecFrameRate, {rate, &status}, "setRecFrameRate"); }
void TMediaPilot::ReleaseDS() { Call(kReleaseDS, {}, "ReleaseDS"); }
void TMediaPilot::putCompressQuality(LONG kbps, LONG& status)
{
    Call(kPutCompressQuality, {kbps, &status}, "putCompressQuality");
}
void TMediaPilot::putRecShowSize(LONG width, LONG height, LONG& status)
{
    Call(kPutRecShowSize, {width, height, &status}, "putRecShowSize");
}
void TMediaPilot::setCompressionFormat(LONG format, LONG& status)
{
    Call(kSetCompressionFormat, {format, &status}, "setCompressionFormat");
}
void TMediaPilot::initDsRec(const std::string& fileName, LONG& status)
{
    Call(kInitDsRec, {Arg(win32::ToUtf16(fileName)), Arg(&status)}, "initDsRec");
}
void TMediaPilot::setVideoQuality(LONG property, LONG value, LONG& status)
{
    Call(kSetVideoQuality, {property, value, &status}, "setVideoQuality");
}
// Five results come back in one call, each written straight into the caller's variable.
void TMediaPilot::getVideoQualityRange(LONG property, LONG& min, LONG& max, LONG& step, LONG& def, LONG& status)
{
    Call(kGetVideoQualityRange, {property, &min, &max, &step, &def, &status}, "getVideoQualityRange");
}
void TMediaPilot::getVideoQuality(LONG property, LONG& value, LONG& status)
{
    Call(kGetVideoQuality, {property, &value, &status}, "getVideoQuality");
}
void TMediaPilot::putAudioEnable(bool enable, LONG& status) { Call(kPutAudioEnable, {enable, &status}, "putAudioEnable"); }
// The level is passed on without clamping, so the caller keeps it within 0.0 to 1.0.
void TMediaPilot::putRecMixLevel(double level, LONG& status) { Call(kPutRecMixLevel, {level, &status}, "putRecMixLevel"); }
void TMediaPilot::stillTapToDisk(const std::string& fileName, LONG& status)
{
    Call(kStillTapToDisk, {Arg(win32::ToUtf16(fileName)), Arg(&status)}, "stillTapToDisk");
}
void TMediaPilot::putDisplayVideoSize(LONG width, LONG height, LONG& status)
{
    Call(kPutDisplayVideoSize, {width, height, &status}, "putDisplayVideoSize");
}
// The result is the new effect's id, not a status; the four methods below take that id to say
// which effect they act on.
void TMediaPilot::AddEffect(bool capture, LONG& id) { Call(kAddEffect, {capture, &id}, "AddEffect"); }
void TMediaPilot::AttachText(bool capture, LONG id, const std::string& text, LONG color, LONG font, LONG& status)
{
    Call(kAttachText, {Arg(capture), Arg(id), Arg(win32::ToUtf16(text)), Arg(color), Arg(font), Arg(&status)},
         "AttachText");
}
void TMediaPilot::SetPosition(bool capture, LONG id, LONG x, LONG y, LONG& status)
{
    Call(kSetPosition, {capture, id, x, y, &status}, "SetPosition");
}
void TMediaPilot::ShowEffect(bool capture, LONG id, LONG& status) { Call(kShowEffect, {capture, id, &status}, "ShowEffect"); }
void TMediaPilot::HideEffect(bool capture, LONG id, LONG& status) { Call(kHideEffect, {capture, id, &status}, "HideEffect"); }
