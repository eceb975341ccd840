/*
 * Fills one fixed block and publishes the new size only after the copy, so whoever reads a size
 * also finds its bytes there.
 */
#include "FlashImage.h"

#include <algorithm>
#include <cstring>
#include <new>

bool CFlashImage::Reserve()
{
    m_data.reset(new (std::nothrow) BYTE[kReserve]);
    return m_data != nullptr;
}

std::size_t CFlashImage::Append(const BYTE* data, std::size_t length)
{
    std::lock_guard hold(m_appendLock);
    const std::size_t size = m_size.load(std::memory_order_relaxed);
    if (m_data == nullptr) return size;
    // The size never passes kReserve, so this cannot wrap; a full block drops the whole length.
    const std::size_t fits = std::min(length, kReserve - size);
    if (fits > 0) std::memcpy(m_data.get() + size, data, fits);
    if (fits < length) m_dropped.fetch_add(length - fits, std::memory_order_relaxed);
    m_size.store(size + fits, std::memory_order_release);
    return size + fits;
}

void CFlashImage::Clear()
{
    std::unique_lock readers(m_readers);
    std::lock_guard hold(m_appendLock);
    m_size.store(0, std::memory_order_release);
}
