/*
 * Wraps Qt actions as menu items and shows them in a popup menu. Each item owns its QAction, while
 * the links between parent and child items own nothing. A choice in the menu travels from the
 * action's triggered signal through Click to OnClick.
 */
#include "vcl/menus.h"

#include <algorithm>

#include <QAction>
#include <QMenu>

#include "vcl/forms.h"

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner), action_(new QAction())
{
    QObject::connect(action_, &QAction::triggered, action_, [this](bool) {
        // A choice from the menu: the runtime toggles nothing by itself.
        action_->setChecked(checked_);
        // Caught here so that a handler's exception does not unwind through Qt's signal code.
        try {
            Click();
        } catch (const std::exception& e) {
            if (Application) Application->HandleException(e);
        }
    });
}

TMenuItem::~TMenuItem()
{
    // Both links are cut, so parent and children may be destroyed in either order without touching
    // a freed item.
    if (parentItem_) {
        auto& list = parentItem_->items_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    for (TMenuItem* item : items_) item->parentItem_ = nullptr;
    delete action_;
}

void TMenuItem::SetCaption(std::string_view caption)
{
    caption_ = std::string(caption);
    action_->setSeparator(IsLine());
    // A line is drawn bare: some styles print a separator's text beside it.
    action_->setText(IsLine() ? QString() : QString::fromStdString(caption_));
}

void TMenuItem::SetChecked(bool checked)
{
    checked_ = checked;
    // Once checkable, an item stays so; one that was never checked does not become checkable
    // through SetChecked(false).
    action_->setCheckable(checked || action_->isCheckable());
    action_->setChecked(checked);
}

void TMenuItem::SetVisible(bool visible)
{
    visible_ = visible;
    action_->setVisible(visible);
}

void TMenuItem::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    action_->setEnabled(enabled);
}

void TMenuItem::Add(TMenuItem* item)
{
    items_.push_back(item);
    item->parentItem_ = this;
}

void TMenuItem::Click()
{
    if (OnClick) OnClick(this);
}

TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner), root_(new TMenuItem(this)), menu_(new QMenu()) {}

TPopupMenu::~TPopupMenu()
{
    DestroyComponents();
    delete menu_;
}

void TPopupMenu::Popup(int x, int y)
{
    // Runs before the menu is rebuilt, so a handler can still add or change items for this
    // showing.
    if (OnPopup) OnPopup(this);
    menu_->clear();
    for (int i = 0; i < root_->Count(); ++i) menu_->addAction(root_->Items(i)->Action());
    menu_->popup(QPoint(x, y));
}
