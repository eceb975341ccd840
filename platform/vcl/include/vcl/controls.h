// Controls on Qt widgets, with the runtime's behaviour where CamWard's
// handlers depend on it:
//  - a control's geometry (Left, Top, Width, Height) is kept here and given
//    to its widget; children with an Align fill their parent's client area
//    (top, bottom, left, right, then client), and a parent realigns them
//    whenever its size or their visibility changes;
//  - OnResize runs on every change of a windowed control's size once its
//    window exists (made for a whole form when it is first shown or when a
//    control's Handle is asked for; a hidden control's when it is shown),
//    and each windowed control gets one OnResize when its window is made,
//    parents before children;
//  - events raised by the user (Qt signals) run through
//    Application->HandleException, so an exception in a handler is reported
//    and the loop goes on; properties set from code call their handlers
//    directly, and their exceptions reach the caller;
//  - nothing runs once a control's destruction has begun.
//
// A windowed control's Handle is a window of the Win32 stand-in; messages
// posted or sent to it arrive at WindowProc, which a form may replace (and
// pass on to WndProc).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "vcl/classes.h"
#include "vcl/graphics.h"
#include "win32/types.h"

class QEvent;
class TWinControl;
class TPopupMenu;
class TForm;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TMouseButton { mbLeft, mbRight, mbMiddle };
enum TShiftStateBits { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64 };
using TShiftState = int;

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crSizeAll = -22;
inline constexpr TCursor crSizeNESW = -6;
inline constexpr TCursor crSizeNS = -7;
inline constexpr TCursor crSizeNWSE = -8;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crHandPoint = -21;

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
// Key is a virtual-key code (letters and digits are their capitals'
// codes); a handler that sets it to 0 keeps the key from the control.
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
inline constexpr WORD VK_BACK = 0x08;
inline constexpr WORD VK_TAB = 0x09;
inline constexpr WORD VK_RETURN = 0x0D;
inline constexpr WORD VK_ESCAPE = 0x1B;
inline constexpr WORD VK_SPACE = 0x20;
inline constexpr WORD VK_LEFT = 0x25;
inline constexpr WORD VK_UP = 0x26;
inline constexpr WORD VK_RIGHT = 0x27;
inline constexpr WORD VK_DOWN = 0x28;
inline constexpr WORD VK_DELETE = 0x2E;
inline constexpr WORD VK_F1 = 0x70;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};
using TWndMethod = std::function<void(TMessage& Message)>;

struct TSizeConstraints {
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;  // 0: none
    int MaxHeight = 0;
};

class TControl : public TComponent {
public:
    explicit TControl(TComponent* owner);
    ~TControl() override;

    // Geometry, relative to the parent's client area.
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
    void SetTop(int v) { SetBounds(left_, v, width_, height_); }
    void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
    void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
    virtual void SetBounds(int left, int top, int width, int height);
    virtual int ClientWidth() const { return width_; }
    virtual int ClientHeight() const { return height_; }
    virtual void SetClientWidth(int v) { SetWidth(v); }
    virtual void SetClientHeight(int v) { SetHeight(v); }

    TAlign Align() const { return align_; }
    void SetAlign(TAlign align);
    TSizeConstraints Constraints;

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool visible);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible with all its parents (and the form shown).
    bool Showing() const;

    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled);

    const std::string& Caption() const { return caption_; }
    virtual void SetCaption(std::string_view caption);
    TColor Color() const { return color_; }
    virtual void SetColor(TColor color);
    bool ParentColor() const { return parentColor_; }
    void SetParentColor(bool parentColor);
    TFont Font() const { return font_; }
    virtual void SetFont(const TFont& font);
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);
    const std::string& Hint() const { return hint_; }
    void SetHint(std::string_view hint);
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* menu);

    void BringToFront();
    void SendToBack();
    // Paints now.
    void Update();
    void Invalidate();

    // The form this control lies on (itself for a form).
    TForm* ParentForm() const;

    // Runs OnClick, as the runtime's Click does (whether or not enabled).
    virtual void Click();

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;

    // The Qt widget behind the control (tests and screenshots find controls
    // by its object name, which is the control's Name).
    QWidget* Widget() const { return widget_; }
    // Names the control and its widget.
    void SetName(std::string_view name);

    // For the implementation: runs `action` guarded when it comes from the
    // event loop, skipped once destruction has begun.
    void Dispatch(const std::function<void()>& action);
    bool Dying() const { return dying_; }
    void MarkDying();

protected:
    // Each control makes its widget in its constructor and attaches it here.
    void Attach(QWidget* widget);
    // The control's size changed (or its window was just made).
    virtual void Resize() {}
    // A mouse click the control itself turns into Click (labels, images,
    // panels); buttons take theirs from their widget.
    virtual bool ClicksOnMouseUp() const { return true; }
    virtual bool HandleEvent(QEvent* event);
    virtual void ApplyColor();
    void RequestAlign();

    QPointer<QWidget> widget_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;

private:
    friend class TWinControl;
    friend class ControlEventFilter;
    void ApplyGeometry();
    // Keeps a control without a window below its windowed siblings.
    void StackUnderWindowedSiblings();

    TWinControl* parent_ = nullptr;
    TAlign align_ = alNone;
    bool visible_ = true;
    bool enabled_ = true;
    std::string caption_;
    TColor color_ = clBtnFace;
    bool parentColor_ = false;
    TFont font_;
    TCursor cursor_ = crDefault;
    std::string hint_;
    TPopupMenu* popupMenu_ = nullptr;
    bool dying_ = false;
    bool pressed_ = false;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* owner);
    ~TWinControl() override;

    int ControlCount() const { return static_cast<int>(controls_.size()); }
    TControl* Controls(int index) const { return controls_.at(static_cast<size_t>(index)); }

    // The control's window: made (with those of its parents, and of the
    // whole form) on first use.
    HWND Handle();
    bool HandleAllocated() const { return handleAllocated_; }

    // A window outside the library's controls to live in (the page area of
    // a property frame). With no Parent, the control's window is made as a
    // child of that one, and its widget goes into the window's control when
    // the window is one of this library's.
    HWND ParentWindow() const { return parentWindow_; }
    void SetParentWindow(HWND window);

    // Where messages to Handle arrive; WndProc unless a form replaces it.
    TWndMethod WindowProc;
    virtual void WndProc(TMessage& message);
    // Delivers a message to WindowProc as the window would.
    LRESULT Perform(UINT message, WPARAM wParam, LPARAM lParam);

    TNotifyEvent OnResize;

    void Realign();

protected:
    void Resize() override;
    // Makes this control's window and its children's, running OnResize of
    // each as its window appears.
    virtual void CreateHandle();
    virtual void DestroyHandle();

private:
    friend class TControl;
    friend class TForm;
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    void AlignControls();

    std::vector<TControl*> controls_;
    bool handleAllocated_ = false;
    bool aligning_ = false;
    HWND hwnd_ = nullptr;
    HWND parentWindow_ = nullptr;
};

namespace vcl {

// The runtime's colour as a Qt colour (system colours from the palette).
QColor ToQColor(TColor color);

// A control made in code where a designer file would have made it: owned by
// `owner` (which frees it), named, placed, and put on `parent`.
template <typename T>
T* MakeControl(TComponent* owner, TWinControl* parent, const char* name, int left, int top, int width, int height)
{
    T* control = new T(owner);
    control->SetName(name);
    control->SetBounds(left, top, width, height);
    control->SetParent(parent);
    return control;
}

}  // namespace vcl
