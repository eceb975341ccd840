// The main window's own frame: the window has no system frame, so it is
// moved by its title and resized by the thin pictures around it; the
// picture buttons switch the on-top mode, minimise, maximise to the work
// area beside the task bar, and close. The on-top mode shrinks the window
// to one camera view above all other windows, with the camera menu on the
// video.
//
// Each edge picture's cursor is also its state: its resize cursor means
// idle, the default cursor means a resize is under way (or that resizing is
// off while the window is maximised).
#include <algorithm>
#include <initializer_list>
#include <string>

#include "FormMain.h"
#include "Globals.h"
#include "SystemCalls.h"

namespace {

// CreateFrame builds the strips and pictures, loads their bitmaps and binds their mouse events to
// the handlers below. The edge handlers pass their sender to EdgeMouseDown, EdgeMouseMove and
// EdgeMouseUp, which share the form's DragX and DragY and turn pointer movement into new bounds.
// SetMaximized and SetOnTopMode switch between window modes and keep two sets of saved bounds, the
// Normal and the OnTop fields, with OnTop deciding which set is used. OnTop therefore has to hold
// the new mode before SetOnTopMode runs, because that method may call SetMaximized before anything
// else sets the flag.
constexpr TColor kFrameColor = 0x804000;
// The normal window's minimum size.
constexpr int kMinWidth = 800;
// These two minimums go into Constraints when the on-top mode ends; the compact window has
// OnTopMinWidth and OnTopMinHeight instead.
constexpr int kMinHeight = 570;

using vcl::MakeControl;

// The frame's pictures lie beside the program in "Frame", one file per
// picture named after it (ImageTopLeft: Frame\TopLeft.bmp). A missing or
// unreadable one leaves its place in the frame's colour: the window works
// without them.
void LoadFramePicture(TImage* image)
{
    // The first five characters of the control's name are cut off, so an image has to be named
    // "Image..." for its file to be found.
    const std::string file = ExeDir + "Frame\\" + image->Name.substr(std::string("Image").size()) + ".bmp";
    if (!FileExists(file)) return;
    try {
        image->Picture()->LoadFromFile(file);
    } catch (const Exception&) {
        // A load that failed part way leaves nothing of itself in the image.
        image->Picture()->Clear();
    }
}

// A picture button sinks one pixel while the left button holds it.
void PressPicture(TImage* picture, TMouseButton button)
{
    if (button != mbLeft) return;
    // Position moves and size stays, so ReleasePicture can undo the step by subtracting the same
    // pixel. The two must stay exact opposites, or the button would creep across the title with
    // each click.
    picture->SetBounds(picture->Left() + 1, picture->Top() + 1, picture->Width(), picture->Height());
}

// Gives the picture its place back; true when the press was the left
// button's, so the button acts.
bool ReleasePicture(TImage* picture, TMouseButton button)
{
    // The same button test as in PressPicture: a right click moved nothing on the press, so
    // nothing may be moved back on the release.
    if (button != mbLeft) return false;
    picture->SetBounds(picture->Left() - 1, picture->Top() - 1, picture->Width(), picture->Height());
    return true;
}

// Holds a position and a size, the order SetBounds takes, where the Windows RECT holds four edges.
struct Rect {
    int left, top, width, height;
};

// The screen less the task bar, found from where the task bar lies: below
// (its top inside the screen), above (across the whole width at the left
// edge), at the left (narrower, at the left edge) or at the right.
Rect WorkAreaBesideTaskbar()
{
    const int desktopLeft = GetSystemMetrics(SM_XVIRTUALSCREEN), desktopTop = GetSystemMetrics(SM_YVIRTUALSCREEN);
    // The size of the primary screen, against which the task bar's rectangle is compared below.
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    RECT bar{};
    HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
    // No task bar: the whole screen.
    if (taskbar == nullptr || !GetWindowRect(taskbar, &bar)) return {desktopLeft, desktopTop, screenWidth, screenHeight};
    const int barWidth = bar.right - bar.left, barHeight = bar.bottom - bar.top;
    // Tested first, because a bar at the bottom also starts at the left edge and spans the width,
    // and would otherwise pass for one at the top. On a 1920 by 1080 screen with a bar from 1040
    // to 1080, the height left is 1080 - 40 = 1040.
    if (bar.top > 0) return {desktopLeft, desktopTop, screenWidth, screenHeight - barHeight};
    // A task bar at the top may reach past the screen's edges: wider counts.
    if (bar.left <= 0 && barWidth >= screenWidth) return {desktopLeft, barHeight, screenWidth, screenHeight - barHeight};
    // A bar at the left, 60 wide on a 1920 screen, gives a window that starts at 60 and is 1860
    // wide.
    if (bar.left <= 0) return {barWidth, desktopTop, screenWidth - barWidth, screenHeight};
    // What remains is a bar at the right: the left edge stays and the width alone shrinks.
    return {desktopLeft, desktopTop, screenWidth - barWidth, screenHeight};
}

// Which sides of the window an edge picture moves.
enum Side { kLeftSide = 1, kTopSide = 2, kRightSide = 4, kBottomSide = 8 };

// Event handlers receive a plain TObject; a sender that is no control gives null, and the three
// edge functions then do nothing.
TControl* PictureOf(TObject* sender) { return dynamic_cast<TControl*>(sender); }

// Starts a resize by switching the picture to the default cursor, which is the sign EdgeMouseMove
// looks for. A picture that already has that cursor is refused, which covers both a resize under
// way and a maximised window. With vertical false DragY keeps an older value; that does no harm,
// since the left and right edges pass no top or bottom side to EdgeMouseMove.
void EdgeMouseDown(TFormMain& form, TObject* sender, TMouseButton button, int x, int y, bool vertical)
{
    TControl* picture = PictureOf(sender);
    if (picture == nullptr || button != mbLeft || picture->Cursor() == crDefault) return;
    picture->SetCursor(crDefault);
    form.DragX = x;
    if (vertical) form.DragY = y;
}

// Turns the pointer's distance from the pressed point into new bounds for the sides named in the
// mask. The coordinates are relative to the picture, and the picture travels with the window's
// edge, so after each step the pointer is back near the pressed point. That is why DragX and DragY
// are not updated here.
void EdgeMouseMove(TFormMain& form, TObject* sender, int x, int y, int sides)
{
    TControl* picture = PictureOf(sender);
    // Maximized needs its own test, because the edges of a maximised window show the default
    // cursor too and would look as if a resize were under way.
    if (picture == nullptr || picture->Cursor() != crDefault || form.Maximized) return;
    int dx = x - form.DragX, dy = y - form.DragY;
    int left = form.Left(), top = form.Top(), width = form.Width(), height = form.Height();
    // A left or top edge stops where the window reaches its minimum size,
    // so the window does not slide on once it cannot shrink further.
    if (sides & kLeftSide) {
        // With a width of 900, a minimum of 800 and a pointer moved 150 to the right, dx is cut to
        // 100: the left edge moves by 100 and the width ends at 800. A negative dx, which widens
        // the window, passes unchanged.
        dx = std::min(dx, width - form.Constraints.MinWidth);
        left += dx;
        width -= dx;
    }
    // No cut is needed on the right or at the bottom: the window's position does not depend on
    // these sides, so the minimum can be left to Constraints.
    if (sides & kRightSide) width += dx;
    if (sides & kTopSide) {
        dy = std::min(dy, height - form.Constraints.MinHeight);
        top += dy;
        height -= dy;
    }
    if (sides & kBottomSide) height += dy;
    form.SetBounds(left, top, width, height);
}

// Ends a resize by giving the picture its idle cursor back, whichever button was released. The
// cursor passed in has to be the one CreateFrame and SetMaximized give the same picture.
void EdgeMouseUp(const TFormMain& form, TObject* sender, TCursor resizeCursor)
{
    TControl* picture = PictureOf(sender);
    // While maximised the edges keep the default cursor: resizing is off.
    if (picture == nullptr || picture->Cursor() != crDefault || form.Maximized) return;
    // From here on EdgeMouseDown accepts a new press on this picture.
    picture->SetCursor(resizeCursor);
}

}  // namespace

