// A filter graph for the tests: the graph manager made in-process with its
// control and event interfaces, stopped when the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "com/unknown.h"
#include "dshow/basefilter.h"
#include "dshow/graph.h"
#include "dshow/graphcontrol.h"

namespace dshow::test {

struct TestGraph {
    TestGraph()
    {
        EXPECT_EQ(dshow::CreateFilterGraph(builder.Put()), S_OK);
        EXPECT_EQ(builder.As(IID_IMediaControl, &control), S_OK);
        EXPECT_EQ(builder.As(IID_IMediaEventEx, &events), S_OK);
    }
    ~TestGraph()
    {
        if (control) control->Stop();
    }

    void Add(IBaseFilter* f, const char16_t* name) { EXPECT_TRUE(SUCCEEDED(builder->AddFilter(f, name))); }

    // The first output of `from` straight to the first input of `to`;
    // E_FAIL when either has no such pin.
    HRESULT Link(IBaseFilter* from, IBaseFilter* to)
    {
        com::ComPtr<IPin> out = dshow::FindPinByDirection(from, PINDIR_OUTPUT);
        com::ComPtr<IPin> in = dshow::FindPinByDirection(to, PINDIR_INPUT);
        if (!out || !in) return E_FAIL;
        return builder->ConnectDirect(out.Get(), in.Get(), nullptr);
    }

    // The codes of the events waiting now, their parameters freed.
    std::vector<LONG> Events()
    {
        std::vector<LONG> codes;
        LONG code;
        LONG_PTR p1, p2;
        while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            codes.push_back(code);
            events->FreeEventParams(code, p1, p2);
        }
        return codes;
    }

    com::ComPtr<IGraphBuilder> builder;
    com::ComPtr<IMediaControl> control;
    com::ComPtr<IMediaEventEx> events;
};

}  // namespace dshow::test
