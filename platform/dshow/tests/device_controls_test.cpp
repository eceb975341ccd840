// The simulated device's controls: the crossbar and tuner joined upstream
// of the video source by their mediums, the tuner's channels and status,
// the crossbar's routes, the picture controls and the colour record, and
// the audio input mixer on the sound it makes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/ks.h"
#include "dshow/simdevices.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "dshow/vendorcolor.h"
#include "win32/clock.h"

namespace {

using com::As;
using com::ComScope;
using namespace dshow::testing;
using dshow::sim::DeviceScript;

// A failed creation is recorded without ending the test, and the caller gets an empty pointer.
// Whoever depends on the filter has to check it, as SetUp does.
com::ComPtr<IBaseFilter> Make(REFCLSID clsid)
{
    com::ComPtr<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid()), S_OK);
    return filter;
}

// The name a filter has in its graph.
std::u16string NameOf(IBaseFilter* filter)
{
    // Zeroed first, so a query that fails gives a null graph and an empty name rather than stray
    // memory.
    FILTER_INFO info{};
    filter->QueryFilterInfo(&info);
    // QueryFilterInfo hands out a counted reference to the graph. Kept, it would hold the graph
    // alive after the test lets go of it.
    if (info.pGraph != nullptr) info.pGraph->Release();
    return info.achName;
}

// "filter name/pin name" of the pin a pin is connected to, or "".
std::u16string PeerOf(IPin* pin)
{
    com::ComPtr<IPin> peer;
    // An unconnected pin is an ordinary answer here; the join test uses "" to show that an input
    // is left free.
    if (pin->ConnectedTo(peer.Put()) != S_OK) return u"";
    PIN_INFO info{};
    peer->QueryPinInfo(&info);
    // The pin information carries a counted reference to the owning filter, so its name is read
    // before that reference is released below. The tuner's video pin gives "Wireless Camera TV
    // Tuner/Analog Video".
    std::u16string text = NameOf(info.pFilter) + u"/" + info.achName;
    info.pFilter->Release();
    return text;
}

// FindPin looks a pin up by its id, so the tests count on the filters answering to these names as
// ids. The lookup's result is dropped and a miss gives an empty pointer, while PeerOf calls
// through its pin unchecked: pass it only names that exist.
com::ComPtr<IPin> PinNamed(IBaseFilter* filter, const char16_t* name)
{
    com::ComPtr<IPin> pin;
    filter->FindPin(name, pin.Put());
    return pin;
}

// Each test gets COM, the registered device servers, a video capture filter and that filter's
// script. The script is shared by the simulated devices: edits made through the video filter's
// script also govern a tuner or crossbar created on its own.
class DeviceControls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RegisterServers({"dshow_devices"}));
        video_ = Make(CLSID_SimVideoCapture);
        ASSERT_TRUE(video_);
        // This interface is released when SetUp ends, but the script it returns stays in use.
        // script_ is thus a borrowed pointer that the fixture must not free.
        com::ComPtr<ISimDeviceScript> access = As<ISimDeviceScript>(video_.Get(), IID_ISimDeviceScript);
        ASSERT_TRUE(access);
        script_ = access->Script();
    }

    // Under the script's lock.
    template <typename F>
    void Edit(F change)
    {
        // One hold covers the whole change, so fields set in one lambda, such as both ends of the
        // channel range, change together for any reader that takes the same lock.
        std::lock_guard hold(script_->lock);
        change(*script_);
    }

    // Declared first and so destroyed last: the filter below is released while COM is still up.
    ComScope com_;
    com::ComPtr<IBaseFilter> video_;
    DeviceScript* script_ = nullptr;
};

// ---- Joining by mediums ---------------------------------------------------------

