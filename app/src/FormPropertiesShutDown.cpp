// The timed shutdown: armed by CheckBoxShutDown for the date of
// DateTimePickerDate and the time of DateTimePickerTime. In the last 30
// seconds the main window's PanelShutDown counts down with a beep a second
// and asks; "Yes" lets the target second shut the machine down, "No" or
// unticking disarms, and a count-down that reaches 0 unanswered shuts down.
//
// The machine goes down only after the count-down was shown for the armed
// target, and it is asked once per arming: a target that arrives unwarned
// (armed for the next second, or moved while armed) passes and disarms.
#include <cmath>

#include "FormMain.h"
#include "FormProperties.h"
#include "Globals.h"
#include "SystemCalls.h"

namespace {

constexpr double kMSecsPerDay = 24.0 * 60 * 60 * 1000;
constexpr long long kCountDownMSecs = 30 * 1000;
// A tick that comes this late still finds the target second: a busy
// moment must not let an answered shutdown pass unnoticed.
constexpr long long kLateTickSeconds = 2;

// Whole milliseconds, as the clock counts them (a day count in a double
// is not exact: 10 s may come out as 9.99999 s).
long long MSecs(TDateTime value) { return std::llround(value * kMSecsPerDay); }

// The second a moment (in milliseconds) falls in, as its
// 'YYYY-MM-DD HH:mm:ss' text names it.
long long WholeSeconds(long long ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

void TFormProperties::CheckBoxShutDownClick(TObject*)
{
    TimerShutDown->SetEnabled(CheckBoxShutDown->Checked());
    if (CheckBoxShutDown->Checked()) {
        FormMain->ShutDownAnswered = false;
        ShutDownWarned = false;
        ShutDownRequested = false;
    } else if (FormMain->PanelShutDown->Visible()) {
        FormMain->PanelShutDown->SetVisible(false);
    }
}

void TFormProperties::StopShutDownTimer()
{
    TimerShutDown->SetEnabled(false);
    FormMain->ShutDownConfirmed = true;
    FormMain->ShutDownAnswered = false;
    ShutDownWarned = false;
    ShutDownRequested = false;
}

void TFormProperties::TimerShutDownTimer(TObject*)
{
    // 1.
    if (!CheckBoxShutDown->Checked()) {
        StopShutDownTimer();
        return;
    }
    // 2. The target: the chosen date at the chosen time.
    DateTimePickerDate->SetDateTime(DateTimePickerDate->Date() + DateTimePickerTime->Time());
    const long long target = MSecs(DateTimePickerDate->DateTime());
    const long long now = MSecs(Now());
    TPanel* panel = FormMain->PanelShutDown;
    // 3. The target second has come (or just passed, for a late tick) and
    // "No" was not said.
    const long long late = WholeSeconds(now) - WholeSeconds(target);
    if (FormMain->ShutDownConfirmed && ShutDownWarned && !ShutDownRequested && late >= 0 && late <= kLateTickSeconds) {
        ShutDownRequested = true;
        ShutDownWindows();
    }
    // 4.
    if (target < now) {
        CheckBoxShutDown->SetChecked(false);
        StopShutDownTimer();
        return;
    }
    // 5. The last 30 seconds.
    if (target - kCountDownMSecs < now && now < target) {
        if (!FormMain->ShutDownAnswered) {
            TPanel* frame = FormMain->PanelFrame5;
            panel->SetLeft(frame->Left() + (frame->Width() - panel->Width()) / 2);
            panel->SetTop(frame->Top() + (frame->Height() - panel->Height()) / 2);
            panel->SetVisible(true);
            panel->BringToFront();
            MessageBeep(MB_OK);
            ShutDownWarned = true;
        }
        if (panel->Visible()) {
            // Whole seconds left, truncated.
            const std::string seconds = IntToStr((target - now) / 1000);
            FormMain->LabelShutSeconds->SetCaption(seconds);
            if (seconds == "0" && !ShutDownRequested) {
                ShutDownRequested = true;
                ShutDownWindows();
            }
        }
        return;
    }
    // 6. The target moved away again: a new count-down will come.
    if (target - kCountDownMSecs > now) {
        panel->SetVisible(false);
        ShutDownWarned = false;
    }
}

bool TFormProperties::ShutDownWindows()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges{};
    LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    const bool enabled = GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    if (!enabled) return false;
    return ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0) != FALSE;
}
