// LumacordCap's crossbar and TV tuner behind the proxy, on the simulated
// bridge with its decoder front end and a PLL tuner module: IAMCrossbar
// routing the front end's input and the bridge's sound, IAMTVTuner turning
// channels into the PLL's divider through the country's channel plan, and
// the pins' mediums, by which the three filters join.
#include <cstring>
#include <string>
#include <vector>

#include "dshow/ks.h"
#include "kernel/ks.h"
#include "kernel/ks_media.h"
#include "lumacord/testing/Parameters.h"
#include "proxy_drivers.h"

namespace {

using namespace ksproxy_testing;
using devices::lumacord::PllModule;
using lumacord::testing::Input;
using lumacord::testing::Put32;
using devices::lumacord::RegisterDevice;

const GUID kMediumAnalogVideo = {0x66A49500, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumTunerVideo = {0x66A49501, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumTunerAudio = {0x66A49502, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumRadioAudio = {0x66A49503, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumOther = {0x66A49504, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumAudioDecoder = {0x66A49505, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};

// The four bytes the tuner module gets for a TV picture carrier.
std::vector<std::uint8_t> PllFor(ULONG frequency)
{
    const ULONG divider = (frequency + 45750000) / 62500;
    const std::uint8_t band = frequency < 160000000 ? 0xA0 : frequency < 454000000 ? 0x90 : 0x30;
    return {static_cast<std::uint8_t>((divider >> 8) & 0x7F), static_cast<std::uint8_t>(divider & 0xFF), 0xCE, band};
}

std::u16string NameOf(IPin* pin)
{
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    if (info.pFilter != nullptr) info.pFilter->Release();
    return reinterpret_cast<const char16_t*>(info.achName);
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (filter->EnumPins(e.Put()) != S_OK) return pins;
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) pins.push_back(ComPtr<IPin>::Attach(pin));
    return pins;
}

ComPtr<IPin> PeerOf(IPin* pin)
{
    ComPtr<IPin> peer;
    pin->ConnectedTo(peer.Put());
    return peer;
}

// Composite, S-video and the tuner's video; the tuner's sound and a line
// input; one tuner parameter set.
class AnalogFilters : public BridgeProxy {
protected:
    void SetUp() override
    {
        BridgeProxy::SetUp();
        SetParameter("VideoInput0", Input(KS_PhysConn_Video_Composite, {1, 0x02, 0xC0}));
        SetParameter("VideoInput1", Input(KS_PhysConn_Video_SVideo, {1, 0x02, 0xC1}));
        SetParameter("VideoInput2", Input(KS_PhysConn_Video_Tuner, {1, 0x02, 0xC2}));
        SetParameter("AudioInput0", Input(KS_PhysConn_Audio_Tuner, {1, 0, 0, 0}));
        SetParameter("AudioInput1", Input(KS_PhysConn_Audio_Line, {2, 0, 0, 0}));
        SetParameter("AudioInputMute", {3});
        SetParameter("TunerParams0", lumacord::testing::NtscTunerSet());
    }
    void TearDown() override
    {
        graph_.reset();
        crossbar_.Reset();
        tuner_.Reset();
        BridgeProxy::TearDown();
    }

    // The bridge with its tuner module, LumacordCap on it, and the proxy's
    // three filters of the device.
    void StartDevice()
    {
        ASSERT_TRUE(PlugBridge());
        pll_ = &Bridge().AddI2cDevice(0xC2, std::make_unique<PllModule>());
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
        MakeProxy();
        crossbar_ = Filter(KSCATEGORY_CROSSBAR);
        tuner_ = Filter(KSCATEGORY_TVTUNER);
        ASSERT_TRUE(crossbar_);
        ASSERT_TRUE(tuner_);
    }
    ComPtr<IBaseFilter> Filter(const GUID& category, HRESULT* hr = nullptr)
    {
        std::shared_ptr<kernel::StreamDevice> device(&Device(), [](kernel::StreamDevice*) {});
        ComPtr<IBaseFilter> filter;
        const HRESULT result = dshow::ks::CreateProxyFilter(device, Node().Physical().Pdo(), category, filter.Put());
        if (hr != nullptr) *hr = result;
        return filter;
    }
    // The capture pin streaming into a sink: the device's front ends are
    // awake and the first open has applied the routes and the tuning.
    void RunCapture()
    {
        graph_ = std::make_unique<ProxyGraph>(proxy_.Get());
        ComPtr<IPin> capture = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
        ASSERT_TRUE(capture);
        ASSERT_TRUE(SetVideoFormat(capture.Get(), MEDIASUBTYPE_I420, 160, 120));
        sink_ = graph_->Sink(capture.Get());
        ASSERT_TRUE(SUCCEEDED(graph_->Control()->Run()));
        kernel::Advance(200);
    }
    RegisterDevice& Decoder() { return *static_cast<RegisterDevice*>(Bridge().I2c(0x4A)); }
    std::vector<std::uint8_t> LastPll() const
    {
        return pll_->Programs().empty() ? std::vector<std::uint8_t>{} : pll_->Programs().back();
    }
    // What the driver's tuner holds, asked through the tuner filter's own
    // property set rather than IAMTVTuner.
    ULONG DriverFrequency()
    {
        ComPtr<IKsPropertySet> set;
        EXPECT_EQ(tuner_.As(IID_IKsPropertySet, &set), S_OK);
        KSPROPERTY_TUNER_FREQUENCY_S record{};
        DWORD returned = 0;
        // The record past its header is the instance; the whole record the data.
        EXPECT_EQ(set->Get(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY),
                           sizeof record - sizeof(KSPROPERTY), &record, sizeof record, &returned),
                  S_OK);
        return record.Frequency;
    }

    PllModule* pll_ = nullptr;
    ComPtr<IBaseFilter> crossbar_;
    ComPtr<IBaseFilter> tuner_;
    std::unique_ptr<ProxyGraph> graph_;
    ComPtr<CTestSink> sink_;
};

// The crossbar's pins and their answers, what may be routed where, and
// routes reaching the hardware: a video input switches the front end's
// input register, an audio input or the mute the bridge's sound routing; a
// route the crossbar cannot make fails and changes nothing.
TEST_F(AnalogFilters, CrossbarRoutesTheFrontEndAndTheBridgesSound)
{
    StartDevice();
    ComPtr<IAMCrossbar> crossbar;
    ASSERT_EQ(crossbar_.As(IID_IAMCrossbar, &crossbar), S_OK);
    // The crossbar is no capture filter and no tuner; the capture filter
    // is no crossbar.
    ComPtr<IUnknown> none;
    EXPECT_EQ(crossbar_->QueryInterface(IID_IAMVideoProcAmp, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(crossbar_->QueryInterface(IID_IAMTVTuner, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(proxy_->QueryInterface(IID_IAMCrossbar, none.PutVoid()), E_NOINTERFACE);

    LONG outputs = 0, inputs = 0;
    ASSERT_EQ(crossbar->get_PinCounts(&outputs, &inputs), S_OK);
    EXPECT_EQ(outputs, 2);
    EXPECT_EQ(inputs, 5);
    struct Pin {
        const char16_t* name;
        PIN_DIRECTION direction;
        LONG index;
        LONG type;
        LONG related;
        const GUID* medium;
    };
    const Pin pins[] = {
        {u"0: Video Composite In", PINDIR_INPUT, 0, PhysConn_Video_Composite, 4, &kMediumOther},
        {u"1: Video SVideo In", PINDIR_INPUT, 1, PhysConn_Video_SVideo, 4, &kMediumOther},
        {u"2: Video Tuner In", PINDIR_INPUT, 2, PhysConn_Video_Tuner, 3, &kMediumTunerVideo},
        {u"3: Audio Tuner In", PINDIR_INPUT, 3, PhysConn_Audio_Tuner, -1, &kMediumTunerAudio},
        {u"4: Audio Line In", PINDIR_INPUT, 4, PhysConn_Audio_Line, -1, &kMediumOther},
        {u"0: Video Decoder Out", PINDIR_OUTPUT, 0, PhysConn_Video_VideoDecoder, 1, &kMediumAnalogVideo},
        {u"1: Audio Decoder Out", PINDIR_OUTPUT, 1, PhysConn_Audio_AudioDecoder, 0, &kMediumAudioDecoder},
    };
    const std::vector<ComPtr<IPin>> filterPins = PinsOf(crossbar_.Get());
    ASSERT_EQ(filterPins.size(), std::size(pins));
    const ULONG instance = dshow::PinMediums(dshow::FindPinByDirection(proxy_.Get(), PINDIR_INPUT).Get()).at(0).Id;
    for (size_t i = 0; i < std::size(pins); ++i) {
        const Pin& p = pins[i];
        SCOPED_TRACE(win32::ToUtf8(p.name));
        EXPECT_EQ(NameOf(filterPins[i].Get()), p.name);
        PIN_DIRECTION direction{};
        filterPins[i]->QueryDirection(&direction);
        EXPECT_EQ(direction, p.direction);
        const std::vector<KSPIN_MEDIUM> mediums = dshow::PinMediums(filterPins[i].Get());
        ASSERT_EQ(mediums.size(), 1u);
        EXPECT_EQ(mediums[0].Set, *p.medium);
        EXPECT_EQ(mediums[0].Id, instance);  // this adapter's
        LONG related = 0, type = 0;
        ASSERT_EQ(crossbar->get_CrossbarPinInfo(p.direction == PINDIR_INPUT, p.index, &related, &type), S_OK);
        EXPECT_EQ(type, p.type);
        EXPECT_EQ(related, p.related);
    }
    LONG related = 0, type = 0;
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(TRUE, 5, &related, &type), E_INVALIDARG);
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(FALSE, 2, &related, &type), E_INVALIDARG);
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(TRUE, -1, &related, &type), E_INVALIDARG);

    struct Can {
        LONG output;
        LONG input;
        HRESULT hr;
    };
    for (const Can& c : {Can{0, 0, S_OK}, Can{0, 2, S_OK}, Can{0, 3, S_FALSE}, Can{0, -1, S_FALSE}, Can{1, -1, S_OK},
                         Can{1, 3, S_OK}, Can{1, 4, S_OK}, Can{1, 2, S_FALSE}, Can{2, 0, E_INVALIDARG},
                         Can{0, 5, E_INVALIDARG}, Can{0, -2, E_INVALIDARG}})
        EXPECT_EQ(crossbar->CanRoute(c.output, c.input), c.hr) << c.output << " from " << c.input;

    RunCapture();
    LONG routed = -5;
    for (LONG input : {1, 2, 0}) {
        ASSERT_EQ(crossbar->Route(0, input), S_OK);
        EXPECT_EQ(Decoder().Register(0x02), 0xC0 + input);  // the input's front-end setting
        ASSERT_EQ(crossbar->get_IsRoutedTo(0, &routed), S_OK);
        EXPECT_EQ(routed, input);
    }
    ASSERT_EQ(crossbar->Route(1, 4), S_OK);  // the line input: routing 2
    EXPECT_EQ(Bridge().Register(6) & 3, 2);
    ASSERT_EQ(crossbar->Route(1, 3), S_OK);  // the tuner's sound: routing 1
    EXPECT_EQ(Bridge().Register(6) & 3, 1);
    ASSERT_EQ(crossbar->Route(1, -1), S_OK);  // muted
    EXPECT_EQ(Bridge().Register(6) & 3, 3);
    ASSERT_EQ(crossbar->get_IsRoutedTo(1, &routed), S_OK);
    EXPECT_EQ(routed, -1);

    // Sound into the video output: refused, the front end untouched.
    Decoder().ClearWrites();
    EXPECT_EQ(crossbar->Route(0, 3), E_INVALIDARG);
    EXPECT_EQ(crossbar->Route(0, 7), E_INVALIDARG);
    EXPECT_TRUE(Decoder().Writes().empty());
    ASSERT_EQ(crossbar->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(crossbar->get_IsRoutedTo(2, &routed), E_INVALIDARG);
    EXPECT_TRUE(sink_->WaitForCount(1));  // capture went on throughout
}

// Channels through the country's plan and the input type: each tuned
// channel's carrier reaches the PLL module and the driver's tuner; a
// channel outside the plan, in its gap or beyond the tuner's range is
// refused before anything is sent. The mode already current does not make
// the driver hold the next channel; the PLL's lock is the signal.
TEST_F(AnalogFilters, TunerTunesChannelsThroughTheCountrysPlan)
{
    StartDevice();
    ComPtr<IAMTVTuner> tuner;
    ASSERT_EQ(tuner_.As(IID_IAMTVTuner, &tuner), S_OK);
    ComPtr<IUnknown> none;
    EXPECT_EQ(tuner_->QueryInterface(IID_IAMCrossbar, none.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(proxy_->QueryInterface(IID_IAMTVTuner, none.PutVoid()), E_NOINTERFACE);

    LONG value = 0;
    ASSERT_EQ(tuner->GetAvailableModes(&value), S_OK);
    EXPECT_EQ(value, AMTUNER_MODE_TV);  // one tuner sound input: no radio
    ASSERT_EQ(tuner->get_AvailableTVFormats(&value), S_OK);
    EXPECT_EQ(value, AnalogVideo_NTSC_M);
    ASSERT_EQ(tuner->get_NumInputConnections(&value), S_OK);
    EXPECT_EQ(value, 1);
    LONG low = 0, high = 0;
    ASSERT_EQ(tuner->ChannelMinMax(&low, &high), S_OK);  // cable in North America
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 125);

    RunCapture();
    struct Case {
        LONG country;
        TunerInputType input;
        LONG channel;
        ULONG frequency;  // 0: refused
    };
    const Case cases[] = {
        {1, TunerInputAntenna, 4, 67250000},   {1, TunerInputAntenna, 5, 77250000},
        {1, TunerInputAntenna, 7, 175250000},  {1, TunerInputAntenna, 14, 471250000},
        {1, TunerInputAntenna, 1, 0},          {1, TunerInputAntenna, 70, 0},
        {1, TunerInputCable, 1, 73250000},     {1, TunerInputCable, 14, 121250000},
        {1, TunerInputCable, 95, 91250000},    {1, TunerInputCable, 125, 799250000},
        {1, TunerInputCable, 126, 0},          {49, TunerInputAntenna, 21, 471250000},
        {49, TunerInputAntenna, 5, 175250000}, {49, TunerInputAntenna, 15, 0},
        {49, TunerInputAntenna, 69, 0},  // 855.25 MHz: beyond the tuner module
    };
    LONG tuned = -1;
    ULONG tunedFrequency = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.country) + (c.input == TunerInputCable ? " cable " : " antenna ") +
                     std::to_string(c.channel));
        ASSERT_EQ(tuner->put_CountryCode(c.country), S_OK);
        ASSERT_EQ(tuner->put_InputType(0, c.input), S_OK);
        const size_t programs = pll_->Programs().size();
        const HRESULT hr = tuner->put_Channel(c.channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT);
        LONG channel = 0, video = 0, audio = 0;
        if (c.frequency == 0) {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(pll_->Programs().size(), programs);
            EXPECT_EQ(DriverFrequency(), tunedFrequency);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(LastPll(), PllFor(c.frequency));
        EXPECT_EQ(DriverFrequency(), c.frequency);
        ASSERT_EQ(tuner->get_Channel(&channel, &video, &audio), S_OK);
        EXPECT_EQ(channel, c.channel);
        ASSERT_EQ(tuner->get_VideoFrequency(&value), S_OK);
        EXPECT_EQ(value, static_cast<LONG>(c.frequency));
        ASSERT_EQ(tuner->get_AudioFrequency(&value), S_OK);
        EXPECT_EQ(value, static_cast<LONG>(c.frequency) + (c.country == 1 ? 4500000 : 5500000));
        tuned = c.channel;
        tunedFrequency = c.frequency;
    }
    EXPECT_EQ(tuner->put_CountryCode(999), E_INVALIDARG);
    LONG country = 0;
    ASSERT_EQ(tuner->get_CountryCode(&country), S_OK);
    EXPECT_EQ(country, 49);
    EXPECT_EQ(tuner->put_InputType(1, TunerInputCable), E_INVALIDARG);

    // Radio is not offered; asking for TV again leaves the next channel
    // to go through.
    EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_FM_RADIO), E_INVALIDARG);
    ASSERT_EQ(tuner->put_Mode(AMTUNER_MODE_TV), S_OK);
    ASSERT_EQ(tuner->put_CountryCode(1), S_OK);
    ASSERT_EQ(tuner->put_InputType(0, TunerInputAntenna), S_OK);
    ASSERT_EQ(tuner->put_Channel(13, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
    EXPECT_EQ(DriverFrequency(), 211250000u);
    EXPECT_EQ(LastPll(), PllFor(211250000));

    LONG signal = -5, found = -5;
    pll_->SetStatus(0x42);  // locked
    ASSERT_EQ(tuner->SignalPresent(&signal), S_OK);
    EXPECT_EQ(signal, 1);
    ASSERT_EQ(tuner->AutoTune(4, &found), S_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(LastPll(), PllFor(67250000));
    pll_->SetStatus(0x05);  // searching
    ASSERT_EQ(tuner->SignalPresent(&signal), S_OK);
    EXPECT_EQ(signal, 0);
    ASSERT_EQ(tuner->AutoTune(5, &found), S_OK);
    EXPECT_EQ(found, 0);
    EXPECT_NE(tuned, -1);
}

// Every pin answers its mediums: the capture filter's output pins the
// standard medium (wired to nothing in particular), its analog input the
// bridge's, the tuner's outputs theirs. With the three filters in a graph
// the join wires exactly the pins that share a medium: the crossbar's video
// output into the analog input, the tuner's video into the crossbar's tuner
// input; the graph so joined captures.
TEST_F(AnalogFilters, PinsAnswerTheirMediumsAndJoinWhereTheyShareOne)
{
    StartDevice();
    const GUID standard = KSMEDIUMSETID_Standard;
    for (const GUID* category : {&PIN_CATEGORY_CAPTURE, &PIN_CATEGORY_STILL}) {
        ComPtr<IPin> pin = PinOfCategory(proxy_.Get(), *category);
        ASSERT_TRUE(pin);
        const std::vector<KSPIN_MEDIUM> mediums = dshow::PinMediums(pin.Get());
        ASSERT_EQ(mediums.size(), 1u);
        EXPECT_EQ(mediums[0].Set, standard);
        EXPECT_EQ(mediums[0].Id, 0u);
    }
    ComPtr<IPin> analogIn = dshow::FindPinByDirection(proxy_.Get(), PINDIR_INPUT);
    ASSERT_TRUE(analogIn);
    const std::vector<KSPIN_MEDIUM> in = dshow::PinMediums(analogIn.Get());
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].Set, kMediumAnalogVideo);

    const std::vector<ComPtr<IPin>> tunerPins = PinsOf(tuner_.Get());
    ASSERT_EQ(tunerPins.size(), 3u);
    const GUID* tunerMediums[] = {&kMediumTunerVideo, &kMediumTunerAudio, &kMediumRadioAudio};
    for (size_t i = 0; i < 3; ++i) {
        PIN_DIRECTION direction{};
        tunerPins[i]->QueryDirection(&direction);
        EXPECT_EQ(direction, PINDIR_OUTPUT);
        const std::vector<KSPIN_MEDIUM> mediums = dshow::PinMediums(tunerPins[i].Get());
        ASSERT_EQ(mediums.size(), 1u);
        EXPECT_EQ(mediums[0].Set, *tunerMediums[i]);
        EXPECT_EQ(mediums[0].Id, in[0].Id);
    }

    ProxyGraph graph(proxy_.Get());
    ASSERT_EQ(graph.Graph()->AddFilter(crossbar_.Get(), u"Crossbar"), S_OK);
    ASSERT_EQ(graph.Graph()->AddFilter(tuner_.Get(), u"Tuner"), S_OK);
    ASSERT_EQ(dshow::JoinUpstreamByMedium(graph.Graph(), proxy_.Get()), S_OK);
    const std::vector<ComPtr<IPin>> crossbarPins = PinsOf(crossbar_.Get());
    EXPECT_EQ(PeerOf(analogIn.Get()).Get(), crossbarPins[5].Get());  // its video decoder output
    EXPECT_EQ(PeerOf(crossbarPins[2].Get()).Get(), tunerPins[0].Get());
    EXPECT_EQ(PeerOf(crossbarPins[3].Get()).Get(), tunerPins[1].Get());  // the tuner's TV sound
    for (size_t i : {0u, 1u, 4u, 6u}) EXPECT_FALSE(PeerOf(crossbarPins[i].Get())) << i;
    EXPECT_FALSE(PeerOf(tunerPins[2].Get()));
    for (const auto& pin : PinsOf(proxy_.Get())) {
        if (pin.Get() == analogIn.Get()) continue;
        EXPECT_FALSE(PeerOf(pin.Get()));
    }
    // Joined once, nothing more to join.
    EXPECT_EQ(dshow::JoinUpstreamByMedium(graph.Graph(), proxy_.Get()), S_FALSE);

    // The joined graph runs: the analog pins carry nothing, capture goes on.
    ComPtr<IPin> capture = PinOfCategory(proxy_.Get(), PIN_CATEGORY_CAPTURE);
    ASSERT_TRUE(SetVideoFormat(capture.Get(), MEDIASUBTYPE_I420, 160, 120));
    ComPtr<CTestSink> sink = graph.Sink(capture.Get());
    ASSERT_TRUE(SUCCEEDED(graph.Control()->Run()));
    kernel::Advance(300);
    EXPECT_TRUE(sink->WaitForCount(2));
    ASSERT_EQ(graph.Control()->Stop(), S_OK);
}

// Without a tuner parameter set the driver registers no tuner: there is no
// tuner filter to make, while the crossbar stays.
TEST_F(AnalogFilters, ADeviceWithoutTunerSetsHasNoTuner)
{
    RemoveParameter("TunerParams0");
    ASSERT_TRUE(PlugBridge());
    ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    MakeProxy();
    HRESULT hr = S_OK;
    EXPECT_FALSE(Filter(KSCATEGORY_TVTUNER, &hr));
    EXPECT_EQ(hr, VFW_E_NO_CAPTURE_HARDWARE);
    EXPECT_TRUE(Filter(KSCATEGORY_CROSSBAR));
}

}  // namespace
