// Posted messages between the processes of one machine root, over Unix
// domain sockets: what lets CamWard and CamWardMate post to each other's
// windows and broadcast to every top-level window of every process.
//
// Each process that starts the transport listens on
// <root>/objects/windows/slot-N.sock, N being its slot (the process part of
// its window handles, window.h), and installs the remote poster of
// message.h. A post to a window of another process goes to that process's
// socket; HWND_BROADCAST goes to every socket but this process's own (its
// own windows get the broadcast directly). What arrives is posted to the
// window's queue, so it is handled on the window's (UI) thread like any
// posted message.
//
// - Posts never wait for the receiver: a connection is made and the message
//   written without blocking. A receiver that is gone gives FALSE with
//   ERROR_INVALID_WINDOW_HANDLE (its stale socket is removed once its slot
//   is free); one that does not keep up gives ERROR_NOT_ENOUGH_QUOTA.
// - A receiver takes messages only from processes of its own user (the
//   peer's credentials from the kernel); the socket is also closed to other
//   users. Anything else is refused and counted.
// - A post to a live process answers TRUE once the message is handed over;
//   the receiver drops a message for a window it no longer has, as a post
//   racing with DestroyWindow is dropped.
// - Messages whose parameters are pointers (WM_SETTEXT, WM_COPYDATA, ...)
//   cannot cross (ERROR_MESSAGE_SYNC_ONLY), as on Windows.
// - IsWindow answers for windows of other processes by asking the owner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace win32 {

// Starts receiving and installs the remote poster; does nothing when already
// running. False (with the last error set) when the socket cannot be made.
bool StartMessageTransport();
// Stops receiving, removes this process's socket and the remote poster. Run
// at exit as well.
void StopMessageTransport();
bool MessageTransportRunning();

// What the receiver has done since it started.
struct TransportCounters {
    std::uint64_t delivered = 0;  // posts handed to a window's queue (a broadcast counts once)
    std::uint64_t dropped = 0;    // posts for a window this process does not have
    std::uint64_t refused = 0;    // connections from another user's process
    std::uint64_t malformed = 0;  // records of the wrong size or kind
    std::uint64_t queries = 0;    // IsWindow questions answered
};
TransportCounters MessageTransportCounters();
// Waits (real time, at most `timeoutMs`) until `until` holds for the
// counters; returns whether it does. For tests.
bool WaitForMessageTransport(const std::function<bool(const TransportCounters&)>& until, int timeoutMs);

// The user whose processes the receiver accepts: this process's effective
// user unless a test plays a receiver of another user.
void SetMessagePeerUser(uid_t user);
uid_t MessagePeerUser();

// What the receiver does with the bytes one connection carried, for a
// process whose slot is `ownSlot`: a post is handed to its window, a
// question answered through `reply`, anything else counted as malformed.
// Reached from outside only by the fuzz target.
void HandleMessageRecord(const void* bytes, size_t size, std::uint32_t ownSlot,
                         const std::function<void(const void* answer, size_t size)>& reply);

}  // namespace win32
