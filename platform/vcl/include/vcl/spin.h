// A number edit with up and down arrows.
//
//  - Value is the number in the edit as typed, also when it lies outside
//    MinValue..MaxValue (MinValue when the text is no number), so that a key
//    handler can refuse it; setting Value, from code or with the arrows,
//    keeps it within the range unless MinValue equals MaxValue (no range),
//    and so does leaving the edit.
//    Changing the range leaves the value as it is.
//  - OnChange runs whenever the text changes, from code or by the user.
//  - OnKeyUp runs when the user releases a key in the edit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vcl/controls.h"

class QSpinBox;

class TCSpinEdit : public TWinControl {
public:
    explicit TCSpinEdit(TComponent* owner);

    int MinValue() const { return min_; }
    int MaxValue() const { return max_; }
    void SetMinValue(int value) { min_ = value; }
    void SetMaxValue(int value) { max_ = value; }
    int Increment = 1;

    int Value() const;
    void SetValue(int value);
    std::string Text() const;

    TNotifyEvent OnChange;
    TKeyEvent OnKeyUp;

protected:
    bool ClicksOnMouseUp() const override { return false; }
    bool HandleEvent(QEvent* event) override;

private:
    friend class SpinBox;
    int Checked(int value) const;
    void Step(int steps);
    void SetTextSilently(const std::string& text);

    QSpinBox* spin_;
    int min_ = 0, max_ = 0;
    bool syncing_ = false;
};
