// CamWard's main window: the live picture of the selected camera (alone, or
// over its quarter of a 2 x 2 grid of the cameras' last stills), the camera
// switch over QNIOControl, the automatic-switching, stamp and audio
// controls, the warning line, and the program's start-up step (FormShow).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "RecordLogEntry.h"
#include "vcl/vcl.h"

class TFormMain : public TForm {
public:
    explicit TFormMain(TComponent* owner);
    ~TFormMain() override;

    // ---- Frame ----------------------------------------------------------
    TPanel* PanelStyleTop;
    TPanel* PanelTopBorder;
    TImage* ImageTopLeft;
    TImage* ImageTopCenter;
    TImage* ImageTopRight;
    TPanel* PanelTitle;
    TImage* ImageTitleLeft;
    TImage* ImageTitleCenter;
    TLabel* LabelTitle;
    TImage* ImageLogo;
    TImage* ImageTitleRight;
    TPanel* PanelButtonArea;
    TImage* ImageTitleBlock;
    TImage* ImageButtonArea;
    TImage* ImageOnTop;
    TImage* ImageMin;
    TImage* ImageWindowResize;
    TImage* ImageClose;
    TImage* ImagePin;
    TImage* ImageAntiPin;
    TImage* ImageMax;
    TImage* ImageNormal;
    TPanel* PanelStyleLeft;
    TImage* ImageLeft;
    TPanel* PanelStyleRight;
    TImage* ImageRight;
    TPanel* PanelStyleBottom;
    TImage* ImageBottomLeft;
    TImage* ImageBottomCenter;
    TImage* ImageBottomRight;

    // ---- Camera selection -------------------------------------------------
    TPanel* PanelRight;
    TGroupBox* GroupBox1;
    TSpeedButton* SpeedButtonCamera1;
    TSpeedButton* SpeedButtonCamera2;
    TSpeedButton* SpeedButtonCamera3;
    TSpeedButton* SpeedButtonCamera4;
    TCheckBox* CheckBoxCamera1;
    TCheckBox* CheckBoxCamera2;
    TCheckBox* CheckBoxCamera3;
    TCheckBox* CheckBoxCamera4;
    TBevel* Bevel1;  // the first separator
    TBevel* Bevel2;  // the second separator
    TRadioButton* RadioButtonSingle;
    TRadioButton* RadioButtonFour;
    TCheckBox* CheckBoxAuto;
    TPanel* PanelInterval;
    TComboBox* ComboBoxMin;
    TLabel* LabelMin;
    TComboBox* ComboBoxSec;
    TLabel* LabelSec;

    // ---- Commands, stamps, recent files, audio ----------------------------
    TSpeedButton* SpeedButtonCapture;
    TSpeedButton* SpeedButtonRecord;
    TSpeedButton* SpeedButtonSchedule;
    TSpeedButton* SpeedButtonOptions;
    TSpeedButton* SpeedButtonLogs;
    TSpeedButton* SpeedButtonHelp;
    TGroupBox* GroupBoxStamp;
    TCheckBox* CheckBoxCamNo;
    TCheckBox* CheckBoxDate;
    TCheckBox* CheckBoxTime;
    TLabel* LabelRecentFiles;
    TListView* ListViewFiles;
    TPanel* PanelMoreFile;
    TLabel* LabelMoreFile;
    TPanel* PanelAudio;
    TCheckBox* CheckBoxMute;
    TTrackBar* TrackBarVolume;
    TLabel* LabelVolumeMin;
    TLabel* LabelVolumeMax;

