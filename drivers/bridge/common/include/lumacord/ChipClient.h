// The record a pin hands to the chip object when it opens its path: how the
// chip pulls the pin's buffers, returns them filled, reads the stream time
// and cancels what is queued, and the path's parameters.
#pragma once

#include "kernel/kernel.h"

struct ChipClient {
    // Set by the pin's StartStreaming before the chip's start operation,
    // cleared by StopStreaming before its stop operation.
    volatile LONG Running;
    // The oldest queued request, its data buffer and the pin's frame size;
    // FALSE (outputs zero) unless the stream runs.
    BOOLEAN (*GetNextBuffer)(PVOID context, PUCHAR* buffer, PVOID* request, PULONG frameSize);
    // The pin fills the request's stream header and completes it; the two
    // values mean what the pin makes of them (a time, a field, a gap).
    VOID (*CompleteBuffer)(PVOID context, PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32);
    ULONGLONG (*GetStreamTime)(PVOID context);
    // Completes every queued request with STATUS_CANCELLED.
    VOID (*Flush)(PVOID context);
    PVOID Context;
    // The six path parameters; Param[0] is parameter 1.
    ULONG Param[6];
};

inline bool ClientRuns(const ChipClient* client) { return client != nullptr && client->Running != 0; }
