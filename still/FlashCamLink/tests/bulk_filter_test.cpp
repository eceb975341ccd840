// The private capture graph on the simulated Lumacord device's raw pin:
// how it connects, what its pin takes and does with each sample, the
// trigger, and that a failed build or the teardown leaves nothing behind.
#include "BulkFilter.h"

#include <memory>

#include <gtest/gtest.h>

#include "com/live.h"
#include "dshow/capture.h"
#include "dshow/mediatype.h"
#include "flashcam_testing.h"
#include "win32/sync.h"

namespace {

using namespace flashcam_testing;

// What a test's graph leaves behind: filters, pins, graphs and samples.
std::map<std::string, LONG> Live()
{
    std::map<std::string, LONG> live;
    for (const char* name : {"CBaseFilter", "CBasePin", "CFilterGraph", "CMediaSample"})
        live[name] = com::LiveObjects::Count(name);
    return live;
}

class BulkFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_flashcam", "dshow_devices"}));
        ResetDevices();
        data_ = CreateEventA(nullptr, FALSE, FALSE, kBulkDataEventName);
        partial_ = CreateEventA(nullptr, FALSE, FALSE, kPartialDataEventName);
        ASSERT_TRUE(image_.Reserve());
    }
    void TearDown() override
    {
        CloseHandle(data_);
        CloseHandle(partial_);
    }

    // The filter on the device's raw pin; the device search's references
    // and its CoInitialize pass to it.
    std::unique_ptr<CInternalBulkFilter> Make(HRESULT* hr, const char16_t* device = dshow::sim::kBulkDeviceName)
    {
        com::ComPtr<IBaseFilter> filter = BindDevice(device);
        EXPECT_TRUE(filter);
        if (!filter) return nullptr;
        com::ComPtr<IPin> pin = dshow::FindPinByDirection(filter.Get(), PINDIR_OUTPUT);
        CoInitialize(nullptr);
        return std::make_unique<CInternalBulkFilter>(filter.Detach(), pin.Detach(), &image_, hr);
    }

    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    com::ComScope com_;
    HANDLE data_ = nullptr;
    HANDLE partial_ = nullptr;
    CFlashImage image_;
};

TEST_F(BulkFilterTest, ConnectsStraightToTheRawPinIn4096ByteSamples)
{
    const auto before = Live();
    {
        HRESULT hr = E_FAIL;
        std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(f->GetPinCount(), 1);
        EXPECT_EQ(f->GetPin(1), nullptr);
        CBulkInputPin* in = f->InputPin();
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(f->GetPin(0), in);
        EXPECT_EQ(std::u16string(in->Name()), u"In");
        ASSERT_TRUE(in->IsConnected());
        const CMediaType& type = in->CurrentMediaType();
        EXPECT_EQ(*type.Subtype(), MEDIASUBTYPE_RAW8);
        EXPECT_EQ(type.GetSampleSize(), 4096u);
        EXPECT_EQ(VideoInfo(type)->bmiHeader.biWidth, 64);
        EXPECT_EQ(VideoInfo(type)->bmiHeader.biHeight, 64);
        FILTER_INFO info{};
        ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
        EXPECT_NE(info.pGraph, nullptr) << "in a graph of its own";
        if (info.pGraph != nullptr) info.pGraph->Release();

        EXPECT_EQ(f->RunGraph(), S_OK);
        EXPECT_EQ(f->StopGraph(), S_OK);
    }
    EXPECT_EQ(Live(), before) << com::LiveObjects::Report();
}

