/*
 * Runs the application object, its forms and its message boxes on top of Qt. EnsureQt creates the
 * Qt application on first need, so whatever makes a widget or handles events calls it first. Qt
 * events reach a form through FormWidget, TForm::HandleEvent and the key preview in
 * VclApplication, which call the form's handlers by way of Dispatch. TApplication takes the first
 * form reported to Created as the main form, and closing that form ends Run. Much of this code
 * reaches the application through the global Application pointer.
 */
#include "vcl/forms.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include "com/objbase.h"
#include "win32/display.h"
#include "win32/message.h"
#include "win32/transport.h"
#include "window_bridge.h"

// Made during static initialisation. The constructor does not touch Qt, which waits for EnsureQt.
TApplication* Application = new TApplication();

namespace {

// QApplication keeps a reference to argc and the argv pointer, so both need storage that lasts as
// long as it does.
int g_argc = 1;
char g_arg0[] = "CamWard";
char* g_argvDefault[] = {g_arg0, nullptr};
char** g_argv = g_argvDefault;

TMessageBoxAnswerer& Answerer()
{
    static TMessageBoxAnswerer answerer;
    return answerer;
}

// The loop now inside Run, or null when there is none. It points at a local variable of Run, so
// Run clears it before that variable goes.
QEventLoop*& RunLoop()
{
    static QEventLoop* loop = nullptr;
    return loop;
}

// Also marks a window as belonging to a form: the key preview finds the form by a dynamic_cast to
// this type.
class FormWidget : public QWidget {
public:
    explicit FormWidget(TForm* form) : form_(form) { setAutoFillBackground(true); }
    TForm* Form() const { return form_; }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The form decides (OnCloseQuery, OnClose) and hides itself.
        event->ignore();
        form_->CloseFromSystem();
    }

private:
    TForm* form_;
};

// A key's virtual-key code; 0 for keys without one here.
WORD VirtualKey(const QKeyEvent& e)
{
    const int key = e.key();
    // Qt's codes for digits and capital letters equal the virtual-key codes, both being ASCII: A
    // is 65 in each. Function keys are shifted by their distance from F1.
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)) return static_cast<WORD>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<WORD>(VK_F1 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
    }
}

// Every event passes here once, before Qt hands it to the receiver and its
// parents: a key for a form with KeyPreview goes to the form first.
class VclApplication : public QApplication {
public:
    VclApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && receiver->isWidgetType()) {
            // window() climbs to the top-level window, so for a form embedded in another form the
            // outer form gets the preview.
            auto* window = dynamic_cast<FormWidget*>(static_cast<QWidget*>(receiver)->window());
            TForm* form = window != nullptr ? window->Form() : nullptr;
            if (form != nullptr && form->KeyPreview && form->OnKeyDown) {
                const auto* e = static_cast<QKeyEvent*>(event);
                WORD key = VirtualKey(*e);
                TShiftState shift = 0;
                if (e->modifiers() & Qt::ShiftModifier) shift |= ssShift;
                if (e->modifiers() & Qt::AltModifier) shift |= ssAlt;
                if (e->modifiers() & Qt::ControlModifier) shift |= ssCtrl;
                if (key != 0) {
                    // The handler gets key by reference and can set it to 0 to swallow the press,
                    // which then never reaches the focused control. The lambda captures locals by
                    // reference, so Dispatch has to run it before it returns.
                    form->Dispatch([&] { form->OnKeyDown(form, key, shift); });
                    if (key == 0) return true;
                }
            }
        }
        return QApplication::notify(receiver, event);
    }
};

}  // namespace