// ---- Construction ----------------------------------------------------------

void TFormMain::CreateFrame()
{
    // The size is passed as both width and height; the alignment then stretches the strip along
    // its edge, so it matters in the other direction. For alClient the parent's remaining space
    // decides both.
    auto strip = [this](TWinControl* parent, const char* name, TAlign align, int size) {
        auto* p = MakeControl<TPanel>(this, parent, name, 0, 0, size, size);
        p->SetAlign(align);
        p->SetBevelOuter(bvNone);
        p->SetColor(kFrameColor);
        return p;
    };
    // The cursor given here is part of the behaviour: an edge needs its resize cursor to accept a
    // press, while buttons and title parts start with the default one.
    auto picture = [this](TWinControl* parent, const char* name, TAlign align, int l, int t, int w, int h, TCursor c) {
        auto* i = MakeControl<TImage>(this, parent, name, l, t, w, h);
        i->SetAlign(align);
        i->SetCursor(c);
        // The strips' pictures are short pieces drawn out along their edge.
        i->Stretch = align == alClient;
        return i;
    };
    // The height of 22 is shared by the 3 pixel border strip and the title, which takes the
    // remaining 19.
    PanelStyleTop = strip(this, "PanelStyleTop", alTop, 22);
    PanelTopBorder = strip(PanelStyleTop, "PanelTopBorder", alTop, 3);
    ImageTopLeft = picture(PanelTopBorder, "ImageTopLeft", alLeft, 0, 0, 16, 3, crSizeNWSE);
    ImageTopRight = picture(PanelTopBorder, "ImageTopRight", alRight, 0, 0, 16, 3, crSizeNESW);
    ImageTopCenter = picture(PanelTopBorder, "ImageTopCenter", alClient, 0, 0, 10, 3, crSizeNS);
    PanelTitle = strip(PanelStyleTop, "PanelTitle", alClient, 19);
    // The title's narrow end pieces carry the corner cursors and later the corner handlers, so a
    // corner can be gripped along the title's height and not just on the 3 pixel border.
    ImageTitleLeft = picture(PanelTitle, "ImageTitleLeft", alLeft, 0, 0, 4, 19, crSizeNWSE);
    ImageTitleRight = picture(PanelTitle, "ImageTitleRight", alRight, 0, 0, 4, 19, crSizeNESW);
    PanelButtonArea = strip(PanelTitle, "PanelButtonArea", alRight, 116);
    ImageTitleBlock = picture(PanelButtonArea, "ImageTitleBlock", alLeft, 0, 0, 8, 19, crDefault);
    ImageButtonArea = picture(PanelButtonArea, "ImageButtonArea", alClient, 0, 0, 10, 19, crDefault);
    // The four buttons are placed by hand (alNone) inside the 116 pixel button area; the last one
    // starts at 94 and ends at 110.
    ImageOnTop = picture(PanelButtonArea, "ImageOnTop", alNone, 24, 2, 16, 16, crDefault);
    ImageOnTop->SetHint("On Top");
    ImageMin = picture(PanelButtonArea, "ImageMin", alNone, 48, 2, 16, 16, crDefault);
    ImageMin->SetHint("Minimize");
    ImageWindowResize = picture(PanelButtonArea, "ImageWindowResize", alNone, 68, 2, 16, 16, crDefault);
    ImageWindowResize->SetHint("Maximize");
    ImageClose = picture(PanelButtonArea, "ImageClose", alNone, 94, 2, 16, 16, crDefault);
    ImageClose->SetHint("Close");
    ImageTitleCenter = picture(PanelTitle, "ImageTitleCenter", alClient, 0, 0, 10, 19, crDefault);
    ImageLogo = picture(PanelTitle, "ImageLogo", alNone, 6, 0, 32, 32, crDefault);
    // Starts at 44, clear of the logo, which covers 6 to 38.
    LabelTitle = MakeControl<TLabel>(this, PanelTitle, "LabelTitle", 44, 2, 200, 16);
    LabelTitle->SetCaption("Lantern Surveillance");
    LabelTitle->SetFont({"Liberation Sans", 9, clWhite, fsBold});
    // Picture holders for the frame's buttons, never shown.
    ImagePin = picture(PanelTitle, "ImagePin", alNone, 0, 0, 16, 16, crDefault);
    ImageAntiPin = picture(PanelTitle, "ImageAntiPin", alNone, 0, 0, 16, 16, crDefault);
    ImageMax = picture(PanelTitle, "ImageMax", alNone, 0, 0, 16, 16, crDefault);
    ImageNormal = picture(PanelTitle, "ImageNormal", alNone, 0, 0, 16, 16, crDefault);
    // Hidden controls still hold their pictures, and the mode switches take the button faces from
    // them.
    for (TImage* holder : {ImagePin, ImageAntiPin, ImageMax, ImageNormal}) holder->SetVisible(false);

    PanelStyleLeft = strip(this, "PanelStyleLeft", alLeft, 4);
    ImageLeft = picture(PanelStyleLeft, "ImageLeft", alClient, 0, 0, 4, 10, crSizeWE);
    PanelStyleRight = strip(this, "PanelStyleRight", alRight, 4);
    ImageRight = picture(PanelStyleRight, "ImageRight", alClient, 0, 0, 4, 10, crSizeWE);
    PanelStyleBottom = strip(this, "PanelStyleBottom", alBottom, 4);
    ImageBottomLeft = picture(PanelStyleBottom, "ImageBottomLeft", alLeft, 0, 0, 16, 4, crSizeNESW);
    ImageBottomRight = picture(PanelStyleBottom, "ImageBottomRight", alRight, 0, 0, 16, 4, crSizeNWSE);
    ImageBottomCenter = picture(PanelStyleBottom, "ImageBottomCenter", alClient, 0, 0, 10, 4, crSizeNS);

    // ImageOnTop and ImageWindowResize are absent from this list because they have no file of
    // their own.
    for (TImage* image :
         {ImageTopLeft, ImageTopCenter, ImageTopRight, ImageTitleLeft, ImageTitleCenter, ImageLogo, ImageTitleRight,
          ImageTitleBlock, ImageButtonArea, ImageMin, ImageClose, ImagePin, ImageAntiPin, ImageMax, ImageNormal,
          ImageLeft, ImageRight, ImageBottomLeft, ImageBottomCenter, ImageBottomRight})
        LoadFramePicture(image);
    // Has to follow the loop above: before it the holders are still empty, and the two buttons
    // would start without a face.
    ImageOnTop->Picture()->Assign(*ImagePin->Picture());
    ImageWindowResize->Picture()->Assign(*ImageMax->Picture());

    using Down = void (TFormMain::*)(TObject*, TMouseButton, TShiftState, int, int);
    using Move = void (TFormMain::*)(TObject*, TShiftState, int, int);
    // Binds a control's mouse events to member functions. The lambdas capture this and the member
    // pointers by value, so they stay valid after CreateFrame returns.
    auto connect = [this](TControl* control, Down down, Move move, Down up) {
        control->OnMouseDown = [this, down](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
            (this->*down)(s, b, sh, x, y);
        };
        // The picture buttons pass a null move, and a call through a null member pointer must not
        // be set up.
        if (move)
            control->OnMouseMove = [this, move](TObject* s, TShiftState sh, int x, int y) { (this->*move)(s, sh, x, y); };
        control->OnMouseUp = [this, up](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
            (this->*up)(s, b, sh, x, y);
        };
    };
    connect(ImageOnTop, &TFormMain::ImageOnTopMouseDown, nullptr, &TFormMain::ImageOnTopMouseUp);
    connect(ImageMin, &TFormMain::ImageMinMouseDown, nullptr, &TFormMain::ImageMinMouseUp);
    connect(ImageWindowResize, &TFormMain::ImageWindowResizeMouseDown, nullptr, &TFormMain::ImageWindowResizeMouseUp);
    connect(ImageClose, &TFormMain::ImageCloseMouseDown, nullptr, &TFormMain::ImageCloseMouseUp);
    // A press on the label, the logo or the bare button area drags the window just like one on the
    // title itself.
    for (TControl* title :
         std::initializer_list<TControl*>{ImageTitleCenter, LabelTitle, ImageLogo, ImageTitleBlock, ImageButtonArea}) {
        connect(title, &TFormMain::ImageTitleCenterMouseDown, &TFormMain::ImageTitleCenterMouseMove,
                &TFormMain::ImageTitleCenterMouseUp);
        title->OnDblClick = [this](TObject* s) { ImageTitleCenterDblClick(s); };
    }
    // Both pictures of a corner share handlers; Sender tells which one holds the cursor state.
    for (TControl* corner : {ImageTitleLeft, ImageTopLeft})
        connect(corner, &TFormMain::ImageTitleLeftMouseDown, &TFormMain::ImageTitleLeftMouseMove,
                &TFormMain::ImageTitleLeftMouseUp);
    for (TControl* corner : {ImageTitleRight, ImageTopRight})
        connect(corner, &TFormMain::ImageTitleRightMouseDown, &TFormMain::ImageTitleRightMouseMove,
                &TFormMain::ImageTitleRightMouseUp);
    connect(ImageTopCenter, &TFormMain::ImageTopCenterMouseDown, &TFormMain::ImageTopCenterMouseMove,
            &TFormMain::ImageTopCenterMouseUp);
    connect(ImageLeft, &TFormMain::ImageLeftMouseDown, &TFormMain::ImageLeftMouseMove, &TFormMain::ImageLeftMouseUp);
    connect(ImageRight, &TFormMain::ImageRightMouseDown, &TFormMain::ImageRightMouseMove, &TFormMain::ImageRightMouseUp);
    connect(ImageBottomLeft, &TFormMain::ImageBottomLeftMouseDown, &TFormMain::ImageBottomLeftMouseMove,
            &TFormMain::ImageBottomLeftMouseUp);
    connect(ImageBottomCenter, &TFormMain::ImageBottomCenterMouseDown, &TFormMain::ImageBottomCenterMouseMove,
            &TFormMain::ImageBottomCenterMouseUp);
    connect(ImageBottomRight, &TFormMain::ImageBottomRightMouseDown, &TFormMain::ImageBottomRightMouseMove,
            &TFormMain::ImageBottomRightMouseUp);
}

