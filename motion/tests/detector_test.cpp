// The Detector filter in graphs with the stand-in's push source and sink:
// the types it takes and offers, its callbacks, the shared section another
// process reads, its registration, and a host joining it to AlertRelay.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MotionDetect.h"
#include "dshow/basefilter.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "motion/AlertRelay.h"
#include "win32/registry.h"
#include "win32/section.h"
#include "win32/win32.h"

// Each test builds a small graph around one Detector filter, moves frames from a test source to a
// test sink, and compares what comes out at the host callbacks, the named section, CopyFrame and
// the sink. LocalDetector makes the filter from its class and the DetectorLibrary tests make it by
// class id; Graph then adds it between source and sink and joins the pins in separate steps.
// Callbacks have to be set before ConnectInput, because the section is made during a connection
// and its name reaches the host only through the connection callback. Callbacks append to the
// vectors in Host under its mutex while the tests read copies.
extern char** environ;

namespace {

using com::ComScope;
using dshow::testing::CTestSink;
using dshow::testing::CTestSource;
using dshow::testing::TestSourceConfig;
using dshow::testing::VideoType;

// What a host sees through the two callbacks.
struct Host {
    // Everything is held by value, so a test can look at a connection long after the pointers
    // passed to the callback have gone.
    struct Connection {
        BITMAPINFOHEADER header;
        GUID subtype;
        std::string name;
    };
    struct Sample {
        // Keeps a null frame pointer apart from a copy that is merely empty; a filter without a
        // section passes null.
        bool hadFrame;
        std::vector<BYTE> frame;
        LONGLONG start;
        BITMAPINFOHEADER header;
    };
    std::mutex lock;
    std::vector<Connection> connections;  // guarded by lock
    std::vector<Sample> samples;          // guarded by lock
    // While this is null the callbacks only record. It is read without the lock, so set it before
    // the graph can make a call.
    void* engine = nullptr;               // an AlertRelay engine to forward to

    // Returns a copy, so the caller can index and compare without holding the lock against a
    // running stream.
    std::vector<Sample> Samples()
    {
        std::lock_guard<std::mutex> hold(lock);
        return samples;
    }
    std::vector<Connection> Connections()
    {
        std::lock_guard<std::mutex> hold(lock);
        return connections;
    }
};

// The name must not be null, since a std::string is built from it.
void WINAPI HostOnConnected(BITMAPINFOHEADER* header, GUID subtype, void* context, const char* name)
{
    auto* host = static_cast<Host*>(context);
    {
        std::lock_guard<std::mutex> hold(host->lock);
        host->connections.push_back({*header, subtype, name});
    }
    // Forwarded after the inner block has released the lock, so whatever the engine calls in turn
    // does not run with the host's mutex held.
    if (host->engine) dn_OnConnected(host->engine, header, subtype);
}

// Reads biSizeImage bytes from the frame, so a non-null frame must be a full image even when the
// sample behind it was shorter.
void WINAPI HostOnSample(BYTE* frame, BITMAPINFOHEADER* header, LONGLONG start, void* context)
{
    auto* host = static_cast<Host*>(context);
    {
        std::lock_guard<std::mutex> hold(host->lock);
        Host::Sample s{frame != nullptr, {}, start, *header};
        if (frame) s.frame.assign(frame, frame + header->biSizeImage);
        host->samples.push_back(std::move(s));
    }
    if (host->engine) dn_OnSample(host->engine, frame, header, start, context);
}

// The filter made in this process from its own code.
struct LocalDetector {
    // A plain pointer beside the two interface pointers that hold the references; valid only as
    // long as they are. Tests need it for class methods such as CheckInputType, and for the
    // address that goes into the section name.
    CMotionDetect* object = nullptr;
    com::ComPtr<IBaseFilter> filter;
    com::ComPtr<IMotionDetect> detect;

