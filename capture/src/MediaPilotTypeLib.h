// MediaPilot's type library as the module carries it, and the type
// information of _DMediaPilot that each control gives its hosts.
#pragma once

#include "com/typeinfo.h"

// The library: _DMediaPilot, _DMediaPilotEvents and the class MediaPilot.
const com::TypeLibraryDescription& MediaPilotTypeLibraryDescription();
// A method of _DMediaPilot, or none.
const com::FunctionDescription* FindMediaPilotMethod(DISPID id);
// _DMediaPilot's type information; empty when it cannot be made.
com::ComPtr<ITypeInfo> MediaPilotTypeInfo();