    // ---- Video area -------------------------------------------------------
    TPanel* PanelClient;
    TPanel* PanelCenter;
    TPanel* PanelVideoBase1;
    TPanel* PanelVideoBase2;
    TPanel* PanelVideoBase3;
    TPanel* PanelVideoBase4;
    TPanel* PanelVideoBase5;
    TPanel* PanelCameraNum1;
    TPanel* PanelCameraNum2;
    TPanel* PanelCameraNum3;
    TPanel* PanelCameraNum4;
    TPanel* PanelCameraNum5;
    TPanel* PanelVideo1;
    TPanel* PanelVideo2;
    TPanel* PanelVideo3;
    TPanel* PanelVideo4;
    TPanel* PanelVideo5;
    TPanel* PanelFrame1;
    TPanel* PanelFrame2;
    TPanel* PanelFrame3;
    TPanel* PanelFrame4;
    TPanel* PanelFrame5;
    TImage* ImageFrame1;
    TImage* ImageFrame2;
    TImage* ImageFrame3;
    TImage* ImageFrame4;
    // The timed shutdown's question (the options dialog counts down).
    TPanel* PanelShutDown;
    TLabel* LabelShutAttention;
    TLabel* LabelShutText;
    TLabel* LabelShutIn;
    TLabel* LabelShutSeconds;
    TLabel* LabelShutUnit;
    TLabel* LabelShutSave;
    TLabel* LabelShutAsk;
    TLabel* LabelShutYes;
    TLabel* LabelShutNo;

    // ---- Bottom -----------------------------------------------------------
    TPanel* PanelBottom;
    TLabel* LabelRecording;
    TLabel* LabelSchedule;
    TLabel* LabelCapture;
    TLabel* LabelMute;
    TLabel* LabelFreeDisk;
    TLabel* LabelRemainTime;
    TPanel* PanelWarning;
    TLabel* LabelWarning;
    TImage* Image1;

    TTimer* TimerAuto;
    TTimer* TimerSwitch;

    TPopupMenu* PopupMenuFrame;
    TMenuItem* MenuCamera1;
    TMenuItem* MenuCamera2;
    TMenuItem* MenuCamera3;
    TMenuItem* MenuCamera4;
    TMenuItem* MenuLine1;
    TMenuItem* MenuAuto;
    TMenuItem* MenuLine2;
    TMenuItem* MenuCapture;
    TMenuItem* MenuRecord;
    TMenuItem* MenuSchedule;
    TMenuItem* MenuOptions;
    TMenuItem* MenuLogs;
    TMenuItem* MenuLine3;
    TMenuItem* MenuHelp;

    // ---- Fields -----------------------------------------------------------
    std::vector<TSpeedButton*> CameraButtons;
    std::vector<TPanel*> QuadPanels;
    std::vector<TImage*> Thumbnails;
    TSpeedButton* CurrentCamera = nullptr;
    bool CameraSelected[4] = {false, false, false, false};
    int CameraIndex = 0;
    bool LiveViewPlaced = false;
    int PollInterval = 0;
    int PollCounter = 1;
    int FileRows = 0;
    bool FileRowsChanged = false;
    int Bitrate = 0;
    int CaptureLabelTicks = 0;
    int WarningTicks = 0;
    TRecordLogEntry CaptureEntry;
    TRecordLogEntry RecordEntry;
    // The recording's folder was there at its start; it was deleted under
    // the recording (the stop then logs nothing).
    bool RecordFolderKnown = false;
    bool RecordFileLost = false;
    HWND MateWindow = nullptr;
    bool MateRunning = false;
    bool SchedulesPending = false;
    UINT CamWardLaunchedMsg = 0;
    UINT MateLaunchedMsg = 0;
    // The shell's word that an opener it took for working failed after all.
    UINT ShellOpenFailedMsg = 0;
    // The last files given to the shell, by the value its call answered: a
    // late failure names its file.
    std::deque<std::pair<std::intptr_t, std::string>> ShellOpens;
    // The close query runs (a second close waits for nothing and is refused).
    bool Closing = false;
    // The close was asked for by the mate (WM_CAMWARD_CLOSE): nobody is asked.
    bool ClosingForMate = false;
    bool ShutDownConfirmed = true;
    bool ShutDownAnswered = false;

    // The skinned frame and its modes.
    int FrameBorderWidth = 0;
    int FrameTopHeight = 0;
    int FrameBottomHeight = 0;
    int OnTopMinWidth = 0;
    int OnTopMinHeight = 0;
    bool OnTop = false;
    bool Maximized = false;
    bool TitleDoubleClicked = false;
    bool MaximizedBeforeOnTop = false;
    bool SingleViewBeforeOnTop = false;
    int NormalLeft = 0;
    int NormalTop = 0;
    int NormalWidth = 0;
    int NormalHeight = 0;
    int OnTopLeft = -1;  // -1: no on-top place yet
    int OnTopTop = -1;
    int OnTopWidth = 0;
    int OnTopHeight = 0;
    int DragX = 0;
    int DragY = 0;
    bool OnTopMinimized = false;

