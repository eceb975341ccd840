// The camera dialog: the source's window, shown on MSG_ENABLEDS. Opening it
// makes the camera object, which starts uploading the camera's flash at
// once. The user downloads the pictures into the cache folder (a BMP file
// per picture, a WAV file per sound clip), looks at them as thumbnails and
// in the preview, plays a clip, erases the camera, and chooses pictures for
// the application with the transfer buttons.
//
// A download pumps the thread's messages between pictures (its progress
// dialog), so the application's own calls can come in the middle of one: a
// MSG_DISABLEDS or MSG_CLOSEDS that would hide or destroy the dialog, or a
// close of the dialog itself. They stop the download at its next look, and
// what they would take away (the camera object, the window, the dialog
// object) goes only once the download has left the dialog's code.
#pragma once

#include <string>
#include <vector>

#include "FlashCamLink/KDDigitalCamera.h"
#include "ThumbnailList.h"
#include "mfc/afxwin.h"
#include "win32/module.h"

class CStillCamDialog : public CDialog {
public:
    CStillCamDialog();
    ~CStillCamDialog() override;

    BOOL OnInitDialog() override;
    // The steps of closing, then the window goes.
    BOOL DestroyWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    HACCEL Accelerators() const { return m_accelerators; }
    CThumbnailList& PictureList() { return m_pictureList; }

    // Close, Escape and the close box.
    void OnCloseDialog();
    void OnDownloadPictures();
    void OnClearCameraMemory();
    void OnTransferAllPictures();
    void OnTransferSelectedPictures();
    void OnPlayAudio();
    void OnPictureClick();
    void OnPictureDblClick();
    // The preview's painting: the picture stretched to the preview area,
    // or black once after the list was emptied.
    void OnPaint();

    // The camera object, made from the camera library unless there is one;
    // false, with the failure on the error line, when it cannot be made.
    bool CreateCamera();
    bool HasCamera() const { return m_camera != nullptr; }

    // Whether a download runs in this dialog (its progress dialog is
    // pumping the thread's messages).
    bool Downloading() const { return m_downloading; }
    // For the source's MSG_DISABLEDS during a download: the download stops
    // at its next look.
    void StopDownload() { m_stopDownload = true; }
    // For the source's MSG_CLOSEDS during a download: the download stops,
    // and the dialog closes and its window goes once it has ended; the
    // source then deletes the object.
    void DestroyAfterDownload();
    bool WindowGone() const { return m_hWnd == nullptr; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void DownloadPictures();
    void ClearCameraMemory();
    // One downloaded picture and its clip into the cache as picture `n`;
    // false, with neither file left behind, when a file cannot be written
    // whole.
    bool SavePicture(int n, const PictureParams& params, const std::vector<BYTE>& picture,
                     const std::vector<BYTE>& sound);
    bool LoadPreview(const std::string& path);
    void TransferPictures(bool selectedOnly);
    void EnableTransfers(bool enable);
    void SetErrorLine(const std::string& text);
    void ReleaseCamera();
    // The cache path of the first selected picture, or empty.
    std::string SelectedPicturePath() const;

    CStatic m_preview;
    CButton m_transferAudio;
    CThumbnailList m_pictureList;
    HACCEL m_accelerators = nullptr;
    IKDDigitalCamera* m_camera = nullptr;  // owned
    HMODULE m_cameraLibrary = nullptr;     // holds the camera's code; freed after it
    std::string m_cacheFolder;
    int m_device = 1;
    BITMAPINFOHEADER m_previewHeader{};
    std::vector<BYTE> m_previewPixels;
    bool m_previewValid = false;
    bool m_blankPreview = false;

    bool m_downloading = false;
    bool m_stopDownload = false;
    bool m_closeAfterDownload = false;
    bool m_destroyAfterDownload = false;
    std::vector<WPARAM> m_deferredCommands;  // came during the download
    // The last download wrote every picture of the camera into the cache.
    // Until one has, the camera is not to be erased: a picture passed over,
    // one the camera cut short, one that could not be saved, or a download
    // that stopped early leaves pictures that exist only on the camera.
    bool m_allPicturesSaved = false;
};

// The sound file of a picture file: the same path with ".wav" (".WAV" for
// ".BMP", ".Wav" for ".Bmp") for its ".bmp"; empty for another name.
std::string SoundFileOf(const std::string& picturePath);

// Creates and shows the source's camera dialog over `parent` (showing the
// one it has again, with a camera object again if it lost its own); 1, or 0
// when its window cannot be made.
int GetDigitalCamera(HWND parent);
// Both clear the pending count; the first hides the dialog, the second
// destroys it. During a download they stop it, and the destruction waits
// until the download has ended.
void HideCameraDialog();
void DestroyCameraDialog();
// MSG_PROCESSEVENT: whether the message was the camera dialog's, which then
// had it (and its accelerators).
bool CameraDialogTakesMessage(MSG* msg);
// Deletes the dialogs destroyed during their download, once no download
// runs any more.
void DeleteClosedCameraDialogs();
