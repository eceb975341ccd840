/*
 * Holds a list of strings that reports its changes, and the ownership tree of components. An edit
 * of the list runs OnChange at once or, between BeginUpdate and EndUpdate, is only noted, so that
 * the outermost EndUpdate reports once. A component enters its owner's list when constructed and
 * leaves it when destroyed; destroying an owner deletes what it still owns.
 */
#include "vcl/classes.h"

#include <algorithm>
#include <stdexcept>

#include "vcl/sysutils.h"

const std::string& TStrings::operator[](int index) const
{
    if (index < 0 || index >= Count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    return items_[static_cast<size_t>(index)];
}

void TStrings::SetString(int index, std::string_view text)
{
    (void)(*this)[index];
    items_[static_cast<size_t>(index)] = std::string(text);
    Changed();
}

int TStrings::Add(std::string_view text)
{
    items_.emplace_back(text);
    Changed();
    return Count() - 1;
}

void TStrings::Insert(int index, std::string_view text)
{
    if (index < 0 || index > Count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    items_.insert(items_.begin() + index, std::string(text));
    Changed();
}

void TStrings::Delete(int index)
{
    (void)(*this)[index];
    items_.erase(items_.begin() + index);
    Changed();
}

void TStrings::Clear()
{
    if (items_.empty()) return;
    items_.clear();
    Changed();
}

int TStrings::IndexOf(std::string_view text) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i], text)) return static_cast<int>(i);
    return -1;
}

std::string TStrings::Text() const
{
    std::string out;
    for (const std::string& item : items_) out += item + "\r\n";
    return out;
}

// Splits at CR LF, a lone CR or a lone LF. A break at the very end adds no empty item, so what
// Text() wrote reads back as the same items: "a\r\n\nb" gives "a", "" and "b", while "a\r\n" gives
// just "a".
void TStrings::SetText(std::string_view text)
{
    BeginUpdate();
    items_.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        items_.emplace_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    changedWhileUpdating_ = true;
    EndUpdate();
}

void TStrings::Assign(const TStrings& other)
{
    if (&other == this) return;
    items_ = other.items_;
    Changed();
}

void TStrings::EndUpdate()
{
    if (updating_ > 0 && --updating_ == 0 && changedWhileUpdating_) {
        // Cleared before the handler runs, so that changes the handler makes are noted afresh.
        changedWhileUpdating_ = false;
        if (OnChange) OnChange(this);
    }
}

void TStrings::Changed()
{
    if (updating_ > 0) {
        changedWhileUpdating_ = true;
        return;
    }
    if (OnChange) OnChange(this);
}

TComponent::TComponent(TComponent* owner) : owner_(owner)
{
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent()
{
    destroying_ = true;
    DestroyComponents();
    if (owner_) owner_->Remove(this);
}

TComponent* TComponent::FindComponent(std::string_view name) const
{
    for (TComponent* c : components_)
        if (SameText(c->Name, name)) return c;
    return nullptr;
}

void TComponent::DestroyComponents()
{
    // From the last to the first. A component leaves the list and loses its owner_ before the
    // delete, so its destructor does not call Remove here; the list is read anew each round
    // because a destructor may delete others.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        components_.pop_back();
        last->owner_ = nullptr;
        delete last;
    }
}

void TComponent::Remove(TComponent* component)
{
    auto it = std::find(components_.begin(), components_.end(), component);
    if (it != components_.end()) components_.erase(it);
}
