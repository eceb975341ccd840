// LumacordCap's crossbar and tuner filters through the stream client, on
// the simulated bridge with its decoder front end and a PLL tuner module:
// the crossbar's pins and mediums, routing video and audio, the tuner's
// parameter sets, the PLL bytes for TV and FM, the status, and what is kept
// across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Properties.h"
#include "kernel/stream_client.h"
#include "kernel/virtual_time.h"
#include "lumacord/testing/Parameters.h"
#include "lumacord/testing/UsbBridge.h"
#include "win32/registry.h"

namespace {

using devices::lumacord::PllModule;
using devices::lumacord::RegisterDevice;
using lumacord::testing::BridgeTest;
using lumacord::testing::Input;
using lumacord::testing::Put32;

const GUID kMediumAnalogVideo = {0x66A49500, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumTunerVideo = {0x66A49501, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumTunerTvAudio = {0x66A49502, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumTunerRadioAudio = {0x66A49503, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumOther = {0x66A49504, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};
const GUID kMediumAudioDecoder = {0x66A49505, 0x5F97, 0x2B2C, {0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60}};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// For each output pin of `from`, the input pin of `to` a graph builder
// joins it to by medium (same set and id), -1 for none.
std::vector<int> Joins(const kernel::stream::RegisteredFilter& from, const kernel::stream::RegisteredFilter& to)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < from.mediums.size(); ++i) {
        if (!from.pinDirections[i]) continue;
        int found = -1;
        for (std::size_t k = 0; k < to.mediums.size() && found < 0; ++k) {
            if (!to.pinDirections[k] && SameGuid(from.mediums[i].Set, to.mediums[k].Set) &&
                from.mediums[i].Id == to.mediums[k].Id) {
                found = static_cast<int>(k);
            }
        }
        out.push_back(found);
    }
    return out;
}

class CrossbarTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, (lumacord::setup::DeviceKeyPath(options_.vendorId, options_.productId) + "Settings").c_str());
        // Composite, S-video and the tuner's video; the tuner's sound and a line input.
        SetParameter("VideoInput0", Input(2, {1, 0x02, 0xC0}));
        SetParameter("VideoInput1", Input(3, {1, 0x02, 0xC1}));
        SetParameter("VideoInput2", Input(1, {1, 0x02, 0xC2}));
        SetParameter("AudioInput0", Input(4096, {1, 0, 0, 0}));
        SetParameter("AudioInput1", Input(4097, {2, 0, 0, 0}));
        SetParameter("AudioInputMute", {3});
        SetParameter("TunerParams0", lumacord::testing::NtscTunerSet());
    }
    void TearDown() override
    {
        pin_.reset();
        Stop();
        BridgeTest::TearDown();
    }
    // The bridge with a tuner module, then LumacordCap.
    void StartWithTuner()
    {
        ASSERT_TRUE(PlugBridge());
        pll_ = &Bridge().AddI2cDevice(0xC2, std::make_unique<PllModule>());
        filtersBefore_ = kernel::stream::RegisteredFilters().size();
        ASSERT_EQ(StartVideoDriver(), STATUS_SUCCESS);
    }
    // The filters this start registered (the list is the process's).
    std::vector<kernel::stream::RegisteredFilter> Filters() const
    {
        auto all = kernel::stream::RegisteredFilters();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(filtersBefore_, all.size())), all.end()};
    }
    // A stream open (the front ends are awake and the first-open work ran).
    void Open()
    {
        std::vector<BYTE> format;
        ASSERT_EQ(Device().DataIntersection(0, *Device().Ranges(0)[0], &format), STATUS_SUCCESS);
        pin_ = Device().Open(0, format);
        ASSERT_NE(pin_, nullptr);
        kernel::Advance(100);
    }
    void Close() { pin_.reset(); }
    RegisterDevice& Decoder() { return *static_cast<RegisterDevice*>(Bridge().I2c(0x4A)); }

    NTSTATUS Route(LONG input, ULONG output)
    {
        KSPROPERTY_CROSSBAR_ROUTE_S r{};
        r.IndexInputPin = static_cast<ULONG>(input);
        r.IndexOutputPin = output;
        return Device().Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, &r);
    }
    LONG Routed(ULONG output)
    {
        KSPROPERTY_CROSSBAR_ROUTE_S r{};
        r.IndexOutputPin = output;
        EXPECT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, &r), STATUS_SUCCESS);
        return static_cast<LONG>(r.IndexInputPin);
    }
    NTSTATUS Tune(ULONG frequency)
    {
        KSPROPERTY_TUNER_FREQUENCY_S f{};
        f.Frequency = frequency;
        return Device().Set(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &f);
    }
    NTSTATUS Mode(ULONG mode)
    {
        KSPROPERTY_TUNER_MODE_S m{};
        m.Mode = mode;
        return Device().Set(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, &m);
    }
    std::vector<std::uint8_t> LastPll() const
    {
        return pll_->Programs().empty() ? std::vector<std::uint8_t>{} : pll_->Programs().back();
    }

    PllModule* pll_ = nullptr;
    std::unique_ptr<kernel::StreamPin> pin_;
    std::size_t filtersBefore_ = 0;
};

