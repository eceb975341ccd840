/*
 * Keeps 32 fixed slots behind one spin lock, so a slot's handle, reference count and revoked mark
 * change together. Publishing claims the first free slot, and references then move its count up
 * and down. Revoking closes the slot to newcomers, sleeps on its event with the lock released,
 * then frees it.
 */
#include "lumacord/ChipTable.h"

#include <cstring>

namespace {

constexpr int kEntries = 32;
constexpr int kPathChars = 160;

struct Entry {
    ULONG handle = 0;  // 0 = free
    CAsicBase* chip = nullptr;
    WCHAR path[kPathChars] = {};
    LONG references = 0;
    bool revoked = false;
    // Signalled exactly while references is 0; both are changed under the lock.
    KEVENT drained{};
};

struct Table {
    KSPIN_LOCK lock = 0;  // guards every entry and nextHandle
    bool initialised = false;
    ULONG nextHandle = 0x100;
    Entry entries[kEntries];
};

Table& TheTable()
{
    static Table table = [] {
        Table t;
        KeInitializeSpinLock(&t.lock);
        t.initialised = true;
        return t;
    }();
    return table;
}

// Ignores case for ASCII letters only; other characters must match exactly.
bool SamePath(PCWSTR a, PCWSTR b)
{
    for (int i = 0; i < kPathChars; ++i) {
        WCHAR x = a[i];
        WCHAR y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

// Call with the lock held. Handle 0 is refused first because it would match a free slot. Revoked
// entries are still found.
Entry* Find(Table& t, ULONG handle)
{
    if (handle == 0) return nullptr;
    for (Entry& e : t.entries) {
        if (e.handle == handle) return &e;
    }
    return nullptr;
}

}  // namespace

extern "C" {

ULONG LumacordPublishChip(CAsicBase* chip, PCWSTR parametersPath)
{
    Table& t = TheTable();
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    ULONG handle = 0;
    for (Entry& e : t.entries) {
        if (e.handle != 0) continue;
        handle = t.nextHandle++;
        e.handle = handle;
        e.chip = chip;
        int i = 0;
        for (; i + 1 < kPathChars && parametersPath[i] != 0; ++i) e.path[i] = parametersPath[i];
        e.path[i] = 0;
        e.references = 0;
        e.revoked = false;
        // Starts signalled, so revoking a chip nobody has referenced does not block.
        KeInitializeEvent(&e.drained, NotificationEvent, TRUE);
        break;
    }
    KeReleaseSpinLock(&t.lock, old);
    return handle;
}

VOID LumacordRevokeChip(ULONG handle)
{
    Table& t = TheTable();
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    Entry* e = Find(t, handle);
    if (e == nullptr) {
        KeReleaseSpinLock(&t.lock, old);
        return;
    }
    e->revoked = true;
    KeReleaseSpinLock(&t.lock, old);
    // The lock must be free here, since the last dereference needs it to signal. The nonzero
    // handle keeps the slot from being republished meanwhile.
    KeWaitForSingleObject(&e->drained, Executive, KernelMode, FALSE, nullptr);
    KeAcquireSpinLock(&t.lock, &old);
    e->handle = 0;
    e->chip = nullptr;
    KeReleaseSpinLock(&t.lock, old);
}

CAsicBase* LumacordReferenceChip(ULONG handle, PCWSTR parametersPath)
{
    Table& t = TheTable();
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    CAsicBase* chip = nullptr;
    Entry* e = Find(t, handle);
    // A null path skips the device check.
    if (e != nullptr && !e->revoked && (parametersPath == nullptr || SamePath(e->path, parametersPath))) {
        if (e->references++ == 0) KeClearEvent(&e->drained);
        chip = e->chip;
    }
    KeReleaseSpinLock(&t.lock, old);
    return chip;
}

VOID LumacordDereferenceChip(ULONG handle)
{
    Table& t = TheTable();
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    Entry* e = Find(t, handle);
    // Going from 2 to 1 signals nothing; 1 to 0 wakes the revoker.
    if (e != nullptr && e->references > 0 && --e->references == 0) KeSetEvent(&e->drained, 0, FALSE);
    KeReleaseSpinLock(&t.lock, old);
}
}
