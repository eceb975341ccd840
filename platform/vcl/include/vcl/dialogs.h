// The runtime's one-line question and its file dialogs (the plain message,
// ShowMessage, is a message box: forms.h). Each goes to an answerer when one
// is installed (tests), as message boxes do; without one on the offscreen
// platform the process stops with the question rather than wait for nobody.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vcl/classes.h"

// The open and save dialogs. Filter is the runtime's "Description|*.a;*.b|..."
// text; DefaultExt ("ini" or ".ini") is added to a chosen name that has no
// extension; a name typed without a folder lies in InitialDir. The save
// dialog with ofOverwritePrompt asks before it names an existing file ("No"
// cancels); the other options are kept, not acted on. FileName holds the
// choice after Execute; it is also the name the dialog starts with.
using TOpenOptions = unsigned;
inline constexpr TOpenOptions ofReadOnly = 1u << 0;
inline constexpr TOpenOptions ofOverwritePrompt = 1u << 1;
inline constexpr TOpenOptions ofHideReadOnly = 1u << 2;
inline constexpr TOpenOptions ofPathMustExist = 1u << 11;
inline constexpr TOpenOptions ofFileMustExist = 1u << 12;
inline constexpr TOpenOptions ofEnableSizing = 1u << 24;

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* owner) : TComponent(owner) {}

    std::string Title;
    std::string Filter;
    std::string DefaultExt;
    std::string InitialDir;
    std::string FileName;
    TOpenOptions Options = ofHideReadOnly | ofEnableSizing;

    // True when the user chose a file (in FileName), false for Cancel.
    bool Execute();

protected:
    virtual bool Saving() const { return false; }
};

class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(TComponent* owner) : TOpenDialog(owner) {}

protected:
    bool Saving() const override { return true; }
};

// Asks for a line of text with `value` as its default; true with the answer
// in `value` for OK, false (value unchanged) for Cancel.
bool InputQuery(std::string_view caption, std::string_view prompt, std::string& value);

namespace vcl {

struct TInputQueryRequest {
    std::string Caption;
    std::string Prompt;
    std::string Value;  // the default text
};
// True for OK with the answer in `value`; false for Cancel.
using TInputQueryAnswerer = std::function<bool(const TInputQueryRequest& request, std::string& value)>;

// Installs the answerer of InputQuery (an empty one restores the real
// dialog); returns the previous one.
TInputQueryAnswerer SetInputQueryAnswerer(TInputQueryAnswerer answerer);

struct TFileDialogRequest {
    bool Save = false;
    std::string Title;
    std::string Filter;
    std::string DefaultExt;
    std::string InitialDir;
    std::string FileName;  // the name the dialog starts with
    TOpenOptions Options = 0;
};
// What the user typed or picked in `fileName` (a name alone, a relative or a
// full path) and true; false for Cancel. The dialog then completes the name
// as the real one does (folder, default extension, overwrite prompt).
using TFileDialogAnswerer = std::function<bool(const TFileDialogRequest& request, std::string& fileName)>;

// Installs the answerer of the file dialogs (an empty one restores the real
// dialogs); returns the previous one.
TFileDialogAnswerer SetFileDialogAnswerer(TFileDialogAnswerer answerer);

}  // namespace vcl
