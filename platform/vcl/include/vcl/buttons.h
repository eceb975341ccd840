// Speed buttons and bitmap buttons.
//
// TSpeedButton: buttons of one parent with the same GroupIndex (not 0) are
// a group in which at most one is Down. A user's click presses an up button
// (releasing the others of the group) and runs OnClick; a click on a down
// button leaves it down unless AllowAllUp. Click() from code runs OnClick
// only; Down from code presses without OnClick.
#pragma once

#include <string_view>

#include "vcl/stdctrls.h"

class QToolButton;

class TSpeedButton : public TControl {
public:
    explicit TSpeedButton(TComponent* owner);
    void SetCaption(std::string_view caption) override;
    int GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(int index);
    bool Down() const { return down_; }
    void SetDown(bool down);
    bool AllowAllUp = false;
    void SetFlat(bool flat);

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    QToolButton* button_;
    int groupIndex_ = 0;
    bool down_ = false;
};

class TBitBtn : public TButton {
public:
    explicit TBitBtn(TComponent* owner) : TButton(owner) {}
};
