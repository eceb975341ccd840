// Per-module object and lock counts, keyed by the module's load address.
#pragma once

#include "win32/types.h"

namespace com::detail {

// The load address of the module containing `address`, or null.
const void* ModuleBase(const void* address);

// Counts one live object against the module containing `address`; gives the
// module's key for the matching release.
const void* ChargeObject(const void* address);
void ReleaseObject(const void* moduleKey);

// A symbol the loaded library (a dlopen handle) itself defines; dlsym alone
// also searches its dependencies, which would hand back another module's.
void* OwnSymbol(void* handle, const char* name);

}  // namespace com::detail
