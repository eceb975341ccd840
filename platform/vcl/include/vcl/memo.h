// A multi-line text box; its Lines are the text, whether changed by code or
// typed by the user.
#pragma once

#include "vcl/classes.h"
#include "vcl/controls.h"

class QPlainTextEdit;

class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* owner);
    TStrings* Lines() { return &lines_; }
    void SetReadOnly(bool on);
    void SetWordWrap(bool on);
    TNotifyEvent OnChange;

protected:
    bool ClicksOnMouseUp() const override { return false; }
    void ApplyColor() override;

private:
    QPlainTextEdit* edit_;
    TStringList lines_;
    bool syncing_ = false;
};
