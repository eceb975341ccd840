// Test support for the suite's filter libraries, which every filter's tests
// meet the same way: the filter made by class id from its own library and
// put between a test source and a test sink, and what its library
// registers.
#pragma once

#include <string_view>

#include "com/objbase.h"
#include "dshow/filtermapper.h"
#include "dshow/graph.h"
#include "dshow/testing/testfilters.h"

namespace filters::testing {

// A graph of test source, the filter and test sink. Construction registers
// the filter's library, makes the graph and the filter through COM, adds the
// three (the filter under `name`) and connects the source to the filter's
// input and, when that worked and `connectOutput`, the filter's output to
// the sink. Destruction stops the graph and releases it before
// CoUninitialize.
class FilterGraph {
public:
    FilterGraph(const char* library, REFCLSID clsid, const char16_t* name,
                const dshow::testing::TestSourceConfig& sourceConfig,
                const dshow::testing::TestSinkConfig& sinkConfig = {}, bool connectOutput = true);
    ~FilterGraph();
    FilterGraph(const FilterGraph&) = delete;
    FilterGraph& operator=(const FilterGraph&) = delete;

    IPin* Pin(PIN_DIRECTION dir);

    com::ComPtr<IGraphBuilder> graph;
    com::ComPtr<IMediaControl> control;
    com::ComPtr<IBaseFilter> filter;
    com::ComPtr<dshow::testing::CTestSource> source;
    com::ComPtr<dshow::testing::CTestSink> sink;
    HRESULT inputHr = E_FAIL;
    HRESULT outputHr = E_FAIL;
};

// The test source's settings a filter's tests start from: frames of
// `type`, taken only from Push when `queued`.
dshow::testing::TestSourceConfig SourceOf(const CMediaType& type, bool queued = true);

// The type with its format block cut or grown to `length` bytes.
CMediaType WithFormatLength(CMediaType mt, ULONG length);

// Registers the library into the test's machine root and checks its entry
// in the legacy filter category: class `clsid` under the friendly name
// `name` (found by either), with the record every filter library of the
// suite writes: merit "do not use", pin "Input" (connects to "Output") and
// output pin "Output" (connects to "Input"), each with the one media type
// major/minor. Wrap in ASSERT_NO_FATAL_FAILURE.
void ExpectRegistered(const char* library, REFCLSID clsid, std::u16string_view name, const GUID& major,
                      const GUID& minor);

// The filter made by class id as an application makes it (COM initialised
// by the caller): it answers for `iid`, with E_POINTER when given no place
// for the answer, and as a filter with pins named `inputPin` and
// `outputPin`. Wrap in ASSERT_NO_FATAL_FAILURE.
void ExpectFilterObject(REFCLSID clsid, REFIID iid, const char16_t* inputPin, const char16_t* outputPin);

// Made with an outer unknown, the filter gives CLASS_E_NOAGGREGATION and no
// object.
void ExpectNoAggregation(REFCLSID clsid);

}  // namespace filters::testing
