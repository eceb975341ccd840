// The table through which LumacordCap shows its chip object to LumacordAud.
//
// LumacordCap publishes its running chip object here and writes the handle
// it gets (a small number, never an address) to the device's Settings value
// "KDEncoder". LumacordAud reads that value and reaches the chip object only
// through the table: each use takes a reference, which is refused once the
// chip is revoked, for a handle the table never gave, or for another
// device's path; LumacordCap revokes before it stops the chip and waits
// until the last reference is dropped. Handles are never given twice in a
// process, so a stale value in the registry names nothing.
//
// A library of its own that both drivers link, as a kernel export library
// would be. Publish and revoke at passive level; reference and dereference
// at any level up to DISPATCH_LEVEL.
#pragma once

#include "kernel/kernel.h"

class CAsicBase;

extern "C" {

// The handle (never 0) for `chip` of the device whose Parameters path is
// `parametersPath`; 0 when the table is full.
ULONG LumacordPublishChip(CAsicBase* chip, PCWSTR parametersPath);
// No new reference is given; returns when the last one is dropped.
VOID LumacordRevokeChip(ULONG handle);
// The chip with a reference held, or null.
CAsicBase* LumacordReferenceChip(ULONG handle, PCWSTR parametersPath);
VOID LumacordDereferenceChip(ULONG handle);
}
