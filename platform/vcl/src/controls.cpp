/*
 * Keeps each control's own state (bounds, colour, font, visibility) and copies changes to a Qt
 * widget and, for a windowed control whose handle exists, to an HWND. Input travels the other way:
 * an event filter on the widget hands Qt events to HandleEvent, which updates the fields and runs
 * the user's handlers through Dispatch. Layout is driven by SetBounds and AlignControls, which
 * call each other between parent and child until sizes settle. Handles are made late, parents
 * before children. Destruction begins by marking the whole subtree as dying, which silences
 * handlers and layout.
 */
#include "vcl/controls.h"

#include <algorithm>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QMouseEvent>
#include <QPalette>

#include "vcl/forms.h"
#include "vcl/menus.h"
#include "win32/window.h"
#include "window_bridge.h"

// ---- Event filter ----------------------------------------------------------

class ControlEventFilter : public QObject {
public:
    ControlEventFilter(TControl* control, QObject* parent) : QObject(parent), control_(control) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A widget the control has since replaced through Attach may still carry its old filter;
        // its events are passed over.
        if (watched != control_->widget_) return false;
        return control_->HandleEvent(event);
    }

private:
    // Not owned. Attach makes the filter a child of the widget, and the control deletes that
    // widget in its own destructor.
    TControl* control_;
};

namespace vcl {

// With the top bit set, the low byte is an index into the system colours, taken from the current
// Qt palette: 0x80000005 gives Base, and an index not listed gives Window. Otherwise the value
// holds red in its low byte, so 0x0000FF is pure red.
QColor ToQColor(TColor color)
{
    if (static_cast<std::uint32_t>(color) & 0x80000000u) {
        QPalette palette = QApplication::palette();
        switch (color & 0xFF) {
        case 5: return palette.color(QPalette::Base);
        case 8: return palette.color(QPalette::WindowText);
        case 17: return palette.color(QPalette::Disabled, QPalette::WindowText);
        default: return palette.color(QPalette::Window);
        }
    }
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

}  // namespace vcl

namespace {

// The button flags are those still held down. On a release Qt has already dropped the released
// button, so OnMouseUp gets it as its button argument but not in the shift state.
TShiftState ShiftOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons)
{
    TShiftState s = 0;
    if (modifiers & Qt::ShiftModifier) s |= ssShift;
    if (modifiers & Qt::AltModifier) s |= ssAlt;
    if (modifiers & Qt::ControlModifier) s |= ssCtrl;
    if (buttons & Qt::LeftButton) s |= ssLeft;
    if (buttons & Qt::RightButton) s |= ssRight;
    if (buttons & Qt::MiddleButton) s |= ssMiddle;
    return s;
}

// Returns false and leaves out unset for other buttons, such as the side ones; HandleEvent then
// runs no handler.
bool ButtonOf(Qt::MouseButton button, TMouseButton& out)
{
    switch (button) {
    case Qt::LeftButton: out = mbLeft; return true;
    case Qt::RightButton: out = mbRight; return true;
    case Qt::MiddleButton: out = mbMiddle; return true;
    default: return false;
    }
}

Qt::CursorShape ShapeOf(TCursor cursor)
{
    switch (cursor) {
    case crSizeAll: return Qt::SizeAllCursor;
    case crSizeNESW: return Qt::SizeBDiagCursor;
    case crSizeNS: return Qt::SizeVerCursor;
    case crSizeNWSE: return Qt::SizeFDiagCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    default: return Qt::ArrowCursor;
    }
}

}  // namespace

// ---- TControl --------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {}

// Marking comes first so that no handler runs while the owned components go. The parent must
// forget this control before the widget is deleted, since leaving the list can realign the
// siblings.
TControl::~TControl()
{
    MarkDying();
    DestroyComponents();
    if (parent_) parent_->RemoveControl(this);
    parent_ = nullptr;
    delete widget_.data();
}

// Walks both owned components and child controls. The flag is set before the walk, so a control
// reached twice, as owned and as child, is handled once.
void TControl::MarkDying()
{
    if (dying_) return;
    dying_ = true;
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* c = dynamic_cast<TControl*>(Components(i))) c->MarkDying();
    if (auto* self = dynamic_cast<TWinControl*>(this))
        for (int i = 0; i < self->ControlCount(); ++i) self->Controls(i)->MarkDying();
}

void TControl::Attach(QWidget* widget)
{
    widget_ = widget;
    // Closing the window must not delete the widget, because the control's destructor does that.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    widget->installEventFilter(new ControlEventFilter(this, widget));
    if (!Name.empty()) widget->setObjectName(QString::fromStdString(Name));
}

