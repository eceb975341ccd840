// An intrusive doubly linked list over LIST_ENTRY: an item starts with its
// own link, so queueing allocates nothing. Not locked: its owner guards it.
#pragma once

#include <type_traits>

#include "kernel/types.h"

template <typename T>
class DwList {
    static_assert(std::is_standard_layout_v<T>, "a list item starts with its LIST_ENTRY");

public:
    DwList() { InitializeListHead(&head_); }
    DwList(const DwList&) = delete;
    DwList& operator=(const DwList&) = delete;

    void InsertTail(T* item)
    {
        InsertTailList(&head_, Link(item));
        ++count_;
    }
    // The oldest item, unlinked; null when empty.
    T* RemoveHead()
    {
        if (IsListEmpty(&head_)) return nullptr;
        --count_;
        return reinterpret_cast<T*>(RemoveHeadList(&head_));
    }
    // Unlinks `item`, which must be on this list.
    void Remove(T* item)
    {
        RemoveEntryList(Link(item));
        --count_;
    }
    // The first item for which `match` holds; null when none.
    template <typename Match>
    T* Find(Match match) const
    {
        for (LIST_ENTRY* e = head_.Flink; e != &head_; e = e->Flink) {
            T* item = reinterpret_cast<T*>(e);
            if (match(item)) return item;
        }
        return nullptr;
    }
    bool IsEmpty() const { return IsListEmpty(&head_); }
    ULONG Count() const { return count_; }

private:
    static PLIST_ENTRY Link(T* item) { return reinterpret_cast<PLIST_ENTRY>(item); }

    LIST_ENTRY head_{};
    ULONG count_ = 0;
};