// Each sample is appended whole; the first 1024 bytes set the data event
// once; a discontinuity after them sets the partial event and marks where
// the gap came, unless the bridge is flushing what it held.
TEST_F(BulkFilterTest, ReceiveAppendsAndSignals)
{
    HRESULT hr = E_FAIL;
    std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
    ASSERT_EQ(hr, S_OK);
    CBulkInputPin* in = f->InputPin();
    ASSERT_EQ(f->RunGraph(), S_OK);
    SampleMaker samples;
    auto bytes = [](std::size_t n, BYTE value) { return std::vector<BYTE>(n, value); };

    EXPECT_EQ(in->Receive(nullptr), E_POINTER);
    EXPECT_EQ(in->Receive(samples.Make(bytes(1000, 1), true).Get()), S_OK);
    EXPECT_FALSE(Signalled(data_)) << "1000 bytes";
    EXPECT_FALSE(Signalled(partial_)) << "a discontinuity before the first 1024 bytes is no gap";
    EXPECT_EQ(in->Receive(samples.Make(bytes(24, 2), false).Get()), S_OK);
    EXPECT_TRUE(Signalled(data_)) << "1024 bytes";
    EXPECT_EQ(in->Receive(samples.Make(bytes(4096, 3), false).Get()), S_OK);
    EXPECT_FALSE(Signalled(data_)) << "once only";
    EXPECT_EQ(in->GapOffset(), SIZE_MAX);

    // The bridge flushing on a trigger: flagged, but nothing was lost.
    in->ExpectFlush();
    EXPECT_EQ(in->Receive(samples.Make(bytes(100, 4), true).Get()), S_OK);
    EXPECT_EQ(in->Receive(samples.Make(bytes(100, 5), true).Get()), S_OK);
    EXPECT_FALSE(Signalled(partial_));
    // Normal data again, then a flagged sample: bytes were lost before it.
    EXPECT_EQ(in->Receive(samples.Make(bytes(100, 6), false).Get()), S_OK);
    EXPECT_EQ(in->Receive(samples.Make(bytes(50, 7), true).Get()), S_OK);
    EXPECT_TRUE(Signalled(partial_));
    EXPECT_EQ(in->GapOffset(), 5420u);
    EXPECT_EQ(in->Receive(samples.Make(bytes(50, 8), true).Get()), S_OK);
    EXPECT_TRUE(Signalled(partial_)) << "each such sample";
    EXPECT_EQ(in->GapOffset(), 5420u) << "the first gap counts";

    ASSERT_EQ(image_.Size(), 5520u);
    EXPECT_EQ(image_.Data()[999], 1);
    EXPECT_EQ(image_.Data()[1000], 2);
    EXPECT_EQ(image_.Data()[5419], 6);
    EXPECT_EQ(image_.Data()[5420], 7) << "the bytes after a gap are kept";

    ASSERT_EQ(f->StopGraph(), S_OK);
    EXPECT_EQ(in->Receive(samples.Make(bytes(10, 9), false).Get()), VFW_E_WRONG_STATE);
    EXPECT_EQ(image_.Size(), 5520u);
}

// A graph that is behind holds samples the device sent before a trigger:
// however many of them come first, the flagged samples the trigger brings
// after them lose nothing. The first sample without the flag after those
// ends the flush; a flagged sample after it is a gap again.
TEST_F(BulkFilterTest, SamplesSentBeforeATriggerDoNotEndItsFlush)
{
    HRESULT hr = E_FAIL;
    std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
    ASSERT_EQ(hr, S_OK);
    CBulkInputPin* in = f->InputPin();
    ASSERT_EQ(f->RunGraph(), S_OK);
    SampleMaker samples;
    auto receive = [&](bool flagged) { return in->Receive(samples.Make(std::vector<BYTE>(2048, 1), flagged).Get()); };
    ASSERT_EQ(receive(false), S_OK);

    in->ExpectFlush();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(receive(false), S_OK) << "sent before the trigger";
    EXPECT_EQ(receive(true), S_OK);
    EXPECT_EQ(receive(true), S_OK);
    EXPECT_FALSE(Signalled(partial_));
    EXPECT_EQ(receive(false), S_OK);
    EXPECT_EQ(receive(false), S_OK);
    EXPECT_FALSE(Signalled(partial_));
    EXPECT_EQ(in->GapOffset(), SIZE_MAX);

    EXPECT_EQ(receive(true), S_OK);
    EXPECT_TRUE(Signalled(partial_));
    EXPECT_EQ(in->GapOffset(), 25u * 2048);
    EXPECT_EQ(f->StopGraph(), S_OK);
}

// The image is reserved once: a camera that sends more than 2 MiB never
// moves it, and the bytes past the reserve are dropped.
TEST_F(BulkFilterTest, ImageNeverGrowsPastItsReserve)
{
    HRESULT hr = E_FAIL;
    std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(f->RunGraph(), S_OK);
    const BYTE* block = image_.Data();
    SampleMaker samples;
    const std::vector<BYTE> chunk(8192, 0x42);
    for (std::size_t sent = 0; sent < CFlashImage::kReserve + 3 * chunk.size(); sent += chunk.size())
        ASSERT_EQ(f->InputPin()->Receive(samples.Make(chunk, false).Get()), S_OK);
    EXPECT_EQ(image_.Size(), CFlashImage::kReserve);
    EXPECT_EQ(image_.Data(), block);
    EXPECT_EQ(image_.Dropped(), 3 * chunk.size());
    EXPECT_EQ(f->StopGraph(), S_OK);
}