// Three video inputs, the tuner's sound and a line input: the pins' types,
// related pins and mediums, and the filters registered with them.
TEST_F(CrossbarTest, PinsRelateTheTunerToItsSoundAndJoinByMediums)
{
    StartWithTuner();
    KSPROPERTY_CROSSBAR_CAPS_S caps{};
    ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.NumberOfInputs, 5u);
    EXPECT_EQ(caps.NumberOfOutputs, 2u);

    struct Pin {
        KSPIN_DATAFLOW direction;
        ULONG index;
        ULONG type;
        ULONG related;
        const GUID* medium;
    };
    const Pin pins[] = {
        {KSPIN_DATAFLOW_IN, 0, KS_PhysConn_Video_Composite, 4, &kMediumOther},
        {KSPIN_DATAFLOW_IN, 1, KS_PhysConn_Video_SVideo, 4, &kMediumOther},
        {KSPIN_DATAFLOW_IN, 2, KS_PhysConn_Video_Tuner, 3, &kMediumTunerVideo},
        {KSPIN_DATAFLOW_IN, 3, KS_PhysConn_Audio_Tuner, static_cast<ULONG>(-1), &kMediumTunerTvAudio},
        {KSPIN_DATAFLOW_IN, 4, KS_PhysConn_Audio_Line, static_cast<ULONG>(-1), &kMediumOther},
        {KSPIN_DATAFLOW_OUT, 0, KS_PhysConn_Video_VideoDecoder, 1, &kMediumAnalogVideo},
        {KSPIN_DATAFLOW_OUT, 1, KS_PhysConn_Audio_AudioDecoder, 0, &kMediumAudioDecoder},
    };
    for (const Pin& p : pins) {
        SCOPED_TRACE(std::to_string(p.direction) + " " + std::to_string(p.index));
        KSPROPERTY_CROSSBAR_PININFO_S info{};
        info.Direction = p.direction;
        info.Index = p.index;
        ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.PinType, p.type);
        EXPECT_EQ(info.RelatedPinIndex, p.related);
        EXPECT_TRUE(SameGuid(info.Medium.Set, *p.medium));
        EXPECT_EQ(info.Medium.Flags, 0u);
    }
    for (const auto& bad : {std::pair{KSPIN_DATAFLOW_IN, 5u}, std::pair{KSPIN_DATAFLOW_OUT, 2u}}) {
        KSPROPERTY_CROSSBAR_PININFO_S info{};
        info.Direction = bad.first;
        info.Index = bad.second;
        EXPECT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, &info), STATUS_INVALID_PARAMETER);
    }

    // Tuner, crossbar, capture; every crossbar medium's flags 0, every
    // input registered as an input. A builder joining by mediums takes the
    // tuner's picture into input 2 and its TV sound into input 3 (its radio
    // sound has no input here), and the crossbar's video output into the
    // capture filter's analog-in pin.
    const auto filters = Filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_TRUE(SameGuid(filters[0].category, KSCATEGORY_TVTUNER));
    EXPECT_TRUE(SameGuid(filters[1].category, KSCATEGORY_CROSSBAR));
    EXPECT_TRUE(SameGuid(filters[2].category, KSCATEGORY_CAPTURE));
    EXPECT_EQ(filters[1].pinDirections, (std::vector<BOOL>{TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE}));
    for (const KSPIN_MEDIUM& m : filters[1].mediums) EXPECT_EQ(m.Flags, 0u);
    EXPECT_EQ(Joins(filters[0], filters[1]), (std::vector<int>{4, 5, -1}));
    const std::vector<int> intoCapture = Joins(filters[1], filters[2]);
    ASSERT_EQ(intoCapture.size(), 2u);
    ASSERT_GE(intoCapture[0], 0);
    EXPECT_TRUE(SameGuid(*Device().Info(static_cast<ULONG>(intoCapture[0])).Name, PINNAME_VIDEO_ANALOGVIDEOIN));
    EXPECT_EQ(intoCapture[1], -1);  // the sound goes elsewhere
}

