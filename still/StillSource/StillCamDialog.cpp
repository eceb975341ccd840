#include "StillCamDialog.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "BmpFiles.h"
#include "DownloadProgressDialog.h"
#include "PictureCache.h"
#include "StillSource.h"
#include "StillSourceResources.h"
#include "dshow/errors.h"
#include "mfc/afxcmn.h"
#include "win32/files.h"
#include "win32/ini.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace {

// The camera library and its one export.
constexpr const char* kCameraLibrary = "FlashCamLink.dll";
using CreateDigitalCameraProc = HRESULT (*)(IKDDigitalCamera**);

// The largest clip a camera's flash can hold (its 2 MiB).
constexpr LONG kMaxClipBytes = 2 * 1024 * 1024;

// Downloads running on the thread, in any dialog, and the dialogs destroyed
// during one, deleted once none runs.
int g_downloads = 0;
std::vector<CStillCamDialog*>& ClosedDialogs()
{
    static std::vector<CStillCamDialog*> dialogs;
    return dialogs;
}

// A record the cache can take: a 24-bit bottom-up picture of the sizes the
// transfers send whose image size is its rows, and a clip the flash can
// hold. The camera is outside input: nothing else is allocated or written.
bool UsableRecord(const PictureParams& params)
{
    const BITMAPINFOHEADER& h = params.bmiHeader;
    if (h.biBitCount != 24 || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight <= 0 ||
        h.biWidth > kMaxPictureWidth || h.biHeight > kMaxPictureHeight)
        return false;
    return h.biSizeImage == static_cast<DWORD>(h.biWidth) * static_cast<DWORD>(h.biHeight) * 3 &&
           params.audioBytes >= 0 && params.audioBytes <= kMaxClipBytes;
}

// The cache folder is not one the source may clear and write.
constexpr const char* kCacheFolderRefused = "#Cache folder refused (6)";
// A handler met what it could not handle (no memory, a failing library).
constexpr const char* kUnexpectedFailure = "#Unexpected failure (7)";

// Whether two Windows paths name the same folder.
bool SameFolder(const std::string& a, const std::string& b)
{
    const std::optional<std::filesystem::path> x = win32::MapPath(a), y = win32::MapPath(b);
    return x && y && x->lexically_normal() == y->lexically_normal();
}

std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SoundFileOf(const std::string& picturePath)
{
    if (picturePath.size() < 4) return {};
    const std::string extension = picturePath.substr(picturePath.size() - 4);
    const std::string stem = picturePath.substr(0, picturePath.size() - 4);
    if (extension == ".BMP") return stem + ".WAV";
    if (extension == ".Bmp") return stem + ".Wav";
    if (extension == ".bmp") return stem + ".wav";
    return {};
}

CStillCamDialog::CStillCamDialog() = default;

CStillCamDialog::~CStillCamDialog()
{
    if (m_hWnd) DestroyWindow();
    ReleaseCamera();
    if (m_cameraLibrary) FreeLibrary(m_cameraLibrary);
}

void CStillCamDialog::ReleaseCamera()
{
    // Its virtual destructor ends the upload.
    delete m_camera;
    m_camera = nullptr;
}

void CStillCamDialog::SetErrorLine(const std::string& text) { SetDlgItemText(IDC_ERROR_LINE, text); }

bool CStillCamDialog::CreateCamera()
{
    if (m_camera) return true;
    if (m_cameraLibrary == nullptr) m_cameraLibrary = LoadLibraryA(kCameraLibrary);
    auto create = m_cameraLibrary
                      ? reinterpret_cast<CreateDigitalCameraProc>(GetProcAddress(m_cameraLibrary, "CreateDigitalCamera"))
                      : nullptr;
    IKDDigitalCamera* camera = nullptr;
    if (create == nullptr || FAILED(create(&camera)) || camera == nullptr) {
        SetErrorLine("#DigitalCamera failure (0)");
        return false;
    }
    m_camera = camera;
    return true;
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
    // The default folder lies in the source's own folder: one made before
    // cache folders were marked is the source's all the same.
    if (SameFolder(m_cacheFolder, ModuleFile("camCashe"))) AdoptCacheFolder(m_cacheFolder);
    EnableTransfers(false);
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(m_pictureList.ThumbnailCount()));
    SetDlgItemText(IDC_PICTURE_NAME, "");
    SetDlgItemText(IDC_PICTURE_SIZE, "");
    SetErrorLine("");
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(FALSE);

    // Whatever Device says: the upload starts now, so that the pictures are
    // in by the time the user asks for them.
    CreateCamera();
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
    m_previewPixels = {};
    return CDialog::DestroyWindow();
}

