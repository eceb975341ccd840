// The ids of StillSource's resources: its dialogs with their controls, the
// accelerator table and the string table.
#pragma once

#include "win32/types.h"

// Dialogs and the camera dialog's accelerators.
inline constexpr UINT IDD_STILLCAM = 1003;
inline constexpr UINT IDR_STILLCAM_ACCELERATORS = 1004;
inline constexpr UINT IDD_DOWNLOAD_PROGRESS = 1005;

// The camera dialog's controls.
inline constexpr int IDC_PREVIEW = 1000;
inline constexpr int IDC_PICTURE_NAME = 1003;
inline constexpr int IDC_PICTURE_LIST = 1005;
inline constexpr int IDC_PICTURE_COUNT = 1006;
inline constexpr int IDC_PLAY_AUDIO = 1007;
inline constexpr int IDC_TRANSFER_AUDIO = 1012;
inline constexpr int IDC_DOWNLOAD = 1013;
inline constexpr int IDC_TRANSFER_SELECTED = 1015;
inline constexpr int IDC_CLEAR_MEMORY = 1017;
inline constexpr int IDC_TRANSFER_ALL = 1018;
inline constexpr int IDC_PICTURE_SIZE = 1019;
inline constexpr int IDC_ERROR_LINE = 1021;
inline constexpr int IDC_COUNT_LABEL = 1025;
inline constexpr WORD ID_ESCAPE = 32771;

// The progress dialog's controls.
inline constexpr int IDC_PROGRESS_BAR = 1022;
inline constexpr int IDC_PROGRESS_TEXT = 1023;

// Strings.
inline constexpr UINT IDS_CONFIRM_CLEAR = 6;
inline constexpr UINT IDS_CLEAR_WAIT = 7;
inline constexpr UINT IDS_DOWNLOAD_IN_PROGRESS = 8;
inline constexpr UINT IDS_CAMERA_CAPTION = 9;
inline constexpr UINT IDS_CLEAR_BUTTON = 10;
inline constexpr UINT IDS_CLOSE_BUTTON = 11;
inline constexpr UINT IDS_DOWNLOAD_BUTTON = 12;
inline constexpr UINT IDS_TRANSFER_ALL_BUTTON = 13;
inline constexpr UINT IDS_TRANSFER_SELECTED_BUTTON = 14;
inline constexpr UINT IDS_PLAY_AUDIO_BUTTON = 15;
inline constexpr UINT IDS_TOTAL_PICTURES = 16;

// Puts them into the resource tables (again: idempotent).
void RegisterStillSourceResources();