// A tuner with FM radio (two tuner sound inputs): the first takes the
// tuner's TV sound, the second its radio sound, so all three of the
// tuner's pins join the crossbar.
TEST_F(CrossbarTest, AnFmTunersRadioSoundJoinsTheSecondTunerSoundInput)
{
    SetParameter("AudioInput2", Input(4096, {3, 0, 0, 0}));
    StartWithTuner();
    KSPROPERTY_TUNER_CAPS_S caps{};
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.ModesSupported, static_cast<ULONG>(KSPROPERTY_TUNER_MODE_TV | KSPROPERTY_TUNER_MODE_FM_RADIO));
    const GUID* expected[] = {&kMediumTunerTvAudio, &kMediumOther, &kMediumTunerRadioAudio};
    for (ULONG j = 0; j < 3; ++j) {
        KSPROPERTY_CROSSBAR_PININFO_S info{};
        info.Direction = KSPIN_DATAFLOW_IN;
        info.Index = 3 + j;
        ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, &info), STATUS_SUCCESS);
        EXPECT_TRUE(SameGuid(info.Medium.Set, *expected[j])) << j;
    }
    const auto filters = Filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(Joins(filters[0], filters[1]), (std::vector<int>{4, 5, 7}));
}

// As many inputs as the registry can describe (six video, four audio):
// every one has its pin, its record and its medium, and routes.
TEST_F(CrossbarTest, SixVideoAndFourAudioInputsAllHaveTheirPins)
{
    for (int k = 3; k < 6; ++k) SetParameter("VideoInput" + std::to_string(k), Input(2, {1, 0x02, static_cast<std::uint8_t>(0xC0 + k)}));
    SetParameter("AudioInput2", Input(4097, {3, 0, 0, 0}));
    SetParameter("AudioInput3", Input(4097, {0, 0, 0, 0}));
    StartWithTuner();
    KSPROPERTY_CROSSBAR_CAPS_S caps{};
    ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.NumberOfInputs, 10u);
    for (ULONG i = 0; i < 10; ++i) {
        KSPROPERTY_CROSSBAR_PININFO_S info{};
        info.Direction = KSPIN_DATAFLOW_IN;
        info.Index = i;
        ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, &info), STATUS_SUCCESS) << i;
        EXPECT_EQ(info.PinType, i < 6 ? (i == 2 ? 1u : i == 1 ? 3u : 2u) : i == 6 ? 4096u : 4097u) << i;
        EXPECT_EQ(info.Medium.Id, Filters()[1].mediums[2 + i].Id) << i;
    }
    const auto filters = Filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[1].pinDirections.size(), 12u);
    EXPECT_EQ(filters[1].mediums.size(), 12u);
    Open();
    ASSERT_EQ(Route(5, 0), STATUS_SUCCESS);
    EXPECT_EQ(Decoder().Register(0x02), 0xC5);
    ASSERT_EQ(Route(9, 1), STATUS_SUCCESS);
    EXPECT_EQ(Routed(1), 9);
    EXPECT_EQ(Bridge().Register(6) & 3, 0);
}