void TControl::SetName(std::string_view name)
{
    Name = std::string(name);
    if (widget_) widget_->setObjectName(QString::fromStdString(Name));
}

// Runs a handler at once, so callers may capture locals by reference. Standard exceptions stop
// here instead of unwinding through Qt's event loop, which does not support that.
void TControl::Dispatch(const std::function<void()>& action)
{
    if (dying_) return;
    try {
        action();
    } catch (const std::exception& e) {
        if (Application) Application->HandleException(e);
    }
}

// A constraint of 0 means no limit. The maximum is applied last and wins a conflict: MinWidth 200
// with MaxWidth 100 gives 100.
void TControl::SetBounds(int left, int top, int width, int height)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (Constraints.MinWidth > 0) width = std::max(width, Constraints.MinWidth);
    if (Constraints.MinHeight > 0) height = std::max(height, Constraints.MinHeight);
    if (Constraints.MaxWidth > 0) width = std::min(width, Constraints.MaxWidth);
    if (Constraints.MaxHeight > 0) height = std::min(height, Constraints.MaxHeight);
    // Unchanged bounds end here, which also stops layout from going round between parent and
    // child.
    if (left == left_ && top == top_ && width == width_ && height == height_) return;
    const bool resized = width != width_ || height != height_;
    // The fields are stored before the widget is touched, so the Resize event that setGeometry
    // causes finds equal sizes in HandleEvent and does not report the change twice.
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    ApplyGeometry();
    if (auto* self = dynamic_cast<TWinControl*>(this); self && resized) self->AlignControls();
    // Lets the parent put an aligned control back in its place. When the parent's own layout pass
    // made this call, its aligning_ flag turns the request into nothing.
    RequestAlign();
    if (resized && !dying_) Resize();
}

void TControl::ApplyGeometry()
{
    if (widget_) widget_->setGeometry(left_, top_, width_, height_);
    if (auto* self = dynamic_cast<TWinControl*>(this); self && self->handleAllocated_)
        vcl::detail::MirrorBounds(self, self->hwnd_);
}

void TControl::SetAlign(TAlign align)
{
    if (align_ == align) return;
    align_ = align;
    RequestAlign();
}

void TControl::RequestAlign()
{
    if (parent_ && align_ != alNone) parent_->AlignControls();
}

// The old parent lets go before the new one is stored, and parent_ is set before InsertControl
// because the layout started there may call back into this control.
void TControl::SetParent(TWinControl* parent)
{
    if (parent_ == parent) return;
    if (parent_) parent_->RemoveControl(this);
    parent_ = parent;
    if (widget_) {
        widget_->setParent(parent ? parent->Widget() : nullptr);
        // Qt hides a widget when its parent changes, so place and visibility are both applied
        // again.
        ApplyGeometry();
        widget_->setVisible(visible_);
    }
    if (parent_) {
        parent_->InsertControl(this);
        if (parentColor_) ApplyColor();
        StackUnderWindowedSiblings();
    }
}

void TControl::StackUnderWindowedSiblings()
{
    // A control without a window of its own is painted on its parent, so
    // every windowed child of the parent lies above it, whatever the order
    // they were made in (a title label never covers the buttons beside it).
    if (!widget_ || !parent_ || dynamic_cast<TWinControl*>(this) != nullptr) return;
    // The parent's children can include objects that are not widgets, such as its event filter.
    // Matching against this list is what makes the cast below valid.
    std::vector<QWidget*> windowed;
    for (TControl* c : parent_->controls_)
        if (c != this && c->widget_ && dynamic_cast<TWinControl*>(c) != nullptr) windowed.push_back(c->widget_);
    for (QObject* child : parent_->Widget()->children()) {  // bottom first
        if (std::find(windowed.begin(), windowed.end(), child) == windowed.end()) continue;
        // Going under the lowest windowed sibling puts it under all of them, so one move is
        // enough.
        widget_->stackUnder(static_cast<QWidget*>(child));
        return;
    }
}

void TControl::SetVisible(bool visible)
{
    if (visible_ == visible) return;
    visible_ = visible;
    if (widget_) widget_->setVisible(visible);
    if (auto* self = dynamic_cast<TWinControl*>(this)) {
        // A control that was hidden when its parent's handle was made was skipped then, and gets
        // its window on first being shown.
        if (self->handleAllocated_) vcl::detail::MirrorVisible(self->hwnd_, visible);
        else if (visible && parent_ && parent_->handleAllocated_ && !dying_) self->CreateHandle();
    }
    RequestAlign();
}