    LocalDetector()
    {
        HRESULT hr = S_OK;
        object = static_cast<CMotionDetect*>(CMotionDetect::CreateInstance(nullptr, &hr));
        EXPECT_EQ(hr, S_OK);
        object->NonDelegatingQueryInterface(IID_IBaseFilter, filter.PutVoid());
        filter.As(IID_IMotionDetect, &detect);
    }
};

// Source -> Detector -> sink.
struct Graph {
    com::ComPtr<IGraphBuilder> graph;
    com::ComPtr<CTestSource> source;
    com::ComPtr<CTestSink> sink;
    // Not owned through this pointer. The tests declare the filter and the Host before the Graph,
    // so the Graph is destroyed first, and streaming ends while both still exist.
    IBaseFilter* detector = nullptr;
    com::ComPtr<IMediaControl> control;

    // Only adds the filters; no pin is joined yet, so a test can examine the state before and
    // after each connection. Failures are EXPECTs because a constructor cannot return early as
    // ASSERT does.
    Graph(IBaseFilter* filter, const TestSourceConfig& config) : detector(filter)
    {
        EXPECT_EQ(dshow::CreateFilterGraph(graph.Put()), S_OK);
        source = CTestSource::Create(config);
        sink = CTestSink::Create();
        EXPECT_EQ(graph->AddFilter(source.Get(), u"Source"), S_OK);
        EXPECT_EQ(graph->AddFilter(detector, u"Detector"), S_OK);
        EXPECT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
        graph.As(IID_IMediaControl, &control);
    }
    ~Graph()
    {
        // Covers a test that leaves early on a failed ASSERT while the graph is still running:
        // without the stop, callbacks could reach a Host that is already destroyed.
        if (control) control->Stop();
    }
    // The null media type leaves the choice to the two pins, so the filter's own type checks
    // decide whether this succeeds.
    HRESULT ConnectInput() { return graph->ConnectDirect(source->OutputPin(), Pin(PINDIR_INPUT).Get(), nullptr); }
    HRESULT ConnectOutput() { return graph->ConnectDirect(Pin(PINDIR_OUTPUT).Get(), sink->InputPin(), nullptr); }
    // The returned pointer holds a reference until the end of the calling expression, which is
    // long enough for ConnectDirect to use the raw pin.
    com::ComPtr<IPin> Pin(PIN_DIRECTION direction) { return dshow::FindPinByDirection(detector, direction); }
    // Runs until the sink has `frames` frames and the stream ended.
    void RunThrough(size_t frames)
    {
        ASSERT_EQ(control->Run(), S_OK);
        // The count alone would be reached before a surplus frame arrived. Waiting for the end of
        // the stream as well lets the tests check exact numbers of samples afterwards.
        ASSERT_TRUE(sink->WaitForCount(frames));
        ASSERT_TRUE(sink->WaitForEndOfStream());
        control->Stop();
    }
};

constexpr LONG kWidth = 8;
constexpr LONG kHeight = 4;
// 8 pixels of 3 bytes make a 24-byte row, already a multiple of 4, so 4 rows take 24 * 4 = 96
// bytes without padding.
constexpr DWORD kFrameBytes = 96;

TestSourceConfig Rgb24Source(LONGLONG frames)
{
    TestSourceConfig config;
    config.mediaType = VideoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, 24);
    config.frameCount = frames;
    return config;
}

// The default frames of the test source: byte i of frame n is n + i.
std::vector<BYTE> SourceFrame(LONGLONG index, std::size_t bytes = kFrameBytes)
{
    std::vector<BYTE> frame(bytes);
    // Frame 2 holds 2, 3, 4 up to 97. Neighbouring frames differ in every byte, so a stale frame
    // cannot pass for the latest. The highest value used with this size is 11 + 95 = 106, which
    // keeps every frame distinct from the 0xFF of an unwritten section.
    for (std::size_t i = 0; i < bytes; ++i) frame[i] = BYTE(index + LONGLONG(i));
    return frame;
}

// Gives an empty vector when the section cannot be opened or mapped, so a missing section never
// equals an expected frame. The bytes are copied out before the view is unmapped.
std::vector<BYTE> ReadSection(const std::string& name, std::size_t bytes)
{
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!section) return {};
    const auto* view = static_cast<const BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, bytes));
    std::vector<BYTE> copy;
    if (view) copy.assign(view, view + bytes);
    if (view) UnmapViewOfFile(view);
    CloseHandle(section);
    return copy;
}

