// Records test video and audio into a file through "AVI Mux" and the File
// Writer, says "ready" once the frames it was told to record went in, and
// keeps the recording open until it is killed.
//   dshow_avi_recorder <file> <frames at 25 a second>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/objbase.h"
#include "dshow/avi.h"
#include "dshow/graph.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/testfilters.h"

using namespace dshow::testing;

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    std::string file = argv[1];
    long frames = std::strtol(argv[2], nullptr, 10);
    CoInitialize(nullptr);
    com::ComPtr<IGraphBuilder> graph;
    com::ComPtr<IBaseFilter> mux, writer;
    com::ComPtr<IMediaControl> control;
    com::ComPtr<IFileSinkFilter2> sink;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.PutVoid())) ||
        FAILED(CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.PutVoid())) ||
        FAILED(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.PutVoid())) ||
        FAILED(graph.As(IID_IMediaControl, &control)) || FAILED(writer.As(IID_IFileSinkFilter2, &sink)))
        return 3;

    TestSourceConfig v;
    v.mediaType = VideoType(MEDIASUBTYPE_YUY2, 64, 48, 16);
    v.queued = true;
    TestSourceConfig a;
    a.mediaType = PcmType(2, 8000, 16);
    a.frameDuration = 1000000;
    a.queued = true;
    auto video = CTestSource::Create(v);
    auto audio = CTestSource::Create(a);
    graph->AddFilter(video->Filter(), u"Video");
    graph->AddFilter(audio->Filter(), u"Audio");
    graph->AddFilter(mux.Get(), u"AVI MUX");
    graph->AddFilter(writer.Get(), u"AVI File");
    std::u16string name(file.begin(), file.end());
    if (FAILED(graph->Connect(video->OutputPin(), dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 0).Get())) ||
        FAILED(graph->Connect(audio->OutputPin(), dshow::FindPinByDirection(mux.Get(), PINDIR_INPUT, 1).Get())) ||
        FAILED(graph->Connect(dshow::FindPinByDirection(mux.Get(), PINDIR_OUTPUT).Get(),
                              dshow::FindPinByDirection(writer.Get(), PINDIR_INPUT).Get())) ||
        FAILED(sink->SetFileName(name.c_str(), nullptr)) || FAILED(sink->SetMode(AM_FILE_OVERWRITE)))
        return 4;
    if (FAILED(control->Run())) return 5;
    // Audio buffer t (a tenth of a second) goes in once the video frames
    // before its end did, as capture pins would deliver them.
    long buffers = 0;
    for (long n = 0; n < frames; ++n) {
        video->Stream()->Push(std::vector<BYTE>(64 * 48 * 2, static_cast<BYTE>(n)));
        while ((buffers + 1) * 5 <= (n + 1) * 2) {
            audio->Stream()->Push(std::vector<BYTE>(3200, static_cast<BYTE>(buffers)));
            ++buffers;
        }
    }
    if (!video->Stream()->WaitDelivered(frames, std::chrono::seconds(30)) ||
        !audio->Stream()->WaitDelivered(buffers, std::chrono::seconds(30)))
        return 6;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