// ---- Window modes ----------------------------------------------------------

void TFormMain::SetTopMost(bool on)
{
    // Besides the window's place in the stacking order this sets the flag that SetMaximized reads
    // to choose which saved bounds to use.
    OnTop = on;
    SetWindowPos(Handle(), on ? HWND_TOPMOST : HWND_NOTOPMOST, Left(), Top(), Width(), Height(), SWP_SHOWWINDOW);
}

// Enters or leaves the compact mode. The caller sets OnTop to the new value first, as
// ImageOnTopMouseUp does: SetMaximized(false) below runs before SetTopMost and picks the bounds to
// restore by that flag.
void TFormMain::SetOnTopMode(bool on)
{
    if (on) {
        // 1.
        MaximizedBeforeOnTop = Maximized;
        // A maximised window had its normal bounds saved when it was maximised. Saving them again
        // here would store the work area's size as the normal one.
        if (Maximized) {
            SetMaximized(false);
        } else {
            NormalLeft = Left();
            NormalTop = Top();
            NormalWidth = Width();
            NormalHeight = Height();
        }
        // 2.
        SetTopMost(true);
        // 3. Where the compact window was left last time.
        SetBounds(OnTopLeft != -1 ? OnTopLeft : Left(), OnTopTop != -1 ? OnTopTop : Top(), Width(), Height());
        // 4. One camera view, of the size it has now.
        const int viewWidth = PanelFrame1->Width(), viewHeight = PanelFrame1->Height();
        // Read before the single view is forced on; afterwards the button would be checked in
        // either case, and leaving the mode could not tell whether to go back to four views.
        SingleViewBeforeOnTop = RadioButtonSingle->Checked();
        RadioButtonSingle->SetChecked(true);
        PanelRight->SetVisible(false);
        PanelBottom->SetVisible(false);
        // 5.
        Constraints.MinWidth = OnTopMinWidth;
        SetWidth(viewWidth + 2 * FrameBorderWidth);
        // The minimum is lowered before the height is set, as for the width above; with the normal
        // 570 still in force a smaller height would not be reached.
        Constraints.MinHeight = OnTopMinHeight;
        SetHeight(viewHeight + FrameTopHeight + FrameBottomHeight);
        // 6.
        PanelFrame5->SetPopupMenu(PopupMenuFrame);
        return;
    }
    // 1.
    if (Maximized) {
        // OnTop is already false here, so this returns to the normal bounds. The compact window's
        // place was stored when it was maximised.
        SetMaximized(false);
    } else {
        // The place alone is kept for the next time; the size is worked out anew from the camera
        // view on each entry.
        OnTopTop = Top();
        OnTopLeft = Left();
    }
    // 2.
    SetTopMost(false);
    // 3. The normal bounds come back first also when the window returns to
    // maximised, so they are what maximising keeps for the next restore
    // (and not the compact window's).
    SetBounds(NormalLeft, NormalTop, NormalWidth, NormalHeight);
    // Runs after SetTopMost(false), so SetMaximized stores the bounds just restored in the Normal
    // fields and not in the OnTop ones.
    if (MaximizedBeforeOnTop) SetMaximized(true);
    // 4.
    if (!SingleViewBeforeOnTop) RadioButtonFour->SetChecked(true);
    // 5.
    PanelRight->SetVisible(true);
    PanelBottom->SetVisible(true);
    Constraints.MinWidth = kMinWidth;
    Constraints.MinHeight = kMinHeight;
    // The bounds are set once more so that the minimum restored just above is applied to them.
    SetBounds(Left(), Top(), Width(), Height());
    PanelFrame5->SetPopupMenu(nullptr);
}