// The visible flags up the chain are not enough: they can all be set while the form itself has not
// been shown, so Qt is asked last.
bool TControl::Showing() const
{
    for (const TControl* c = this; c; c = c->parent_)
        if (!c->visible_) return false;
    return widget_ && widget_->isVisible();
}

void TControl::SetEnabled(bool enabled)
{
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (widget_) widget_->setEnabled(enabled);
}

void TControl::SetCaption(std::string_view caption) { caption_ = std::string(caption); }

void TControl::SetColor(TColor color)
{
    color_ = color;
    parentColor_ = false;
    ApplyColor();
}

void TControl::SetParentColor(bool parentColor)
{
    parentColor_ = parentColor;
    ApplyColor();
}

// Descends only into children that follow their parent's colour. A child with its own colour ends
// the walk, as its descendants take theirs from it.
void TControl::ApplyColor()
{
    if (parentColor_ && parent_) color_ = parent_->color_;
    if (widget_) {
        QPalette palette = widget_->palette();
        palette.setColor(QPalette::Window, vcl::ToQColor(color_));
        widget_->setPalette(palette);
    }
    if (auto* self = dynamic_cast<TWinControl*>(this))
        for (int i = 0; i < self->ControlCount(); ++i)
            if (self->Controls(i)->parentColor_) self->Controls(i)->ApplyColor();
}

void TControl::SetFont(const TFont& font)
{
    font_ = font;
    if (!widget_) return;
    QFont f(QString::fromStdString(font.Name));
    // Qt accepts only point sizes above zero, so smaller ones become 1; font_ keeps the size as
    // given.
    f.setPointSize(std::max(font.Size, 1));
    f.setBold(font.Style & fsBold);
    f.setItalic(font.Style & fsItalic);
    f.setUnderline(font.Style & fsUnderline);
    widget_->setFont(f);
    // The font's colour is the text of an enabled control; a disabled one
    // writes in the system's grey whatever its font, as the runtime draws
    // it, so that it does not look like one the user can use.
    QPalette palette = widget_->palette();
    const QColor text = vcl::ToQColor(font.Color), grey = vcl::ToQColor(clGrayText);
    // Widgets differ in the role they draw text with: labels use WindowText, buttons ButtonText,
    // edit fields Text.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        palette.setColor(QPalette::Active, role, text);
        palette.setColor(QPalette::Inactive, role, text);
        palette.setColor(QPalette::Disabled, role, grey);
    }
    widget_->setPalette(palette);
}

void TControl::SetCursor(TCursor cursor)
{
    cursor_ = cursor;
    if (widget_) widget_->setCursor(QCursor(ShapeOf(cursor)));
}

void TControl::SetHint(std::string_view hint)
{
    hint_ = std::string(hint);
    if (widget_) widget_->setToolTip(QString::fromStdString(hint_));
}

void TControl::SetPopupMenu(TPopupMenu* menu) { popupMenu_ = menu; }

// Moving to the end of controls_ also makes this control the last of its alignment in later layout
// passes. The erase relies on a control with a parent being in that parent's list, as SetParent
// arranges.
void TControl::BringToFront()
{
    if (widget_) {
        widget_->raise();
        if (widget_->isWindow()) widget_->activateWindow();
    }
    if (parent_) {
        auto& list = parent_->controls_;
        list.erase(std::find(list.begin(), list.end(), this));
        list.push_back(this);
        StackUnderWindowedSiblings();
    }
}

void TControl::SendToBack()
{
    if (widget_) widget_->lower();
}

// Paints before returning, whereas Invalidate only schedules a paint and lets Qt merge several
// requests.
void TControl::Update()
{
    if (widget_) widget_->repaint();
}

void TControl::Invalidate()
{
    if (widget_) widget_->update();
}

// Climbs to the topmost control, which may be this one; the result is null if that is not a form.
TForm* TControl::ParentForm() const
{
    const TControl* c = this;
    while (c->parent_) c = c->parent_;
    return dynamic_cast<TForm*>(const_cast<TControl*>(c));
}

void TControl::Click()
{
    if (OnClick) OnClick(this);
}

