// Handing a newly made object to its caller.
#pragma once

#include "com/cunknown.h"

namespace dshow::detail {

// Gives the caller `made` (just created, no references yet) as `riid`: the
// caller's reference is then its only one, and an object whose interface
// is refused goes at once.
inline HRESULT HandOut(INonDelegatingUnknown* made, REFIID riid, void** ppv)
{
    made->NonDelegatingAddRef();
    HRESULT hr = made->NonDelegatingQueryInterface(riid, ppv);
    made->NonDelegatingRelease();
    return hr;
}

}  // namespace dshow::detail
