// Inside the kernel stand-in: the kernel handle table. Handles name thread
// objects, registry keys (an HKEY of the registry stand-in) and files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/types.h"

namespace kernel::detail {

enum class HandleKind { Thread, Key, File };

HANDLE InsertHandle(HandleKind kind, void* object, const void* origin, std::string what);
// The object a handle names when it is of `kind` (null otherwise).
void* LookupHandle(HANDLE handle, HandleKind kind);
void ListHandles(std::vector<std::pair<const void*, std::string>>& out);

// Closing each kind (registry.cpp, file.cpp).
void CloseKeyObject(void* object);
void CloseFileObject(void* object);

}  // namespace kernel::detail