// Returning false lets the widget process the event as usual after the handlers have run. Only a
// context menu shown here is consumed.
bool TControl::HandleEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        TMouseButton button;
        if (!enabled_ || !ButtonOf(e->button(), button)) return false;
        const bool dbl = event->type() == QEvent::MouseButtonDblClick;
        // Qt sends press, release, double click, release. Clearing the flag on the double click
        // keeps the second release from clicking again, so the user gets one OnClick and one
        // OnDblClick.
        pressed_ = !dbl;
        TShiftState shift = ShiftOf(e->modifiers(), e->buttons()) | (dbl ? ssDouble : 0);
        QPoint p = e->position().toPoint();
        if (dbl) Dispatch([&] {
                if (OnDblClick) OnDblClick(this);
            });
        Dispatch([&] {
            if (OnMouseDown) OnMouseDown(this, button, shift, p.x(), p.y());
        });
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        TMouseButton button;
        if (!enabled_ || !ButtonOf(e->button(), button)) return false;
        QPoint p = e->position().toPoint();
        // Worked out before OnMouseUp runs and before pressed_ is cleared. Dragging off the
        // control and letting go outside its rectangle is no click.
        const bool click = pressed_ && button == mbLeft && widget_ && widget_->rect().contains(p);
        pressed_ = false;
        Dispatch([&] {
            if (OnMouseUp) OnMouseUp(this, button, ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
        });
        if (click && ClicksOnMouseUp()) Dispatch([&] { Click(); });
        return false;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        QPoint p = e->position().toPoint();
        Dispatch([&] {
            if (OnMouseMove) OnMouseMove(this, ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
        });
        return false;
    }
    case QEvent::Resize:
        // Sized by the window system (a form) or by a Qt layout (a page).
        if (widget_ && (widget_->width() != width_ || widget_->height() != height_)) {
            width_ = widget_->width();
            height_ = widget_->height();
            // The widget already has this size, so only the window is told; ApplyGeometry would
            // set the widget's geometry again.
            if (auto* self = dynamic_cast<TWinControl*>(this); self && self->handleAllocated_)
                vcl::detail::MirrorBounds(self, self->hwnd_);
            Dispatch([this] {
                if (auto* self = dynamic_cast<TWinControl*>(this)) self->AlignControls();
                Resize();
            });
        }
        return false;
    case QEvent::Move:
        // A window's place is its client area's, as SetBounds gives it.
        if (widget_ && widget_->isWindow() &&
            (widget_->geometry().x() != left_ || widget_->geometry().y() != top_)) {
            left_ = widget_->geometry().x();
            top_ = widget_->geometry().y();
            if (auto* self = dynamic_cast<TWinControl*>(this); self && self->handleAllocated_)
                vcl::detail::MirrorBounds(self, self->hwnd_);
        }
        return false;
    case QEvent::ContextMenu:
        if (popupMenu_) {
            auto* e = static_cast<QContextMenuEvent*>(event);
            QPoint g = e->globalPos();
            Dispatch([&] { popupMenu_->Popup(g.x(), g.y()); });
            // Keeps the widget from opening a context menu of its own as well.
            return true;
        }
        return false;
    default:
        return false;
    }
}

// ---- TWinControl -----------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner)
{
    // Perform calls this member and not WndProc directly, so a function stored here instead
    // receives those messages first.
    WindowProc = [this](TMessage& m) { WndProc(m); };
}

// Repeats the first steps of ~TControl because there the object is no longer a TWinControl, and
// the casts that find child controls would fail. Child controls still in the list are detached,
// not deleted. The handle goes while the widget still exists, as DestroyControlWindow takes both.
TWinControl::~TWinControl()
{
    MarkDying();
    DestroyComponents();
    for (TControl* c : controls_) c->parent_ = nullptr;
    controls_.clear();
    DestroyHandle();
}

// Places the control in a window given by handle. A parent control takes precedence: the handle is
// then only remembered.
void TWinControl::SetParentWindow(HWND window)
{
    if (parentWindow_ == window) return;
    parentWindow_ = window;
    if (Parent() != nullptr) return;
    // The widget follows into the window's control, or stands alone.
    if (widget_) {
        TWinControl* host = vcl::detail::ControlOfWindow(window);
        // Read beforehand, because setParent hides the widget.
        const bool shown = widget_->isVisible();
        widget_->setParent(host != nullptr ? host->Widget() : nullptr, host != nullptr ? Qt::Widget : Qt::Window);
        ApplyGeometry();
        if (shown) widget_->show();
    }
    if (handleAllocated_ && hwnd_) {
        // Win32 wants WS_CHILD set before a window is moved under a parent, hence the style change
        // ahead of ::SetParent.
        SetWindowLongA(hwnd_, GWL_STYLE,
                       (GetWindowLongA(hwnd_, GWL_STYLE) & ~WS_OVERLAPPEDWINDOW) | (window ? WS_CHILD : 0));
        ::SetParent(hwnd_, window);
        vcl::detail::MirrorBounds(this, hwnd_);
    }
}