// The crossbar and the tuner come into the graph once, wired as the device
// wires them: tuner video and audio into the crossbar's tuner inputs, the
// crossbar's video decoder output into the capture filter.
TEST_F(DeviceControls, CrossbarAndTunerAreJoinedUpstreamByTheirMediums)
{
    com::ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
    ASSERT_EQ(graph->AddFilter(video_.Get(), u"Video Campture"), S_OK);

    // S_FALSE is a success code too, and is the answer when there was nothing to join. The exact
    // comparison with S_OK is what proves that filters were brought in.
    ASSERT_EQ(dshow::JoinUpstreamByMedium(graph.Get(), video_.Get()), S_OK);
    com::ComPtr<IBaseFilter> crossbar, tuner;
    ASSERT_EQ(graph->FindFilterByName(dshow::sim::kCrossbarName, crossbar.Put()), S_OK);
    ASSERT_EQ(graph->FindFilterByName(dshow::sim::kTunerName, tuner.Put()), S_OK);

    // The number in a crossbar pin's name is its index among the inputs or among the outputs, the
    // same index that Route and get_CrossbarPinInfo take: tuner video is input 0 and tuner audio
    // is input 3.
    EXPECT_EQ(PeerOf(PinNamed(video_.Get(), u"Analog Video In").Get()), u"Wireless Camera Crossbar/0: Video Decoder Out");
    EXPECT_EQ(PeerOf(PinNamed(crossbar.Get(), u"0: Video Tuner In").Get()), u"Wireless Camera TV Tuner/Analog Video");
    EXPECT_EQ(PeerOf(PinNamed(crossbar.Get(), u"3: Audio Tuner In").Get()), u"Wireless Camera TV Tuner/Analog Audio");
    for (const char16_t* free : {u"1: Video Composite In", u"2: Video SVideo In", u"4: Audio Line In"})
        EXPECT_EQ(PeerOf(PinNamed(crossbar.Get(), free).Get()), u"") << "nothing of the device feeds it";

    // Nothing left to join; one tuner and one crossbar in all.
    EXPECT_EQ(dshow::JoinUpstreamByMedium(graph.Get(), video_.Get()), S_FALSE);
    com::ComPtr<IEnumFilters> filters;
    ASSERT_EQ(graph->EnumFilters(filters.Put()), S_OK);
    int count = 0;
    IBaseFilter* f = nullptr;
    // Next returns S_FALSE once no filter is left, which ends the loop. Each filter comes with a
    // reference that the loop has to give back.
    while (filters->Next(1, &f, nullptr) == S_OK) {
        ++count;
        f->Release();
    }
    // The capture filter, the crossbar and the tuner. Had the second join added its own pair, this
    // would be 5.
    EXPECT_EQ(count, 3);

    // The joined filters give the controls the capture pin's device lacks.
    EXPECT_TRUE(As<IAMCrossbar>(crossbar.Get(), IID_IAMCrossbar));
    EXPECT_TRUE(As<IAMTVTuner>(tuner.Get(), IID_IAMTVTuner));
    // The capture filter does not offer the crossbar interface itself, so a host can reach it only
    // through the joined filter.
    EXPECT_FALSE(As<IAMCrossbar>(video_.Get(), IID_IAMCrossbar));
}

// An unplugged bridge takes its crossbar and tuner with it.
TEST_F(DeviceControls, NothingIsJoinedWhileTheBridgeIsUnplugged)
{
    com::ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
    ASSERT_EQ(graph->AddFilter(video_.Get(), u"Video Campture"), S_OK);
    // The plugged state belongs to the process, not to this graph, so it must be put back. The
    // check in between is an EXPECT for that reason: a failing ASSERT would return at once and
    // leave the bridge unplugged for later tests.
    devices::AttachBridge(false);
    EXPECT_EQ(dshow::JoinUpstreamByMedium(graph.Get(), video_.Get()), S_FALSE);
    devices::AttachBridge(true);
    com::ComPtr<IBaseFilter> crossbar;
    // Looked up after the bridge is back, so this also shows that plugging it in does not by
    // itself add filters to the graph.
    EXPECT_EQ(graph->FindFilterByName(dshow::sim::kCrossbarName, crossbar.Put()), VFW_E_NOT_FOUND);
}

// ---- Tuner ------------------------------------------------------------------------

