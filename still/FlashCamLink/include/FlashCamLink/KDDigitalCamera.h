// The digital camera interface of FlashCamLink: what a host (StillSource's
// camera dialog) gets from CreateDigitalCamera and asks for the pictures a
// flash camera holds.
//
// CreateDigitalCamera finds the camera among the video capture devices (the
// first with a bulk output pin), makes one camera object and at once starts
// uploading the whole flash over that pin on a reader thread of its own.
// The host may ask for pictures while the upload runs: each call waits (at
// most 150 s from the object's creation) until the directory is known and
// the bytes it needs are in.
//
// The object has no reference count: the host owns it and deletes it. The
// deletion stops an upload still running and waits for the reader thread to
// end (the thread always ends by itself; it is never killed); a call that
// waits on another thread meanwhile returns E_ABORT.
//
// Results:
//   GetPictureCount   S_OK with the number of pictures; a failure when the
//                     camera sent no directory (it never answered, or the
//                     graph did not run) or its directory is corrupt from
//                     the first record on (the count is then 0).
//   GetPictureParams  S_OK; E_INVALIDARG for an index outside the directory
//                     or a picture whose header could not be read;
//                     E_UNEXPECTED for offsets or sizes the camera cannot
//                     have; E_ABORT when the upload was cut short before the
//                     picture's bytes came in.
//   GetPicture        S_OK with the picture and its sound clip;
//                     E_INVALIDARG for an index outside the directory or a
//                     buffer size other than the record's (biSizeImage; the
//                     sound buffer's size must equal audioBytes unless the
//                     sound buffer is null); E_FAIL when the picture cannot
//                     be decoded or its data do not fit the flash;
//                     E_NOTIMPL for a stored format that is not supported;
//                     E_ABORT when the upload was cut short before its bytes
//                     came in.
//   ClearFlash        the status of the camera's last answer (success when
//                     the flash was erased, and the directory is then
//                     empty); a failure when the erase did not finish in
//                     240 s, with the directory kept.
#pragma once

#include <cstddef>

#include "com/hresult.h"
#include "win32/bitmap.h"
#include "win32/types.h"

// The sound format of a clip: a wave format record without its extra-size
// word (16 bytes). The camera records 8-bit mu-law, one channel, 8000 Hz.
struct PictureSoundFormat {
    WORD wFormatTag;       // 7: mu-law
    WORD nChannels;        // 1
    DWORD nSamplesPerSec;  // 8000
    DWORD nAvgBytesPerSec; // 8000
    WORD nBlockAlign;      // 1
    WORD wBitsPerSample;   // 8
};
static_assert(sizeof(PictureSoundFormat) == 16);

inline constexpr WORD kWaveFormatMuLaw = 7;

// One picture's parameters (60 bytes), as GetPictureParams fills them.
struct PictureParams {
    // The picture GetPicture gives: 24-bit BGR, bottom-up rows (biHeight is
    // positive), biWidth 320 or 640, biSizeImage = biWidth x biHeight x 3.
    BITMAPINFOHEADER bmiHeader;
    // The sound clip's length in bytes; 0 when the picture has none.
    LONG audioBytes;
    PictureSoundFormat waveFormat;
};
static_assert(sizeof(PictureParams) == 60);
static_assert(offsetof(PictureParams, audioBytes) == 40);
static_assert(offsetof(PictureParams, waveFormat) == 44);

class IKDDigitalCamera {
public:
    virtual ~IKDDigitalCamera() = default;

    // Stops an upload that runs and erases the camera's flash.
    virtual HRESULT ClearFlash() = 0;
    // The number of pictures in the flash directory (0 when none).
    virtual HRESULT GetPictureCount(int* count) = 0;
    virtual HRESULT GetPictureParams(int index, PictureParams* params) = 0;
    // `picture` receives biSizeImage bytes; `sound`, when not null,
    // receives the clip (audioBytes bytes).
    virtual HRESULT GetPicture(int index, BYTE* picture, int pictureSize, BYTE* sound, int soundSize) = 0;
};

#define FLASHCAMLINK_API __attribute__((visibility("default")))

// S_OK with a new camera object in *camera (the caller deletes it), or:
// E_FAIL (no video capture devices, or the capture filter cannot be made),
// E_NOINTERFACE (no device with a bulk pin, or no register access to it),
// E_OUTOFMEMORY, or the failure of building the capture graph on the pin.
extern "C" FLASHCAMLINK_API HRESULT CreateDigitalCamera(IKDDigitalCamera** camera);
