// Standard controls: labels, buttons, check boxes, radio buttons, combo
// boxes, edit boxes and group boxes.
//
// Event rules the handlers rely on:
//  - TCheckBox: setting Checked from code runs OnClick when the state
//    changes, exactly as a user's click does; nothing when it does not.
//  - TRadioButton: ticking runs OnClick (from code or by the user, when it
//    was not ticked); unticking never does. Ticking one unticks the other
//    radio buttons of the same parent, without their OnClick.
//  - TComboBox: ItemIndex set from code runs no OnChange; a choice by the
//    user does.
#pragma once

#include <string>
#include <string_view>

#include "vcl/controls.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* owner);
    void SetCaption(std::string_view caption) override;
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment alignment);
    void SetWordWrap(bool wrap);
    bool Transparent = true;

private:
    QLabel* label_;
    TAlignment alignment_ = taLeftJustify;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* owner);
    void SetCaption(std::string_view caption) override;
    int ModalResult = 0;
    void Click() override;

protected:
    bool ClicksOnMouseUp() const override { return false; }
    QPushButton* button_;
};

// What a check box and a radio button share: a caption on a button widget,
// and the tick the control keeps itself, so that a handler reads the state
// that ran it.
class TButtonControl : public TWinControl {
public:
    void SetCaption(std::string_view caption) override;
    bool Checked() const { return checked_; }

protected:
    TButtonControl(TComponent* owner, QAbstractButton* button);
    bool ClicksOnMouseUp() const override { return false; }
    // Ticks or unticks the widget without its signals; false when it
    // already was.
    bool ChangeTick(bool checked);

    QAbstractButton* button_;
    bool checked_ = false;
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* owner);
    void SetChecked(bool checked);
};

class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* owner);
    void SetChecked(bool checked);
};

enum TComboBoxStyle { csDropDown, csDropDownList };

class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* owner);

    TComboBoxStyle Style() const { return style_; }
    void SetStyle(TComboBoxStyle style);
    // The list; change it through these so the widget follows.
    int ItemCount() const;
    std::string Item(int index) const;
    void AddItem(std::string_view text);
    void ClearItems();
    int IndexOfItem(std::string_view text) const;  // without regard to case

    int ItemIndex() const;
    void SetItemIndex(int index);
    std::string Text() const;
    void SetText(std::string_view text);

    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    void ConnectEdit();
    QComboBox* combo_;
    TComboBoxStyle style_ = csDropDown;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* owner);
    std::string Text() const;
    // From code as well as by the user: OnChange runs when the text changes.
    void SetText(std::string_view text);
    int MaxLength() const { return maxLength_; }
    void SetMaxLength(int length);
    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }

private:
    QLineEdit* edit_;
    int maxLength_ = 0;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* owner);
    void SetCaption(std::string_view caption) override;

private:
    QGroupBox* group_;
};