TEST_F(DeviceControls, TunerKeepsItsChannelWithinTheScriptedRange)
{
    // The filter pointer from Make is a temporary that goes at the end of this statement. From
    // then on the reference held by tuner keeps the object alive.
    com::ComPtr<IAMTVTuner> tuner = As<IAMTVTuner>(Make(CLSID_SimTvTuner).Get(), IID_IAMTVTuner);
    ASSERT_TRUE(tuner);
    Edit([](DeviceScript& s) {
        s.channelMin = 2;
        s.channelMax = 69;
    });
    LONG lo = 0, hi = 0;
    ASSERT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 69);

    // Both ends of the range are inclusive, so the refusals below try the nearest channels outside
    // 2 to 69, which are 70 and 1.
    EXPECT_EQ(tuner->put_Channel(12, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
    EXPECT_EQ(tuner->put_Channel(70, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), E_INVALIDARG);
    EXPECT_EQ(tuner->put_Channel(1, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), E_INVALIDARG);
    LONG channel = 0, video = 0, audio = 0;
    ASSERT_EQ(tuner->get_Channel(&channel, &video, &audio), S_OK);
    EXPECT_EQ(channel, 12) << "a refused channel leaves the tuned one";
    // AMTUNER_SUBCHAN_DEFAULT is -1, so the subchannels come back just as they were passed with
    // channel 12.
    EXPECT_EQ(video, -1);
    EXPECT_EQ(audio, -1);

    EXPECT_EQ(tuner->put_CountryCode(49), S_OK);
    LONG country = 0;
    ASSERT_EQ(tuner->get_CountryCode(&country), S_OK);
    EXPECT_EQ(country, 49);
    LONG format = 0;
    ASSERT_EQ(tuner->get_TVFormat(&format), S_OK);
    EXPECT_EQ(format, AnalogVideo_PAL_B);

    // A tuner the script makes fail refuses tuning and counts the attempts.
    Edit([](DeviceScript& s) { s.tuneResult = E_FAIL; });
    LONG found = -1;
    EXPECT_EQ(tuner->AutoTune(12, &found), E_FAIL);
    EXPECT_EQ(tuner->put_Channel(13, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), E_FAIL);
    // Both calls above failed, but only AutoTune is counted, and it is counted although it failed.
    // put_Channel does not add to this number.
    EXPECT_EQ(script_->autoTuneCalls, 1);
}

// The status record: the header and 16 bytes of instance data in, 40 bytes
// out, the signal strength the hardware reports read by read.
TEST_F(DeviceControls, TunerStatusReportsTheScriptedSignalStrengths)
{
    com::ComPtr<IBaseFilter> tuner = Make(CLSID_SimTvTuner);
    com::ComPtr<IKsPropertySet> ks = As<IKsPropertySet>(tuner.Get(), IID_IKsPropertySet);
    ASSERT_TRUE(ks);
    // The list is used up one entry per read, and after that the single value answers. Four reads
    // therefore give 1, 1, 2 and then 0.
    Edit([](DeviceScript& s) {
        s.signalStrengths = {1, 1, 2};
        s.signalStrength = 0;
    });
    DWORD support = 0;
    ASSERT_EQ(ks->QuerySupported(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &support), S_OK);
    EXPECT_EQ(support & KSPROPERTY_SUPPORT_GET, KSPROPERTY_SUPPORT_GET);
    EXPECT_EQ(support & KSPROPERTY_SUPPORT_SET, 0u);

    std::vector<ULONG> strengths;
    for (int i = 0; i < 4; ++i) {
        KSPROPERTY_TUNER_STATUS_S status{};
        DWORD returned = 0;
        // The set and the property id are arguments of their own, so the instance data starts
        // behind the KSPROPERTY header: 40 bytes less the 24 of the header leaves 16. The answer
        // is written over the whole record, header included.
        ASSERT_EQ(ks->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, reinterpret_cast<BYTE*>(&status) + sizeof(KSPROPERTY),
                          sizeof status - sizeof(KSPROPERTY), &status, sizeof status, &returned),
                  S_OK);
        EXPECT_EQ(returned, 40u);
        // The record was zeroed and its header was not part of the instance data, so this set id
        // can only have come from the answer.
        EXPECT_EQ(status.Property.Set, PROPSETID_TUNER);
        strengths.push_back(status.SignalStrength);
    }
    EXPECT_EQ(strengths, (std::vector<ULONG>{1, 1, 2, 0}));

    KSPROPERTY_TUNER_STATUS_S status{};
    // One byte less than the record needs is refused; the answer is not cut short to fit.
    EXPECT_EQ(ks->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, nullptr, 0, &status, 39, nullptr), E_INVALIDARG);
    EXPECT_EQ(ks->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, nullptr, 0, &status, 40, nullptr),
              E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(ks->Set(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, nullptr, 0, &status, 40), E_PROP_ID_UNSUPPORTED);
    // An unknown set and an unknown property within a known set have different error codes, so a
    // caller can tell which of the two is lacking.
    EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, 0, &support), E_PROP_SET_UNSUPPORTED);
    // Only the four reads of the loop count. The Get with the short buffer was refused before it
    // was counted as a read.
    EXPECT_EQ(script_->statusReads, 4);

    // A tuner without the status property says so.
    Edit([](DeviceScript& s) { s.statusSupported = false; });
    EXPECT_EQ(ks->QuerySupported(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &support), E_PROP_ID_UNSUPPORTED);
}

