// The main window's own frame: resizing by the edge pictures with the
// minimum sizes, moving by the title, maximising to the work area beside the
// task bar, the on-top mode, the picture buttons and the application's
// events. Mouse input goes to the pictures' widgets as the window system
// delivers it (press, release, and for a second click a double click).
#include <array>
#include <optional>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>

#include "app_fixture.h"
#include "win32/display.h"
#include "win32/window.h"

namespace camward_test {
namespace {

using Box = std::array<int, 4>;

Box Bounds(const TControl* c) { return {c->Left(), c->Top(), c->Width(), c->Height()}; }

void Mouse(TControl* control, QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::LeftButton)
{
    // A move carries the held button in `buttons`; a release carries none.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    const QPointF local(x, y);
    QMouseEvent event(type, local, control->Widget()->mapToGlobal(local),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(control->Widget(), &event);
}
void Press(TControl* c, int x, int y, Qt::MouseButton b = Qt::LeftButton) { Mouse(c, QEvent::MouseButtonPress, x, y, b); }
void Release(TControl* c, int x, int y, Qt::MouseButton b = Qt::LeftButton)
{
    Mouse(c, QEvent::MouseButtonRelease, x, y, b);
}
void MoveTo(TControl* c, int x, int y) { Mouse(c, QEvent::MouseMove, x, y); }
// The user's click on a picture: the press and the release go to whatever
// the window shows at the picture's centre. Returns the widget hit.
QWidget* ClickWhereShown(TControl* picture)
{
    QWidget* window = FormMain->Widget();
    const QPoint centre = picture->Widget()->mapTo(window, QPoint(picture->Width() / 2, picture->Height() / 2));
    QWidget* target = window->childAt(centre);
    if (target == nullptr) return nullptr;
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const QPointF local = target->mapFrom(window, centre);
        QMouseEvent event(type, local, target->mapToGlobal(local), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(),
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    return target;
}
void ClickPicture(TControl* c)
{
    Press(c, 8, 8);
    Release(c, 8, 8);
}

class Frame : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // The frame's pictures as the build puts them beside the program.
        fs::copy(fs::path(BuildDir()) / "bin" / "Frame", exeDir_ / "Frame", fs::copy_options::recursive);
        win32::SetScreenSize(1024, 768);
        win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    }

    static bool TopMost()
    {
        const bool form = static_cast<TForm*>(FormMain)->TopMost();
        const bool window = (GetWindowLongA(FormMain->Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        const bool widget = FormMain->Widget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        EXPECT_EQ(form, window);
        EXPECT_EQ(form, widget);
        return form;
    }
    // Something else pushes the window out of the top-most band.
    static void PushedDown()
    {
        SetWindowPos(FormMain->Handle(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ASSERT_FALSE(TopMost());
    }
    static bool Shows(TImage* image, TImage* holder)
    {
        return !holder->Picture()->Empty() && image->Picture()->Image() == holder->Picture()->Image();
    }
    static bool FourView()
    {
        return FormMain->RadioButtonFour->Checked() && FormMain->PanelRight->Visible() &&
               FormMain->PanelBottom->Visible();
    }
};

// Every picture of the frame comes from its file; the two buttons with two
// faces start with the pin and the maximise pictures; the strips know the
// frame's sizes. An unreadable picture leaves its place blank and the window
// still starts.
TEST_F(Frame, PicturesAndSizesAtConstruction)
{
    std::ofstream(exeDir_ / "Frame" / "Close.bmp", std::ios::trunc) << "BMnot a bitmap";
    fs::remove(exeDir_ / "Frame" / "Min.bmp");
    Start();
    for (TImage* image : {FormMain->ImageTopLeft, FormMain->ImageTopCenter, FormMain->ImageTopRight,
                          FormMain->ImageTitleLeft, FormMain->ImageTitleCenter, FormMain->ImageTitleRight,
                          FormMain->ImageLogo, FormMain->ImageTitleBlock, FormMain->ImageButtonArea,
                          FormMain->ImageLeft, FormMain->ImageRight, FormMain->ImageBottomLeft,
                          FormMain->ImageBottomCenter, FormMain->ImageBottomRight})
        EXPECT_FALSE(image->Picture()->Empty()) << image->Name;
    EXPECT_TRUE(Shows(FormMain->ImageOnTop, FormMain->ImagePin));
    EXPECT_TRUE(Shows(FormMain->ImageWindowResize, FormMain->ImageMax));
    EXPECT_FALSE(FormMain->ImagePin->Picture()->Image() == FormMain->ImageAntiPin->Picture()->Image());
    EXPECT_TRUE(FormMain->ImageClose->Picture()->Empty());
    EXPECT_TRUE(FormMain->ImageMin->Picture()->Empty());
    EXPECT_EQ(FormMain->ImageOnTop->Hint(), "On Top");
    EXPECT_EQ(FormMain->ImageMin->Hint(), "Minimize");
    EXPECT_EQ(FormMain->ImageWindowResize->Hint(), "Maximize");
    EXPECT_EQ(FormMain->ImageClose->Hint(), "Close");
    EXPECT_EQ(FormMain->LabelTitle->Caption(), "Lantern Surveillance");
    EXPECT_EQ((std::array{FormMain->FrameBorderWidth, FormMain->FrameTopHeight, FormMain->FrameBottomHeight}),
              (std::array{4, 22, 4}));
    EXPECT_EQ(FormMain->OnTopMinWidth, 2 * 4 + FormMain->PanelCenter->Width() / 2);
    EXPECT_EQ(FormMain->OnTopMinHeight, FormMain->PanelCenter->Height() / 2 + 22 + 4);
    EXPECT_EQ((std::array{FormMain->OnTopLeft, FormMain->OnTopTop}), (std::array{-1, -1}));
    EXPECT_FALSE(FormMain->OnTop || FormMain->Maximized || FormMain->TitleDoubleClicked);
}

struct EdgeCase {
    TImage* TFormMain::*picture;
    TCursor cursor;
    // Per pixel of mouse movement: left and width follow X, top and height Y.
    int left, top, width, height;
};
const EdgeCase kEdges[] = {
    {&TFormMain::ImageLeft, crSizeWE, 1, 0, -1, 0},
    {&TFormMain::ImageRight, crSizeWE, 0, 0, 1, 0},
    {&TFormMain::ImageTopCenter, crSizeNS, 0, 1, 0, -1},
    {&TFormMain::ImageBottomCenter, crSizeNS, 0, 0, 0, 1},
    {&TFormMain::ImageTitleLeft, crSizeNWSE, 1, 1, -1, -1},
    {&TFormMain::ImageTopLeft, crSizeNWSE, 1, 1, -1, -1},
    {&TFormMain::ImageTitleRight, crSizeNESW, 0, 1, 1, -1},
    {&TFormMain::ImageTopRight, crSizeNESW, 0, 1, 1, -1},
    {&TFormMain::ImageBottomLeft, crSizeNESW, 1, 0, -1, 1},
    {&TFormMain::ImageBottomRight, crSizeNWSE, 0, 0, 1, 1},
};

// Each edge picture moves its sides by the mouse's movement, its cursor
// showing the resize under way (default) and idle (its resize cursor).
TEST_F(Frame, EdgePicturesResizeByTheirTable)
{
    Start();
    const int dx = -15, dy = -11;
    for (const EdgeCase& edge : kEdges) {
        TImage* picture = FormMain->*edge.picture;
        FormMain->SetBounds(100, 80, 900, 650);
        EXPECT_EQ(picture->Cursor(), edge.cursor) << picture->Name;
        Press(picture, 2, 1);
        EXPECT_EQ(picture->Cursor(), crDefault) << picture->Name;
        MoveTo(picture, 2 + dx, 1 + dy);
        Release(picture, 2 + dx, 1 + dy);
        EXPECT_EQ(picture->Cursor(), edge.cursor) << picture->Name;
        EXPECT_EQ(Bounds(FormMain),
                  (Box{100 + edge.left * dx, 80 + edge.top * dy, 900 + edge.width * dx, 650 + edge.height * dy}))
            << picture->Name;
        // Idle again: a move without a press changes nothing.
        MoveTo(picture, 40, 40);
        EXPECT_EQ(Bounds(FormMain),
                  (Box{100 + edge.left * dx, 80 + edge.top * dy, 900 + edge.width * dx, 650 + edge.height * dy}))
            << picture->Name;
    }
    // Only the left button resizes.
    FormMain->SetBounds(100, 80, 900, 650);
    Press(FormMain->ImageRight, 2, 1, Qt::RightButton);
    EXPECT_EQ(FormMain->ImageRight->Cursor(), crSizeWE);
    MoveTo(FormMain->ImageRight, 40, 1);
    EXPECT_EQ(Bounds(FormMain), (Box{100, 80, 900, 650}));
}

// Dragged far inwards, every edge stops at the minimum size (800 x 570, and
// the smaller on-top minimum in that mode) while the opposite sides stay
// where they were: the window does not slide on.
TEST_F(Frame, EdgesStopAtTheMinimumSize)
{
    Start();
    for (const EdgeCase& edge : kEdges) {
        TImage* picture = FormMain->*edge.picture;
        FormMain->SetBounds(100, 80, 900, 650);
        // Inwards: the left and top sides move right and down, the others back.
        const int dx = edge.left ? 300 : -300, dy = edge.top ? 300 : -300;
        Press(picture, 2, 1);
        MoveTo(picture, 2 + dx, 1 + dy);
        Release(picture, 2 + dx, 1 + dy);
        Box expected{100, 80, 900, 650};
        if (edge.width) expected[2] = 800;
        if (edge.height) expected[3] = 570;
        if (edge.left) expected[0] = 100 + 900 - 800;  // the right side stays at 1000
        if (edge.top) expected[1] = 80 + 650 - 570;    // the bottom side stays at 730
        EXPECT_EQ(Bounds(FormMain), expected) << picture->Name;
    }
    ClickPicture(FormMain->ImageOnTop);
    const Box compact = Bounds(FormMain);
    Press(FormMain->ImageTopLeft, 2, 1);
    MoveTo(FormMain->ImageTopLeft, 502, 501);
    Release(FormMain->ImageTopLeft, 502, 501);
    EXPECT_EQ(Bounds(FormMain), (Box{compact[0] + compact[2] - FormMain->OnTopMinWidth,
                                     compact[1] + compact[3] - FormMain->OnTopMinHeight, FormMain->OnTopMinWidth,
                                     FormMain->OnTopMinHeight}));
}

// Maximise by the button with the task bar at each edge (and none, and one
// reaching past the screen's edges as the system's own does): the window
// covers the screen less the task bar, the edges stop resizing, the button
// shows the restore picture; restoring gives back the bounds before.
TEST_F(Frame, MaximiseBesideTheTaskbarAndRestore)
{
    Start();
    struct Case {
        const char* where;
        int screenWidth, screenHeight;
        std::optional<RECT> bar;
        Box expected;
        bool sameAsSystem;
    } cases[] = {
        {"bottom", 1024, 768, RECT{0, 738, 1024, 768}, {0, 0, 1024, 738}, true},
        {"top", 1024, 768, RECT{0, 0, 1024, 30}, {0, 30, 1024, 738}, true},
        {"left", 1024, 768, RECT{0, 0, 60, 768}, {60, 0, 964, 768}, true},
        {"right", 1024, 768, RECT{964, 0, 1024, 768}, {0, 0, 964, 768}, true},
        {"right, larger screen", 1280, 1024, RECT{1180, 0, 1280, 1024}, {0, 0, 1180, 1024}, true},
        {"none", 1024, 768, std::nullopt, {0, 0, 1024, 768}, true},
        // Its height counts from -2: the area is two pixels shorter than the
        // system's, but on the screen and beside the task bar.
        {"top, past the edges", 1024, 768, RECT{-2, -2, 1026, 30}, {0, 32, 1024, 736}, false},
    };
    for (const Case& c : cases) {
        win32::SetScreenSize(c.screenWidth, c.screenHeight);
        win32::SetTaskbarRect(c.bar);
        FormMain->SetBounds(70, 60, 850, 620);
        ClickPicture(FormMain->ImageWindowResize);
        EXPECT_TRUE(FormMain->Maximized) << c.where;
        EXPECT_EQ(Bounds(FormMain), c.expected) << c.where;
        if (c.sameAsSystem) {
            const RECT area = win32::WorkArea();
            EXPECT_EQ(Bounds(FormMain), (Box{area.left, area.top, area.right - area.left, area.bottom - area.top}))
                << c.where;
        }
        EXPECT_EQ(FormMain->ImageWindowResize->Hint(), "Normal");
        EXPECT_TRUE(Shows(FormMain->ImageWindowResize, FormMain->ImageNormal));
        for (const EdgeCase& edge : kEdges) EXPECT_EQ((FormMain->*edge.picture)->Cursor(), crDefault);
        ClickPicture(FormMain->ImageWindowResize);
        EXPECT_FALSE(FormMain->Maximized);
        EXPECT_EQ(Bounds(FormMain), (Box{70, 60, 850, 620})) << c.where;
        EXPECT_EQ(FormMain->ImageWindowResize->Hint(), "Maximize");
        EXPECT_TRUE(Shows(FormMain->ImageWindowResize, FormMain->ImageMax));
        for (const EdgeCase& edge : kEdges) EXPECT_EQ((FormMain->*edge.picture)->Cursor(), edge.cursor);
    }
}

// While maximised neither an edge nor the title moves or resizes the window,
// and a click on an edge does not bring its resize cursor back.
TEST_F(Frame, MaximisedWindowStaysPut)
{
    Start();
    FormMain->SetMaximized(true);
    const Box maximised = Bounds(FormMain);
    for (const EdgeCase& edge : kEdges) {
        TImage* picture = FormMain->*edge.picture;
        Press(picture, 2, 1);
        MoveTo(picture, 40, 30);
        Release(picture, 40, 30);
        EXPECT_EQ(Bounds(FormMain), maximised) << picture->Name;
        EXPECT_EQ(picture->Cursor(), crDefault) << picture->Name;
    }
    for (TControl* title : std::initializer_list<TControl*>{FormMain->ImageTitleCenter, FormMain->LabelTitle}) {
        Press(title, 10, 5);
        EXPECT_EQ(FormMain->ImageTitleCenter->Cursor(), crDefault);
        MoveTo(title, 60, 45);
        Release(title, 60, 45);
        EXPECT_EQ(Bounds(FormMain), maximised);
    }
}

// The title and the pictures on it move the window while the left button
// holds them; ImageTitleCenter's cursor shows the move.
TEST_F(Frame, TitleDragMovesTheWindow)
{
    Start();
    FormMain->SetBounds(100, 80, 801, 570);
    int left = 100, top = 80;
    for (TControl* title : std::initializer_list<TControl*>{FormMain->ImageTitleCenter, FormMain->LabelTitle,
                                                            FormMain->ImageLogo, FormMain->ImageTitleBlock,
                                                            FormMain->ImageButtonArea}) {
        Press(title, 10, 5);
        EXPECT_EQ(FormMain->ImageTitleCenter->Cursor(), crSizeAll) << title->Name;
        MoveTo(title, 40, 25);
        left += 30;
        top += 20;
        EXPECT_EQ(Bounds(FormMain), (Box{left, top, 801, 570})) << title->Name;
        Release(title, 40, 25);
        EXPECT_EQ(FormMain->ImageTitleCenter->Cursor(), crDefault);
        MoveTo(title, 90, 90);
        EXPECT_EQ(Bounds(FormMain), (Box{left, top, 801, 570})) << title->Name;
    }
    Press(FormMain->ImageTitleCenter, 10, 5, Qt::RightButton);
    MoveTo(FormMain->ImageTitleCenter, 40, 25);
    EXPECT_EQ(Bounds(FormMain), (Box{left, top, 801, 570}));
}

// A double click on the title maximises, and again restores; the press of
// the second click starts no drag, so the mouse moving on with the button
// held leaves the window where it is.
TEST_F(Frame, TitleDoubleClickTogglesWithoutDragging)
{
    Start();
    FormMain->SetBounds(100, 80, 801, 570);
    TControl* title = FormMain->ImageTitleCenter;
    auto doubleClickAndDrag = [&] {
        Press(title, 10, 5);
        Release(title, 10, 5);
        Mouse(title, QEvent::MouseButtonDblClick, 10, 5);
        EXPECT_FALSE(FormMain->TitleDoubleClicked);  // the press that came with it was swallowed
        MoveTo(title, 70, 55);
        Release(title, 70, 55);
    };
    doubleClickAndDrag();
    EXPECT_TRUE(FormMain->Maximized);
    EXPECT_EQ(Bounds(FormMain), (Box{0, 0, 1024, 738}));
    doubleClickAndDrag();
    EXPECT_FALSE(FormMain->Maximized);
    EXPECT_EQ(Bounds(FormMain), (Box{100, 80, 801, 570}));
    EXPECT_EQ(FormMain->ImageTitleCenter->Cursor(), crDefault);
    // A double click seen by the handlers without its second press leaves
    // the next press to be swallowed, and only that one.
    FormMain->ImageTitleCenterDblClick(title);
    EXPECT_TRUE(FormMain->TitleDoubleClicked);
    FormMain->SetMaximized(false);
    Press(title, 10, 5);
    MoveTo(title, 30, 5);
    Release(title, 30, 5);
    EXPECT_EQ(Bounds(FormMain), (Box{100, 80, 801, 570}));
    Press(title, 10, 5);
    MoveTo(title, 30, 5);
    Release(title, 30, 5);
    EXPECT_EQ(Bounds(FormMain), (Box{120, 80, 801, 570}));
}

// The picture buttons sink a pixel under the left button and act when it
// comes up; the other buttons do nothing.
TEST_F(Frame, PictureButtonsSinkAndAct)
{
    Start();
    int queries = 0;
    FormMain->OnCloseQuery = [&](TObject*, bool& canClose) {
        ++queries;
        canClose = false;
    };
    auto nothingDone = [&] {
        return !FormMain->OnTop && !FormMain->Maximized && !Application->Minimized() && queries == 0;
    };
    TImage* const buttons[] = {FormMain->ImageOnTop, FormMain->ImageMin, FormMain->ImageWindowResize,
                               FormMain->ImageClose};
    for (TImage* button : buttons) {
        const Box at = Bounds(button);
        Press(button, 8, 8, Qt::RightButton);
        Release(button, 8, 8, Qt::RightButton);
        Press(button, 8, 8, Qt::MiddleButton);
        Release(button, 8, 8, Qt::MiddleButton);
        EXPECT_EQ(Bounds(button), at) << button->Name;
        EXPECT_TRUE(nothingDone()) << button->Name;
        Press(button, 8, 8);
        EXPECT_EQ(Bounds(button), (Box{at[0] + 1, at[1] + 1, 16, 16})) << button->Name;
        EXPECT_TRUE(nothingDone()) << button->Name;  // the press only sinks it
        Release(button, 8, 8);
        EXPECT_EQ(Bounds(button), at) << button->Name;
        if (button == FormMain->ImageOnTop) {
            EXPECT_TRUE(FormMain->OnTop);
            ClickPicture(button);
            EXPECT_FALSE(FormMain->OnTop);
        } else if (button == FormMain->ImageMin) {
            EXPECT_TRUE(Application->Minimized());
            EXPECT_TRUE(FormMain->Widget()->isMinimized());
            Application->Restore();
        } else if (button == FormMain->ImageWindowResize) {
            EXPECT_TRUE(FormMain->Maximized);
            ClickPicture(button);
            EXPECT_FALSE(FormMain->Maximized);
        } else {
            EXPECT_EQ(queries, 1);  // the window's close path ran
        }
    }
}

// From the four-camera view the on-top mode shows one camera in a compact
// window above all others, with the camera menu on the video; leaving it
// returns to the four views at the earlier size and place; the next entry
// reopens the compact window where it was left.
TEST_F(Frame, OnTopModeInAndOut)
{
    Start();
    const Box normal{60, 50, 820, 600};
    FormMain->SetBounds(normal[0], normal[1], normal[2], normal[3]);
    ASSERT_TRUE(FourView());
    const int viewWidth = FormMain->PanelFrame1->Width(), viewHeight = FormMain->PanelFrame1->Height();
    const Box compact{60, 50, std::max(viewWidth + 8, FormMain->OnTopMinWidth),
                      std::max(viewHeight + 26, FormMain->OnTopMinHeight)};

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_TRUE(FormMain->OnTop);
    EXPECT_TRUE(TopMost());
    EXPECT_EQ(Bounds(FormMain), compact);
    EXPECT_EQ((std::array{FormMain->Constraints.MinWidth, FormMain->Constraints.MinHeight}),
              (std::array{FormMain->OnTopMinWidth, FormMain->OnTopMinHeight}));
    EXPECT_TRUE(FormMain->RadioButtonSingle->Checked());
    EXPECT_FALSE(FormMain->PanelRight->Visible());
    EXPECT_FALSE(FormMain->PanelBottom->Visible());
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5),
              (Box{0, 0, FormMain->PanelCenter->Width(), FormMain->PanelCenter->Height()}));
    EXPECT_EQ(FormMain->PanelCenter->Width(), compact[2] - 8);
    EXPECT_EQ(FormMain->PanelFrame5->PopupMenu(), FormMain->PopupMenuFrame);
    EXPECT_EQ(FormMain->ImageOnTop->Hint(), "Revert");
    EXPECT_TRUE(Shows(FormMain->ImageOnTop, FormMain->ImageAntiPin));

    // A right click on the video opens the camera menu; its items work.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(20, 20), QPoint(100, 100));
    QApplication::sendEvent(FormMain->PanelFrame5->Widget(), &menuEvent);
    EXPECT_TRUE(FormMain->PopupMenuFrame->Menu()->isVisible());
    FormMain->PopupMenuFrame->Menu()->hide();
    FormMain->MenuCamera2->Action()->trigger();
    EXPECT_EQ(FormMain->CurrentCamera, FormMain->SpeedButtonCamera2);
    // Windows opened from the menu join the top-most band.
    FormMain->MenuOptions->Action()->trigger();
    EXPECT_TRUE(FormProperties->TopMost());

    // Moved by its title, then left.
    Press(FormMain->ImageTitleCenter, 10, 5);
    MoveTo(FormMain->ImageTitleCenter, 150, 105);
    Release(FormMain->ImageTitleCenter, 150, 105);
    const Box moved{compact[0] + 140, compact[1] + 100, compact[2], compact[3]};
    ASSERT_EQ(Bounds(FormMain), moved);
    ClickPicture(FormMain->ImageOnTop);
    EXPECT_FALSE(FormMain->OnTop);
    EXPECT_FALSE(TopMost());
    EXPECT_EQ(Bounds(FormMain), normal);
    EXPECT_TRUE(FourView());
    EXPECT_EQ(Bounds(FormMain->PanelVideoBase5), Bounds(FormMain->PanelVideoBase2));
    EXPECT_EQ((std::array{FormMain->Constraints.MinWidth, FormMain->Constraints.MinHeight}), (std::array{800, 570}));
    EXPECT_EQ(FormMain->PanelFrame5->PopupMenu(), nullptr);
    EXPECT_EQ(FormMain->ImageOnTop->Hint(), "On Top");
    EXPECT_TRUE(Shows(FormMain->ImageOnTop, FormMain->ImagePin));

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_EQ(Bounds(FormMain), moved);
    ClickPicture(FormMain->ImageOnTop);
    // Single view chosen before: it stays single.
    FormMain->RadioButtonSingle->SetChecked(true);
    ClickPicture(FormMain->ImageOnTop);
    ClickPicture(FormMain->ImageOnTop);
    EXPECT_TRUE(FormMain->RadioButtonSingle->Checked());
    EXPECT_TRUE(FormMain->PanelRight->Visible());
}

// The compact on-top window is narrow: its title's buttons are still what
// a click there reaches (not the title, which would drag the window), so
// the mode can be left and the window minimised from its own buttons.
TEST_F(Frame, OnTopWindowsOwnButtonsAnswerClicks)
{
    Start();
    FormMain->SetBounds(60, 50, 820, 600);
    ASSERT_EQ(ClickWhereShown(FormMain->ImageOnTop), FormMain->ImageOnTop->Widget());
    ASSERT_TRUE(FormMain->OnTop);
    const Box compact = Bounds(FormMain);
    ASSERT_LT(compact[2], 500);
    for (TImage* button : {FormMain->ImageOnTop, FormMain->ImageMin, FormMain->ImageWindowResize, FormMain->ImageClose}) {
        const QPoint centre = button->Widget()->mapTo(FormMain->Widget(), QPoint(8, 8));
        EXPECT_EQ(FormMain->Widget()->childAt(centre), button->Widget()) << button->Name;
    }
    EXPECT_EQ(ClickWhereShown(FormMain->ImageMin), FormMain->ImageMin->Widget());
    EXPECT_TRUE(Application->Minimized());
    Application->Restore();
    EXPECT_TRUE(FormMain->OnTop);
    EXPECT_EQ(Bounds(FormMain), compact);
    EXPECT_EQ(ClickWhereShown(FormMain->ImageOnTop), FormMain->ImageOnTop->Widget());
    EXPECT_FALSE(FormMain->OnTop);
    EXPECT_EQ(Bounds(FormMain), (Box{60, 50, 820, 600}));
}

// Entering the on-top mode while maximised and leaving it ends maximised;
// restoring then gives back the bounds from before the first maximise (not
// the compact window's). The first compact window opens at the work area's
// corner, beside a task bar at the top.
TEST_F(Frame, OnTopFromMaximisedReturnsMaximised)
{
    win32::SetTaskbarRect(RECT{0, 0, 1024, 30});
    Start();
    const Box normal{90, 70, 810, 580};
    FormMain->SetBounds(normal[0], normal[1], normal[2], normal[3]);
    ClickPicture(FormMain->ImageWindowResize);
    ASSERT_EQ(Bounds(FormMain), (Box{0, 30, 1024, 738}));

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_TRUE(FormMain->OnTop);
    EXPECT_FALSE(FormMain->Maximized);
    EXPECT_TRUE(TopMost());
    EXPECT_EQ(Bounds(FormMain), (Box{0, 30, FormMain->OnTopMinWidth, FormMain->OnTopMinHeight}));
    EXPECT_EQ(FormMain->ImageWindowResize->Hint(), "Maximize");

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_FALSE(FormMain->OnTop);
    EXPECT_FALSE(TopMost());
    EXPECT_TRUE(FormMain->Maximized);
    EXPECT_EQ(Bounds(FormMain), (Box{0, 30, 1024, 738}));
    EXPECT_EQ(FormMain->ImageWindowResize->Hint(), "Normal");
    EXPECT_TRUE(FourView());

    ClickPicture(FormMain->ImageWindowResize);
    EXPECT_EQ(Bounds(FormMain), normal);
}

// Maximised in on-top mode the window stays top-most; leaving the mode then
// restores the normal window, and the next entry reopens the compact window
// as it was before the maximise.
TEST_F(Frame, MaximiseWhileOnTopThenLeave)
{
    Start();
    const Box normal{40, 30, 800, 570};
    FormMain->SetBounds(normal[0], normal[1], normal[2], normal[3]);
    ClickPicture(FormMain->ImageOnTop);
    FormMain->SetBounds(300, 200, FormMain->Width() + 40, FormMain->Height() + 30);
    const Box compact = Bounds(FormMain);

    ClickPicture(FormMain->ImageWindowResize);
    EXPECT_TRUE(FormMain->Maximized);
    EXPECT_TRUE(TopMost());
    EXPECT_EQ(Bounds(FormMain), (Box{0, 0, 1024, 738}));
    EXPECT_EQ((std::array{FormMain->OnTopLeft, FormMain->OnTopTop, FormMain->OnTopWidth, FormMain->OnTopHeight}),
              compact);

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_FALSE(FormMain->OnTop || FormMain->Maximized);
    EXPECT_FALSE(TopMost());
    EXPECT_EQ(Bounds(FormMain), normal);
    EXPECT_TRUE(FourView());

    ClickPicture(FormMain->ImageOnTop);
    EXPECT_EQ((std::array{FormMain->Left(), FormMain->Top()}), (std::array{compact[0], compact[1]}));
    // Maximised and restored within the mode: the compact bounds come back.
    FormMain->SetBounds(compact[0], compact[1], compact[2], compact[3]);
    ClickPicture(FormMain->ImageWindowResize);
    ClickPicture(FormMain->ImageWindowResize);
    EXPECT_EQ(Bounds(FormMain), compact);
    EXPECT_TRUE(TopMost());
}

// In on-top mode the window goes back above the others when the application
// is restored and whenever another application takes the focus, but not
// while it is minimised; outside the mode these events change nothing.
TEST_F(Frame, ApplicationEventsKeepTheOnTopWindowAbove)
{
    Start();
    Application->OnDeactivate(Application);
    Application->Minimize();
    EXPECT_FALSE(FormMain->OnTopMinimized);
    Application->Restore();
    EXPECT_FALSE(TopMost());

    ClickPicture(FormMain->ImageOnTop);
    PushedDown();
    Application->OnDeactivate(Application);
    EXPECT_TRUE(TopMost());

    ClickPicture(FormMain->ImageMin);
    EXPECT_TRUE(FormMain->OnTopMinimized);
    PushedDown();
    Application->OnDeactivate(Application);
    EXPECT_FALSE(TopMost());

    Application->Restore();
    EXPECT_FALSE(FormMain->OnTopMinimized);
    EXPECT_TRUE(TopMost());
    EXPECT_FALSE(FormMain->Widget()->isMinimized());

    // Left again: nothing puts it back on top.
    ClickPicture(FormMain->ImageOnTop);
    Application->OnDeactivate(Application);
    Application->Minimize();
    Application->Restore();
    EXPECT_FALSE(TopMost());
}

}  // namespace
}  // namespace camward_test
