#include "win32/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "win32/errors.h"

namespace win32 {

namespace {

constexpr SIZE_T kMaxBytes = 0x7FFFFFFF;
constexpr UINT kMaxLocks = GMEM_LOCKCOUNT;

struct Block {
    void* data = nullptr;  // null for a discarded movable block
    SIZE_T size = 0;
    SIZE_T room = 0;
    bool movable = false;
    UINT locks = 0;
};

// Movable blocks by id, every block by address.
struct Heap {
    std::mutex mu;
    std::unordered_map<std::uintptr_t, Block> blocks;      // guarded by mu; key: the handle's value
    std::unordered_map<const void*, std::uintptr_t> owners;  // guarded by mu; data -> handle
    std::uintptr_t nextId = 0x10000;                         // guarded by mu
};

// Made in static storage, never destroyed (blocks may be freed during
// exit), and without an allocation: the first GlobalAlloc must be able to
// answer null rather than throw when memory runs out.
Heap& Blocks()
{
    alignas(Heap) static unsigned char storage[sizeof(Heap)];
    static Heap* heap = new (storage) Heap;
    return *heap;
}

std::uintptr_t Key(HGLOBAL h) { return reinterpret_cast<std::uintptr_t>(h); }
HGLOBAL Handle(std::uintptr_t key) { return reinterpret_cast<HGLOBAL>(key); }

template <typename T>
T Fail(DWORD error, T value)
{
    SetLastError(error);
    return value;
}

// Room for `bytes` (at least one byte, so that the address is unique).
void* Allocate(SIZE_T bytes, bool zero) { return zero ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1); }

Block* FindLocked(Heap& heap, HGLOBAL h)
{
    auto it = heap.blocks.find(Key(h));
    return it == heap.blocks.end() ? nullptr : &it->second;
}

// A new movable id: never 0, never one in use, always a 32-bit value (ids
// step by 8 so they never look like a small integer handle of another kind).
std::uintptr_t NewIdLocked(Heap& heap)
{
    for (;;) {
        std::uintptr_t id = heap.nextId;
        heap.nextId += 8;
        if (heap.nextId >= 0x7FFFFFF0) heap.nextId = 0x10000;
        if (heap.blocks.count(id) == 0) return id;
    }
}

}  // namespace

}  // namespace win32

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    using namespace win32;
    if (bytes > kMaxBytes) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    Heap& heap = Blocks();
    bool movable = (flags & GMEM_MOVEABLE) != 0;
    Block block;
    block.movable = movable;
    block.size = bytes;
    if (!movable || bytes > 0) {
        block.data = Allocate(bytes, (flags & GMEM_ZEROINIT) != 0);
        if (block.data == nullptr) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        block.room = bytes;
    }
    std::lock_guard<std::mutex> guard(heap.mu);
    std::uintptr_t key = movable ? NewIdLocked(heap) : reinterpret_cast<std::uintptr_t>(block.data);
    try {
        if (block.data != nullptr) heap.owners[block.data] = key;
        heap.blocks[key] = block;
    } catch (const std::bad_alloc&) {
        // No room to note the block: it is not handed out, as Windows
        // answers when memory runs out.
        if (block.data != nullptr) heap.owners.erase(block.data);
        std::free(block.data);
        return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return Handle(key);
}

HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags)
{
    using namespace win32;
    if (bytes > kMaxBytes) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    Block* block = FindLocked(heap, memory);
    if (block == nullptr) return Fail<HGLOBAL>(ERROR_INVALID_HANDLE, nullptr);
    if (flags & GMEM_MODIFY) return memory;
    if (block->movable && bytes == 0) {  // discards the contents, keeps the handle
        if (block->locks > 0) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        if (block->data != nullptr) heap.owners.erase(block->data);
        std::free(block->data);
        block->data = nullptr;
        block->size = block->room = 0;
        return memory;
    }
    bool zero = (flags & GMEM_ZEROINIT) != 0;
    if (bytes <= block->room && block->data != nullptr) {
        // Fits where it is.
        if (zero && bytes > block->size) std::memset(static_cast<BYTE*>(block->data) + block->size, 0, bytes - block->size);
        block->size = bytes;
        return memory;
    }
    if (block->movable) {
        if (block->locks > 0) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);  // a locked block stays put
        if (block->data == nullptr) {
            // A discarded block comes back: its owner entry is made first, so
            // running out of memory leaves it as it was.
            void* data = std::malloc(bytes ? bytes : 1);
            if (data == nullptr) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
            try {
                heap.owners[data] = Key(memory);
            } catch (const std::bad_alloc&) {
                std::free(data);
                return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
            }
            if (zero) std::memset(data, 0, bytes);
            block->data = data;
            block->size = bytes;
            block->room = bytes;
            return memory;
        }
        void* data = std::realloc(block->data, bytes ? bytes : 1);
        if (data == nullptr) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        if (zero && bytes > block->size) std::memset(static_cast<BYTE*>(data) + block->size, 0, bytes - block->size);
        // The owner entry moves with the block without a new allocation.
        auto owner = heap.owners.extract(block->data);
        owner.key() = data;
        heap.owners.insert(std::move(owner));
        block->data = data;
        block->size = bytes;
        block->room = bytes;
        return memory;
    }
    // A fixed block grows only by moving, and only when allowed to.
    if (!(flags & GMEM_MOVEABLE)) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    void* data = std::realloc(block->data, bytes ? bytes : 1);
    if (data == nullptr) return Fail<HGLOBAL>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (zero && bytes > block->size) std::memset(static_cast<BYTE*>(data) + block->size, 0, bytes - block->size);
    // Both entries move under the new address without a new allocation.
    std::uintptr_t key = reinterpret_cast<std::uintptr_t>(data);
    auto owner = heap.owners.extract(block->data);
    auto moved = heap.blocks.extract(Key(memory));
    owner.key() = data;
    owner.mapped() = key;
    moved.key() = key;
    moved.mapped().data = data;
    moved.mapped().size = bytes;
    moved.mapped().room = bytes;
    heap.owners.insert(std::move(owner));
    heap.blocks.insert(std::move(moved));
    return Handle(key);
}

HGLOBAL GlobalFree(HGLOBAL memory)
{
    using namespace win32;
    if (memory == nullptr) return nullptr;
    void* data;
    {
        Heap& heap = Blocks();
        std::lock_guard<std::mutex> guard(heap.mu);
        Block* block = FindLocked(heap, memory);
        if (block == nullptr) return Fail<HGLOBAL>(ERROR_INVALID_HANDLE, memory);
        data = block->data;
        if (data != nullptr) heap.owners.erase(data);
        heap.blocks.erase(Key(memory));
    }
    std::free(data);
    return nullptr;
}

LPVOID GlobalLock(HGLOBAL memory)
{
    using namespace win32;
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    Block* block = FindLocked(heap, memory);
    if (block == nullptr) return Fail<LPVOID>(ERROR_INVALID_HANDLE, nullptr);
    if (!block->movable) return block->data;  // fixed blocks have no lock count
    if (block->data == nullptr) return Fail<LPVOID>(ERROR_DISCARDED, nullptr);
    if (block->locks < kMaxLocks) ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL memory)
{
    using namespace win32;
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    Block* block = FindLocked(heap, memory);
    if (block == nullptr) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (!block->movable) return TRUE;
    if (block->locks == 0) return Fail<BOOL>(ERROR_NOT_LOCKED, FALSE);
    if (--block->locks > 0) return TRUE;
    return Fail<BOOL>(ERROR_SUCCESS, FALSE);
}

SIZE_T GlobalSize(HGLOBAL memory)
{
    using namespace win32;
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    Block* block = FindLocked(heap, memory);
    if (block == nullptr) return Fail<SIZE_T>(ERROR_INVALID_HANDLE, 0);
    return block->size;
}

UINT GlobalFlags(HGLOBAL memory)
{
    using namespace win32;
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    Block* block = FindLocked(heap, memory);
    if (block == nullptr) return Fail<UINT>(ERROR_INVALID_HANDLE, 0x8000);  // GMEM_INVALID_HANDLE
    return block->locks | (block->movable && block->data == nullptr ? GMEM_DISCARDED : 0);
}

HGLOBAL GlobalHandle(LPCVOID address)
{
    using namespace win32;
    Heap& heap = Blocks();
    std::lock_guard<std::mutex> guard(heap.mu);
    auto it = heap.owners.find(address);
    if (it == heap.owners.end()) return Fail<HGLOBAL>(ERROR_INVALID_HANDLE, nullptr);
    return Handle(it->second);
}