LRESULT CStillCamDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The dialog's messages come from the application's loop and from Qt's
    // events as well as through DS_Entry: nothing a handler meets may
    // escape into the host from here either.
    try {
        if (message == WM_CLOSE) {
            OnCloseDialog();
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    } catch (...) {
        try {
            if (message == WM_INITDIALOG) {
                // A dialog that could not be set up is not made.
                DestroyWindow();
            } else if (m_hWnd != nullptr) {
                SetErrorLine(kUnexpectedFailure);
                // A download it ended leaves nothing to do afterwards but a
                // close asked for meanwhile.
                if (!m_downloading) {
                    m_deferredCommands.clear();
                    if (m_closeAfterDownload) {
                        m_closeAfterDownload = false;
                        OnCloseDialog();
                    }
                }
            }
        } catch (...) {
        }
        return 0;
    }
}

BOOL CStillCamDialog::OnCommand(WPARAM wParam, LPARAM)
{
    const WORD id = LOWORD(wParam);
    if (m_downloading && id != IDOK && id != ID_ESCAPE) {
        // Nothing starts under a download: what reaches the dialog meanwhile
        // (its buttons stay enabled, and the download's pump delivers what
        // was posted to it) comes again, in its order, once the download
        // has ended. A close stops the download.
        m_deferredCommands.push_back(wParam);
        return TRUE;
    }
    switch (id) {
    case IDOK:
    case ID_ESCAPE:
        OnCloseDialog();
        return TRUE;
    case IDC_DOWNLOAD:
        OnDownloadPictures();
        return TRUE;
    case IDC_CLEAR_MEMORY:
        OnClearCameraMemory();
        return TRUE;
    case IDC_TRANSFER_ALL:
        OnTransferAllPictures();
        return TRUE;
    case IDC_TRANSFER_SELECTED:
        OnTransferSelectedPictures();
        return TRUE;
    case IDC_PLAY_AUDIO:
        OnPlayAudio();
        return TRUE;
    default:
        return FALSE;
    }
}

BOOL CStillCamDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header == nullptr || static_cast<int>(wParam) != IDC_PICTURE_LIST || m_downloading) return FALSE;
    if (header->code == NM_CLICK) {
        OnPictureClick();
    } else if (header->code == NM_DBLCLK) {
        OnPictureDblClick();
    } else {
        return FALSE;
    }
    *result = 0;
    return TRUE;
}

void CStillCamDialog::OnCloseDialog()
{
    if (m_downloading) {
        // The camera and the preview are in use below: closing waits until
        // the download has stopped.
        m_stopDownload = true;
        m_closeAfterDownload = true;
        return;
    }
    NotifyCloseDSReq();
    ReleaseCamera();
    m_previewPixels = {};
    m_previewValid = false;
    OnCancel();
}

void CStillCamDialog::DestroyAfterDownload()
{
    m_stopDownload = true;
    m_destroyAfterDownload = true;
    ShowWindow(SW_HIDE);
}

// ---- download ----

