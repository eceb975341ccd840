// MediaPilot's type library: the dispatch interface _DMediaPilot with its 68
// methods in the library's order (runFilePlay after setVideoIFrameInterval),
// the event interface _DMediaPilotEvents and the class MediaPilot.
#include "MediaPilotTypeLib.h"

#include "MediaPilot/MediaPilot.h"

namespace {

using com::FunctionDescription;
using com::ParamDescription;
using namespace mediapilot;

// Hexadecimal 4003: the long type 3 with the by-reference bit 4000. Out, InLongRef and Unused
// share it and differ in their flags, so a change here reaches every lRetCode.
constexpr VARTYPE kLongRef = VT_I4 | VT_BYREF;

// By value (long unless named) and written pointers (long unless named).
ParamDescription In(const char16_t* name) { return {name, VT_I4, PARAMFLAG_FIN}; }
// Automation's boolean is a 16-bit value whose true is -1, not a C++ bool, so comparing one with 1
// would miss it.
ParamDescription InBool(const char16_t* name) { return {name, VT_BOOL, PARAMFLAG_FIN}; }
// By COM's rule the caller owns and frees an input BSTR, so a callee that wants the text later
// must copy it.
ParamDescription InText(const char16_t* name) { return {name, VT_BSTR, PARAMFLAG_FIN}; }
ParamDescription InDouble(const char16_t* name) { return {name, VT_R8, PARAMFLAG_FIN}; }
// A pointer, yet an input: the callee reads through it and is not to write back. The events follow
// it with a separate guidSize, since a pointer to a long does not tell how much data lies behind
// it.
ParamDescription InLongRef(const char16_t* name) { return {name, kLongRef, PARAMFLAG_FIN}; }
// The flag states only the direction; the by-reference bit in the type is what makes the argument
// a pointer, so both are needed.
ParamDescription Out(const char16_t* name) { return {name, kLongRef, PARAMFLAG_FOUT}; }
// The width of the variable written to comes from the base type: two bytes here and in OutShort,
// eight in OutDouble. Describing one of them with kLongRef would make a host hand over a four-byte
// variable instead.
ParamDescription OutBool(const char16_t* name) { return {name, VT_BOOL | VT_BYREF, PARAMFLAG_FOUT}; }
ParamDescription OutDouble(const char16_t* name) { return {name, VT_R8 | VT_BYREF, PARAMFLAG_FOUT}; }
ParamDescription OutShort(const char16_t* name) { return {name, VT_I2 | VT_BYREF, PARAMFLAG_FOUT}; }
// The class id of the four name setters: a long pointer the method never
// touches, so a host may pass none.
ParamDescription Unused(const char16_t* name) { return {name, kLongRef, PARAMFLAG_FOUT, true}; }

// Makes one row of the tables below. The list is taken by value and moved on, so it is not copied
// again here; the final empty braces leave the description's last member at its default.
FunctionDescription Method(DISPID id, const char16_t* name, std::vector<ParamDescription> params)
{
    return {id, name, std::move(params), {}};
}

// Fills in the library as plain data, without a COM call. CreateTypeLibrary and
// FindMediaPilotMethod both read the one result, so what hosts are told and what a lookup by id
// returns come from the same rows.
com::TypeLibraryDescription Describe()
{
    com::TypeLibraryDescription lib;
    lib.libid = LIBID_MEDIAPILOTLib;
    lib.name = u"MEDIAPILOTLib";
    lib.help = u"MediaPilot ActiveX Control module";
    lib.helpFile = u"MediaPilot.hlp";
    // A type library is registered and loaded by libid and version together, so another number
    // here makes it a different library to clients bound to 1.0.
    lib.majorVersion = 1;
    lib.minorVersion = 0;

    com::InterfaceDescription methods;
    methods.iid = DIID__DMediaPilot;
    methods.name = u"_DMediaPilot";
    methods.help = u"Dispatch interface for MediaPilot Control";
    // Each row ties a DISPID to a name and its parameters from left to right. IDispatch::Invoke
    // carries positional arguments the other way round: for setChnl, rgvarg[1] is lChannel and
    // rgvarg[0] is lRetCode. Parameter order is thus part of the calling contract, and so are the
    // names as spelled, which hosts see in the type information. Some rows, such as ReleaseDS,
    // setVideoDevice and setAudioBitRate, have no lRetCode, so their callers get no code back
    // through an argument.
    methods.functions = {
        Method(kGetChnnlMaxMin, u"getChnnlMaxMin", {Out(u"plgChnlMax"), Out(u"plgChnnlMin"), Out(u"lRetCode")}),
        Method(kGetChnl, u"getChnl", {Out(u"plChnl"), Out(u"lRetCode")}),
        Method(kGetCountryCode, u"getCountryCode", {Out(u"plCountryCode"), Out(u"lRetCode")}),
        Method(kSetChnl, u"setChnl", {In(u"lChannel"), Out(u"lRetCode")}),
        Method(kPutCountryCode, u"putCountryCode", {In(u"lCountryCode"), Out(u"lRetCode")}),
        Method(kPutAudioMono, u"putAudioMono", {InBool(u"fMono"), Out(u"lRetCode")}),
        Method(kGetAudioMono, u"getAudioMono", {OutBool(u"fMono"), Out(u"lRetCode")}),
        Method(kPutAudioEnable, u"putAudioEnable", {InBool(u"fEnable"), Out(u"lRetCode")}),
        Method(kGetAudioEnable, u"getAudioEnable", {OutBool(u"fEnable"), Out(u"lRetCode")}),
        Method(kInitPrvFilter, u"initPrvFilter", {InBool(u"fRecOverlayText"), Out(u"lRetCode")}),
        Method(kInitDsRec, u"initDsRec", {InText(u"szRecFileName"), Out(u"lRetCode")}),
        Method(kInitDsPlayFile, u"initDsPlayFile", {InText(u"szPlayFileName"), Out(u"lRetCode")}),
        Method(kPlayDsFile, u"playDsFile", {Out(u"lRetCode")}),
        Method(kPauseFilePlay, u"pauseFilePlay", {Out(u"lRetCode")}),
        Method(kStopFilePlay, u"stopFilePlay", {Out(u"lRetCode")}),
        Method(kGetAvailableTVFormat, u"getAvailableTVFormat", {Out(u"lAnalogAvailableFormat"), Out(u"lRetCode")}),
        Method(kGetTVFormat, u"getTVFormat", {Out(u"lTVFormat"), Out(u"lRetCode")}),
        Method(kPutTVFormat, u"putTVFormat", {In(u"lPutTVFormat"), Out(u"lRetCode")}),
        Method(kGetXbarPinCnt, u"getXbarPinCnt", {Out(u"lOutputCnt"), Out(u"lInputCnt"), Out(u"lRetCode")}),
        Method(kRouteXbarPin, u"routeXbarPin", {In(u"lOutputIndex"), In(u"lInputIndex"), Out(u"lRetCode")}),
        Method(kShowVideoWND, u"showVideoWND", {In(u"hWnd"), Out(u"lRetCode")}),
        Method(kEnableOSDMenu, u"enableOSDMenu", {Out(u"lRetCode")}),
        Method(kReleaseDS, u"ReleaseDS", {}),
        Method(kResizeWindow, u"ResizeWindow", {In(u"Width"), In(u"Height")}),
        Method(kToPaint, u"ToPaint", {}),
        Method(kEnableRecProc, u"enableRecProc", {InBool(u"pfEnableRec"), Out(u"lRetCode")}),
        Method(kGetDisplayVideoSize, u"getDisplayVideoSize",
               {Out(u"plVideoWidth"), Out(u"plVideoHeigh"), Out(u"lRetCode")}),
        Method(kGetRecShowSize, u"getRecShowSize", {Out(u"plWidth"), Out(u"plHeigh"), Out(u"lRetCode")}),
        Method(kPutCompressQuality, u"putCompressQuality", {In(u"lQualityLevel"), Out(u"lRetCode")}),
        Method(kPutDisplayVideoSize, u"putDisplayVideoSize",
               {In(u"lVideoWidth"), In(u"lVideoHeigh"), Out(u"lRetCode")}),
        Method(kPutRecShowSize, u"putRecShowSize", {In(u"lWidth"), In(u"lHeight"), Out(u"lRetCode")}),
        Method(kInitDShow, u"initDShow", {In(u"hWnd"), In(u"Index"), Out(u"lRetCode")}),
        Method(kGetRecMixLevel, u"getRecMixLevel", {OutDouble(u"dbLevel"), Out(u"lRetCode")}),
        Method(kPutRecMixLevel, u"putRecMixLevel", {InDouble(u"dbLevel"), Out(u"lRetCode")}),
        Method(kGetPlyFlDurTime, u"getPlyFlDurTime", {Out(u"lDurTim"), Out(u"lRetCode")}),
        Method(kGetCurtPlyFlyPosTime, u"getCurtPlyFlyPosTime", {Out(u"lCurTime"), Out(u"lRetCode")}),
        Method(kPutPlyFlPosTime, u"putPlyFlPosTime", {In(u"lTimPos"), Out(u"lRetCode")}),
        Method(kStillTapToDisk, u"stillTapToDisk", {InText(u"szGrabPath"), Out(u"lRetCode")}),
        Method(kGetVideoSourceSize, u"getVideoSourceSize",
               {Out(u"lVideoWidth"), Out(u"lVideoHeight"), Out(u"lRetCode")}),
        Method(kGetVideoQualityRange, u"getVideoQualityRange",
               {In(u"Property"), Out(u"pMin"), Out(u"pMax"), Out(u"pSteppingDelta"), Out(u"pDefault"),
                Out(u"lRetCode")}),
        Method(kSetVideoQuality, u"setVideoQuality", {In(u"Property"), In(u"lValue"), Out(u"lRetCode")}),
        Method(kGetVideoQuality, u"getVideoQuality", {In(u"Property"), Out(u"lValue"), Out(u"lRetCode")}),
        Method(kDisableOSDMenu, u"disableOSDMenu", {Out(u"lRetCode")}),
        Method(kSetCompressionFormat, u"setCompressionFormat", {In(u"lgFomateID"), Out(u"lRetCode")}),
        Method(kSetTextOverlay, u"setTextOverlay", {In(u"lgID"), Out(u"lRetCode")}),
        Method(kEnumVideoDevice, u"enumVideoDevice", {Out(u"lRetCode")}),
        Method(kEnumAudioDevice, u"enumAudioDevice", {Out(u"lRetCode")}),
        Method(kEnumVideoEncoder, u"enumVideoEncoder", {Out(u"lRetCode")}),
        Method(kEnumAudioEncoder, u"enumAudioEncoder", {Out(u"lRetCode")}),
        Method(kSetVideoDevice, u"setVideoDevice",
               {InText(u"szVideoDevice"), Unused(u"guidVideoDevice"), In(u"guidSize")}),
        Method(kSetAudioDevice, u"setAudioDevice",
               {InText(u"szAudioDevice"), Unused(u"guidAudioDevice"), In(u"guidSize")}),
        Method(kSetVideoEncoder, u"setVideoEncoder",
               {InText(u"szVideoEncoder"), Unused(u"guidVideoEncoder"), In(u"guidSize")}),
        Method(kSetAudioEncoder, u"setAudioEncoder",
               {InText(u"szAudioEncoder"), Unused(u"guidAudioEncoder"), In(u"guidSize")}),
        Method(kSetCapVideoFormat, u"setCapVideoFormat", {In(u"lWidth"), In(u"lHeight"), In(u"lMediaType")}),
        Method(kSetCapAudioFormat, u"setCapAudioFormat", {In(u"lSampleRate"), In(u"lChannels")}),
        Method(kAddEffect, u"AddEffect", {InBool(u"bCapture"), Out(u"lRetValue")}),
        Method(kAttachText, u"AttachText",
               {InBool(u"bCapture"), In(u"iID"), InText(u"szTextcontent"), In(u"crColor"), In(u"hFont"),
                Out(u"lRetValue")}),
        Method(kSetPosition, u"SetPosition",
               {InBool(u"bCapture"), In(u"iID"), In(u"dwLeft"), In(u"dwTop"), Out(u"lRetValue")}),
        Method(kShowEffect, u"ShowEffect", {InBool(u"bCapture"), In(u"iID"), Out(u"lRetCode")}),
        Method(kHideEffect, u"HideEffect", {InBool(u"bCapture"), In(u"iID"), Out(u"lRetCode")}),
        Method(kSetAudioBitRate, u"setAudioBitRate", {In(u"lBitRate")}),
        Method(kSetVideoIFrameInterval, u"setVideoIFrameInterval", {In(u"lInterval")}),
        Method(kRunFilePlay, u"runFilePlay", {Out(u"lRetCode")}),
        Method(kIsSignalChnl, u"isSignalChnl", {In(u"lChnl"), Out(u"lRetCode")}),
        Method(kGetAVIVideoSourceSize, u"getAVIVideoSourceSize",
               {InText(u"szAVIFile"), Out(u"lWidth"), Out(u"lHeight"), Out(u"lRetCode")}),
        Method(kDropExtraAudio, u"dropExtraAudio", {InBool(u"bDrop"), Out(u"lRetCode")}),
        Method(kSetDefaultColorSpace, u"SetDefaultColorSpace",
               {OutShort(u"iBrightness"), OutShort(u"iHue"), OutShort(u"iContrast"), OutShort(u"iSaturation"),
                Out(u"lRetCode")}),
        Method(kSetRecFrameRate, u"setRecFrameRate", {In(u"lFrameRate"), Out(u"lRetCode")}),
    };

    com::InterfaceDescription events;
    events.iid = DIID__DMediaPilotEvents;
    events.name = u"_DMediaPilotEvents";
    events.help = u"Event interface for MediaPilot Control";
    // Calls go the other way here, from the control to its host, so the values are inputs and the
    // pointers use InLongRef rather than Out. The two device enumeration events end with szPID and
    // szVID, five arguments in all; the encoder and capture error events stop after three.
    events.functions = {
        Method(kOnEnumVideoDevice, u"OnEnumVideoDevice",
               {InText(u"szVideoDevice"), InLongRef(u"guidVideoDevice"), In(u"guidSize"), InText(u"szPID"),
                InText(u"szVID")}),
        Method(kOnEnumAudioDevice, u"OnEnumAudioDevice",
               {InText(u"szAudioDevice"), InLongRef(u"guidAudioDevice"), In(u"guidSize"), InText(u"szPID"),
                InText(u"szVID")}),
        Method(kOnEnumVideoEncoder, u"OnEnumVideoEncoder",
               {InText(u"szVideoEncoder"), InLongRef(u"guidVideoEncoder"), In(u"guidSize")}),
        Method(kOnEnumAudioEncoder, u"OnEnumAudioEncoder",
               {InText(u"szAudioEncoder"), InLongRef(u"guidAudioEncoder"), In(u"guidSize")}),
        Method(kOnVideoCaptureError, u"OnVideoCaptureError",
               {InText(u"szVideoDevice"), InLongRef(u"guidVideoDevice"), In(u"guidSize")}),
    };

    com::CoClassDescription control;
    control.clsid = CLSID_MediaPilot;
    control.name = u"MediaPilot";
    control.help = u"MediaPilot Control";
    // FCANCREATE lets clients create the class from its type information; FCONTROL marks it as a
    // control for tools that list what can be placed on a form.
    control.typeFlags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
    // A class may have two defaults, one interface it implements and one it calls. FSOURCE gives
    // the second its outgoing role, and FDEFAULT on it tells a script host which event set to
    // connect to.
    control.interfaces = {{DIID__DMediaPilot, IMPLTYPEFLAG_FDEFAULT},
                          {DIID__DMediaPilotEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};

    // Order matters: FindMediaPilotMethod reads interfaces[0], so the methods must stay first. The
    // three locals are moved from here and must not be read afterwards.
    lib.interfaces = {std::move(methods), std::move(events)};
    lib.classes = {std::move(control)};
    return lib;
}

}  // namespace

// The local static is built on the first call, by one thread while others wait, as the language
// guarantees. Callers share that single object, so pointers into it stay valid until the process
// shuts down.
const com::TypeLibraryDescription& MediaPilotTypeLibraryDescription()
{
    static const com::TypeLibraryDescription description = Describe();
    return description;
}

// Returns the first method row whose id matches, so a duplicate id would hide the later row. The
// pointer aims into the shared description and is not the caller's to free. The event rows are not
// searched.
const com::FunctionDescription* FindMediaPilotMethod(DISPID id)
{
    for (const FunctionDescription& f : MediaPilotTypeLibraryDescription().interfaces[0].functions)
        if (f.id == id) return &f;
    return nullptr;
}

// Makes the library on the first call, then asks it for the dispatch interface each time. No
// library and no such interface both give an empty pointer, so callers must test it before use.
com::ComPtr<ITypeInfo> MediaPilotTypeInfo()
{
    // Made once for the process; each control holds a reference.
    static const com::ComPtr<ITypeLib> lib = [] {
        ITypeLib* made = nullptr;
        // A failure is remembered too: the static then holds an empty pointer, and later calls
        // return empty without another attempt.
        if (FAILED(com::CreateTypeLibrary(MediaPilotTypeLibraryDescription(), &made))) return com::ComPtr<ITypeLib>();
        // Attach takes over the reference that came with made; adding another would leave the
        // count too high.
        return com::ComPtr<ITypeLib>::Attach(made);
    }();
    com::ComPtr<ITypeInfo> info;
    if (lib) lib->GetTypeInfoOfGuid(DIID__DMediaPilot, info.Put());
    return info;
}