namespace vcl {

TMessageBoxAnswerer SetMessageBoxAnswerer(TMessageBoxAnswerer answerer)
{
    // The old answerer goes back to the caller, who can restore it later. An empty one makes
    // MessageBox show real boxes again.
    TMessageBoxAnswerer previous = std::move(Answerer());
    Answerer() = std::move(answerer);
    return previous;
}

void SetCommandLine(int argc, char** argv)
{
    // Has to run before EnsureQt creates the application, which reads these values once. The
    // pointer is stored, not the strings, so argv must stay alive.
    if (argc > 0 && argv != nullptr) {
        g_argc = argc;
        g_argv = argv;
    }
}

void ResetApplication()
{
    // Application still points at the old object during the delete, because form destructors call
    // Application->Uncreated.
    delete Application;
    Application = new TApplication();
}

void DescribeScreen(const RECT& screen, const RECT& available)
{
    const int width = screen.right - screen.left, height = screen.bottom - screen.top;
    // The taskbar is taken to be the first side where the available area falls short, in
    // coordinates relative to the screen. A 1920x1080 screen with available bottom 1040 gives a
    // bar from (0, 1040) to (1920, 1080). With no gap on any side it stays empty.
    std::optional<RECT> bar;
    if (available.top > screen.top)
        bar = RECT{0, 0, width, available.top - screen.top};
    else if (available.bottom < screen.bottom)
        bar = RECT{0, available.bottom - screen.top, width, height};
    else if (available.left > screen.left)
        bar = RECT{0, 0, available.left - screen.left, height};
    else if (available.right < screen.right)
        bar = RECT{available.right - screen.left, 0, width, height};
    // Written only when it changed: every program on the display says so.
    const SIZE size = win32::ScreenSize();
    if (size.cx != width || size.cy != height) win32::SetScreenSize(width, height);
    const std::optional<RECT> now = win32::TaskbarRect();
    // Equal when both are absent, or when both exist with the same four edges.
    const bool same = now.has_value() == bar.has_value() &&
                      (!bar || (now->left == bar->left && now->top == bar->top && now->right == bar->right &&
                                now->bottom == bar->bottom));
    if (!same) win32::SetTaskbarRect(bar);
}

namespace detail {

// The machine's screen is the display's, where there is one.
void FollowTheDisplay(QGuiApplication* app)
{
    if (QGuiApplication::platformName() == "offscreen") return;
    auto describe = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return;
        const QRect all = screen->geometry(), free = screen->availableGeometry();
        // QRect::right() and bottom() name the last pixel inside, while RECT ends one past it: a
        // screen 1920 wide has right() 1919.
        DescribeScreen(RECT{all.left(), all.top(), all.right() + 1, all.bottom() + 1},
                       RECT{free.left(), free.top(), free.right() + 1, free.bottom() + 1});
    };
    describe();
    auto follow = [describe](QScreen* screen) {
        if (screen == nullptr) return;
        // With the screen as context, the connection ends when the screen is removed.
        QObject::connect(screen, &QScreen::geometryChanged, screen, describe);
        QObject::connect(screen, &QScreen::availableGeometryChanged, screen, describe);
    };
    follow(QGuiApplication::primaryScreen());
    // A new primary screen may differ in size without sending any change signal, so it is
    // described at once as well as followed.
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, app, [describe, follow](QScreen* screen) {
        follow(screen);
        describe();
    });
}

void EnsureQt()
{
    // Makes repeated calls harmless. An application object that already exists is used as it is.
    if (QCoreApplication::instance() != nullptr) return;
    auto* app = new VclApplication(g_argc, g_argv);
    // Forms are hidden rather than closed, and Run ends through Terminate, so Qt must not quit by
    // itself when no window is left.
    app->setQuitOnLastWindowClosed(false);
    FollowTheDisplay(app);
    StartMessagePump();
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app, [](Qt::ApplicationState state) {
        if (!Application) return;
        // A copy, so a handler that replaces itself does not destroy the function being run. Every
        // state other than active counts as deactivation.
        TNotifyEvent handler = state == Qt::ApplicationActive ? Application->OnActivate : Application->OnDeactivate;
        if (!handler) return;
        // Exceptions must not pass through Qt's signal delivery, which does not support them.
        try {
            handler(Application);
        } catch (const std::exception& e) {
            Application->HandleException(e);
        }
    });
}

}  // namespace detail

}  // namespace vcl