// Fills the work area or returns to the bounds saved beforehand. Call it with true on a window
// that is not yet maximised: a second call would save the work area as the bounds to restore. The
// title and button handlers keep to this by passing !Maximized.
void TFormMain::SetMaximized(bool on)
{
    // The order of this array is tied to the cursors array further down, entry by entry; a picture
    // added or moved here needs the same change there.
    TImage* const edges[] = {ImageTopLeft,  ImageTopCenter, ImageTopRight,   ImageTitleLeft,    ImageTitleRight,
                             ImageLeft,     ImageRight,     ImageBottomLeft, ImageBottomCenter, ImageBottomRight};
    if (on) {
        // 1.
        Maximized = true;
        if (!OnTop) {
            // Saved before SetBounds replaces them, as nothing else remembers where the window
            // was.
            NormalLeft = Left();
            NormalTop = Top();
            NormalWidth = Width();
            NormalHeight = Height();
        } else {
            // The compact window has its own set, so maximising it leaves the normal window's
            // bounds untouched.
            OnTopLeft = Left();
            OnTopTop = Top();
            OnTopWidth = Width();
            OnTopHeight = Height();
        }
        // 2.
        const Rect area = WorkAreaBesideTaskbar();
        SetBounds(area.left, area.top, area.width, area.height);
        // 3.
        for (TImage* edge : edges) edge->SetCursor(crDefault);
        // The button shows what the next click does, so a maximised window gets the picture and
        // hint for going back.
        ImageWindowResize->Picture()->Assign(*ImageNormal->Picture());
        ImageWindowResize->SetHint("Normal");
        return;
    }
    // Cleared before the edges get their cursors back, since the edge functions test both.
    Maximized = false;
    if (OnTop) {
        // No on-top place yet (-1): the window stays where it is.
        SetBounds(OnTopLeft != -1 ? OnTopLeft : Left(), OnTopTop != -1 ? OnTopTop : Top(), OnTopWidth, OnTopHeight);
    } else {
        SetBounds(NormalLeft, NormalTop, NormalWidth, NormalHeight);
    }
    const TCursor cursors[] = {crSizeNWSE, crSizeNS,  crSizeNESW, crSizeNWSE, crSizeNESW,
                               crSizeWE,   crSizeWE,  crSizeNESW, crSizeNS,   crSizeNWSE};
    // The resize cursors do more than show: EdgeMouseDown refuses a picture with the default
    // cursor, so this loop is what turns resizing on again.
    for (size_t i = 0; i < std::size(edges); ++i) edges[i]->SetCursor(cursors[i]);
    ImageWindowResize->Picture()->Assign(*ImageMax->Picture());
    ImageWindowResize->SetHint("Maximize");
}

