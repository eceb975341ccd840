/*
 * Builds the two dialogs as plain data and enters them, with an accelerator and the strings, into
 * the resource tables under the header's ids. The builders create no window, so registration has
 * to come before a dialog or string is looked up by its id.
 */
#include "StillSourceResources.h"

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

namespace {

// An item without this style starts hidden.
constexpr DWORD kShown = WS_VISIBLE;

DialogTemplate CameraDialog()
{
    DialogTemplate t;
    t.caption = "Lumacord Digital Camera";
    t.size = {331, 260};
    using K = DialogItemKind;
    // Rectangles hold left, top, right and bottom edges, not sizes: the download button runs from
    // 12 to 96, so it is 84 wide. Items with id -1 are fixed text or frames that cannot be looked
    // up singly. The audio check box starts hidden, and its rectangle overlaps the Transfer
    // Selected button's. LVS_ICON makes the list draw the normal image list, the one
    // CThumbnailList fills.
    t.items = {
        {-1, K::GroupBox, "Camera", {7, 4, 324, 36}, kShown},
        {IDC_DOWNLOAD, K::PushButton, "&Download Pictures", {12, 15, 96, 30}, kShown},
        {IDC_CLEAR_MEMORY, K::PushButton, "Clear Camera &Memory", {100, 15, 190, 30}, kShown},
        {IDC_COUNT_LABEL, K::Static, "Total Pictures:", {194, 19, 300, 28}, kShown},
        {IDC_PICTURE_COUNT, K::Static, "99", {302, 19, 322, 28}, kShown},
        {IDC_PICTURE_LIST, K::ListView, "", {7, 42, 200, 196}, kShown | LVS_ICON | LVS_SORTASCENDING},
        {IDC_PREVIEW, K::Frame, "", {208, 42, 324, 129}, kShown},
        {-1, K::Static, "Picture:", {208, 134, 252, 143}, kShown},
        {IDC_PICTURE_NAME, K::Static, "nothing.bmp", {254, 134, 324, 143}, kShown},
        {-1, K::Static, "Resolution:", {208, 146, 252, 155}, kShown},
        {IDC_PICTURE_SIZE, K::Static, "640x480", {254, 146, 324, 155}, kShown},
        {IDC_PLAY_AUDIO, K::PushButton, "Play &Audio", {208, 160, 324, 175}, kShown},
        {-1, K::GroupBox, "Transfer options", {7, 200, 324, 236}, kShown},
        {IDC_TRANSFER_AUDIO, K::CheckBox, "Transfer &Audio as &well", {14, 211, 110, 221}, 0},
        {IDC_TRANSFER_SELECTED, K::PushButton, "&Transfer Selected Pictures", {14, 213, 160, 229}, kShown},
        {IDC_TRANSFER_ALL, K::PushButton, "Transfer All &Pictures", {168, 213, 316, 229}, kShown},
        {IDC_ERROR_LINE, K::Static, "Error", {7, 242, 230, 252}, kShown},
        {IDOK, K::DefPushButton, "&Close", {264, 240, 324, 255}, kShown},
    };
    return t;
}

DialogTemplate ProgressDialog()
{
    DialogTemplate t;
    t.caption = "";
    t.size = {300, 66};
    // With no caption bar there is no close box, so the user ends the dialog through IDCANCEL.
    t.captionBar = false;
    using K = DialogItemKind;
    t.items = {
        {-1, K::Static, "Download in progress...", {10, 6, 290, 16}, kShown},
        {IDC_PROGRESS_BAR, K::Progress, "", {10, 18, 290, 30}, kShown},
        {IDC_PROGRESS_TEXT, K::Static, "", {10, 34, 200, 44}, kShown},
        {IDCANCEL, K::PushButton, "&Cancel", {230, 46, 290, 60}, kShown},
    };
    return t;
}

}  // namespace

void RegisterStillSourceResources()
{
    AfxAddDialogTemplate(IDD_STILLCAM, CameraDialog());
    AfxAddDialogTemplate(IDD_DOWNLOAD_PROGRESS, ProgressDialog());
    // FVIRTKEY makes the key a virtual key code rather than a character; with no modifier flags,
    // plain Escape sends ID_ESCAPE.
    AfxAddAccelerators(IDR_STILLCAM_ACCELERATORS, {{FVIRTKEY, static_cast<WORD>(VK_ESCAPE), ID_ESCAPE}});
    AfxAddString(IDS_CONFIRM_CLEAR,
                 "You are about to permanently delete all pictures from camera's memory.\n"
                 "Are you sure you want to delete all camera's contents?");
    AfxAddString(IDS_CLEAR_WAIT, "This operation will take a few seconds. Please wait...");
    AfxAddString(IDS_DOWNLOAD_IN_PROGRESS, "Download in progress");
    // The caption and button texts repeat those in the camera dialog's template, so a changed
    // label has to be changed in both places.
    AfxAddString(IDS_CAMERA_CAPTION, "Lumacord Digital Camera");
    AfxAddString(IDS_CLEAR_BUTTON, "Clear Camera &Memory");
    AfxAddString(IDS_CLOSE_BUTTON, "&Close");
    AfxAddString(IDS_DOWNLOAD_BUTTON, "&Download Pictures");
    AfxAddString(IDS_TRANSFER_ALL_BUTTON, "Transfer All &Pictures");
    AfxAddString(IDS_TRANSFER_SELECTED_BUTTON, "&Transfer Selected Pictures");
    AfxAddString(IDS_PLAY_AUDIO_BUTTON, "Play &Audio");
    AfxAddString(IDS_TOTAL_PICTURES, "Total Pictures in Camera:");
}
