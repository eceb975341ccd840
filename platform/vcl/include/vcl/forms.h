// Forms, data modules and the application object.
//
// Application owns the forms made by CreateForm; the first form made is the
// main window, and closing it ends Run. Message boxes and the default
// exception report go through an answerer that tests install, so nothing
// waits for a person in a headless run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/controls.h"
#include "win32/system.h"

class QWidget;

enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poScreenCenter, poDesktopCenter, poMainFormCenter };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    // OnCreate; run by Application->CreateForm or vcl::MakeForm once every
    // constructor has finished.
    virtual void AfterConstruction();

    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle style);
    TPosition Position = poDesigned;
    TFormStyle FormStyle() const { return formStyle_; }
    void SetFormStyle(TFormStyle style);
    TWindowState WindowState() const;

    void SetCaption(std::string_view caption) override;
    void SetVisible(bool visible) override;

    // Shows the form: its windows are made (resizes run), OnShow runs, then
    // it appears. Showing a shown form only brings it to the front.
    void Show();
    void Hide();
    // OnCloseQuery, then OnClose; the main form's close ends the application.
    void Close();
    // Shows the form modally and returns ModalResult (set by the form or by
    // a close).
    int ShowModal();
    int ModalResult = 0;
    // Deletes the form once the current event is over.
    void Release();
    bool Active() const;

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;
    // With KeyPreview, a key pressed in any control of the form reaches
    // OnKeyDown first (a handler that sets the key to 0 takes it from the
    // control). An open drop-down list keeps its own keys.
    bool KeyPreview = false;
    TKeyEvent OnKeyDown;

    // Above all other windows (SetWindowPos with HWND_TOPMOST on its
    // handle puts it there too).
    void SetTopMost(bool topMost);
    bool TopMost() const { return topMost_; }

    // For the implementation: a close asked by the window system.
    void CloseFromSystem();
    // For the implementation: the default of the minimise command.
    void MinimizeFromSystem();

protected:
    void CreateHandle() override;
    void ApplyColor() override;
    bool HandleEvent(QEvent* event) override;

private:
    void ApplyWindowFlags();
    void PlaceOnScreen();

    TBorderStyle borderStyle_ = bsSizeable;
    TFormStyle formStyle_ = fsNormal;
    bool created_ = false;
    bool placed_ = false;
    bool modal_ = false;
    bool topMost_ = false;
    bool systemMinimizing_ = false;  // MinimizeFromSystem is at work
};

// A container for non-visual components (queries).
class TDataModule : public TComponent {
public:
    explicit TDataModule(TComponent* owner) : TComponent(owner) {}
    ~TDataModule() override;
    virtual void AfterConstruction();

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
};

// Buttons and icons of MessageBox (the others come with the sounds).
inline constexpr UINT MB_OKCANCEL = 0x0001;
inline constexpr UINT MB_YESNOCANCEL = 0x0003;
inline constexpr UINT MB_YESNO = 0x0004;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A message-box question as the answerer sees it.
struct TMessageBoxRequest {
    std::string Text;
    std::string Caption;
    UINT Flags = 0;
};
using TMessageBoxAnswerer = std::function<int(const TMessageBoxRequest& request)>;

// Hooks on the application window: true means handled.
using TWindowHook = std::function<bool(TMessage& Message)>;

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Takes the regional settings' formats, starts the Qt application (once
    // per process) and COM on this thread.
    void Initialize();

    // Makes a form or data module owned by the application and stores it in
    // `reference` before its OnCreate runs; the first form is the main form.
    template <typename T>
    void CreateForm(T*& reference)
    {
        T* instance = new T(this);
        reference = instance;
        try {
            instance->AfterConstruction();
        } catch (...) {
            reference = nullptr;
            delete instance;
            throw;
        }
        Created(instance);
    }

    // Shows the main form and runs the message loop until it closes or
    // Terminate is called.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Handles every event that is waiting, then returns.
    void ProcessMessages();

    TForm* MainForm() const { return mainForm_; }
    bool ShowMainForm = true;
    // When false the process keeps its own date and time formats when the
    // user changes the regional settings (WM_SETTINGCHANGE to Handle).
    bool UpdateFormatSettings = true;
    std::string Title;
    std::string ExeName() const;
    HWND Handle();

    // Asks the answerer, or a real message box when none is installed.
    int MessageBox(std::string_view text, std::string_view caption, UINT flags);
    // The default exception report: the message (with a full stop added)
    // in a message box with the application's title and the stop icon.
    void ShowException(const std::exception& e);
    // OnException when set, else ShowException.
    void HandleException(const std::exception& e);

    void HookMainWindow(const TWindowHook& hook);
    void UnhookMainWindow();
    // A message for the application window: the hooks first, then the
    // default handling.
    // Returns whether a hook handled it.
    bool DispatchAppMessage(TMessage& message);

    void Minimize();
    void Restore();

    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TNotifyEvent OnMinimize;
    TNotifyEvent OnRestore;
    std::function<void(TObject* Sender, const std::exception& E)> OnException;

    // For the implementation.
    void Created(TComponent* instance);
    void Uncreated(TComponent* instance);
    void FormClosed(TForm* form);
    bool Minimized() const { return minimized_; }

private:
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    bool running_ = false;
    bool minimized_ = false;
    bool comStarted_ = false;
    std::vector<TWindowHook> hooks_;
    HWND handle_ = nullptr;
};

extern TApplication* Application;

// A plain message: the text with an OK button, captioned with the
// application's title.
void ShowMessage(std::string_view text);

namespace vcl {

// Makes a form not owned by the application (a splash) and runs its OnCreate.
template <typename T, typename... Args>
T* MakeForm(Args&&... args)
{
    T* form = new T(std::forward<Args>(args)...);
    try {
        form->AfterConstruction();
    } catch (...) {
        delete form;
        throw;
    }
    return form;
}

// Installs the answerer of message boxes (an empty one restores real boxes);
// returns the previous one.
TMessageBoxAnswerer SetMessageBoxAnswerer(TMessageBoxAnswerer answerer);

// Gives the program's arguments to Qt (before Application->Initialize).
void SetCommandLine(int argc, char** argv);

// Deletes the application with everything it owns (forms, data modules)
// and makes a fresh one: the end of a program, or of a test.
void ResetApplication();

// Describes the machine's screen as a display shows it: the screen's size,
// and the strip along one side outside the `available` area as the task bar
// (none when all of the screen is available). Application->Initialize does
// it from the primary screen, and again when that changes, except on the
// offscreen platform, where the machine's description stays as it is.
void DescribeScreen(const RECT& screen, const RECT& available);

}  // namespace vcl