// Routing: the table of what may go where, a video input switching the
// front end, the line input and the mute setting the audio routing
// register, refused routes succeeding without effect; the routes come back
// at the first open after a restart.
TEST_F(CrossbarTest, RoutesSwitchInputsAndAreKept)
{
    StartWithTuner();
    struct Can {
        LONG input;
        ULONG output;
        bool can;
    };
    for (const Can& c : {Can{0, 0, true}, Can{2, 0, true}, Can{3, 0, false}, Can{-1, 0, false}, Can{-1, 1, true},
                         Can{3, 1, true}, Can{4, 1, true}, Can{2, 1, false}, Can{5, 1, false}, Can{0, 2, false}}) {
        KSPROPERTY_CROSSBAR_ROUTE_S r{};
        r.IndexInputPin = static_cast<ULONG>(c.input);
        r.IndexOutputPin = c.output;
        ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAN_ROUTE, &r), STATUS_SUCCESS);
        EXPECT_EQ(r.CanRoute != 0, c.can) << c.input << " to " << c.output;
    }
    EXPECT_EQ(Routed(0), 0);
    EXPECT_EQ(Routed(1), -1);  // muted until routed

    Open();
    ASSERT_EQ(Route(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(Decoder().Register(0x02), 0xC1);
    ASSERT_EQ(Route(4, 1), STATUS_SUCCESS);  // the line input: routing 2
    EXPECT_EQ(Bridge().Register(6) & 3, 2);
    EXPECT_EQ(Routed(1), 4);
    ASSERT_EQ(Route(-1, 1), STATUS_SUCCESS);  // mute
    EXPECT_EQ(Bridge().Register(6) & 3, 3);
    EXPECT_EQ(Routed(1), -1);
    ASSERT_EQ(Route(3, 0), STATUS_SUCCESS);  // an audio pin to the video output: nothing
    ASSERT_EQ(Route(-1, 0), STATUS_SUCCESS);
    EXPECT_EQ(Routed(0), 1);
    ASSERT_EQ(Route(3, 1), STATUS_SUCCESS);  // the tuner's sound: routing 1
    Close();
    EXPECT_EQ(Setting("VideoInputIndex"), 1);
    EXPECT_EQ(Setting("AudioInputIndex"), 0);

    Stop();
    StartWithTuner();
    EXPECT_EQ(Routed(0), 1);
    EXPECT_EQ(Routed(1), 3);
    Decoder().SetRegister(0x02, 0);
    Bridge().PresetRegister(6, 0);
    Open();
    EXPECT_EQ(Decoder().Register(0x02), 0xC1);
    EXPECT_EQ(Bridge().Register(6) & 3, 1);
}

// Audio inputs without any video input: no crossbar, nothing routed at the
// first open, no route written at the last close.
TEST_F(CrossbarTest, AudioInputsWithoutVideoInputsRouteNothing)
{
    RemoveParameter("VideoInput0");
    RemoveParameter("VideoInput1");
    RemoveParameter("VideoInput2");
    StartWithTuner();
    ASSERT_EQ(Filters().size(), 1u);  // the capture filter alone
    for (const auto& f : Filters()) {
        EXPECT_FALSE(SameGuid(f.category, KSCATEGORY_CROSSBAR));
        EXPECT_FALSE(SameGuid(f.category, KSCATEGORY_TVTUNER));
    }
    Bridge().ClearRegisterLog();
    Open();
    Close();
    for (const auto& w : Bridge().RegisterWrites()) EXPECT_NE(w.first, 6);
    EXPECT_EQ(Setting("VideoInputIndex"), -1);
    EXPECT_EQ(Setting("AudioInputIndex"), -1);
}

// The tuner: its capabilities from the parameter set, the PLL bytes for a
// TV frequency in each band (a frequency at the first limit takes the middle
// band), the mode already current holding the next two frequencies, the
// lock status, and the mode and frequencies kept across a restart.
TEST_F(CrossbarTest, TunerProgramsThePllFromItsParameterSet)
{
    StartWithTuner();
    KSPROPERTY_TUNER_CAPS_S caps{};
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.ModesSupported, static_cast<ULONG>(KSPROPERTY_TUNER_MODE_TV));  // one tuner sound input: no FM
    EXPECT_TRUE(SameGuid(caps.VideoMedium.Set, kMediumTunerVideo));
    KSPROPERTY_TUNER_MODE_CAPS_S modeCaps{};
    modeCaps.Mode = KSPROPERTY_TUNER_MODE_TV;
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, &modeCaps), STATUS_SUCCESS);
    EXPECT_EQ(modeCaps.StandardsSupported, 0x01u);
    EXPECT_EQ(modeCaps.MinFrequency, 55250000u);
    EXPECT_EQ(modeCaps.MaxFrequency, 801250000u);
    EXPECT_EQ(modeCaps.TuningGranularity, 62500u);
    EXPECT_EQ(modeCaps.SettlingTime, 20u);
    EXPECT_EQ(modeCaps.Strategy, 1u);
    EXPECT_EQ(Mode(KSPROPERTY_TUNER_MODE_FM_RADIO), STATUS_INVALID_PARAMETER);

    Open();  // the first open tunes the remembered TV frequency: the lowest
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x06, 0x50, 0xCE, 0xA0}));
    struct Case {
        ULONG frequency;
        std::vector<std::uint8_t> pll;  // divider = (f + 45.75 MHz) / 62.5 kHz
    };
    for (const Case& c : {Case{159937500, {0x0C, 0xDB, 0xCE, 0xA0}}, Case{160000000, {0x0C, 0xDC, 0xCE, 0x90}},
                          Case{454000000, {0x1F, 0x3C, 0xCE, 0x30}}}) {
        ASSERT_EQ(Tune(c.frequency), STATUS_SUCCESS);
        EXPECT_EQ(LastPll(), c.pll) << c.frequency;
    }
    // The current mode again: two frequency sets keep the tuned frequency.
    ASSERT_EQ(Mode(KSPROPERTY_TUNER_MODE_TV), STATUS_SUCCESS);
    const std::vector<std::uint8_t> held = LastPll();
    for (int i = 0; i < 2; ++i) {
        const std::size_t before = pll_->Programs().size();
        ASSERT_EQ(Tune(55250000), STATUS_SUCCESS);
        EXPECT_EQ(pll_->Programs().size(), before + 1);  // still written
        EXPECT_EQ(LastPll(), held);
    }
    ASSERT_EQ(Tune(55250000), STATUS_SUCCESS);
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x06, 0x50, 0xCE, 0xA0}));
    ASSERT_EQ(Tune(160000000), STATUS_SUCCESS);

    KSPROPERTY_TUNER_STATUS_S status{};
    pll_->SetStatus(0x42);  // locked, offset 2 - base 2
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Busy, 0u);
    EXPECT_EQ(status.PLLOffset, 0u);
    EXPECT_EQ(status.CurrentFrequency, 160000000u);
    pll_->SetStatus(0x05);
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Busy, 1u);
    EXPECT_EQ(status.PLLOffset, 3u);

    Close();
    EXPECT_EQ(Setting("TunerMode"), 1);
    EXPECT_EQ(Setting("TunerTVFrequency"), 160000000);
    Stop();
    StartWithTuner();
    Open();
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x0C, 0xDC, 0xCE, 0x90}));
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, &f), STATUS_SUCCESS);
    EXPECT_EQ(f.Frequency, 160000000u);
}