void CStillCamDialog::OnDownloadPictures()
{
    m_pictureList.ClearThumbnails();
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(m_pictureList.ThumbnailCount()));
    m_blankPreview = true;
    OnPaint();
    SetDlgItemText(IDC_PICTURE_NAME, "");
    SetDlgItemText(IDC_PICTURE_SIZE, "");
    SetErrorLine("");
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(FALSE);
    GetDlgItem(IDC_CLEAR_MEMORY)->EnableWindow(FALSE);

    if (!IsDriveFolder(m_cacheFolder)) {
        // Nothing outside the machine's drives is listed, cleared or written.
        SetErrorLine(kCacheFolderRefused);
    } else if (m_device != 0) {
        // Ended however the download ends, also by an exception.
        struct Running {
            explicit Running(CStillCamDialog& d) : dialog(d)
            {
                dialog.m_downloading = true;
                dialog.m_stopDownload = false;
                ++g_downloads;
            }
            ~Running()
            {
                --g_downloads;
                dialog.m_downloading = false;
            }
            CStillCamDialog& dialog;
        } running(*this);
        DownloadPictures();
    } else {
        // The cache's own pictures, as listed: nothing is asked of the camera.
        m_allPicturesSaved = true;
        m_pictureList.ListCachedPictures();
    }

    std::vector<WPARAM> deferred;
    deferred.swap(m_deferredCommands);
    if (m_destroyAfterDownload) {
        // The source forgot this dialog while the download ran; it deletes
        // the object once control has left it.
        DestroyWindow();
        return;
    }
    if (!m_closeAfterDownload)
        for (WPARAM command : deferred) PostMessage(WM_COMMAND, command, 0);

    const int count = m_pictureList.GetItemCount();
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(count));
    GetDlgItem(IDC_CLEAR_MEMORY)->EnableWindow(count > 0 && m_allPicturesSaved);
    EnableTransfers(count > 0);
    if (count > 0) {
        m_blankPreview = false;
        LoadPreview(m_cacheFolder + "\\" + m_pictureList.GetItemText(0, 0));
    }

    if (m_closeAfterDownload) {
        m_closeAfterDownload = false;
        OnCloseDialog();
    }
}

void CStillCamDialog::DownloadPictures()
{
    CWaitCursor wait;
    m_allPicturesSaved = false;
    if (m_camera == nullptr) {
        SetErrorLine("#DigitalCamera failure (1)");
        return;
    }
    // A folder the source did not make may hold the user's own files of
    // the cache's names: it is neither cleared nor written.
    if (!IsOwnCacheFolder(m_cacheFolder)) {
        SetErrorLine(kCacheFolderRefused);
        return;
    }
    DeleteCachedFiles(m_cacheFolder);
    int count = 0;
    if (FAILED(m_camera->GetPictureCount(&count))) {
        SetErrorLine("#Download pictures failure (2)");
        return;
    }
    if (count <= 0) return;

    CDownloadProgressDialog progress;
    progress.Create(this);
    progress.SetRange(0, count);
    progress.SetPos(0);

    auto abortText = [](HRESULT hr) {
        char text[MAX_ERROR_TEXT_LEN] = {};
        AMGetErrorTextA(hr, text, MAX_ERROR_TEXT_LEN);
        return std::string(text);
    };

    std::vector<BYTE> picture;
    std::vector<BYTE> sound;
    int n = 1;
    bool failed = false;
    bool ended = false;
    for (int i = 0; i < count; ++i) {
        // Every pump can bring the application's calls: after each one the
        // download looks whether it is to stop before it goes on.
        if (progress.CheckCancelButton() || m_stopDownload) {
            ended = true;
            break;
        }
        PictureParams params{};
        HRESULT hr = m_camera->GetPictureParams(i, &params);
        if (hr == E_ABORT) {
            SetErrorLine(abortText(hr));
            ended = true;
            break;
        }
        if (FAILED(hr) || !UsableRecord(params)) {
            SetErrorLine("#Download picture params failure (3)");
            failed = true;
            continue;
        }
        char status[64];
        std::snprintf(status, sizeof status, "Downloading  (%d of %d)", i + 1, count);
        progress.SetStatus(status);
        progress.SetPos(i + 1);
        if (m_stopDownload) {
            ended = true;
            break;
        }
        if (params.audioBytes != 0) sound.resize(static_cast<size_t>(params.audioBytes));
        picture.resize(params.bmiHeader.biSizeImage);
        hr = m_camera->GetPicture(i, picture.data(), static_cast<int>(picture.size()),
                                  sound.empty() ? nullptr : sound.data(), params.audioBytes);
        if (hr == E_ABORT) {
            SetErrorLine(abortText(hr));
            ended = true;
            break;
        }
        if (FAILED(hr)) {
            SetErrorLine("#Download picture failure (4)");
            failed = true;
            continue;
        }
        if (!SavePicture(n, params, picture, sound)) {
            // The disk is full or the folder cannot be written: what follows
            // would fail alike, and the camera must keep its pictures.
            SetErrorLine("#Save picture failure (5)");
            ended = true;
            break;
        }
        SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(n));
        ++n;
    }
    if (!ended && !failed) {
        SetErrorLine("");
        m_allPicturesSaved = true;
    }
    progress.DestroyWindow();
}