TEST_F(BulkFilterTest, PinTakesFixedSizeRaw8VideoOnly)
{
    HRESULT hr = E_FAIL;
    std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
    ASSERT_EQ(hr, S_OK);
    struct Case {
        const char* name;
        GUID major;
        GUID subtype;
        bool fixed;
        HRESULT result;
    } const cases[] = {
        {"raw video, fixed size", MEDIATYPE_Video, MEDIASUBTYPE_RAW8, true, S_OK},
        {"variable size", MEDIATYPE_Video, MEDIASUBTYPE_RAW8, false, E_INVALIDARG},
        {"another subtype", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, true, E_INVALIDARG},
        {"another major type", MEDIATYPE_Audio, MEDIASUBTYPE_RAW8, true, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CMediaType type;
        type.SetType(&c.major);
        type.SetSubtype(&c.subtype);
        if (c.fixed) {
            type.SetSampleSize(4096);
        } else {
            type.SetVariableSize();
        }
        EXPECT_EQ(f->InputPin()->CheckMediaType(&type), c.result) << c.name;
    }
}

// The trigger goes to the capture filter's video control on the bulk pin:
// the bridge hands on what it holds, and the pin takes it as no gap.
TEST_F(BulkFilterTest, TriggerReachesTheBulkPinsVideoControl)
{
    HRESULT hr = E_FAIL;
    std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(f->RunGraph(), S_OK);
    EXPECT_EQ(f->TriggerBulkPin(), S_OK);
    EXPECT_EQ(devices::SimBulkPipe().Flushes(), 1);
    SampleMaker samples;
    f->InputPin()->Receive(samples.Make(std::vector<BYTE>(2000, 1), false).Get());
    f->InputPin()->ExpectFlush();
    f->InputPin()->Receive(samples.Make(std::vector<BYTE>(10, 1), true).Get());
    EXPECT_FALSE(Signalled(partial_));
    EXPECT_EQ(f->StopGraph(), S_OK);
}

// A build that fails undoes itself: its status comes back, the graph is
// released, and the filters and pins it touched are gone once it is.
TEST_F(BulkFilterTest, FailedBuildsLeaveNothingBehind)
{
    const auto before = Live();
    {
        // No data event to open: the pin fails, and with it the build.
        CloseHandle(data_);
        HRESULT hr = S_OK;
        std::unique_ptr<CInternalBulkFilter> f = Make(&hr);
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(f->InputPin(), nullptr);
        EXPECT_EQ(f->RunGraph(), E_NOINTERFACE);
        data_ = CreateEventA(nullptr, FALSE, FALSE, kBulkDataEventName);
    }
    EXPECT_EQ(Live(), before) << com::LiveObjects::Report();
    {
        // A "bulk pin" that gives no raw data: the wireless camera's capture
        // pin, which the direct connection refuses.
        HRESULT hr = S_OK;
        std::unique_ptr<CInternalBulkFilter> f = Make(&hr, u"usbqn740 Wireless Camera");
        EXPECT_TRUE(FAILED(hr));
        FILTER_INFO info{};
        ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
        EXPECT_EQ(info.pGraph, nullptr) << "it left the graph again";
        EXPECT_EQ(f->StopGraph(), E_NOINTERFACE);
    }
    EXPECT_EQ(Live(), before) << com::LiveObjects::Report();
}

// A graph that refuses the capture filter, or then this filter, fails the
// build with the graph's own status: what was added is taken out again, and
// the filters and pins it touched are gone once it is.
TEST_F(BulkFilterTest, AFilterTheGraphRefusesUndoesTheBuild)
{
    const auto before = Live();
    struct Case {
        const char* name;
        FaultyGraphs::Fault fault;
        HRESULT refusal;
    } const cases[] = {
        {"the capture filter refused", FaultyGraphs::Fault::RefuseFirstFilter, E_OUTOFMEMORY},
        {"the bulk filter refused", FaultyGraphs::Fault::RefuseSecondFilter, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            FaultyGraphs graphs(c.fault, c.refusal);
            com::ComPtr<IBaseFilter> capture = BindDevice();
            ASSERT_TRUE(capture);
            com::ComPtr<IPin> pin = dshow::FindPinByDirection(capture.Get(), PINDIR_OUTPUT);
            ASSERT_TRUE(pin);
            // The filter takes over one reference on each; the test keeps
            // its own to look at the capture filter afterwards.
            capture->AddRef();
            CoInitialize(nullptr);
            HRESULT hr = S_OK;
            auto f = std::make_unique<CInternalBulkFilter>(capture.Get(), pin.Detach(), &image_, &hr);
            EXPECT_EQ(hr, c.refusal);
            EXPECT_EQ(f->InputPin(), nullptr);
            EXPECT_EQ(f->RunGraph(), E_NOINTERFACE);
            FILTER_INFO info{};
            ASSERT_EQ(capture->QueryFilterInfo(&info), S_OK);
            EXPECT_EQ(info.pGraph, nullptr) << "the capture filter left the graph again";
            if (info.pGraph != nullptr) info.pGraph->Release();
            ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
            EXPECT_EQ(info.pGraph, nullptr);
            if (info.pGraph != nullptr) info.pGraph->Release();
        }
        EXPECT_EQ(Live(), before) << com::LiveObjects::Report();
    }
}

}  // namespace
