// Between the stand-in's files. Internal.
#pragma once

#include <optional>

#include "mfc/afxwin.h"

class QWidget;

namespace mfc::detail {

// The registered template, copied.
std::optional<DialogTemplate> FindDialogTemplate(UINT id);
// The child of `parent` with that control id, or null (dialogs' controls).
HWND FindChild(HWND parent, int id);
void AddChild(HWND parent, int id, HWND child);
void ForgetChildren(HWND parent);
// Deletes a widget now, or once control has left its signal handlers when a
// message from one of its controls is being handled (a click that destroys
// its own dialog).
void DeleteWidget(QWidget* widget);

// Counts the messages a widget's signal is delivering; widgets are not
// deleted under them.
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
};

}  // namespace mfc::detail
