// What a recording runs per frame, for the record benchmarks: PictureTune
// holding 25 frames a second, CaptionStamp with the three stamps CamWard
// shows (camera, time, date: 250 x 45 each), the Smart Tee (its preview
// output copying each frame to the Video Renderer, as the preview goes on
// while recording), the MPEG-4 compressor at 4096 kbit/s with a key frame
// every 300, "AVI Mux" and the File Writer, behind a capture source.
#pragma once

#include <filesystem>
#include <vector>

#include "com/objbase.h"
#include "dshow/graph.h"

namespace record_bench {

inline constexpr LONG kBitRate = 4096;  // kbit/s
inline constexpr LONG kKeyFrames = 300;

// This process's (RUSAGE_SELF) or its waited-for children's CPU seconds,
// user and system.
double CpuSeconds(int who);
double PeakRssMb();

template <typename I>
com::ComPtr<I> Create(REFCLSID clsid, REFIID iid)
{
    com::ComPtr<I> object;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.PutVoid());
    return object;
}

// Connects the first output of `from` to the first input of `to`.
bool Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to);

// The chain in `graph` after `source` (already in the graph), recording
// `width` x `height` pictures into `file`; false when a filter is missing
// or will not connect. The chain's own filters stay referenced by the graph.
bool BuildRecordChain(IGraphBuilder* graph, IBaseFilter* source, LONG width, LONG height,
                      const std::filesystem::path& file);

}  // namespace record_bench
