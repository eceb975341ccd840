// The bytes of a camera's flash as they arrive from the bulk pin: one block
// reserved once (2 MiB, the largest flash), filled from offset 0 by the
// pin's streaming thread and read by the reader thread and the callers.
//
// The block never moves. Bytes below Size() are never written again until
// Clear; a reader takes ReadLock() for as long as it looks at them, and
// Clear waits for every reader. Bytes that would go past the reserve are
// dropped (the upload never needs them: the flash is no bigger).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "win32/types.h"

class CFlashImage {
public:
    static constexpr std::size_t kReserve = 0x200000;

    // Reserves the block; false when there is no memory for it.
    bool Reserve();

    // Appends what fits the reserve; returns the size afterwards.
    std::size_t Append(const BYTE* data, std::size_t length);
    // The bytes received so far (at most the reserve).
    std::size_t Size() const { return m_size.load(std::memory_order_acquire); }
    // Bytes that came past the reserve and were dropped.
    std::size_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

    // Held while reading the bytes below Size().
    std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(m_readers); }
    const BYTE* Data() const { return m_data.get(); }

    // Empties the image; the reserve stays.
    void Clear();

private:
    std::unique_ptr<BYTE[]> m_data;
    mutable std::shared_mutex m_readers;  // shared by readers, exclusive for Clear
    std::mutex m_appendLock;              // one append at a time; Clear takes it too
    std::atomic<std::size_t> m_size{0};   // written under m_appendLock, published with release
    std::atomic<std::size_t> m_dropped{0};
};