// ---- Picture buttons -------------------------------------------------------

void TFormMain::ImageOnTopMouseDown(TObject*, TMouseButton Button, TShiftState, int, int)
{
    PressPicture(ImageOnTop, Button);
}

// Toggles the on-top mode once the button is back in place.
void TFormMain::ImageOnTopMouseUp(TObject*, TMouseButton Button, TShiftState, int, int)
{
    if (!ReleasePicture(ImageOnTop, Button)) return;
    // Flipped before the call, because SetOnTopMode may reach SetMaximized, which already reads
    // the new mode.
    OnTop = !OnTop;
    SetOnTopMode(OnTop);
    // The face is chosen by the mode now in force: ImageAntiPin while on top, ImagePin otherwise.
    ImageOnTop->Picture()->Assign(*(OnTop ? ImageAntiPin : ImagePin)->Picture());
    ImageOnTop->SetHint(OnTop ? "Revert" : "On Top");
}

void TFormMain::ImageMinMouseDown(TObject*, TMouseButton Button, TShiftState, int, int)
{
    PressPicture(ImageMin, Button);
}

void TFormMain::ImageMinMouseUp(TObject*, TMouseButton Button, TShiftState, int, int)
{
    // Minimises through the application and not the form, which goes with the application's
    // minimise and restore events handled at the end.
    if (ReleasePicture(ImageMin, Button)) Application->Minimize();
}