std::string ToolPath() { return (dshow::testing::BuildDir() / "bin" / "motion_section_tool").string(); }

// Another process reading the section: its exit code and what it read.
std::pair<int, std::vector<BYTE>> ReadSectionElsewhere(const std::string& name, std::size_t bytes)
{
    // The process id in the file name keeps test processes that run at the same time from reading
    // each other's output.
    const auto out = win32::MachineRoot() / ("section-" + std::to_string(getpid()) + ".bin");
    std::vector<std::string> args = {ToolPath(), "read", name, std::to_string(bytes), out.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // must stay unchanged until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {-1, {}};
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal has no exit code; -1 keeps that from looking like success.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Opened only after waitpid, when the tool has finished writing.
    std::ifstream f(out, std::ios::binary);
    return {code, std::vector<BYTE>(std::istreambuf_iterator<char>(f), {})};
}

// Another process that made a section under a name and holds it.
class Planter {
public:
    // Talks to the child over two pipes: the child's input is held open as its sign to keep the
    // section, and its output carries the word that the section exists. The constructor blocks
    // until that word or the end of the output arrives.
    Planter(const std::string& name, std::size_t bytes)
    {
        int in[2], out[2];
        // Close-on-exec matters for the write end of the first pipe: if the child inherited it,
        // closing toChild_ would never bring the child's input to an end, and Finish would wait
        // forever. The dup2 copies on 0 and 1 do not carry the flag and survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {ToolPath(), "plant", name, std::to_string(bytes)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With this copy of the write end still open, a child that died before answering would
        // leave the read below waiting instead of returning 0.
        close(out[1]);
        toChild_ = in[1];
        char line[16] = {};
        // Six bytes are the five letters and the newline. A failed spawn skips the read, and a
        // short or different answer leaves ready_ false.
        ready_ = started_ && read(out[0], line, 6) == 6 && std::string(line, 6) == "ready\n";
        close(out[0]);
    }
    bool Ready() const { return ready_; }
    // Lets go of the section; 0 when it was never written into.
    int Finish()
    {
        close(toChild_);
        int status = 0;
        waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int toChild_ = -1;
    bool started_ = false;
    bool ready_ = false;
};

std::string ExpectedName(const CMotionDetect* object)
{
    // An object at address 4096 in process 77 gives DETECTVIDEOBUF4096.77. The address is that of
    // the CMotionDetect object; an interface pointer to the same filter may have another value, so
    // pass the class pointer.
    return "DETECTVIDEOBUF" + std::to_string(reinterpret_cast<intptr_t>(object)) + "." + std::to_string(getpid());
}

TEST(MotionDetect, TakesOnlyRgb24WithVideoInfo)
{
    struct Case {
        const char* name;
        CMediaType type;
        bool accepted;
    };
    const Case cases[] = {
        {"YUY2", VideoType(MEDIASUBTYPE_YUY2, kWidth, kHeight, 16), false},
        {"RGB32", VideoType(MEDIASUBTYPE_RGB32, kWidth, kHeight, 32), false},
        {"RGB24 with VideoInfo2", VideoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, 24, true), false},
        {"RGB24 with VideoInfo", VideoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, 24), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDetector d;
        // A refusal is S_FALSE, not a failure code, so testing with SUCCEEDED would take it for
        // acceptance. The connection below checks that the same verdict holds when the pins
        // negotiate.
        EXPECT_EQ(d.object->CheckInputType(&c.type), c.accepted ? S_OK : S_FALSE);
        TestSourceConfig config;
        config.mediaType = c.type;
        Graph g(d.filter.Get(), config);
        const HRESULT hr = g.ConnectInput();
        EXPECT_EQ(SUCCEEDED(hr), c.accepted) << std::hex << hr;
    }
    // A VideoInfo block too short for its header is refused, not read.
    CMediaType truncated = VideoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, 24);
    // The bitmap header starts 48 bytes into a VIDEOINFOHEADER and ends at 88, so a block of 40
    // bytes stops before it even begins.
    truncated.cbFormat = 40;
    LocalDetector d;
    EXPECT_EQ(d.object->CheckInputType(&truncated), S_FALSE);
}

