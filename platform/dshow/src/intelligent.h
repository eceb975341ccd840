// Intelligent connection: joining two pins, or rendering an output pin,
// through filters the graph finds for itself. Internal to the graph
// manager, which calls these with its lock held and the graph stopped.
//
// Connect tries the pins directly, then through registered filters: each
// filter of the legacy filter category whose merit is above
// MERIT_DO_NOT_USE, highest merit first, that has an input for one of the
// output's types and an output of its own, is made, added under its
// friendly name, joined to the output, and its outputs are connected on to
// the input the same way. Render joins the output to a filter already in
// the graph that has a free input, else to registered filters as above,
// until every stream ends in a filter without outputs (a renderer).
// A chain uses a class at most once and is at most kMaxChain filters long;
// a filter that leads nowhere is taken out of the graph again.
#pragma once

#include "dshow/interfaces.h"

namespace dshow::detail {

inline constexpr int kMaxChain = 5;

// S_OK, or the direct connection's failure when no registered filter could
// be tried, else VFW_E_CANNOT_CONNECT.
HRESULT ConnectIntelligently(IFilterGraph* graph, IPin* out, IPin* in);

// S_OK; VFW_S_PARTIAL_RENDER when some streams of a filter on the way could
// not be rendered; VFW_E_CANNOT_RENDER. With existingOnly only filters
// already in the graph are used.
HRESULT RenderIntelligently(IFilterGraph* graph, IPin* out, bool existingOnly);

}  // namespace dshow::detail
