// The kernel handle table and object references.
#include <mutex>
#include <optional>

#include "dispatcher.h"
#include "handles.h"
#include "kernel/object.h"

// Types are told apart by the address of their object; the name plays no part in the comparison.
struct OBJECT_TYPE {
    const char* name;
};

namespace {

OBJECT_TYPE g_threadType{"Thread"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;

}  // namespace

// A pointer to a pointer, as in the Windows kernel: drivers pass *PsThreadType to
// ObReferenceObjectByHandle.
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

namespace kernel::detail {

namespace {

// One open handle. object is a thread, a registry key or a file object depending on kind, and
// origin is the code address that ListHandles reports it under.
struct Entry {
    HandleKind kind;
    void* object;
    const void* origin;
    std::string what;
};

struct HandleTable {
    std::mutex lock;  // taken after the dispatcher lock, never before it
    // An empty optional is a closed slot. Slots are reused but never erased, because a handle's
    // value is derived from its position.
    std::vector<std::optional<Entry>> entries;
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable;
    return *table;
}

// Handle values are multiples of 4, never 0.
std::size_t IndexOf(HANDLE handle)
{
    // Handle 4 is slot 0 and handle 8 is slot 1. A value such as 6 yields SIZE_MAX, which fails
    // the callers' check against the table size.
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (value == 0 || value % 4 != 0) return SIZE_MAX;
    return value / 4 - 1;
}

// Takes the entry out and returns it, so ZwClose can release the object after the table lock is
// dropped.
std::optional<Entry> Remove(HANDLE handle)
{
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    std::size_t index = IndexOf(handle);
    if (index >= t.entries.size() || !t.entries[index]) return std::nullopt;
    std::optional<Entry> entry = std::move(t.entries[index]);
    // Moving from the optional leaves it engaged; the reset is what frees the slot.
    t.entries[index].reset();
    return entry;
}

}  // namespace

// Uses the lowest free slot, so the value of a closed handle can come back for a new object. Slot
// 2 gives (2 + 1) * 4 = 12.
HANDLE InsertHandle(HandleKind kind, void* object, const void* origin, std::string what)
{
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    std::size_t index = 0;
    while (index < t.entries.size() && t.entries[index]) ++index;
    if (index == t.entries.size()) t.entries.emplace_back();
    t.entries[index] = Entry{kind, object, origin, std::move(what)};
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>((index + 1) * 4));
}

// A handle of another kind is treated like one that is not open. No reference is added to the
// object returned.
void* LookupHandle(HANDLE handle, HandleKind kind)
{
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    std::size_t index = IndexOf(handle);
    if (index >= t.entries.size() || !t.entries[index] || t.entries[index]->kind != kind) return nullptr;
    return t.entries[index]->object;
}

void ListHandles(std::vector<std::pair<const void*, std::string>>& out)
{
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    for (const auto& entry : t.entries)
        if (entry) out.emplace_back(entry->origin, "handle open: " + entry->what);
}

}  // namespace kernel::detail

using namespace kernel::detail;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation)
{
    if (objectType != nullptr && objectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    // Held across the lookup and the increment. A concurrent ZwClose needs the same lock to drop
    // the handle's reference, so the thread cannot be released in between.
    std::lock_guard guard(DispatcherLock());
    auto* thread = static_cast<_KTHREAD*>(LookupHandle(handle, HandleKind::Thread));
    if (thread == nullptr) return STATUS_INVALID_HANDLE;
    ++thread->References;
    *object = thread;
    if (handleInformation != nullptr) {
        handleInformation->HandleAttributes = 0;
        handleInformation->GrantedAccess = THREAD_ALL_ACCESS;
    }
    return STATUS_SUCCESS;
}

// The pointer is cast straight to a thread, so only thread objects may be passed, here and to
// ObDereferenceObject.
VOID ObReferenceObject(PVOID object)
{
    std::lock_guard guard(DispatcherLock());
    ++static_cast<_KTHREAD*>(object)->References;
}

VOID ObDereferenceObject(PVOID object)
{
    std::lock_guard guard(DispatcherLock());
    auto* thread = static_cast<_KTHREAD*>(object);
    // Checked before the release, so a surplus dereference is reported without driving the count
    // below zero.
    if (thread->References <= 0) {
        Fault("ObDereferenceObject: object dereferenced more often than referenced");
        return;
    }
    ReleaseThreadObject(thread);
}

// The entry is removed first and the object released after. Remove has let go of the table lock by
// then, which keeps the lock order when ObDereferenceObject takes the dispatcher lock.
NTSTATUS ZwClose(HANDLE handle)
{
    std::optional<Entry> entry = Remove(handle);
    if (!entry) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(handle));
        Fault(std::string("ZwClose: handle ") + text + " is not open");
        return STATUS_INVALID_HANDLE;
    }
    switch (entry->kind) {
    case HandleKind::Thread:
        ObDereferenceObject(entry->object);
        break;
    case HandleKind::Key:
        CloseKeyObject(entry->object);
        break;
    case HandleKind::File:
        CloseFileObject(entry->object);
        break;
    }
    return STATUS_SUCCESS;
}
