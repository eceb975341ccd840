#include "StillCamDialog.h"

#include <QCoreApplication>

#include <cstring>

#include "StillSource.h"
#include "StillSourceResources.h"
#include "win32/ini.h"

CStillCamDialog::CStillCamDialog() = default;

CStillCamDialog::~CStillCamDialog()
{
    if (m_hWnd) DestroyWindow();
    ReleaseCamera();
}

void CStillCamDialog::ReleaseCamera()
{
    delete m_camera;
    m_camera = nullptr;
}

BOOL CStillCamDialog::OnInitDialog()
{
    Source().closeRequest = 1;
    m_accelerators = LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(IDR_STILLCAM_ACCELERATORS));
    m_preview.SubclassDlgItem(IDC_PREVIEW, this);
    m_transferAudio.SubclassDlgItem(IDC_TRANSFER_AUDIO, this);
    m_pictureList.SubclassDlgItem(IDC_PICTURE_LIST, this);

    SetWindowText(AfxLoadString(IDS_CAMERA_CAPTION));
    SetDlgItemText(IDC_COUNT_LABEL, AfxLoadString(IDS_TOTAL_PICTURES));
    SetDlgItemText(IDC_CLEAR_MEMORY, AfxLoadString(IDS_CLEAR_BUTTON));
    SetDlgItemText(IDOK, AfxLoadString(IDS_CLOSE_BUTTON));
    SetDlgItemText(IDC_DOWNLOAD, AfxLoadString(IDS_DOWNLOAD_BUTTON));
    SetDlgItemText(IDC_TRANSFER_ALL, AfxLoadString(IDS_TRANSFER_ALL_BUTTON));
    SetDlgItemText(IDC_TRANSFER_SELECTED, AfxLoadString(IDS_TRANSFER_SELECTED_BUTTON));
    SetDlgItemText(IDC_PLAY_AUDIO, AfxLoadString(IDS_PLAY_AUDIO_BUTTON));

    const std::string ini = ModuleFile("StillCam.ini");
    char folder[256] = {};
    GetPrivateProfileStringA("StillCam", "CameraCashe", ModuleFile("camCashe").c_str(), folder, sizeof folder,
                             ini.c_str());
    m_cacheFolder = folder;
    m_device = StillCamSetting("Device", 1);

    m_pictureList.SetThumbnailFolder(m_cacheFolder);
    EnableTransfers(false);
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(m_pictureList.ThumbnailCount()));
    SetDlgItemText(IDC_PICTURE_NAME, "");
    SetDlgItemText(IDC_PICTURE_SIZE, "");
    SetDlgItemText(IDC_ERROR_LINE, "");
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(FALSE);
    return TRUE;
}

void CStillCamDialog::EnableTransfers(bool enable)
{
    GetDlgItem(IDC_TRANSFER_SELECTED)->EnableWindow(enable);
    GetDlgItem(IDC_TRANSFER_ALL)->EnableWindow(enable);
}

BOOL CStillCamDialog::DestroyWindow()
{
    NotifyCloseDSReq();
    ReleaseCamera();
    return CDialog::DestroyWindow();
}

LRESULT CStillCamDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        OnCloseDialog();
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

BOOL CStillCamDialog::OnCommand(WPARAM wParam, LPARAM)
{
    switch (LOWORD(wParam)) {
    case IDOK:
    case ID_ESCAPE:
        OnCloseDialog();
        return TRUE;
    case IDC_DOWNLOAD:
        OnDownloadPictures();
        return TRUE;
    case IDC_TRANSFER_ALL:
        OnTransferAllPictures();
        return TRUE;
    case IDC_TRANSFER_SELECTED:
        OnTransferSelectedPictures();
        return TRUE;
    default:
        return FALSE;
    }
}

void CStillCamDialog::OnCloseDialog()
{
    NotifyCloseDSReq();
    ReleaseCamera();
    OnCancel();
}

