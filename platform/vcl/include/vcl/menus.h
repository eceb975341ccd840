// Menus: items with captions ("-" is a separator), check marks, visibility
// and click handlers; a pop-up menu shows them at a screen point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vcl/classes.h"

class QAction;
class QMenu;

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* owner);
    ~TMenuItem() override;

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string_view caption);
    bool Checked() const { return checked_; }
    void SetChecked(bool checked);
    bool Visible() const { return visible_; }
    void SetVisible(bool visible);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool IsLine() const { return caption_ == "-"; }

    // Sub-items (a pop-up menu's items are the sub-items of its root item).
    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int index) const { return items_.at(static_cast<size_t>(index)); }
    void Add(TMenuItem* item);

    // Runs OnClick, as a choice of the item does.
    void Click();
    TNotifyEvent OnClick;

    QAction* Action() const { return action_; }

private:
    std::string caption_;
    bool checked_ = false;
    bool visible_ = true;
    bool enabled_ = true;
    std::vector<TMenuItem*> items_;
    TMenuItem* parentItem_ = nullptr;
    QAction* action_;
};

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* owner);
    ~TPopupMenu() override;

    TMenuItem* Items() const { return root_; }
    // Shows the menu at a screen point; a chosen item's OnClick runs.
    void Popup(int x, int y);
    TNotifyEvent OnPopup;

    QMenu* Menu() const { return menu_; }

private:
    TMenuItem* root_;
    QMenu* menu_;
};