// With two tuner sound inputs the tuner offers FM: the TV side is parked
// at its highest frequency first, then the FM frequency goes out with the
// FM band byte and the step's control bits.
TEST_F(CrossbarTest, FmTuningParksTheTvSideAndUsesTheFmStep)
{
    SetParameter("AudioInput1", Input(4096, {2, 0, 0, 0}));
    struct Case {
        ULONG step;
        std::uint8_t control;
    };
    for (const Case& c : {Case{31250, 0xCA}, Case{62500, 0xCE}, Case{50000, 0xC8}}) {
        SCOPED_TRACE(c.step);
        std::vector<std::uint8_t> ex(9);
        Put32(ex, 0, 10700000);
        Put32(ex, 4, c.step);
        ex[8] = 2;
        SetParameter("TunerParamsEx0", ex);
        StartWithTuner();
        KSPROPERTY_TUNER_CAPS_S caps{};
        ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.ModesSupported, static_cast<ULONG>(KSPROPERTY_TUNER_MODE_TV | KSPROPERTY_TUNER_MODE_FM_RADIO));
        Open();
        const std::size_t before = pll_->Programs().size();
        ASSERT_EQ(Mode(KSPROPERTY_TUNER_MODE_FM_RADIO), STATUS_SUCCESS);
        ASSERT_EQ(pll_->Programs().size(), before + 2);
        // (801.25 + 45.75) MHz / 62.5 kHz = 13552: the TV side parked.
        EXPECT_EQ(pll_->Programs()[before], (std::vector<std::uint8_t>{0x34, 0xF0, 0xCE, 0x30}));
        ASSERT_EQ(Tune(100000000), STATUS_SUCCESS);
        const ULONG divider = (100000000 + 10700000) / c.step;
        EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{static_cast<std::uint8_t>((divider >> 8) & 0x7F),
                                                         static_cast<std::uint8_t>(divider & 0xFF), c.control, 0xA4}));
        KSPROPERTY_TUNER_MODE_CAPS_S modeCaps{};
        modeCaps.Mode = KSPROPERTY_TUNER_MODE_FM_RADIO;
        ASSERT_EQ(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_MODE_CAPS, &modeCaps), STATUS_SUCCESS);
        EXPECT_EQ(modeCaps.MinFrequency, 87500000u);
        EXPECT_EQ(modeCaps.MaxFrequency, 108100000u);
        EXPECT_EQ(modeCaps.TuningGranularity, c.step);
        Close();
        Stop();
    }
}

