// Global memory blocks. A GMEM_FIXED block's handle is its address, usable
// at once (as on Windows, where code writes through it directly); a
// GMEM_MOVEABLE block's handle is a small id that must be locked for an
// address. A locked movable block never moves: growing it beyond its room
// fails until it is unlocked. Blocks above 2 GB minus one byte are refused,
// as a 32-bit process would be. A bad or freed handle fails with
// ERROR_INVALID_HANDLE, never crashes.
#pragma once

#include "win32/types.h"

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_MODIFY = 0x0080;
inline constexpr UINT GMEM_DISCARDED = 0x4000;
inline constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A movable block of 0 bytes is "discarded": it locks to null until
// GlobalReAlloc gives it room.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// GMEM_MODIFY changes nothing here and returns the handle. A fixed block
// moves (and gets a new handle) only with GMEM_MOVEABLE; a movable one keeps
// its handle. GMEM_ZEROINIT clears the part that was added.
HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags);
// Returns null on success, the handle on failure.
HGLOBAL GlobalFree(HGLOBAL memory);
LPVOID GlobalLock(HGLOBAL memory);
// Nonzero while the block stays locked; 0 with NO_ERROR once it is unlocked,
// 0 with ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
UINT GlobalFlags(HGLOBAL memory);
// The handle of a block from the address GlobalLock gave.
HGLOBAL GlobalHandle(LPCVOID address);