void TFormMain::ImageWindowResizeMouseDown(TObject*, TMouseButton Button, TShiftState, int, int)
{
    PressPicture(ImageWindowResize, Button);
}

void TFormMain::ImageWindowResizeMouseUp(TObject*, TMouseButton Button, TShiftState, int, int)
{
    // A release of another button returns false and leaves the mode alone.
    if (ReleasePicture(ImageWindowResize, Button)) SetMaximized(!Maximized);
}

void TFormMain::ImageCloseMouseDown(TObject*, TMouseButton Button, TShiftState, int, int)
{
    PressPicture(ImageClose, Button);
}

void TFormMain::ImageCloseMouseUp(TObject*, TMouseButton Button, TShiftState, int, int)
{
    // Close goes through FormCloseQuery, which stops a running recording first and refuses a
    // second close while one is in progress.
    if (ReleasePicture(ImageClose, Button)) Close();
}

// ---- Moving by the title ---------------------------------------------------

void TFormMain::ImageTitleCenterDblClick(TObject*)
{
    SetMaximized(!Maximized);
    // The double click event comes before the mouse-down event of the same second press, so the
    // flag is waiting when ImageTitleCenterMouseDown runs. Without it, a double click that
    // restores the window would start a drag at once.
    TitleDoubleClicked = true;
}

