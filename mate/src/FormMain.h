// CamWardMate's main window: the schedule list and editor it shares with
// CamWard (TScheduleEditorForm, with the mate's texts, captions and editor
// differences), the tray icon and its menu, the one-second poll
// that starts CamWard when a reservation is due, and the mate's side of
// the window messages with CamWard. The window lives in the tray: closing
// or minimising it only hides it until the user chooses "Exit".
#pragma once

#include <memory>
#include <string>

#include "ScheduleEditorForm.h"
#include "bde/dbtables.h"
#include "vcl/shellapi.h"
#include "vcl/vcl.h"
#include "win32/message.h"

// The tray icon's callback message: the first private message + 100.
inline constexpr UINT WM_TRAYICON = WM_USER + 100;
inline constexpr UINT kTrayIconId = 1;
// How long a started CamWard has to announce itself before the start counts
// as failed and a due reservation may start it again.
inline constexpr DWORD kLaunchConfirmMs = 30000;

class TFormMain : public TScheduleEditorForm {
public:
    explicit TFormMain(TComponent* owner);
    ~TFormMain() override;

    // ---- Controls -----------------------------------------------------------
    TToolBar* ToolBarMain;
    TToolButton* ToolButtonCamWard;

    TQuery* QuerySchedule;
    TImage* ImageTray;
    TPopupMenu* PopupMenuMain;
    TMenuItem* MenuShow;
    TMenuItem* MenuLaunch;
    TMenuItem* MenuLine;
    TMenuItem* MenuExit;
    TTimer* TimerScheduleRecord;
    TTimer* TimerAddTrayIcon;

    // ---- State --------------------------------------------------------------
    // CamWard is known to run: started by this program (until the start
    // proves failed) or announced by CamWard itself.
    bool CamWardRunning = false;
    // The user or the system asked the program to end; until then closing
    // the window only hides it.
    bool Exiting = false;
    // The poll started CamWard for a reservation: it is closed once its
    // recordings are over.
    bool LaunchedForSchedule = false;
    bool TrayIconAdded = false;
    // The window belongs in the tray (put away at the start, by the close
    // or minimise box, or by a launch of CamWard) until the user shows it.
    // Without a tray it stays shown (at the start) or minimised instead, and
    // goes into the tray once there is one.
    bool InTray = false;
    HWND CamWardWindow = nullptr;
    UINT CamWardLaunchedMsg = 0;
    UINT MateLaunchedMsg = 0;
    // A start of CamWard that has not announced itself yet, and when it
    // was made (tick count).
    bool LaunchPending = false;
    DWORD LaunchTick = 0;

    // The texts besides the editor's, filled by LoadMessageTexts.
    std::string TextChannelEmpty;
    std::string TextYes;
    std::string TextNo;
    std::string TextDeleteTrayFailed;

    // ---- Operations -----------------------------------------------------------
    void LaunchCamWard();
    void CloseRunningCamWard();
    void ReloadSettings();
    bool AddTrayIcon();
    void LoadMessageTexts();
    // Puts the window away: hidden in the tray, or without a tray minimised
    // when `minimiseWithoutTray` (else left as it is).
    void HideIntoTray(bool minimiseWithoutTray);
    // The user asks for the window: shown, and no longer put away.
    void ShowFromTray();
    // Notices a tray that went (its icon with it): the window is shown in
    // its place, and the icon is added again once a tray is back.
    void CheckTrayIcon();

    // ---- Handlers ---------------------------------------------------------------
    void FormCreate(TObject* Sender);
    void FormShow(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void FormDestroy(TObject* Sender);
    void TimerScheduleRecordTimer(TObject* Sender);
    void TimerAddTrayIconTimer(TObject* Sender);
    void MenuShowClick(TObject* Sender);
    void MenuLaunchClick(TObject* Sender);
    void MenuExitClick(TObject* Sender);
    void PopupMenuMainPopup(TObject* Sender);
    void ToolButtonCamWardClick(TObject* Sender);

    // ---- Messages -----------------------------------------------------------------
    // The window's messages after MainWindowProc: the system command and the
    // tray callback to their handlers, the rest to the default handling.
    using TForm::Dispatch;
    void Dispatch(TMessage& Message);
    void WndProc(TMessage& Message) override;
    void WMSysCommand(TMessage& Message);
    void WMTrayIcon(TMessage& Message);
    void MainWindowProc(TMessage& Message);
    bool ApplicationHook(TMessage& Message);

protected:
    void ApplyMinimumInterval() override;
    void CprsFormatChosen() override;
    void SelectionCleared() override;

private:
    void CreateControls();
    void ConnectEvents();
    // CamWard has gone, by its word or otherwise: forget it and reload.
    void ForgetCamWard();
    // A started CamWard that never announced itself, or one whose window
    // has vanished without a word, is no longer counted as running.
    void CheckCamWard();
    // Whether CamWard still has a reservation to record now: a row whose
    // window is open that is waiting, recording, or was started (a once row
    // is finished in the table as soon as its recording starts).
    bool ReservationStillDue();

    HICON trayIcon_ = nullptr;
};