bool CStillCamDialog::SavePicture(int n, const PictureParams& params, const std::vector<BYTE>& picture,
                                  const std::vector<BYTE>& sound)
{
    const std::string name = CachedPictureName(n);
    const std::string bmp = m_cacheFolder + "\\" + name;
    if (!WriteBmpFile(params, picture.data(), bmp)) {
        DeleteFileA(bmp.c_str());
        return false;
    }
    if (params.audioBytes != 0) {
        const std::string wav = m_cacheFolder + "\\" + CachedSoundName(n);
        if (!WriteWavFile(params.waveFormat, static_cast<DWORD>(params.audioBytes), sound.data(), wav)) {
            DeleteFileA(wav.c_str());
            DeleteFileA(bmp.c_str());
            return false;
        }
    }
    m_pictureList.AddThumbnail(bmp, name, FALSE);
    return true;
}

// ---- clear ----

void CStillCamDialog::OnClearCameraMemory()
{
    const std::string caption = AfxLoadString(IDS_CAMERA_CAPTION);
    if (MessageBox(AfxLoadString(IDS_CONFIRM_CLEAR), caption, MB_ICONWARNING | MB_YESNO) != IDYES) return;
    if (MessageBox(AfxLoadString(IDS_CLEAR_WAIT), caption, MB_ICONWARNING | MB_OKCANCEL) != IDOK) return;
    m_pictureList.ClearThumbnails();
    m_previewValid = true;
    m_blankPreview = true;
    OnPaint();
    SetDlgItemText(IDC_PICTURE_COUNT, std::to_string(m_pictureList.ThumbnailCount()));
    SetDlgItemText(IDC_PICTURE_NAME, "");
    SetDlgItemText(IDC_PICTURE_SIZE, "");
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(FALSE);
    EnableTransfers(false);
    GetDlgItem(IDC_CLEAR_MEMORY)->EnableWindow(FALSE);
    ClearCameraMemory();
}

void CStillCamDialog::ClearCameraMemory()
{
    CWaitCursor wait;
    if (m_camera == nullptr) {
        SetErrorLine("#Clear Flash failure (1)");
        return;
    }
    if (FAILED(m_camera->ClearFlash()))
        SetErrorLine("#Clear Flash failure (2)");
    else
        SetErrorLine("");
}

// ---- transfers ----

void CStillCamDialog::OnTransferAllPictures() { TransferPictures(false); }
void CStillCamDialog::OnTransferSelectedPictures() { TransferPictures(true); }

