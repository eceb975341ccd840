// The filter graph manager (CLSID_FilterGraph): holds the filters of a
// graph, connects their pins, runs, pauses and stops them together on one
// reference clock, and queues the events they send.
//
// What it does now:
// - AddFilter with unique names ("name", then "name 0001", ... with
//   VFW_S_DUPLICATE_NAME), RemoveFilter (stops and disconnects the filter
//   first), EnumFilters, FindFilterByName.
// - ConnectDirect and Connect (a direct connection; intelligent connection
//   through other registered filters is not offered yet), Disconnect,
//   Reconnect/ReconnectEx (while stopped). A reconnection a filter asks for
//   while one of its connections is being made (an in-place filter taking
//   the downstream allocator) is done right after that connection, outside
//   every filter's lock.
// - Pause, Run and Stop reach every filter, downstream filters first, so a
//   renderer is ready before its source pushes and a stopped renderer
//   releases a blocked source. Run starts the stream 10 ms after the clock's
//   now (the time a pause lasted is taken out). The clock is the first
//   filter's that offers one (renderers first), else a CSystemClock.
// - Events: EC_COMPLETE reaches the application once every renderer (a
//   filter that says so through IAMFilterMiscFlags, or one with inputs and
//   no outputs) sent its own; EC_DEVICE_LOST keeps a reference on its device
//   until FreeEventParams; GetEvent and WaitForCompletion wait on the
//   injectable clock.
// Rendering a pin or file, and posting events to a window, come later.
#pragma once

#include "com/cunknown.h"
#include "dshow/interfaces.h"

namespace dshow {

// The class factory's creation function for CLSID_FilterGraph.
CUnknown* CreateFilterGraphInstance(IUnknown* outer, HRESULT* phr);

// A new filter graph manager without going through the registry.
HRESULT CreateFilterGraph(IGraphBuilder** graph);

// S_OK when no object of the stand-in is alive: what a server that hands
// out the stand-in's objects answers in DllCanUnloadNow.
HRESULT CanUnloadNow();

}  // namespace dshow
