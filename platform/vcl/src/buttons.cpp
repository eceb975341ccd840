/*
 * Speed buttons that can form exclusive groups, shown by a Qt tool button. A click first undoes
 * Qt's own toggle, then the group's rule sets the state through SetDown, and Click runs last, so a
 * handler reads the final state. The members of a group are found among the parent's controls by
 * their equal, nonzero group index.
 */
#include "vcl/buttons.h"

#include <QSignalBlocker>
#include <QToolButton>

TSpeedButton::TSpeedButton(TComponent* owner) : TControl(owner), button_(new QToolButton())
{
    Attach(button_);
    button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button_->setAutoRaise(false);
    QObject::connect(button_, &QToolButton::clicked, button_, [this](bool) {
        // Qt has toggled its own state: the group's rule decides instead.
        {
            QSignalBlocker blocker(button_);
            button_->setChecked(down_);
        }
        Dispatch([this] {
            if (groupIndex_ != 0) {
                if (!down_) SetDown(true);
                else if (AllowAllUp) SetDown(false);
            }
            Click();
        });
    });
}

void TSpeedButton::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    button_->setText(QString::fromStdString(std::string(caption)));
}

void TSpeedButton::SetGroupIndex(int index)
{
    groupIndex_ = index;
    button_->setCheckable(index != 0);
    if (index == 0) SetDown(false);
}

void TSpeedButton::SetDown(bool down)
{
    // Group 0 means no group, and such a button cannot stay down.
    if (groupIndex_ == 0) down = false;
    if (down == down_) return;
    // The down button of a group without AllowAllUp stays down until
    // another one of the group is pressed.
    if (down_ && !AllowAllUp) return;
    down_ = down;
    {
        QSignalBlocker blocker(button_);
        button_->setChecked(down);
    }
    if (!down || !Parent()) return;
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
        auto* other = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
        if (other && other != this && other->groupIndex_ == groupIndex_ && other->down_) {
            // The others are released directly, not through SetDown, which would refuse to raise a
            // down button while its AllowAllUp is off. No Click runs for them.
            other->down_ = false;
            QSignalBlocker blocker(other->button_);
            other->button_->setChecked(false);
        }
    }
}

void TSpeedButton::SetFlat(bool flat) { button_->setAutoRaise(flat); }