TEST(MotionDetect, OffersRgb24OfTheInputSize)
{
    LocalDetector d;
    CMediaType mt;
    // The position is judged before the connection: with no input joined, only position 0 reports
    // VFW_E_NOT_CONNECTED. Position 1 gives a success code that means the list has ended, while 2
    // and -1 are errors.
    EXPECT_EQ(d.object->GetMediaType(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(d.object->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(d.object->GetMediaType(2, &mt), E_INVALIDARG);
    EXPECT_EQ(d.object->GetMediaType(0, &mt), VFW_E_NOT_CONNECTED);

    TestSourceConfig config;
    // A width that needs padding: 5 * 3 = 15 bytes round up to 16, and 3 rows make 48. Unpadded
    // rows would give 45 and fail the size checks below.
    config.mediaType = VideoType(MEDIASUBTYPE_RGB24, 5, 3, 24);
    Graph g(d.filter.Get(), config);
    ASSERT_EQ(g.ConnectInput(), S_OK);
    ASSERT_EQ(d.object->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
    // Zeroed so that the memcmp also requires empty rectangles, bit rate and frame time in the
    // offered type, not just the right bitmap header.
    VIDEOINFOHEADER expected{};
    expected.bmiHeader = {40, 5, 3, 1, 24, BI_RGB, 48, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(mt.pbFormat, &expected, sizeof expected), 0);
    EXPECT_EQ(mt.lSampleSize, 48u);
}

TEST(MotionDetect, GetFormatGivesTheInputHeaderOnceConnected)
{
    LocalDetector d;
    BITMAPINFOHEADER header{};
    GUID subtype = GUID_NULL;
    EXPECT_EQ(d.detect->GetFormat(&header, &subtype), S_FALSE);
    Graph g(d.filter.Get(), Rgb24Source(1));
    ASSERT_EQ(g.ConnectInput(), S_OK);
    // A null header is refused even when connected, whereas the last check shows that a null
    // subtype is accepted and simply not filled in.
    EXPECT_EQ(d.detect->GetFormat(nullptr, &subtype), S_FALSE);
    ASSERT_EQ(d.detect->GetFormat(&header, &subtype), S_OK);
    EXPECT_EQ(header.biWidth, kWidth);
    EXPECT_EQ(header.biHeight, kHeight);
    EXPECT_EQ(header.biSizeImage, kFrameBytes);
    EXPECT_EQ(subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(d.detect->GetFormat(&header, nullptr), S_OK);
}

// Each connection makes the section (0xFF until a frame comes) and calls
// the host with the same name; frames are copied in as they come.
TEST(MotionDetect, SectionHoldsTheLatestFrame)
{
    LocalDetector d;
    Host host;
    ASSERT_EQ(d.detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
    ASSERT_EQ(d.detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
    Graph g(d.filter.Get(), Rgb24Source(3));
    ASSERT_EQ(g.ConnectInput(), S_OK);
    auto connections = host.Connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::string name = connections[0].name;
    EXPECT_EQ(name, ExpectedName(d.object));
    EXPECT_EQ(connections[0].header.biWidth, kWidth);
    EXPECT_EQ(connections[0].header.biSizeImage, kFrameBytes);
    EXPECT_EQ(connections[0].subtype, MEDIASUBTYPE_RGB24);
    // Read between the two connections: the input alone has already made the section, and no frame
    // can have come yet.
    EXPECT_EQ(ReadSection(name, kFrameBytes), std::vector<BYTE>(kFrameBytes, 0xFF));

    ASSERT_EQ(g.ConnectOutput(), S_OK);
    connections = host.Connections();
    // Joining the output counts as a connection of its own and calls the host again, under the
    // unchanged name.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].name, name);

    g.RunThrough(3);
    // RunThrough has already stopped the graph, so this also shows that the section and its last
    // frame outlast the stop. Frame 2 is the last of three.
    EXPECT_EQ(ReadSection(name, kFrameBytes), SourceFrame(2));
    std::vector<BYTE> copy(kFrameBytes);
    ASSERT_EQ(d.detect->CopyFrame(copy.data()), S_OK);
    EXPECT_EQ(copy, SourceFrame(2));
    EXPECT_EQ(d.detect->CopyFrame(nullptr), S_OK);
    // The frames pass unchanged.
    const auto received = g.sink->Samples();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].data, SourceFrame(1));
}

TEST(MotionDetect, WithoutConnectionCallbackThereIsNoSection)
{
    LocalDetector d;
    Host host;
    ASSERT_EQ(d.detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
    Graph g(d.filter.Get(), Rgb24Source(2));
    ASSERT_EQ(g.ConnectInput(), S_OK);
    ASSERT_EQ(g.ConnectOutput(), S_OK);
    g.RunThrough(2);
    const auto samples = host.Samples();
    ASSERT_EQ(samples.size(), 2u);
    // The sample callback still runs for each frame, but with a null pointer, as there is no
    // section to point into.
    EXPECT_FALSE(samples[0].hadFrame);
    EXPECT_FALSE(samples[1].hadFrame);
    // The fill value shows that CopyFrame reports success yet leaves the caller's buffer alone
    // when there is no section.
    std::vector<BYTE> untouched(kFrameBytes, 0x33);
    ASSERT_EQ(d.detect->CopyFrame(untouched.data()), S_OK);
    EXPECT_EQ(untouched, std::vector<BYTE>(kFrameBytes, 0x33));
    EXPECT_TRUE(ReadSection(ExpectedName(d.object), kFrameBytes).empty());
}

TEST(MotionDetect, StartTimesReachTheCallbackAndMissingOnesAreZero)
{
    for (bool withTimes : {true, false}) {
        SCOPED_TRACE(withTimes);
        LocalDetector d;
        Host host;
        ASSERT_EQ(d.detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
        TestSourceConfig config = Rgb24Source(3);
        config.setTimes = withTimes;
        Graph g(d.filter.Get(), config);
        ASSERT_EQ(g.ConnectInput(), S_OK);
        ASSERT_EQ(g.ConnectOutput(), S_OK);
        g.RunThrough(3);
        const auto samples = host.Samples();
        ASSERT_EQ(samples.size(), 3u);
        // With times set, frame i starts at i times the frame duration: 0, one duration, two
        // durations. Without them each start is 0, so a host cannot tell a missing time from a
        // true zero.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(samples[i].start, withTimes ? i * config.frameDuration : 0) << i;
    }
}

// Without a sample callback nothing is copied; switching it off stops the
// calls.
TEST(MotionDetect, NoSampleCallbackNoCopy)
{
    LocalDetector d;
    Host host;
    ASSERT_EQ(d.detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
    Graph g(d.filter.Get(), Rgb24Source(2));
    ASSERT_EQ(g.ConnectInput(), S_OK);
    ASSERT_EQ(g.ConnectOutput(), S_OK);
    g.RunThrough(2);
    // The connection callback alone is enough to make the section, but the two frames that passed
    // left its initial 0xFF bytes in place.
    EXPECT_EQ(ReadSection(host.Connections().at(0).name, kFrameBytes), std::vector<BYTE>(kFrameBytes, 0xFF));
    EXPECT_TRUE(host.Samples().empty());
}

// A sample shorter than the format's image is copied as far as it goes
// (its buffer holds only 10 bytes: the sanitizers watch).
TEST(MotionDetect, ShortSampleIsNotReadPastItsEnd)
{
    LocalDetector d;
    Host host;
    ASSERT_EQ(d.detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
    ASSERT_EQ(d.detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
    TestSourceConfig config = Rgb24Source(1);
    // The stream is fed by Push here, so the test waits for the one sample and stops the graph
    // itself instead of calling RunThrough.
    config.queued = true;
    config.bufferSize = 10;
    Graph g(d.filter.Get(), config);
    ASSERT_EQ(g.ConnectInput(), S_OK);
    ASSERT_EQ(g.ConnectOutput(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    g.source->Stream()->Push(std::vector<BYTE>(10, 9));
    ASSERT_TRUE(g.sink->WaitForCount(1));
    g.control->Stop();
    // Bytes 0 to 9 come from the sample and bytes 10 to 95 keep the section's initial 0xFF.
    // HostOnSample copies all 96 bytes from the pointer it gets, so that pointer has to be to the
    // full-sized section, not to the 10-byte sample.
    std::vector<BYTE> expected(kFrameBytes, 0xFF);
    std::fill(expected.begin(), expected.begin() + 10, 9);
    EXPECT_EQ(ReadSection(host.Connections().at(0).name, kFrameBytes), expected);
}

// A section already under the filter's name (a reader holding an old one,
// or another process's) is never written into: the filter takes the next
// free name and tells the host.
TEST(MotionDetect, TakenSectionNameIsNotShared)
{
    LocalDetector d;
    Host host;
    ASSERT_EQ(d.detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
    ASSERT_EQ(d.detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
    const std::string planted = ExpectedName(d.object);
    // The order is fixed: the name needs the object's address, so the detector comes first, and
    // the section must be taken before ConnectInput makes the filter look for a name.
    Planter planter(planted, kFrameBytes);
    ASSERT_TRUE(planter.Ready());
    Graph g(d.filter.Get(), Rgb24Source(2));
    ASSERT_EQ(g.ConnectInput(), S_OK);
    ASSERT_EQ(g.ConnectOutput(), S_OK);
    const std::string name = host.Connections().at(0).name;
    EXPECT_EQ(name, planted + "-1");
    g.RunThrough(2);
    EXPECT_EQ(ReadSection(name, kFrameBytes), SourceFrame(1));
    // The tool's exit code is the proof that the planted section stayed untouched; reading the
    // filter's own section could not show it.
    EXPECT_EQ(planter.Finish(), 0);
}

// The library registers its one filter without pins at MERIT_DO_NOT_USE,
// is created by class id, and every frame reaches the host; another
// process reads the latest one from the section.
TEST(DetectorLibrary, FromItsLibraryEveryFrameReachesTheHostAndAnotherProcessReadsTheSection)
{
    ASSERT_TRUE(dshow::testing::RegisterServers({"Detector"}));
    const auto entries = dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory);
    const dshow::CategoryEntry* ours = nullptr;
    for (const auto& e : entries)
        if (e.clsid == CLSID_MotionDetect) ours = &e;
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->friendlyName, u"_MotionDetect");
    ASSERT_TRUE(ours->hasFilterData);
    EXPECT_EQ(ours->filter.merit, 0x200000u);
    EXPECT_TRUE(ours->filter.pins.empty());

    ComScope com;
    {
        com::ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CoCreateInstance(CLSID_MotionDetect, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   filter.PutVoid()),
                  S_OK);
        com::ComPtr<IMotionDetect> detect;
        ASSERT_EQ(filter.As(IID_IMotionDetect, &detect), S_OK);
        Host host;
        ASSERT_EQ(detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
        ASSERT_EQ(detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);
        constexpr int kFrames = 12;
        Graph g(filter.Get(), Rgb24Source(kFrames));
        ASSERT_EQ(g.ConnectInput(), S_OK);
        // There is no class pointer to compute the name from here, so it comes from the callback,
        // just as a real host learns it.
        const std::string name = host.Connections().at(0).name;
        auto [before, blank] = ReadSectionElsewhere(name, kFrameBytes);
        EXPECT_EQ(before, 0);
        EXPECT_EQ(blank, std::vector<BYTE>(kFrameBytes, 0xFF));

        ASSERT_EQ(g.ConnectOutput(), S_OK);
        g.RunThrough(kFrames);
        const auto samples = host.Samples();
        ASSERT_EQ(samples.size(), std::size_t(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(samples[i].hadFrame);
            EXPECT_EQ(samples[i].frame, SourceFrame(i)) << i;
            EXPECT_EQ(samples[i].header.biSizeImage, kFrameBytes);
        }
        auto [after, latest] = ReadSectionElsewhere(name, kFrameBytes);
        EXPECT_EQ(after, 0);
        EXPECT_EQ(latest, SourceFrame(kFrames - 1));
    }
    ASSERT_EQ(dshow::testing::RunRegsvr(dshow::testing::ServerPath("Detector"), true), 0);
    // The category entry must be gone again, not merely unusable.
    for (const auto& e : dshow::EnumerateCategory(CLSID_LegacyAmFilterCategory)) EXPECT_NE(e.clsid, CLSID_MotionDetect);
}

// A host joins Detector to AlertRelay: a still picture raises no alert, a
// square moving across it does.
struct AlertCount {
    int alerts = 0;
    double highest = 0;
};

void WINAPI CountAlert(double levelTenths, BYTE*, BYTE*, BITMAPINFOHEADER*, void* context)
{
    auto* count = static_cast<AlertCount*>(context);
    ++count->alerts;
    // Keeps the peak, so a single strong alert satisfies the level check even if others are
    // weaker.
    count->highest = std::max(count->highest, levelTenths);
}

TEST(DetectorLibrary, MovingSquareThroughAlertRelayRaisesAlerts)
{
    ASSERT_TRUE(dshow::testing::RegisterServers({"Detector"}));
    ComScope com;
    for (bool moving : {false, true}) {
        SCOPED_TRACE(moving);
        com::ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CoCreateInstance(CLSID_MotionDetect, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   filter.PutVoid()),
                  S_OK);
        com::ComPtr<IMotionDetect> detect;
        ASSERT_EQ(filter.As(IID_IMotionDetect, &detect), S_OK);
        Host host;
        // Set before the callbacks are installed, so the engine hears of the first connection and
        // knows the format before any sample.
        host.engine = dn_Init();
        AlertCount count;
        ASSERT_TRUE(dn_SetOnAlertCallBack(host.engine, CountAlert, &count));
        ASSERT_TRUE(dn_SetDetectState(host.engine, kDetectStateDetecting));
        ASSERT_EQ(detect->SetOnConnectedCallBack(HostOnConnected, &host), S_OK);
        ASSERT_EQ(detect->SetOnSampleCallBack(HostOnSample, &host), S_OK);

        constexpr LONG w = 64, h = 48;
        TestSourceConfig config;
        config.mediaType = VideoType(MEDIASUBTYPE_RGB24, w, h, 24);
        config.frameCount = 10;
        // The flag is captured by value because the function runs later, while the graph streams.
        // A 12 by 12 square of 220 lies on a ground of 40; moving, it starts at x = 5 * index, so
        // frame 9 covers 45 to 56 and is never clipped at 64. Rows are 64 * 3 = 192 bytes, so no
        // padding enters the offset.
        config.fill = [moving](LONGLONG index, BYTE* data, LONG size) {
            std::memset(data, 40, size_t(size));
            const LONG x0 = moving ? LONG(index) * 5 : 10;
            for (LONG y = 20; y < 32; ++y)
                for (LONG x = x0; x < x0 + 12 && x < w; ++x) std::memset(data + y * w * 3 + x * 3, 220, 3);
        };
        Graph g(filter.Get(), config);
        ASSERT_EQ(g.ConnectInput(), S_OK);
        ASSERT_EQ(g.ConnectOutput(), S_OK);
        g.RunThrough(10);
        EXPECT_EQ(host.Samples().size(), 10u);
        if (moving) {
            // Ten frames give nine alerts: the first has no earlier picture to differ from, and
            // each later one shows the square 5 pixels further on.
            EXPECT_EQ(count.alerts, 9);
            EXPECT_GT(count.highest, 70.0);
        } else {
            EXPECT_EQ(count.alerts, 0);
        }
        // Comes after RunThrough has stopped the graph, because HostOnSample would otherwise go on
        // passing frames to an engine that has been shut down.
        EXPECT_TRUE(dn_UnInit(host.engine));
    }
}

}  // namespace