// ---- TForm -----------------------------------------------------------------

TForm::TForm(TComponent* owner) : TWinControl(owner)
{
    // Qt aborts when a widget is made before the application object.
    vcl::detail::EnsureQt();
    Attach(new FormWidget(this));
    TControl::SetVisible(false);
    widget_->hide();
    ApplyColor();
}

TForm::~TForm()
{
    // Comes first, so that code checking Dying() during OnDestroy already sees the form as going
    // away.
    MarkDying();
    // OnDestroy is paired with AfterConstruction: a form that never got that far is not told. The
    // handler's exceptions are dropped, because one leaving a destructor would end the program.
    if (created_ && OnDestroy) {
        try {
            OnDestroy(this);
        } catch (...) {
        }
    }
    if (Application) Application->Uncreated(this);
}

void TForm::AfterConstruction()
{
    // Set before the handler runs, so OnDestroy still follows an OnCreate that threw.
    created_ = true;
    if (OnCreate) OnCreate(this);
}

void TForm::SetBorderStyle(TBorderStyle style)
{
    borderStyle_ = style;
    ApplyWindowFlags();
}

void TForm::SetFormStyle(TFormStyle style)
{
    formStyle_ = style;
    ApplyWindowFlags();
}

void TForm::ApplyWindowFlags()
{
    // Inside a control's window: a widget among its children, no window.
    if (TWinControl* host = Parent() == nullptr ? vcl::detail::ControlOfWindow(ParentWindow()) : nullptr) {
        // Changing a widget's parent hides it and moves it, so its visibility is noted first and
        // its place and visibility are put back after.
        const bool shown = widget_->isVisible();
        widget_->setParent(host->Widget(), Qt::Widget);
        widget_->setGeometry(left_, top_, width_, height_);
        if (shown) widget_->show();
        return;
    }
    // The flags are rebuilt from the stored styles, so a setter only stores its value and calls
    // this. Either fsStayOnTop or topMost_ is enough to keep the window on top.
    Qt::WindowFlags flags = Qt::Window;
    if (borderStyle_ == bsNone) flags |= Qt::FramelessWindowHint;
    if (borderStyle_ == bsDialog || borderStyle_ == bsSingle || borderStyle_ == bsToolWindow)
        flags |= Qt::MSWindowsFixedSizeDialogHint;
    if (borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin) flags |= Qt::Tool;
    if (formStyle_ == fsStayOnTop || topMost_) flags |= Qt::WindowStaysOnTopHint;
    // setWindowFlags hides the window as well, hence the same save and restore.
    bool shown = widget_->isVisible();
    widget_->setWindowFlags(flags);
    widget_->setGeometry(left_, top_, width_, height_);
    if (shown) widget_->show();
}

TWindowState TForm::WindowState() const
{
    // Asked first because a Qt window can be minimised and maximised at once; such a window counts
    // as minimised.
    if (widget_->isMinimized()) return wsMinimized;
    if (widget_->isMaximized()) return wsMaximized;
    return wsNormal;
}

void TForm::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    widget_->setWindowTitle(QString::fromStdString(std::string(caption)));
}

void TForm::ApplyColor()
{
    TControl::ApplyColor();
    widget_->setAutoFillBackground(true);
}

void TForm::PlaceOnScreen()
{
    if (placed_) return;
    // Placement happens once, so a form that the user moved comes back where it was. This is set
    // before Position is looked at, so changing Position after the first show has no effect.
    placed_ = true;
    if (Position != poScreenCenter && Position != poDesktopCenter && Position != poMainFormCenter) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->geometry();
    TForm* main = Application ? Application->MainForm() : nullptr;
    // Without a main form, or when this is the main form, the screen is used instead. A form 400
    // wide on a screen 1920 wide starts at x = 760.
    if (Position == poMainFormCenter && main && main != this)
        area = QRect(main->Left(), main->Top(), main->Width(), main->Height());
    SetBounds(area.x() + (area.width() - Width()) / 2, area.y() + (area.height() - Height()) / 2, Width(), Height());
}