void CStillCamDialog::OnDownloadPictures()
{
    m_pictureList.ClearThumbnails();
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(m_pictureList.ThumbnailCount()));
    SetDlgItemText(IDC_PICTURE_NAME, "");
    SetDlgItemText(IDC_PICTURE_SIZE, "");
    SetDlgItemText(IDC_ERROR_LINE, "");
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(FALSE);
    GetDlgItem(IDC_CLEAR_MEMORY)->EnableWindow(FALSE);

    if (m_device != 0)
        DownloadPictures();
    else
        m_pictureList.ListCachedPictures();

    const int count = m_pictureList.GetItemCount();
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(count));
    GetDlgItem(IDC_CLEAR_MEMORY)->EnableWindow(count > 0);
    EnableTransfers(count > 0);
}

void CStillCamDialog::DownloadPictures()
{
    if (m_camera == nullptr) {
        SetDlgItemText(IDC_ERROR_LINE, "#DigitalCamera failure (1)");
        return;
    }
}

void CStillCamDialog::OnTransferAllPictures() { TransferPictures(false); }
void CStillCamDialog::OnTransferSelectedPictures() { TransferPictures(true); }

void CStillCamDialog::TransferPictures(bool selectedOnly)
{
    StillSourceState& s = Source();
    const int flags = selectedOnly ? LVNI_SELECTED : LVNI_ALL;
    int chosen = 0;
    for (int item = m_pictureList.GetNextItem(-1, flags); item >= 0 && chosen < kTransferTableEntries;
         item = m_pictureList.GetNextItem(item, flags)) {
        const std::string name = m_pictureList.GetItemText(item, 0);
        // A name the table cannot hold whole would name another file.
        if (name.empty() || name.size() >= kTransferNameLength) continue;
        auto& entry = s.transferTable[static_cast<size_t>(chosen++)];
        entry.fill('\0');
        std::memcpy(entry.data(), name.data(), name.size());
    }
    s.pendingCount = static_cast<TW_UINT16>(chosen);
    if (chosen == 0) return;
    LoadNextCachedPicture();
    NotifyXferReady();
}

// ---- the source's dialog ----

int GetDigitalCamera(HWND parent)
{
    StillSourceState& s = Source();
    if (s.cameraDialog != nullptr) {
        s.closeRequest = 1;
        s.cameraDialog->ShowWindow(SW_SHOWNORMAL);
        return 1;
    }
    auto* dialog = new CStillCamDialog;
    if (!dialog->Create(IDD_STILLCAM, parent)) {
        delete dialog;
        return 0;
    }
    dialog->ShowWindow(SW_SHOWNORMAL);
    s.cameraDialog = dialog;
    return 1;
}

void HideCameraDialog()
{
    StillSourceState& s = Source();
    s.pendingCount = 0;
    if (s.cameraDialog) s.cameraDialog->ShowWindow(SW_HIDE);
}

void DestroyCameraDialog()
{
    StillSourceState& s = Source();
    s.pendingCount = 0;
    if (s.cameraDialog == nullptr) return;
    CStillCamDialog* dialog = s.cameraDialog;
    s.cameraDialog = nullptr;
    dialog->DestroyWindow();
    delete dialog;
}

bool CameraDialogTakesMessage(MSG* msg)
{
    // A host that is not a Qt program runs the dialog's Qt events here.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    CStillCamDialog* dialog = Source().cameraDialog;
    if (dialog == nullptr || msg == nullptr || dialog->m_hWnd == nullptr) return false;
    if (!IsDialogMessageA(dialog->m_hWnd, msg)) return false;
    // The message may have closed the source's dialog.
    dialog = Source().cameraDialog;
    if (dialog && dialog->m_hWnd && dialog->Accelerators())
        TranslateAcceleratorA(dialog->m_hWnd, dialog->Accelerators(), msg);
    return true;
}
