// The bridge drivers' small time services: millisecond delays, the tick
// clock in 100-ns units, and the processor clock with its microsecond
// counter (calibrated once when the driver loads).
#pragma once

#include "kernel/kernel.h"

// Waits `ms` milliseconds on an event nobody signals; passive level only.
VOID DelayMs(ULONG ms);
// The interrupt tick count times the tick increment: 100-ns units since start.
ULONGLONG GetTime100ns();

// Measures the processor clock against the performance counter over a busy
// loop of time-stamp reads and snaps it to a nominal clock; returns it in Hz.
ULONGLONG CalibrateCpuClock();
// The nominal clock within 9,999,999 Hz of `measuredHz` (the first of the
// list), or `measuredHz` when none is that close.
ULONGLONG SnapCpuClock(ULONGLONG measuredHz);
ULONG GetCpuMhz();
// Microseconds of the time-stamp counter since the calibration.
ULONGLONG GetCpuMicroseconds();
