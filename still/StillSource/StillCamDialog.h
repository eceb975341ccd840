// The camera dialog: the source's window, shown on MSG_ENABLEDS. It lists
// the pictures of the cache folder, and its transfer buttons choose
// pictures for the application.
#pragma once

#include <string>

#include "FlashCamLink/KDDigitalCamera.h"
#include "ThumbnailList.h"
#include "mfc/afxwin.h"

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
    void OnTransferAllPictures();
    void OnTransferSelectedPictures();

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    void DownloadPictures();
    void TransferPictures(bool selectedOnly);
    void EnableTransfers(bool enable);
    void ReleaseCamera();

    CStatic m_preview;
    CButton m_transferAudio;
    CThumbnailList m_pictureList;
    HACCEL m_accelerators = nullptr;
    IKDDigitalCamera* m_camera = nullptr;  // owned
    std::string m_cacheFolder;
    int m_device = 1;
};

// Creates and shows the source's camera dialog over `parent` (showing the
// one it has again); 1, or 0 when its window cannot be made.
int GetDigitalCamera(HWND parent);
// Both clear the pending count; the first hides the dialog, the second
// destroys it.
void HideCameraDialog();
void DestroyCameraDialog();
// MSG_PROCESSEVENT: whether the message was the camera dialog's, which then
// had it (and its accelerators).
bool CameraDialogTakesMessage(MSG* msg);