// ---- Crossbar ---------------------------------------------------------------------

TEST_F(DeviceControls, CrossbarRoutesVideoAndAudioInputsToTheirOutputs)
{
    com::ComPtr<IAMCrossbar> crossbar = As<IAMCrossbar>(Make(CLSID_SimCrossbar).Get(), IID_IAMCrossbar);
    ASSERT_TRUE(crossbar);
    LONG outputs = 0, inputs = 0;
    ASSERT_EQ(crossbar->get_PinCounts(&outputs, &inputs), S_OK);
    EXPECT_EQ(outputs, 2);
    EXPECT_EQ(inputs, 5);

    struct Case {
        LONG output, input;
        HRESULT can;
    };
    // Output 0 takes the video inputs 0 to 2 and output 1 the audio inputs 3 and 4. Input -1 means
    // no input, which only the audio output allows. Indexes past the end, output 2 or input 5,
    // answer S_FALSE like any other impossible route, not an error.
    const Case cases[] = {
        {0, 0, S_OK},     {0, 2, S_OK},  {0, 3, S_FALSE}, {0, -1, S_FALSE}, {1, 3, S_OK},
        {1, 4, S_OK},     {1, -1, S_OK}, {1, 0, S_FALSE}, {2, 0, S_FALSE},  {0, 5, S_FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(crossbar->CanRoute(c.output, c.input), c.can) << c.output << "<-" << c.input;

    ASSERT_EQ(crossbar->Route(0, 2), S_OK);
    ASSERT_EQ(crossbar->Route(1, 4), S_OK);
    // Refused: accepted without effect, as the driver answers.
    ASSERT_EQ(crossbar->Route(0, 4), S_OK);
    // -5 is neither an input nor the -1 for no input, so an output value that was never written
    // would show.
    LONG video = -5, audio = -5;
    ASSERT_EQ(crossbar->get_IsRoutedTo(0, &video), S_OK);
    ASSERT_EQ(crossbar->get_IsRoutedTo(1, &audio), S_OK);
    EXPECT_EQ(video, 2);
    EXPECT_EQ(audio, 4);
    // Three calls returned S_OK but only two took effect. The return value cannot tell them apart;
    // get_IsRoutedTo and this count can.
    EXPECT_EQ(script_->routesMade, 2);

    // Tuner video goes with tuner audio; the other video inputs with line audio.
    struct Info {
        BOOL input;
        LONG index, related, type;
    };
    // The relation need not run both ways. Inputs 1 and 2 both name line audio, input 4, but input
    // 4 can name only one of them and names 1. Tuner video and tuner audio, 0 and 3, name each
    // other, as do the two outputs.
    const Info infos[] = {
        {TRUE, 0, 3, PhysConn_Video_Tuner},   {TRUE, 1, 4, PhysConn_Video_Composite},
        {TRUE, 2, 4, PhysConn_Video_SVideo},  {TRUE, 3, 0, PhysConn_Audio_Tuner},
        {TRUE, 4, 1, PhysConn_Audio_Line},    {FALSE, 0, 1, PhysConn_Video_VideoDecoder},
        {FALSE, 1, 0, PhysConn_Audio_AudioDecoder},
    };
    for (const Info& i : infos) {
        LONG related = -9, type = -9;
        ASSERT_EQ(crossbar->get_CrossbarPinInfo(i.input, i.index, &related, &type), S_OK);
        EXPECT_EQ(related, i.related) << i.input << " " << i.index;
        EXPECT_EQ(type, i.type) << i.input << " " << i.index;
    }
    LONG related = 0, type = 0;
    // Here an index past the end is an error, unlike in CanRoute, which answers S_FALSE for it.
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(TRUE, 5, &related, &type), E_INVALIDARG);
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(FALSE, 2, &related, &type), E_INVALIDARG);
}