    // ---- Operations -------------------------------------------------------
    void ShowWarning(const std::string& text);
    // Opens a file with the shell's "open" verb; a file the shell cannot
    // open is reported to the user, as the shell itself reports it.
    void OpenWithShell(const std::string& file);
    // The shell's late failure for the call that answered `started`.
    void ShellOpenFailed(std::intptr_t started, std::intptr_t code);
    void ReportOpenFailure(const std::string& file, std::intptr_t code);
    int CurrentCameraIndex() const;
    int NextSelectableCamera(TSpeedButton* button) const;
    void InitCameraSwitch();
    void SelectCamera(int index);
    void ShowSingleView();
    void ShowQuadView();
    void PlaceLiveView();
    void ShowFirstCamera();
    void ApplyCameraAmount();

    // ---- Handlers ---------------------------------------------------------
    void FormCreate(TObject* Sender);
    void FormShow(TObject* Sender);
    // One family each: camera n (1..4), video panel n (1..5).
    void SpeedButtonCameraClick(int camera);
    void SpeedButtonCamera1Click(TObject*) { SpeedButtonCameraClick(1); }
    void SpeedButtonCamera2Click(TObject*) { SpeedButtonCameraClick(2); }
    void SpeedButtonCamera3Click(TObject*) { SpeedButtonCameraClick(3); }
    void SpeedButtonCamera4Click(TObject*) { SpeedButtonCameraClick(4); }
    void ImageFrame1Click(TObject*) { SpeedButtonCameraClick(1); }
    void ImageFrame2Click(TObject*) { SpeedButtonCameraClick(2); }
    void ImageFrame3Click(TObject*) { SpeedButtonCameraClick(3); }
    void ImageFrame4Click(TObject*) { SpeedButtonCameraClick(4); }
    void CheckBoxCameraClick(int camera);
    void CheckBoxCamera1Click(TObject*) { CheckBoxCameraClick(1); }
    void CheckBoxCamera2Click(TObject*) { CheckBoxCameraClick(2); }
    void CheckBoxCamera3Click(TObject*) { CheckBoxCameraClick(3); }
    void CheckBoxCamera4Click(TObject*) { CheckBoxCameraClick(4); }
    void RadioButtonFourClick(TObject* Sender);
    void RadioButtonSingleClick(TObject* Sender);
    void PanelCenterResize(TObject* Sender);
    void PanelVideoResize(int video);
    void PanelVideo1Resize(TObject*) { PanelVideoResize(1); }
    void PanelVideo2Resize(TObject*) { PanelVideoResize(2); }
    void PanelVideo3Resize(TObject*) { PanelVideoResize(3); }
    void PanelVideo4Resize(TObject*) { PanelVideoResize(4); }
    void PanelVideo5Resize(TObject*) { PanelVideoResize(5); }
    void PanelFrame5Resize(TObject* Sender);
    void TimerSwitchTimer(TObject* Sender);
    void CheckBoxAutoClick(TObject* Sender);
    void MenuAutoClick(TObject* Sender);
    void ComboBoxMinChange(TObject* Sender);
    void ComboBoxSecChange(TObject* Sender) { ComboBoxMinChange(Sender); }
    // One handler for the three stamp boxes.
    void CheckBoxCamNoClick(TObject* Sender);
    void CheckBoxDateClick(TObject* Sender) { CheckBoxCamNoClick(Sender); }
    void CheckBoxTimeClick(TObject* Sender) { CheckBoxCamNoClick(Sender); }
    void CheckBoxMuteClick(TObject* Sender);
    void TrackBarVolumeChange(TObject* Sender);
    void SpeedButtonScheduleClick(TObject* Sender);
    void SpeedButtonOptionsClick(TObject* Sender);
    void SpeedButtonLogsClick(TObject* Sender);
    void LabelMoreFileClick(TObject* Sender);
    void SpeedButtonHelpClick(TObject* Sender);
    void PanelWarningResize(TObject* Sender);
    void LabelShutYesClick(TObject* Sender);
    void LabelShutNoClick(TObject* Sender);

