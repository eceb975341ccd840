// StillSource: the TWAIN 1.8 data source over the camera dialog's picture
// cache. One source per process: everything here is process-wide and runs
// on the application's thread that calls DS_Entry (the camera dialog is
// modeless in that thread), so nothing is locked.
//
// The camera dialog plugs in through GetDigitalCamera, HideCameraDialog,
// DestroyCameraDialog and CameraDialogTakesMessage (StillCamDialog.h); it
// fills the transfer table and announces pictures with
// LoadNextCachedPicture and NotifyXferReady, and asks to be closed with
// NotifyCloseDSReq.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "mfc/afxwin.h"
#include "twain/twain.h"

class CByteSource;
class CStillCamDialog;

inline constexpr int kTransferTableEntries = 60;
inline constexpr int kTransferNameLength = 64;
inline constexpr int kMaxPictureWidth = 640;
inline constexpr int kMaxPictureHeight = 480;
inline constexpr size_t kPictureBufferBytes = kMaxPictureWidth * kMaxPictureHeight * 3;
inline constexpr int kDriverNameLength = 33;

struct StillSourceState {
    int state = 300;  // TWAIN state x 100
    TW_UINT16 conditionCode = TWCC_SUCCESS;
    TW_IDENTITY appIdentity{};
    TW_IDENTITY sourceIdentity{};
    std::string driverName;
    int online = 0;
    HWND parentWindow = nullptr;
    CStillCamDialog* cameraDialog = nullptr;
    // File names in the cache folder of the pictures chosen for transfer;
    // the last chosen goes first.
    std::array<std::array<char, kTransferNameLength>, kTransferTableEntries> transferTable{};
    TW_UINT16 pendingCount = 0;
    std::string cacheFolder;
    // The picture being transferred: bottom-up rows of blue, green, red,
    // width x 3 bytes each.
    TW_UINT16 width = 0;
    TW_UINT16 height = 0;
    std::vector<BYTE> picture = std::vector<BYTE>(kPictureBufferBytes);
    BYTE pictureLoaded = 0;
    TW_UINT16 loadStatus = TWCC_SUCCESS;
    int pixelFormat = 3;   // index into the pixel format table
    int pictureSize = 0;   // index into the picture size table
    std::string transferFileName = "twain.tmp";
    // Memory transfer progress within the current picture.
    TW_UINT32 rowsDelivered = 0;
    int memoryCalls = 0;
    BYTE closeRequest = 1;
};

StillSourceState& Source();

// The library's application object.
class CStillSourceApp : public CWinApp {
public:
    CStillSourceApp();
    // Starts the source afresh: state 300, no application, the identity
    // and driver name from the registry, the negotiation at its defaults.
    BOOL InitInstance() override;
};

// The folder of StillSource's own file (without the last separator), and
// that folder's own name.
std::string GetModuleFolder();
std::string GetModuleFolderName();
// `name` in the folder of StillSource's file.
std::string ModuleFile(const std::string& name);
// StillCam.ini, section [StillCam].
int StillCamSetting(const char* key, int defaultValue);

// For the camera dialog.
void NotifyXferReady();
void NotifyCloseDSReq();
// Loads the next chosen picture (the table entry at pending count - 1);
// false when none could be loaded.
bool LoadNextCachedPicture();
// A 24-bit bottom-up BMP of at most 640 x 480 pixels into the current
// picture, at a size the negotiation allows (its own when that is enabled,
// else scaled to the current size); false, with the load status set, for
// anything else.
bool LoadCurrentPicture(CByteSource& source);

// Runs the application object's InitInstance at the first call, and again
// at the first call after a MSG_CLOSEDS that left the library loaded.
void StartStillSource();
// Keeps this library loaded for the rest of the process: its code is on the
// stack of a call that the manager's unloading would pull away.
void PinStillSource();

// The entry point and its dispatch.
TWAIN_EXPORT TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// The handlers of the image triplets (ImageTriplets.cpp).
TW_UINT16 OnImageInfo(TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 OnExtImageInfo(TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 OnImageLayout(TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 OnImageMemXfer(TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 OnImageNativeXfer(TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 OnImageFileXfer(TW_UINT16 msg, TW_MEMREF data);

// The current picture as a BMP file: 0, or 3 when the file cannot be
// created or written whole.
int WriteCurrentPictureBmp(const std::string& path);

// Sets the condition code and answers TWRC_FAILURE.
TW_UINT16 Fail(TW_UINT16 condition);
// Whether the source is in one of `states`.
bool InState(std::initializer_list<int> states);
