// Sections of shared memory ("file mappings" backed by the page file), named
// or not, and views of them. A named section is visible to every process on
// the same machine root and to no other: it lives in POSIX shared memory
// under a name made from the root and the section's name, readable and
// writable by this user only. It goes away when the last handle and the last
// view in every process are gone; every process that has it open holds a
// shared lock on <root>/objects/<name>.section, so the one that closes last
// (or exits normally) removes it; after a crash, the next creator of the
// name or RemoveStaleSections does. A new section
// reads as zeros. Section names are their own: a section may share its name
// with a mutex or an event.
//
// Only page-file sections are made here: the file handle must be
// INVALID_HANDLE_VALUE.
#pragma once

#include "win32/sync.h"
#include "win32/types.h"

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD SEC_COMMIT = 0x08000000;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// GetLastError is ERROR_ALREADY_EXISTS when the name was in use (the handle
// is then to that section, with its size), else 0. Sizes above 2 GB minus
// one byte are refused.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
// ERROR_FILE_NOT_FOUND when no process on the root has it.
HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name);
// Offsets are multiples of 64 KB (ERROR_MAPPED_ALIGNMENT); 0 bytes maps to
// the end. A view keeps its section alive after CloseHandle.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);

namespace win32 {

// Removes the sections of the machine root that no process holds any more
// (their holders were killed); returns how many. The set-up step runs it.
int RemoveStaleSections();

}  // namespace win32