void TForm::CreateHandle() { TWinControl::CreateHandle(); }

void TForm::SetVisible(bool visible)
{
    if (visible) Show();
    else Hide();
}

void TForm::Show()
{
    // Showing a visible form just brings it to the front; OnShow does not fire again.
    if (Visible()) {
        widget_->raise();
        widget_->activateWindow();
        return;
    }
    if (!HandleAllocated()) CreateHandle();
    // A form inside another window keeps its place there.
    if (ParentWindow() == nullptr) PlaceOnScreen();
    // Runs while the window is still hidden, so what the handler changes is in place when the form
    // appears. The handle already exists by now.
    if (OnShow) OnShow(this);
    TControl::SetVisible(true);
    widget_->show();
    widget_->raise();
}

void TForm::SetTopMost(bool topMost)
{
    // Applying the flags hides and shows the window again, so it is skipped when nothing changes.
    if (topMost == topMost_) return;
    topMost_ = topMost;
    ApplyWindowFlags();
}

void TForm::Hide()
{
    // OnHide therefore fires only when a visible form goes away, not on repeated calls.
    if (!Visible()) return;
    TControl::SetVisible(false);
    widget_->hide();
    if (OnHide) OnHide(this);
}

void TForm::Close()
{
    bool canClose = true;
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    if (!canClose) return;
    // Asking comes first and can stop everything. A modal form defaults to caNone because its
    // result is enough to end the loop in ShowModal, which then hides it. OnClose may still
    // replace the action.
    TCloseAction action = modal_ ? caNone : caHide;
    if (modal_) ModalResult = IDCANCEL;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    // For the main form any action but caNone ends the application, so hiding or freeing it is
    // left out.
    if (Application && Application->MainForm() == this) {
        Application->FormClosed(this);
        return;
    }
    if (action == caMinimize) widget_->showMinimized();
    else Hide();
    // The form is hidden by now; Release deletes it later from the event loop.
    if (action == caFree) Release();
}

void TForm::CloseFromSystem()
{
    Dispatch([this] { Close(); });
}

int TForm::ShowModal()
{
    // The result and the flag must be set before Show, since OnShow may already set a result or
    // call Close.
    ModalResult = 0;
    modal_ = true;
    widget_->setWindowModality(Qt::ApplicationModal);
    Show();
    // Ends once a result is set, the form is hidden or it is being destroyed. WaitForMoreEvents
    // sleeps between events, so the loop does not spin.
    while (ModalResult == 0 && Visible() && !Dying())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    modal_ = false;
    widget_->setWindowModality(Qt::NonModal);
    // Does nothing if the form is hidden already. A form hidden without a result returns 0.
    Hide();
    return ModalResult;
}

void TForm::Release()
{
    QObject* w = widget_;
    // Queued, so the handler that asked for the release can finish before the form goes. With the
    // widget as context, Qt drops the call if the widget is destroyed first.
    QMetaObject::invokeMethod(w, [this] { delete this; }, Qt::QueuedConnection);
}

bool TForm::Active() const { return widget_->isActiveWindow(); }

void TForm::MinimizeFromSystem()
{
    if (widget_->isMinimized()) return;
    // Tells HandleEvent that this state change is the default action itself. Without the flag it
    // would queue another SC_MINIMIZE for it.
    systemMinimizing_ = true;
    widget_->showMinimized();
    systemMinimizing_ = false;
}

