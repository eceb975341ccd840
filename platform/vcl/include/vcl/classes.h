// The component model under forms and data access: objects, events, string
// lists and components that own other components.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

// An event handler; Sender is the object that raised the event (may be null
// when code calls a handler directly).
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A list of texts. IndexOf compares without regard to letter case (A-Z), as
// the runtime's string lists do by default.
class TStrings : public TObject {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int index) const;
    const std::string& Strings(int index) const { return (*this)[index]; }
    void SetString(int index, std::string_view text);
    int Add(std::string_view text);
    void Insert(int index, std::string_view text);
    void Delete(int index);
    void Clear();
    int IndexOf(std::string_view text) const;
    // The lines joined with line breaks, each ending in one.
    std::string Text() const;
    void SetText(std::string_view text);
    void Assign(const TStrings& other);
    void BeginUpdate() { ++updating_; }
    void EndUpdate();

    // Runs after every change (once at EndUpdate while updating).
    TNotifyEvent OnChange;

private:
    void Changed();

    std::vector<std::string> items_;
    int updating_ = 0;
    bool changedWhileUpdating_ = false;
};

class TStringList : public TStrings {};

// A component: named, optionally owned. An owner deletes the components it
// owns when it goes (the last one first); a component deleted on its own
// leaves its owner's list.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;

    std::string Name;
    long Tag = 0;

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
    // By name, without regard to letter case; null when none.
    TComponent* FindComponent(std::string_view name) const;
    // Deletes every owned component, the last one first.
    void DestroyComponents();

protected:
    // The component is being destroyed: set while the destructors run.
    bool Destroying() const { return destroying_; }

private:
    void Remove(TComponent* component);

    TComponent* owner_;
    std::vector<TComponent*> components_;
    bool destroying_ = false;
};