// ---- Picture controls and the colour record ----------------------------------------

TEST_F(DeviceControls, ProcAmpAnswersTheCamerasRangesAndSetsOnlyWhatItCan)
{
    com::ComPtr<IAMVideoProcAmp> amp = As<IAMVideoProcAmp>(video_.Get(), IID_IAMVideoProcAmp);
    ASSERT_TRUE(amp);
    struct Range {
        LONG property, min, max, step, def;
    };
    // The default is compared just as the camera reports it and is not held to the range:
    // brightness has a default of 640 with a maximum of 255.
    const Range ranges[] = {
        {VideoProcAmp_Brightness, 0, 255, 128, 640}, {VideoProcAmp_Contrast, 0, 255, 71, 284},
        {VideoProcAmp_Hue, 0, 255, 0, 0},            {VideoProcAmp_Saturation, 0, 255, 64, 448},
        {VideoProcAmp_Sharpness, 0, 255, 100, 700},  {VideoProcAmp_WhiteBalance, 0, 372, 11, 253},
    };
    for (const Range& r : ranges) {
        LONG min = -1, max = -1, step = -1, def = -1, caps = -1;
        ASSERT_EQ(amp->GetRange(r.property, &min, &max, &step, &def, &caps), S_OK) << r.property;
        EXPECT_EQ(min, r.min);
        EXPECT_EQ(max, r.max);
        EXPECT_EQ(step, r.step);
        EXPECT_EQ(def, r.def);
        // Manual is the only mode offered, which is why setting hue with the automatic flag is
        // refused further down.
        EXPECT_EQ(caps, VideoProcAmp_Flags_Manual);
    }
    LONG v = 0, flags = 0;
    EXPECT_EQ(amp->GetRange(VideoProcAmp_Gamma, &v, &v, &v, &v, &v), E_PROP_ID_UNSUPPORTED);

    EXPECT_EQ(amp->Set(VideoProcAmp_Hue, 77, VideoProcAmp_Flags_Manual), S_OK);
    ASSERT_EQ(amp->Get(VideoProcAmp_Hue, &v, &flags), S_OK);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
    // Sharpness is read only on this camera: refused, unchanged.
    EXPECT_TRUE(FAILED(amp->Set(VideoProcAmp_Sharpness, 3, VideoProcAmp_Flags_Manual)));
    ASSERT_EQ(amp->Get(VideoProcAmp_Sharpness, &v, &flags), S_OK);
    // Still the value the camera started with, not the 3 of the refused call.
    EXPECT_EQ(v, 128);
    EXPECT_EQ(amp->Set(VideoProcAmp_Hue, 1, VideoProcAmp_Flags_Auto), E_INVALIDARG);
}

// The sensor has one set of defaults: what the colour record loads is what
// the bridge reports to QNIOControl, and the camera starts at it.
TEST_F(DeviceControls, TheSensorsDefaultsAreOneSet)
{
    // Both objects are freshly constructed and no device is asked, so this compares the initial
    // values written in the two types. Changing a default in one of them means changing it in the
    // other.
    const devices::ColorSpace bridge;
    const DeviceScript fresh;
    // The arrays are compared element by element, so both sides must list the settings in the same
    // order. The left one takes its type from its members, so this compiles only while they are
    // all LONG.
    EXPECT_EQ((std::array{fresh.defaultBrightness, fresh.defaultHue, fresh.defaultContrast, fresh.defaultSaturation}),
              (std::array<LONG, 4>{bridge.brightness, bridge.hue, bridge.contrast, bridge.saturation}));
    EXPECT_EQ((std::array{fresh.procAmp[VideoProcAmp_Brightness].value, fresh.procAmp[VideoProcAmp_Hue].value,
                          fresh.procAmp[VideoProcAmp_Contrast].value, fresh.procAmp[VideoProcAmp_Saturation].value}),
              (std::array<LONG, 4>{bridge.brightness, bridge.hue, bridge.contrast, bridge.saturation}));
}