    // The one-second engine and the record and capture commands.
    void TimerAutoTimer(TObject* Sender);
    void SpeedButtonRecordClick(TObject* Sender);
    void SpeedButtonCaptureClick(TObject* Sender);
    void LoadBitrate();
    static std::string TwoDigits(int number);
    // The engine's steps 7 and 8: stops the scheduled recording whose window
    // is over, or starts the rows whose window is open.
    void RunSchedule();
    // The record command's two halves, and the stop's closing of the row
    // being recorded (what the table said to its recorded time, when it
    // refused it).
    void StartRecord();
    void StopRecord();
    std::exception_ptr CloseScheduleRow();
    // The journal of the recording under way, so that a recording the
    // program did not live to stop is still logged at the next start.
    void BeginRecordJournal();
    void NoteRecordJournalRow(int scheduleNo);
    void TouchRecordJournal();
    void EndRecordJournal();
    void RecoverInterruptedRecording();
    // A tick is running (further ticks come inside its modal boxes).
    bool TickOpen = false;
    // The date last put on the date stamp.
    std::string StampDate;

    // The record log: the new row of a recording or picture, the recent
    // files, and opening a logged file (marking it deleted when it is gone).
    void AddLogEntry(const TRecordLogEntry& entry);
    void LoadRecentFiles();
    void OpenLogFile(TListView* list);
    // Marks the row's file deleted: its image, its twin in the other list,
    // its RecordLog row.
    void MarkLogFileDeleted(TListView* list, TListItem* item);
    void ListViewFilesDblClick(TObject* Sender);
    void ListViewFilesResize(TObject* Sender);
    void ListViewFilesColumnClick(TObject* Sender, TListColumn* Column);
    void ListViewFilesCompare(TObject* Sender, TListItem* Item1, TListItem* Item2, int Data, int& Compare);
    void ListViewFilesSelectItem(TObject* Sender, TListItem* Item, bool Selected);

    // The skinned frame: window modes, picture buttons, moving and resizing
    // by the frame's pictures, and the application's events in on-top mode.
    // Shadows TForm::SetTopMost: this one goes through the window's handle.
    void SetTopMost(bool on);
    void SetOnTopMode(bool on);
    void SetMaximized(bool on);
    void ImageOnTopMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageOnTopMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageMinMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageMinMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageWindowResizeMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageWindowResizeMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageCloseMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageCloseMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    // Shared by ImageTitleCenter, LabelTitle, ImageLogo, ImageTitleBlock and ImageButtonArea.
    void ImageTitleCenterDblClick(TObject* Sender);
    void ImageTitleCenterMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageTitleCenterMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageTitleCenterMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    // Shared by ImageTitleLeft and ImageTopLeft.
    void ImageTitleLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageTitleLeftMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageTitleLeftMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    // Shared by ImageTitleRight and ImageTopRight.
    void ImageTitleRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageTitleRightMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageTitleRightMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageTopCenterMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageTopCenterMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageTopCenterMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageLeftMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageLeftMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageRightMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageRightMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomLeftMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomLeftMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageBottomLeftMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomCenterMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomCenterMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageBottomCenterMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomRightMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageBottomRightMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void ImageBottomRightMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ApplicationDeactivate(TObject* Sender);
    void ApplicationMinimize(TObject* Sender);
    void ApplicationRestore(TObject* Sender);

    // Closing: stops a recording, tells the mate or starts it, saves the
    // settings and releases the capture device.
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void FormClose(TObject* Sender, TCloseAction& Action);

    // The replacement window procedure and the application hook.
    void MainWindowProc(TMessage& Message);
    bool ApplicationHook(TMessage& Message);

private:
    void CreateControls();
    void CreateFrame();
    void CreateRightColumn();
    void CreateVideoArea();
    void CreateBottom();
    void CreateMenu();
    void ConnectEvents();
    void ShowOnTopIfNeeded(TForm* form);

    TSpeedButton* CameraButton(int camera) const;
    TCheckBox* CameraBox(int camera) const;
    TMenuItem* CameraMenuItem(int camera) const;
    TImage* Thumbnail(int camera) const;
    TPanel* VideoPanel(int video) const;
    TPanel* FramePanel(int video) const;
};
