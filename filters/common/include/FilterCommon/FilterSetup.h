// The registration record of every filter library of the suite: the filter
// with its merit and two pins, "Input" (connects to "Output") and "Output"
// (connects to "Input"), each not rendered, not zero, not many, connecting
// to no particular filter, with one media type; and the library's factory
// template for it.
#pragma once

#include "dshow/factory.h"

struct TwoPinFilterSetup {
    AMOVIESETUP_MEDIATYPE type;
    AMOVIESETUP_PIN pins[2];
    AMOVIESETUP_FILTER filter;

    constexpr TwoPinFilterSetup(const CLSID* clsid, const WCHAR* name, DWORD merit, const CLSID* major,
                                const CLSID* minor)
        : type{major, minor},
          pins{{u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, &type},
               {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, &type}},
          filter{clsid, name, merit, 2, pins}
    {
    }
    TwoPinFilterSetup(const TwoPinFilterSetup&) = delete;
    TwoPinFilterSetup& operator=(const TwoPinFilterSetup&) = delete;

    // The library's factory template for this filter: its class id and
    // name, made by `create`, no initialisation routine.
    constexpr CFactoryTemplate Template(LPFNNewCOMObject create) const
    {
        return {filter.strName, filter.clsID, create, nullptr, &filter};
    }
};
