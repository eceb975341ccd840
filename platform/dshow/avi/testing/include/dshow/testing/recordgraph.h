// The graph tests record through: the graph manager with its control and
// events, "AVI Mux" and the File Writer made through COM and added under
// the names an application gives them, and the test sources that feed it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "com/objbase.h"
#include "dshow/avi.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/testing/testfilters.h"

namespace dshow::testing {

struct RecordGraph {
    // Makes the graph, the mux and the writer and adds the two; a step that
    // fails fails the test (wrap the call in ASSERT_NO_FATAL_FAILURE).
    void MakeGraph()
    {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   graph.PutVoid()),
                  S_OK);
        ASSERT_EQ(graph.As(IID_IMediaControl, &control), S_OK);
        ASSERT_EQ(graph.As(IID_IMediaEvent, &events), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.PutVoid()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   writer.PutVoid()),
                  S_OK);
        graph->AddFilter(mux.Get(), u"AVI MUX");
        graph->AddFilter(writer.Get(), u"AVI File");
    }
    // Stops the graph and takes the sources out of it.
    void StopAndRemoveSources()
    {
        if (control) control->Stop();
        for (auto& s : sources) graph->RemoveFilter(s->Filter());
        sources.clear();
    }
    // Lets the mux, the writer and the graph go.
    void ReleaseGraph()
    {
        mux.Reset();
        writer.Reset();
        events.Reset();
        control.Reset();
        graph.Reset();
    }

    CTestSource* AddSource(const TestSourceConfig& c)
    {
        sources.push_back(CTestSource::Create(c));
        graph->AddFilter(sources.back()->Filter(), u"Source");
        return sources.back().Get();
    }
    HRESULT ConnectWriter()
    {
        return graph->Connect(dshow::FindPinByDirection(mux.Get(), PINDIR_OUTPUT).Get(),
                              dshow::FindPinByDirection(writer.Get(), PINDIR_INPUT).Get());
    }

    com::ComPtr<IGraphBuilder> graph;
    com::ComPtr<IMediaControl> control;
    com::ComPtr<IMediaEvent> events;
    com::ComPtr<IBaseFilter> mux;
    com::ComPtr<IBaseFilter> writer;
    std::vector<com::ComPtr<CTestSource>> sources;
};

}  // namespace dshow::testing