// Loading the defaults goes through the caller's record; reads fill its
// value by index; the picture controls and the record are the same
// settings.
TEST_F(DeviceControls, ColorRecordLoadsDefaultsAndReadsSettingsByIndex)
{
    com::ComPtr<IVendorColorControl> color = As<IVendorColorControl>(video_.Get(), IID_IVendorColorControl);
    com::ComPtr<IAMVideoProcAmp> amp = As<IAMVideoProcAmp>(video_.Get(), IID_IAMVideoProcAmp);
    ASSERT_TRUE(color && amp);
    ULONG size = 0, count = 0;
    ASSERT_EQ(color->GetSettingSize(&size), S_OK);
    ASSERT_EQ(color->GetSettingCount(&count), S_OK);
    // Operation, index and value take 4 bytes each and the two trailing fields the other 8.
    // ColorSetting checks the size it is passed against this.
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(count, 18u);

    // A value unlike the default of 110 set below, so that reading 110 from the picture controls
    // later proves the load reached them.
    ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 200, VideoProcAmp_Flags_Manual), S_OK);
    Edit([](DeviceScript& s) {
        s.defaultBrightness = 110;
        s.defaultContrast = 120;
        s.defaultSaturation = 130;
        s.defaultHue = 5;
    });
    QN_CAMERA_SETTING record{QN_SETTING_LOAD_DEFAULTS, 0, 0, {0, 0}};
    ASSERT_EQ(color->ColorSetting(sizeof record, &record), S_OK);
    // The load uses the caller's record as its working space, so the record does not come back as
    // it was sent. It holds a set of hue to 5, and a caller must fill it in again before the next
    // request.
    EXPECT_EQ(record.Operation, QN_SETTING_SET);
    EXPECT_EQ(record.Index, QN_SETTING_HUE);
    EXPECT_EQ(record.Value, 5);

    struct Read {
        ULONG index;
        LONG value;
    };
    for (const Read& r : {Read{QN_SETTING_BRIGHTNESS, 110}, Read{QN_SETTING_HUE, 5}, Read{QN_SETTING_CONTRAST, 120},
                          Read{QN_SETTING_SATURATION, 130}, Read{1, 0}, Read{19, -7}}) {
        // The value starts at -7 to show whether the call wrote to it. Index 1 overwrites it with
        // 0, while index 19 returns S_OK and leaves -7, so success alone does not mean that a
        // value was read.
        QN_CAMERA_SETTING get{QN_SETTING_GET, r.index, -7, {0, 0}};
        ASSERT_EQ(color->ColorSetting(sizeof get, &get), S_OK);
        EXPECT_EQ(get.Value, r.value) << "index " << r.index;
        // A reader of 16 bits at offset 8 sees the same value.
        SHORT low = 0;
        // The value follows two 4-byte fields, hence offset 8. On a little-endian machine its low
        // half comes first, so 16 bits are enough for these small values, and -7 keeps its sign.
        std::memcpy(&low, reinterpret_cast<const BYTE*>(&get) + 8, sizeof low);
        EXPECT_EQ(low, r.value);
    }
    LONG brightness = 0, flags = 0;
    ASSERT_EQ(amp->Get(VideoProcAmp_Brightness, &brightness, &flags), S_OK);
    EXPECT_EQ(brightness, 110);

    QN_CAMERA_SETTING set{QN_SETTING_SET, QN_SETTING_SHARPNESS, 9, {0, 0}};
    // Setting sharpness through the record returns S_OK and does nothing, whereas the picture
    // controls refuse the same change with an error.
    ASSERT_EQ(color->ColorSetting(sizeof set, &set), S_OK);
    LONG sharpness = 0;
    ASSERT_EQ(amp->Get(VideoProcAmp_Sharpness, &sharpness, &flags), S_OK);
    EXPECT_EQ(sharpness, 128) << "only hue, saturation, contrast and brightness are set";

    EXPECT_EQ(color->ColorSetting(16, &set), E_INVALIDARG);
    // The size is right here, so it is the null record that decides the result.
    EXPECT_EQ(color->ColorSetting(20, nullptr), E_POINTER);
    QN_CAMERA_SETTING odd{7, 2, 0, {0, 0}};
    EXPECT_EQ(color->ColorSetting(sizeof odd, &odd), E_INVALIDARG);

    // The script makes a chosen call fail with its own result.
    Edit([](DeviceScript& s) {
        // Adding 1 lets the next call through and fails the one after it. The failure strikes
        // once, so of the three calls below only the second returns the chosen error.
        s.colorFailAt = s.colorCalls + 1;
        s.colorFailure = E_PROP_ID_UNSUPPORTED;
    });
    QN_CAMERA_SETTING get{QN_SETTING_GET, QN_SETTING_HUE, 0, {0, 0}};
    EXPECT_EQ(color->ColorSetting(sizeof get, &get), S_OK);
    EXPECT_EQ(color->ColorSetting(sizeof get, &get), E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(color->ColorSetting(sizeof get, &get), S_OK);
}