bool TForm::HandleEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate) Dispatch([this] {
            if (OnActivate) OnActivate(this);
        });
    if (event->type() == QEvent::WindowDeactivate) Dispatch([this] {
            if (OnDeactivate) OnDeactivate(this);
        });
    if (event->type() == QEvent::WindowStateChange && widget_->isMinimized() && !systemMinimizing_ &&
        !(static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized)) {
        // The minimise box: the form's window procedure gets the system
        // command, as on Windows; the default minimises, a form may hide
        // instead. Queued: Qt shows the window again once this event is
        // over, which would undo a hide made here.
        QMetaObject::invokeMethod(
            widget_,
            [this] {
                Dispatch([this] {
                    Perform(WM_SYSCOMMAND, SC_MINIMIZE, 0);
                    // The form hid itself instead of minimising. Clearing just the minimised bit
                    // lets the next Show open it properly and keeps a maximised state.
                    if (!Visible() && widget_->isMinimized())
                        widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
                });
            },
            Qt::QueuedConnection);
    }
    if (event->type() == QEvent::WindowStateChange && Application && Application->MainForm() == this) {
        bool minimized = widget_->isMinimized();
        // Minimize and Restore change the window, which brings another event here; comparing with
        // the application's state stops the echo.
        if (minimized != Application->Minimized()) {
            Dispatch([minimized] {
                if (minimized) Application->Minimize();
                else Application->Restore();
            });
        }
    }
    return TWinControl::HandleEvent(event);
}

// ---- TDataModule -----------------------------------------------------------

TDataModule::~TDataModule()
{
    // The handler runs before the owned components are destroyed, so it can still use them.
    if (OnDestroy) {
        try {
            OnDestroy(this);
        } catch (...) {
        }
    }
    DestroyComponents();
    if (Application) Application->Uncreated(this);
}

void TDataModule::AfterConstruction()
{
    if (OnCreate) OnCreate(this);
}

// ---- TApplication ----------------------------------------------------------

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication()
{
    // Components go first, while this object's members are intact, because form destructors call
    // Uncreated. COM is shut down last, after the controls that may use it.
    DestroyComponents();
    if (handle_) vcl::detail::DestroyControlWindow(handle_);
    if (comStarted_) CoUninitialize();
}

void TApplication::Initialize()
{
    GetFormatSettings();
    vcl::detail::EnsureQt();
    // Posts and broadcasts from the other programs on the machine reach
    // this one's windows (without it, only this process's own do).
    win32::StartMessageTransport();
    if (!comStarted_) {
        // Controls hosted on forms are COM objects made on this thread.
        HRESULT hr = CoInitialize(nullptr);
        // S_FALSE means that COM was already started on this thread, and it too needs a matching
        // CoUninitialize. A failed call must not be matched.
        comStarted_ = hr == S_OK || hr == S_FALSE;
    }
    // A title set beforehand is kept; otherwise "Tool.exe" gives "Tool".
    if (Title.empty()) Title = ChangeFileExt(ExtractFileName(ExeName()), "");
}

std::string TApplication::ExeName() const { return ParamStr0(); }

HWND TApplication::Handle()
{
    if (!handle_) handle_ = vcl::detail::CreateControlWindow(nullptr);
    return handle_;
}

void TApplication::Created(TComponent* instance)
{
    // The first form wins and later ones do not replace it. Components that are not forms, such as
    // data modules, are passed over.
    if (auto* form = dynamic_cast<TForm*>(instance); form && !mainForm_) mainForm_ = form;
}

void TApplication::Uncreated(TComponent* instance)
{
    // Compares pointers only, because the instance is already inside its destructor.
    if (instance == mainForm_) mainForm_ = nullptr;
}

void TApplication::FormClosed(TForm* form)
{
    if (form == mainForm_) Terminate();
}

void TApplication::Run()
{
    running_ = true;
    if (mainForm_ && ShowMainForm) mainForm_->Show();
    // An exec that returns without Terminate is started again. If Terminate was called earlier,
    // for instance in OnCreate, no loop starts at all.
    while (!terminated_) {
        QEventLoop loop;
        RunLoop() = &loop;
        if (!terminated_) loop.exec();
        RunLoop() = nullptr;
    }
    running_ = false;
}