// Starts a drag of the whole window for a left press on the title, unless the window is maximised.
void TFormMain::ImageTitleCenterMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y)
{
    // The press of a double click's second click: no drag.
    if (TitleDoubleClicked) {
        // Used up by one press, so the next ordinary press drags again.
        TitleDoubleClicked = false;
        return;
    }
    if (Button != mbLeft || Maximized) return;
    // The cursor of ImageTitleCenter marks the drag even when the press fell on the label or the
    // logo; the move and release handlers look at this one control.
    ImageTitleCenter->SetCursor(crSizeAll);
    DragX = X;
    DragY = Y;
}

void TFormMain::ImageTitleCenterMouseMove(TObject*, TShiftState, int X, int Y)
{
    if (ImageTitleCenter->Cursor() != crSizeAll) return;
    // With the window at 100, a press at X 50 and the pointer now at 60, the left edge goes to
    // 110. The pressed control moves along, so the pointer is at 50 again and DragX stays valid.
    SetBounds(Left() + X - DragX, Top() + Y - DragY, Width(), Height());
}

// Ends the drag for whichever button is released; without a drag it sets the cursor the title
// already has.
void TFormMain::ImageTitleCenterMouseUp(TObject*, TMouseButton, TShiftState, int, int)
{
    ImageTitleCenter->SetCursor(crDefault);
}