// The tuner exists only with its first parameter set: a second set alone
// makes no tuner filter.
TEST_F(CrossbarTest, NoFirstParameterSetNoTuner)
{
    SetParameter("TunerParams1", lumacord::testing::NtscTunerSet());
    RemoveParameter("TunerParams0");
    StartWithTuner();
    ASSERT_EQ(Filters().size(), 2u);  // crossbar and capture
    for (const auto& f : Filters()) EXPECT_FALSE(SameGuid(f.category, KSCATEGORY_TVTUNER));
    KSPROPERTY_TUNER_CAPS_S caps{};
    EXPECT_NE(Device().Get(PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, &caps), STATUS_SUCCESS);
}

// Two input configurations (NTSC and PAL) with a tuner set each: the PLL
// takes the set whose standards are the configuration's, switching when a
// video-decoder standard or the bridge's input item selects the other
// configuration; the standard is
// kept across a restart. A configuration no set names is tuned with the
// first set, not with one past the last.
TEST_F(CrossbarTest, TheTunerFollowsTheConfigurationsStandard)
{
    SetParameter("InitValues1", {2, 0x02, 0xC0, 0x03, 0x44});
    SetParameter("HorzOffset1", {1, 0, 0x00, 0x00});
    SetParameter("VertOffset1", {1, 0, 0x00, 0x00});
    SetParameter("InputWindowSize1", {0xD0, 0x02, 0x40, 0x02});  // 720 x 576
    SetParameter("MaxFrameRate1", {25});
    SetParameter("VideoStandard1", {0x10, 0, 0, 0});  // PAL B
    std::vector<std::uint8_t> pal = lumacord::testing::NtscTunerSet();
    Put32(pal, 1, 0x10);
    Put32(pal, 13, 38900000);
    pal[29] = 0xA1;
    pal[33] = 0;
    SetParameter("TunerParams1", pal);
    StartWithTuner();
    Open();
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x06, 0x50, 0xCE, 0xA0}));  // the NTSC set: (55.25 + 45.75) MHz
    KSPROPERTY_VIDEODECODER_S standard{};
    standard.Value = 0x10;
    ASSERT_EQ(Device().Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);
    // The PAL set: (55.25 + 38.9) MHz / 62.5 kHz = 1506, its band byte, control bit 6 clear.
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x05, 0xE2, 0x8E, 0xA1}));
    // The bridge's own input item switches configurations too.
    for (ULONG input : {0u, 1u}) {
        KSPROPERTY_BRIDGE_S select{};
        select.Value[0] = input;
        ASSERT_EQ(Device().Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_VIDEOINPUT, &select), STATUS_SUCCESS);
        EXPECT_EQ(LastPll(), input == 0 ? (std::vector<std::uint8_t>{0x06, 0x50, 0xCE, 0xA0})
                                        : (std::vector<std::uint8_t>{0x05, 0xE2, 0x8E, 0xA1}));
    }
    Close();
    EXPECT_EQ(Setting("VideoStandardIndex"), 1);

    Stop();
    StartWithTuner();
    Open();
    ASSERT_EQ(Device().Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard), STATUS_SUCCESS);
    EXPECT_EQ(standard.Value, 0x10u);
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x05, 0xE2, 0x8E, 0xA1}));
    Close();
    Stop();

    // Only the PAL set, on the NTSC configuration.
    RemoveParameter("TunerParams1");
    SetParameter("TunerParams0", pal);
    PutSetting("VideoStandardIndex", 0);
    StartWithTuner();
    Open();
    EXPECT_EQ(LastPll(), (std::vector<std::uint8_t>{0x05, 0xE2, 0x8E, 0xA1}));
}

}  // namespace