void TApplication::Terminate()
{
    // The flag comes first, so Run does not start a new loop after quit. Before Run there is no
    // loop and the flag alone is enough.
    terminated_ = true;
    if (RunLoop()) RunLoop()->quit();
}

void TApplication::ProcessMessages()
{
    vcl::detail::EnsureQt();
    // Delivers events already queued, then handles what else is waiting without sleeping.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int TApplication::MessageBox(std::string_view text, std::string_view caption, UINT flags)
{
    TMessageBoxRequest request{std::string(text), std::string(caption), flags};
    // An installed answerer replaces the box entirely and its return value goes straight to the
    // caller; Qt is not even started.
    if (Answerer()) return Answerer()(request);
    vcl::detail::EnsureQt();
    if (QGuiApplication::platformName() == "offscreen") {
        // Nobody can answer a box here: say so instead of waiting forever.
        std::fprintf(stderr, "unanswered message box \"%s\": %s\n", request.Caption.c_str(), request.Text.c_str());
        std::abort();
    }
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(request.Caption));
    box.setText(QString::fromStdString(request.Text));
    // The low four bits hold the buttons and the next four the icon: MB_YESNO | MB_ICONEXCLAMATION
    // is 0x34, which splits into 0x04 and 0x30.
    UINT buttons = flags & 0x0F;
    UINT icon = flags & 0xF0;
    box.setIcon(icon == MB_ICONSTOP ? QMessageBox::Critical
                : icon == MB_ICONQUESTION ? QMessageBox::Question
                : icon == MB_ICONWARNING ? QMessageBox::Warning
                : icon == MB_ICONINFORMATION ? QMessageBox::Information
                                             : QMessageBox::NoIcon);
    switch (buttons) {
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case MB_YESNOCANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (box.exec()) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    default: return IDOK;
    }
}

void ShowMessage(std::string_view text) { Application->MessageBox(text, Application->Title, MB_OK); }

void TApplication::ShowException(const std::exception& e)
{
    std::string message = e.what();
    // "File not found" is shown as "File not found."; an empty message stays empty, which also
    // keeps back() valid.
    if (!message.empty() && message.back() != '.') message += '.';
    MessageBox(message, Title, MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException(const std::exception& e)
{
    // An installed handler replaces the error box rather than adding to it.
    if (OnException) OnException(this, e);
    else ShowException(e);
}

void TApplication::HookMainWindow(const TWindowHook& hook)
{
    // The hooks see what reaches the application window, broadcasts from
    // other programs included, so the window must exist from now on.
    Handle();
    hooks_.push_back(hook);
}

// Removes every hook, whoever added it, not just the caller's.
void TApplication::UnhookMainWindow() { hooks_.clear(); }

bool TApplication::DispatchAppMessage(TMessage& message)
{
    // Walks a copy, so a hook may add hooks or clear them while it runs. The first one to return
    // true ends the handling, and the settings check below is then skipped.
    for (const TWindowHook& hook : std::vector<TWindowHook>(hooks_))
        if (hook(message)) return true;
    // The user changed the regional settings: the process follows unless it
    // keeps its own formats.
    if (message.Msg == WM_SETTINGCHANGE && UpdateFormatSettings) GetFormatSettings();
    return false;
}

void TApplication::Minimize()
{
    if (minimized_) return;
    // Set before the window is touched: showMinimized sends a state change to the main form, whose
    // HandleEvent would otherwise call back here.
    minimized_ = true;
    if (mainForm_ && !mainForm_->Widget()->isMinimized()) mainForm_->Widget()->showMinimized();
    if (OnMinimize) OnMinimize(this);
}

void TApplication::Restore()
{
    if (!minimized_) return;
    // Cleared first for the same reason as in Minimize. The window is left alone when the user has
    // already brought it back.
    minimized_ = false;
    if (mainForm_ && mainForm_->Widget()->isMinimized()) mainForm_->Widget()->showNormal();
    if (OnRestore) OnRestore(this);
}
