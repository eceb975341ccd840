/*
 * Records a synthetic clip by building a filter graph, running it to its end and returning the
 * file's path. Two test sources, one for video and one for sound, go straight or through a
 * compressor into the AVI mux, whose output feeds the file writer. The video compressor learns its
 * codec from a registry value, written before the graph is built. A failed step ends in an empty
 * path, which is all a caller has to check.
 */
#include "dshow/testing/recordings.h"

#include <cmath>
#include <vector>

#include "com/objbase.h"
#include "dshow/avi.h"
#include "dshow/basefilter.h"
#include "dshow/codecs.h"
#include "dshow/graph.h"
#include "dshow/testing/clips.h"
#include "dshow/testing/mediatypes.h"
#include "dshow/testing/testfilters.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace dshow::testing {

namespace {

using com::ComPtr;

// Gives a null pointer when the class cannot be created, for instance because its server is not
// registered; callers test for that.
ComPtr<IBaseFilter> Make(REFCLSID clsid)
{
    ComPtr<IBaseFilter> filter;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.PutVoid());
    return filter;
}

// Opens the encoder's settings key, creating it if need be, and stores the codec there. The value
// stays after the recording, for the current user, until the next call replaces it.
bool WriteCodecId(DWORD value)
{
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\GNU\\ffdshow_enc", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(k, "codecId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
              ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

}  // namespace

std::filesystem::path RecordClip(const RecordingSpec& spec)
{
    if (spec.codecId != 0 && !WriteCodecId(spec.codecId)) return {};
    ComPtr<IGraphBuilder> graph;
    if (FAILED(CreateFilterGraph(graph.Put()))) return {};
    ComPtr<IBaseFilter> mux = Make(CLSID_AviDest), writer = Make(CLSID_FileWriter);
    if (!mux || !writer) return {};
    graph->AddFilter(mux.Get(), u"AVI Mux");
    graph->AddFilter(writer.Get(), u"File Writer");

    TestSourceConfig v;
    v.mediaType = VideoType(MEDIASUBTYPE_YUY2, spec.width, spec.height, 16);
    reinterpret_cast<VIDEOINFOHEADER*>(v.mediaType.pbFormat)->AvgTimePerFrame = 400000;
    v.frameCount = spec.frames;
    // Four YUY2 bytes hold two pixels as Y U Y V, so bytes 0 and 2 get the luma and 1 and 3 the
    // neutral chroma. Frame 10 is filled with 40 + 2 * 10 = 60.
    v.fill = [](LONGLONG index, BYTE* data, LONG size) {
        for (LONG i = 0; i + 3 < size; i += 4) {
            data[i] = data[i + 2] = static_cast<BYTE>(RecordedLuma(index));
            data[i + 1] = data[i + 3] = 128;
        }
    };
    TestSourceConfig a;
    a.mediaType = PcmType(2, 44100, 16);
    a.frameDuration = 400000;  // a buffer a frame long
    a.frameCount = spec.frames;
    // A stereo 16-bit sample takes 4 bytes. The time counts from the start of the clip, index *
    // count + i, so the tone runs on across buffers: with 1764 samples each, buffer 3 begins at
    // sample 5292. This relies on all buffers being the same size.
    a.fill = [](LONGLONG index, BYTE* data, LONG size) {
        auto* pcm = reinterpret_cast<short*>(data);
        const LONG count = size / 4;
        for (LONG i = 0; i < count; ++i) {
            double t = static_cast<double>(index * count + i) / 44100;
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<short>(10000 * std::sin(2 * M_PI * 440 * t));
        }
    };
    // 1764 samples a buffer: a 25th of a second.
    a.bufferSize = 44100 / 25 * 4;

    // The order matters: the index picks the compressor, the filter's name and the mux input, so
    // video is input 0 and sound input 1.
    std::vector<ComPtr<CTestSource>> sources = {CTestSource::Create(v), CTestSource::Create(a)};
    // A null entry connects that source to the mux without a compressor.
    const CLSID* compressors[] = {spec.codecId != 0 ? &CLSID_QuentarMpeg4VideoEncoder : nullptr,
                                  spec.mp3 ? &CLSID_MpegLayer3Encoder : nullptr};
    bool connected = true;
    for (size_t i = 0; i < sources.size() && connected; ++i) {
        graph->AddFilter(sources[i]->Filter(), i == 0 ? u"Video" : u"Audio");
        ComPtr<IPin> out(sources[i]->OutputPin());
        if (compressors[i] != nullptr) {
            ComPtr<IBaseFilter> compressor = Make(*compressors[i]);
            if (!compressor) return {};
            graph->AddFilter(compressor.Get(), i == 0 ? u"Video Compressor" : u"Audio Compressor");
            connected = SUCCEEDED(graph->Connect(out.Get(), FindPinByDirection(compressor.Get(), PINDIR_INPUT).Get()));
            // From here on the compressor's output stands in for the source's, so the connection
            // to the mux below is the same for both cases.
            out = FindPinByDirection(compressor.Get(), PINDIR_OUTPUT);
        }
        connected = connected &&
                    SUCCEEDED(graph->Connect(out.Get(), FindPinByDirection(mux.Get(), PINDIR_INPUT, static_cast<int>(i)).Get()));
    }
    connected = connected && SUCCEEDED(graph->Connect(FindPinByDirection(mux.Get(), PINDIR_OUTPUT).Get(),
                                                      FindPinByDirection(writer.Get(), PINDIR_INPUT).Get()));
    std::filesystem::path path = win32::DriveFolder('c') / "clips" / spec.name;
    // The folder is made before the writer is given its file name.
    std::filesystem::create_directories(path.parent_path());
    ComPtr<IFileSinkFilter2> sink;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    writer->QueryInterface(IID_IFileSinkFilter2, sink.PutVoid());
    graph.As(IID_IMediaControl, &control);
    graph.As(IID_IMediaEvent, &events);
    LONG code = 0;
    // The chain stops at the first failure, so the graph runs only when it is fully connected and
    // the file name and overwrite mode are set. The wait lasts at most 20 seconds; a timeout, or
    // an end other than EC_COMPLETE, counts as failure.
    bool done = connected && sink && control && events &&
                SUCCEEDED(sink->SetFileName(ClipPath(spec.name).c_str(), nullptr)) &&
                SUCCEEDED(sink->SetMode(AM_FILE_OVERWRITE)) && SUCCEEDED(control->Run()) &&
                events->WaitForCompletion(20000, &code) == S_OK && code == EC_COMPLETE;
    // Also reached after a failure or a timeout, when the graph may still be running.
    if (control) control->Stop();
    for (auto& source : sources) graph->RemoveFilter(source->Filter());
    // On failure a partial file may remain on disk even though the path returned is empty.
    return done ? path : std::filesystem::path();
}

}  // namespace dshow::testing
