// The interrupt request level of the calling thread. Every thread starts at
// PASSIVE_LEVEL; DPCs, completion routines and spin-lock holders run at
// DISPATCH_LEVEL. The level is a per-thread number that the stand-in checks:
// raising below the current level, lowering above it, waiting, touching
// paged pool or calling paged code at DISPATCH_LEVEL are faults.
#pragma once

#include "kernel/types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace kernel {
// The check behind PAGED_CODE: a fault unless the caller runs at or below
// APC_LEVEL. `where` names the caller in the message.
void CheckPagedCode(const char* where);
}  // namespace kernel

#define PAGED_CODE() ::kernel::CheckPagedCode(__func__)

#ifndef ASSERT
#define ASSERT(e) ((e) ? (void)0 : ::kernel::ReportAssertion(#e, __FILE__, __LINE__))
#endif

namespace kernel {
void ReportAssertion(const char* expression, const char* file, int line);
}  // namespace kernel