void CStillCamDialog::TransferPictures(bool selectedOnly)
{
    // Read as the transfer buttons always have; sound clips are not sent.
    (void)m_transferAudio.GetCheck();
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

// ---- preview and sound ----

std::string CStillCamDialog::SelectedPicturePath() const
{
    const int item = m_pictureList.GetNextItem(-1, LVNI_SELECTED);
    if (item < 0) return {};
    const std::string name = m_pictureList.GetItemText(item, 0);
    return name.empty() ? std::string() : m_cacheFolder + "\\" + name;
}

void CStillCamDialog::OnPictureClick()
{
    const std::string path = SelectedPicturePath();
    if (path.empty()) return;
    LoadPreview(path);
    const std::string sound = SoundFileOf(path);
    GetDlgItem(IDC_PLAY_AUDIO)->EnableWindow(!sound.empty() && GetFileAttributesA(sound.c_str()) != INVALID_FILE_ATTRIBUTES);
}

void CStillCamDialog::OnPictureDblClick()
{
    const std::string path = SelectedPicturePath();
    if (!path.empty()) LoadPreview(path);
}

void CStillCamDialog::OnPlayAudio()
{
    PlaySoundA(nullptr, nullptr, SND_ASYNC);
    const std::string sound = SoundFileOf(SelectedPicturePath());
    if (sound.empty()) return;
    ShellExecuteA(m_hWnd, "open", sound.c_str(), nullptr, "C:\\", SW_SHOWNORMAL);
}

bool CStillCamDialog::LoadPreview(const std::string& path)
{
    std::FILE* file = OpenWindowsFile(path, "rb");
    if (file == nullptr) return false;
    CFileSource source(file);
    TW_UINT16 status = TWCC_SUCCESS;
    BITMAPINFOHEADER header{};
    std::vector<BYTE> pixels;
    bool loaded = false;
    if (HGLOBAL headers = ReadBmpHeaders(source, status)) {
        header = CopyBitmapHeader(headers);
        GlobalFree(headers);
        // The painting takes 24-bit rows; the reader made biSizeImage the
        // size they take, and they must all be in the file.
        const std::uint64_t at = source.Tell();
        const std::uint64_t size = source.Size();
        if (header.biBitCount == 24 && at <= size && size - at >= header.biSizeImage) {
            pixels.resize(header.biSizeImage);
            loaded = ReadLongBlock(source, pixels.data(), pixels.size());
        }
    }
    std::fclose(file);
    // A file that cannot be shown changes nothing.
    if (!loaded) return false;
    m_previewHeader = header;
    m_previewPixels = std::move(pixels);
    m_previewValid = true;
    SetDlgItemText(IDC_PICTURE_NAME, FileNameOf(path));
    const LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    SetDlgItemText(IDC_PICTURE_SIZE, std::to_string(header.biWidth) + "x" + std::to_string(height));
    OnPaint();
    return true;
}

void CStillCamDialog::OnPaint()
{
    if (!m_previewValid || m_preview.m_hWnd == nullptr) return;
    RECT area{};
    m_preview.GetClientRect(&area);
    CBitmap bitmap;
    if (m_blankPreview) {
        m_blankPreview = false;
        bitmap.CreateFilled(area.right, area.bottom, 0);
    } else if (!bitmap.CreateFromDib(m_previewHeader, m_previewPixels.data(), area.right, area.bottom)) {
        return;
    }
    m_preview.SetBitmap(&bitmap);
}

// ---- the source's dialog ----

int GetDigitalCamera(HWND parent)
{
    StillSourceState& s = Source();
    if (s.cameraDialog != nullptr) {
        CStillCamDialog* dialog = s.cameraDialog;
        s.closeRequest = 1;
        // Closing it took its camera object; showing it again starts a new
        // upload, as opening it did.
        if (!dialog->HasCamera() && !dialog->Downloading() && dialog->CreateCamera())
            dialog->SetDlgItemText(IDC_ERROR_LINE, "");
        dialog->ShowWindow(SW_SHOWNORMAL);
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
    if (s.cameraDialog == nullptr) return;
    if (s.cameraDialog->Downloading()) s.cameraDialog->StopDownload();
    s.cameraDialog->ShowWindow(SW_HIDE);
}

void DestroyCameraDialog()
{
    StillSourceState& s = Source();
    s.pendingCount = 0;
    if (s.cameraDialog == nullptr) return;
    CStillCamDialog* dialog = s.cameraDialog;
    s.cameraDialog = nullptr;
    if (dialog->Downloading()) {
        // Its download is on the stack under this call: the dialog goes once
        // the download has ended, and this library must stay loaded until
        // then although the manager frees it after this call.
        PinStillSource();
        dialog->DestroyAfterDownload();
        ClosedDialogs().push_back(dialog);
        return;
    }
    dialog->DestroyWindow();
    delete dialog;
}

void DeleteClosedCameraDialogs()
{
    if (g_downloads > 0) return;
    std::vector<CStillCamDialog*> closed;
    closed.swap(ClosedDialogs());
    for (CStillCamDialog* dialog : closed) delete dialog;
}

bool CameraDialogTakesMessage(MSG* msg)
{
    // A host that is not a Qt program runs the dialog's Qt events here.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    bool taken = false;
    CStillCamDialog* dialog = Source().cameraDialog;
    if (dialog != nullptr && msg != nullptr && dialog->m_hWnd != nullptr && IsDialogMessageA(dialog->m_hWnd, msg)) {
        taken = true;
        // The message may have closed the source's dialog.
        dialog = Source().cameraDialog;
        if (dialog && dialog->m_hWnd && dialog->Accelerators())
            TranslateAcceleratorA(dialog->m_hWnd, dialog->Accelerators(), msg);
    }
    DeleteClosedCameraDialogs();
    return taken;
}