// ---- Resizing by the edges -------------------------------------------------

void TFormMain::ImageTitleLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageTitleLeftMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // A corner moves two sides in one step, and each is held at its own minimum, so the height can
    // still change once the width cannot.
    EdgeMouseMove(*this, Sender, X, Y, kLeftSide | kTopSide);
}

void TFormMain::ImageTitleLeftMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNWSE);
}

void TFormMain::ImageTitleRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageTitleRightMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // The top side shifts the window's position while the right side changes the width alone.
    EdgeMouseMove(*this, Sender, X, Y, kRightSide | kTopSide);
}

void TFormMain::ImageTitleRightMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNESW);
}

void TFormMain::ImageTopCenterMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageTopCenterMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // DragX was noted too, but without a left or right side in the mask the horizontal movement
    // has no effect.
    EdgeMouseMove(*this, Sender, X, Y, kTopSide);
}

void TFormMain::ImageTopCenterMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNS);
}

void TFormMain::ImageLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    // False because this edge moves sideways; the vertical position of the press is not needed.
    EdgeMouseDown(*this, Sender, Button, X, Y, false);
}

void TFormMain::ImageLeftMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    EdgeMouseMove(*this, Sender, X, Y, kLeftSide);
}

void TFormMain::ImageLeftMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeWE);
}

void TFormMain::ImageRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, false);
}

void TFormMain::ImageRightMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // The window's left edge stays in place and the width follows the pointer.
    EdgeMouseMove(*this, Sender, X, Y, kRightSide);
}

void TFormMain::ImageRightMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeWE);
}

void TFormMain::ImageBottomLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageBottomLeftMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // Pulling 20 to the left and 10 down gives dx -20 and dy 10: the left edge moves by -20, the
    // width grows by 20 and the height by 10.
    EdgeMouseMove(*this, Sender, X, Y, kLeftSide | kBottomSide);
}

void TFormMain::ImageBottomLeftMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNESW);
}

void TFormMain::ImageBottomCenterMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageBottomCenterMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    EdgeMouseMove(*this, Sender, X, Y, kBottomSide);
}

void TFormMain::ImageBottomCenterMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNS);
}

void TFormMain::ImageBottomRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y)
{
    EdgeMouseDown(*this, Sender, Button, X, Y, true);
}

void TFormMain::ImageBottomRightMouseMove(TObject* Sender, TShiftState, int X, int Y)
{
    // Neither side touches the window's position, so the top left corner stays fixed.
    EdgeMouseMove(*this, Sender, X, Y, kRightSide | kBottomSide);
}

void TFormMain::ImageBottomRightMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int)
{
    EdgeMouseUp(*this, Sender, crSizeNWSE);
}

// ---- The application's events ----------------------------------------------

void TFormMain::ApplicationMinimize(TObject*)
{
    if (Dying()) return;
    // Remembered so that ApplicationDeactivate leaves a minimised window alone; its SetWindowPos
    // call carries SWP_SHOWWINDOW.
    if (OnTop) OnTopMinimized = true;
}

void TFormMain::ApplicationRestore(TObject*)
{
    if (Dying() || !OnTop) return;
    // Cleared so that later deactivations raise the window again.
    OnTopMinimized = false;
    // Puts the window above the others again with its bounds unchanged.
    SetWindowPos(Handle(), HWND_TOPMOST, Left(), Top(), Width(), Height(), SWP_SHOWWINDOW);
}

void TFormMain::ApplicationDeactivate(TObject*)
{
    // Stays above the application that took the focus.
    if (Dying() || !OnTop || OnTopMinimized) return;
    SetWindowPos(Handle(), HWND_TOPMOST, Left(), Top(), Width(), Height(), SWP_SHOWWINDOW);
}
