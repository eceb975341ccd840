// Libraries loaded at run time, as Windows loads DLLs: LoadLibraryA,
// GetProcAddress, FreeLibrary, and the file a module came from.
//
// A name with a folder in it (a Windows path such as "C:\WINDOWS\x.dll", or a
// host path) is loaded as it stands. A bare name ("TWAIN_32.DLL") is looked
// for, without regard to case, in the program's folder, C:\WINDOWS\system32,
// C:\WINDOWS and the current folder, in that order, as Windows looks for a
// DLL; whatever the file is called, it is a shared object of this host. A
// module handle counts its loads: each LoadLibraryA wants its FreeLibrary,
// and the library goes when the last one is freed.
#pragma once

#include "win32/types.h"

// What GetProcAddress returns: call it only after casting it to the
// function's real type.
using FARPROC = void (*)();

// Null with ERROR_MOD_NOT_FOUND when no file is found or it does not load
// (the loader's reason goes to stderr).
HMODULE LoadLibraryA(LPCSTR name);
BOOL FreeLibrary(HMODULE module);
// Null with ERROR_PROC_NOT_FOUND when the module does not export `name`.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// The full name of the module's file, the program's for a null module: a
// Windows path ("C:\...") when the file lies on a drive of the machine root,
// else the host path. A name that does not fit is cut to size - 1
// characters (with the zero), returns `size` and sets
// ERROR_INSUFFICIENT_BUFFER; else returns its length.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

namespace win32 {

// The module whose code or data holds `address` (a library finds its own
// handle from the address of one of its functions), or null. Takes no
// reference: the handle stays usable while the module stays loaded.
HMODULE ModuleFromAddress(const void* address);

}  // namespace win32
