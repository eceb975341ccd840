// The filter graph manager (CLSID_FilterGraph): holds the filters of a
// graph, connects their pins, runs, pauses and stops them together on one
// reference clock, and queues the events they send.
//
// What it does:
// - AddFilter with unique names ("name", then "name 0001", ... with
//   VFW_S_DUPLICATE_NAME), RemoveFilter (stops and disconnects the filter
//   first), EnumFilters, FindFilterByName.
// - ConnectDirect, and Connect by intelligent connection: directly, else
//   through registered filters of the legacy filter category with a merit
//   above MERIT_DO_NOT_USE, highest first, each added under its friendly
//   name (a chain of at most five, each class once). Render and RenderEx
//   end a stream in filters of the graph with a free input, else in
//   registered ones, down to a renderer (VFW_S_PARTIAL_RENDER when some
//   streams of a filter on the way could not be). Disconnect,
//   Reconnect/ReconnectEx (while stopped). A reconnection a filter asks for
//   while one of its connections is being made (an in-place filter taking
//   the downstream allocator) is done right after that connection, outside
//   every filter's lock.
// - Pause, Run and Stop reach every filter, downstream filters first, so a
//   renderer is ready before its source pushes and a stopped renderer
//   releases a blocked source. Run starts the stream 10 ms after the clock's
//   now (the time a pause lasted is taken out). The clock is the first
//   filter's that offers one (renderers first), else a CSystemClock.
//   GetState answers VFW_S_CANT_CUE at once for a graph with a live source,
//   else VFW_S_STATE_INTERMEDIATE while a filter has not finished its
//   transition within the time-out.
// - Events (IMediaEvent, IMediaEventEx): EC_COMPLETE reaches the
//   application once every renderer (a filter that says so through
//   IAMFilterMiscFlags, or one with inputs and no outputs) sent its own;
//   EC_DEVICE_LOST keeps a reference on its device until FreeEventParams;
//   GetEvent and WaitForCompletion wait on the injectable clock. Each event
//   queued posts the message of SetNotifyWindow to its window (unless
//   AM_MEDIAEVENT_NONOTIFY); naming a window while events wait posts once.
// - IVideoWindow goes to the first filter that has one (the video
//   renderer), IBasicAudio to every filter that has one (audio renderers);
//   without such a filter their calls answer E_NOINTERFACE.
// - RenderFile/AddSourceFilter: the file source ("File Source (Async)",
//   dshow_playback) under the file's name, each output rendered; what
//   cannot be rendered takes out what came in for the file.
// - IMediaSeeking goes to the connected output pins that seek (a
//   splitter's); positions are the source's segment start plus the stream
//   time; a seek while running pauses, seeks and runs on from stream time
//   0; a stop leaves the sources where playback had got.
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
