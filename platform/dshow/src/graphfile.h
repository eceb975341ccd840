// What the graph manager's RenderFile and AddSourceFilter do (graphfile.cpp).
// Internal to the graph manager.
#pragma once

#include "dshow/interfaces.h"

namespace dshow::detail {

// The file source for a file (a Windows path), loaded and added under
// `name` (null: the file's name); the file's own error when it cannot be
// opened, and then nothing is added.
HRESULT AddFileSource(IGraphBuilder* graph, LPCWSTR file, LPCWSTR name, IBaseFilter** source);

// Adds the file's source and renders each of its outputs: S_OK,
// VFW_S_PARTIAL_RENDER when some stream could not be rendered, else the
// failure (the source is taken out again).
HRESULT RenderFile(IGraphBuilder* graph, LPCWSTR file);

}  // namespace dshow::detail