// ---- Audio input mixer --------------------------------------------------------------

// The mixer's level scales the tone the device hears; a disabled input is
// silent.
TEST_F(DeviceControls, MixerLevelScalesTheSoundAndDisablingSilencesIt)
{
    // The clock and its installation are declared before the filters, so they outlive the filters
    // when the test ends.
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    com::ComPtr<IBaseFilter> audio = Make(CLSID_SimAudioCapture);
    com::ComPtr<IAMAudioInputMixer> mixer = As<IAMAudioInputMixer>(audio.Get(), IID_IAMAudioInputMixer);
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->put_MixLevel(1.5), E_INVALIDARG);
    EXPECT_EQ(mixer->put_Pan(-2.0), E_INVALIDARG);

    // Runs the one audio filter in a graph of its own and returns the loudest absolute value in
    // the first sample received. The checks inside are EXPECTs because an ASSERT returns without a
    // value, which a lambda returning int does not allow.
    auto peak = [&](double level, BOOL enabled) {
        EXPECT_EQ(mixer->put_MixLevel(level), S_OK);
        EXPECT_EQ(mixer->put_Enable(enabled), S_OK);
        com::ComPtr<IGraphBuilder> graph;
        EXPECT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
        auto sink = CTestSink::Create();
        graph->AddFilter(audio.Get(), u"Audio Campture");
        graph->AddFilter(sink->Filter(), u"Sink");
        // A direct connection puts no other filter in between, so the sink gets the device's own
        // data. With no media type given, the two pins agree on one themselves.
        EXPECT_EQ(graph->ConnectDirect(dshow::FindPinByDirection(audio.Get(), PINDIR_OUTPUT).Get(),
                                       dshow::FindPinByDirection(sink->Filter(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        com::ComPtr<IMediaControl> control;
        graph.As(IID_IMediaControl, &control);
        EXPECT_EQ(control->Run(), S_OK);
        // Time is moved by hand, and only once the graph runs, so the sound comes due without the
        // test sleeping.
        clock.Advance(10 + 100);
        EXPECT_TRUE(sink->WaitForCount(1));
        control->Stop();
        // The same audio filter goes into a new graph on the next call, so it has to leave this
        // one, and its connection to this sink, first.
        graph->RemoveFilter(audio.Get());
        int most = 0;
        std::vector<ReceivedSample> got = sink->Samples();
        // -1 stands for no sound received at all, so the check for silence, which expects 0,
        // cannot pass just because nothing arrived.
        if (got.empty()) return -1;
        const auto* samples = reinterpret_cast<const SHORT*>(got[0].data.data());
        // Two bytes make one 16-bit value. It is widened to int before abs, since the positive of
        // -32768 does not fit in a SHORT.
        for (size_t i = 0; i < got[0].data.size() / 2; ++i) most = std::max(most, std::abs(int(samples[i])));
        return most;
    };
    EXPECT_NEAR(peak(1.0, TRUE), 8000, 20);
    // Half the level gives half the peak, 8000 * 0.5 = 4000. The margin of 20 allows for a loudest
    // value that falls slightly off the tone's crest.
    EXPECT_NEAR(peak(0.5, TRUE), 4000, 20);
    // The level is back at full, so the silence comes from the disabled input alone.
    EXPECT_EQ(peak(1.0, FALSE), 0);
    double level = 0;
    ASSERT_EQ(mixer->get_MixLevel(&level), S_OK);
    // Disabling the input leaves its level as it was set; enabling it again needs no new level.
    EXPECT_EQ(level, 1.0);
}

}  // namespace
