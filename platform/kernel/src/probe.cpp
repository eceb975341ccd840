// Caller memory: the buffers callers registered, and the probes.
#include <cstdint>
#include <map>
#include <mutex>

#include "dispatcher.h"
#include "kernel/probe.h"

namespace {

// One registered buffer, covering begin up to but not including begin + length.
struct Range {
    std::uintptr_t begin;
    std::size_t length;
    bool writable;
};

struct CallerMemory {
    std::mutex lock;
    std::map<ULONG, Range> byId;
    // Id 0 is never given out, because CallerAddress maps 0 to a null pointer.
    ULONG nextId = 1;
};

CallerMemory& Memory()
{
    static CallerMemory* memory = new CallerMemory;
    return *memory;
}

// Whether [address, address + length) lies inside one registered buffer.
bool Inside(const volatile void* address, std::size_t length, bool write)
{
    auto begin = reinterpret_cast<std::uintptr_t>(address);
    // Rejects a length that wraps around the address space, which would otherwise make the end
    // look small enough to fit.
    if (begin + length < begin) return false;
    CallerMemory& m = Memory();
    std::lock_guard guard(m.lock);
    // The whole span must fit in a single buffer; two adjacent ones do not add up. For a buffer at
    // 0x1000 of 0x100 bytes, 0x10 bytes at 0x10F0 pass and 0x11 do not.
    for (const auto& [id, range] : m.byId)
        if (begin >= range.begin && begin + length <= range.begin + range.length && (!write || range.writable))
            return true;
    return false;
}

void Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write)
{
    // An empty range passes whatever its address, even a null or misaligned one.
    if (length == 0) return;
    // Tested before the range, so a misaligned address in no buffer reports misalignment. An
    // alignment of 0 skips the test and avoids a division by zero.
    if (alignment != 0 && reinterpret_cast<std::uintptr_t>(address) % alignment != 0)
        throw kernel::ProbeException(STATUS_DATATYPE_MISALIGNMENT);
    if (!Inside(address, length, write)) throw kernel::ProbeException(STATUS_ACCESS_VIOLATION);
}

// A page no buffer is ever registered in: what unknown ids point at.
alignas(16) const char g_noCallerMemory[16] = {};

}  // namespace

namespace kernel {

CallerBuffer::CallerBuffer(void* address, std::size_t length, bool writable)
{
    CallerMemory& m = Memory();
    std::lock_guard guard(m.lock);
    id_ = m.nextId++;
    if (m.nextId == 0) m.nextId = 1;
    m.byId[id_] = Range{reinterpret_cast<std::uintptr_t>(address), length, writable};
}

CallerBuffer::~CallerBuffer()
{
    CallerMemory& m = Memory();
    std::lock_guard guard(m.lock);
    m.byId.erase(id_);
}

// Turns an id into the start of its buffer. The pointer is not tied to the registration, so the
// CallerBuffer must outlive its use.
PVOID CallerAddress(ULONG value)
{
    if (value == 0) return nullptr;
    CallerMemory& m = Memory();
    std::lock_guard guard(m.lock);
    auto it = m.byId.find(value);
    if (it == m.byId.end()) return const_cast<char*>(g_noCallerMemory);
    return reinterpret_cast<PVOID>(it->second.begin);
}

}  // namespace kernel

VOID ProbeForRead(const volatile VOID* address, SIZE_T length, ULONG alignment)
{
    Probe(address, length, alignment, false);
}

VOID ProbeForWrite(volatile VOID* address, SIZE_T length, ULONG alignment) { Probe(address, length, alignment, true); }