void TWinControl::InsertControl(TControl* control)
{
    controls_.push_back(control);
    if (control->Align() != alNone) AlignControls();
}

// Leaves the control's parent_ to the caller. The entry is erased before realigning so that the
// remaining controls take over the freed room.
void TWinControl::RemoveControl(TControl* control)
{
    auto it = std::find(controls_.begin(), controls_.end(), control);
    if (it == controls_.end()) return;
    controls_.erase(it);
    if (!Dying() && control->Align() != alNone) AlignControls();
}

void TWinControl::Realign() { AlignControls(); }

// Each aligned control cuts its strip from the rectangle that is left. In a 300 by 200 client
// area, an alTop control 20 high gets (0, 0, 300, 20), an alLeft one 50 wide gets (0, 20, 50,
// 180), and alClient gets (50, 20, 250, 180). The aligning_ flag blocks the nested calls that
// SetBounds on a child sends back here.
void TWinControl::AlignControls()
{
    if (aligning_ || Dying()) return;
    aligning_ = true;
    int left = 0, top = 0, right = ClientWidth(), bottom = ClientHeight();
    // The runtime's order: top, bottom, left, right, then client; each in the
    // order the controls were added; hidden controls take no room.
    for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (TControl* c : controls_) {
            if (c->Align() != pass || !c->Visible()) continue;
            switch (pass) {
            case alTop:
                c->SetBounds(left, top, right - left, c->Height());
                // Height is read again after SetBounds, since Constraints may have altered it.
                top += c->Height();
                break;
            case alBottom:
                c->SetBounds(left, bottom - c->Height(), right - left, c->Height());
                bottom -= c->Height();
                break;
            case alLeft:
                c->SetBounds(left, top, c->Width(), bottom - top);
                left += c->Width();
                break;
            case alRight:
                c->SetBounds(right - c->Width(), top, c->Width(), bottom - top);
                right -= c->Width();
                break;
            default:
                c->SetBounds(left, top, right - left, bottom - top);
                break;
            }
        }
    }
    aligning_ = false;
}

// Silent until the handle exists; CreateHandle calls it once afterwards, so OnResize still hears
// of the initial size.
void TWinControl::Resize()
{
    if (handleAllocated_ && OnResize && !Dying()) OnResize(this);
}

// Creates the handle on demand, starting with the form so that its visible controls get theirs
// along with it. A hidden control is skipped by that pass and is made by the last call.
HWND TWinControl::Handle()
{
    if (!handleAllocated_) {
        TForm* form = ParentForm();
        if (form && form != this && !form->HandleAllocated())
            static_cast<TWinControl*>(form)->CreateHandle();
        else
            CreateHandle();
        // A control added to a form whose windows exist already.
        if (!handleAllocated_) CreateHandle();
    }
    return hwnd_;
}

void TWinControl::CreateHandle()
{
    if (handleAllocated_) return;
    if (Parent() && !Parent()->HandleAllocated()) {
        Parent()->CreateHandle();
        // Creating the parent's handle also creates those of its visible children, possibly this
        // one.
        if (handleAllocated_) return;
    }
    hwnd_ = vcl::detail::CreateControlWindow(this);
    // Set before Resize and the loop below: OnResize is held back without it, and each child would
    // otherwise try to create this parent again.
    handleAllocated_ = true;
    Resize();
    // Hidden children get theirs when they are shown (or asked for it).
    for (size_t i = 0; i < controls_.size(); ++i)
        if (auto* w = dynamic_cast<TWinControl*>(controls_[i]); w && w->Visible()) w->CreateHandle();
}

// Can be called repeatedly, and clearing the flag lets Handle() make a new window later.
void TWinControl::DestroyHandle()
{
    if (hwnd_) vcl::detail::DestroyControlWindow(hwnd_, Widget());
    hwnd_ = nullptr;
    handleAllocated_ = false;
}

void TWinControl::WndProc(TMessage& message) { vcl::detail::DefaultWindowProc(this, message); }

// Delivers the message directly and returns once it is handled; the result stays 0 unless the
// procedure sets it.
LRESULT TWinControl::Perform(UINT message, WPARAM wParam, LPARAM lParam)
{
    TMessage m{message, wParam, lParam, 0};
    if (WindowProc) WindowProc(m);
    return m.Result;
}
