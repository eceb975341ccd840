// The record part of the capture graph and the compressor's settings.
#include "AuxFunc.h"
#include "com/objbase.h"
#include "win32/registry.h"

namespace {

// The ffdshow encoder object and the interface it is first asked for.
DEFINE_GUID(CLSID_FFDSHOW_ENCODER, 0x04FE9017, 0xF873, 0x410E, 0x87, 0x1E, 0xAB, 0x91, 0x66, 0x1A, 0x4E, 0xF7);
DEFINE_GUID(IID_IFFDSHOW_ENCODER, 0x00F99064, 0x70D5, 0x4BCC, 0x9D, 0x88, 0x38, 0x01, 0xF3, 0xE3, 0x88, 0x1B);

// Creates or opens the key under the current user and writes DWORDs.
bool WriteDwords(const char* path, std::initializer_list<std::pair<const char*, DWORD>> values)
{
    HKEY key;
    char className[] = "config";
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, className, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const auto& [name, value] : values)
        ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
                 ERROR_SUCCESS &&
             ok;
    RegCloseKey(key);
    return ok;
}

}  // namespace

void InitRecord(const WCHAR* fileName, LONG* lRetCode)
{
    *lRetCode = -1;
    if (g_Engine.pMediaControl == nullptr) return;  // no capture graph: no log line
    // Not built yet: the record part is not made, which answers failure.
}

void StoreCompressQuality(LONG quality, LONG* lRetCode)
{
    g_Engine.lCompressQuality = quality;
    *lRetCode = 1;
}

void GetRecordShowSize(LONG* width, LONG* height, LONG* lRetCode)
{
    *width = 0;
    *height = 0;
    *lRetCode = -1;
    if (g_Engine.pVideoEncoder != nullptr) {
        *width = g_Engine.lCapWidth;
        *height = g_Engine.lCapHeight;
    }
}

void WriteEncoderResize(LONG width, LONG height, LONG* lRetCode)
{
    *lRetCode = WriteDwords("Software\\GNU\\ffdshow\\ffdshowenc",
                            {{"resizeDx", static_cast<DWORD>(width)}, {"resizeDy", static_cast<DWORD>(height)}})
                    ? 1
                    : -1;
}

void WriteEncoderCodecId(LONG formatId, LONG* lRetCode)
{
    static const DWORD kCodecIds[] = {8, 1, 49, 10};  // MJPEG, MPEG1, MPEG2, MPEG4
    // Only the four formats have a codec: anything else changes nothing.
    if (formatId < 0 || formatId > 3) {
        *lRetCode = -1;
        return;
    }
    *lRetCode = WriteDwords("Software\\GNU\\ffdshow_enc", {{"codecId", kCodecIds[formatId]}}) ? 1 : -1;
}

void PrepareEncoder(LONG* lRetCode)
{
    *lRetCode = 1;
    if (g_Engine.fEncoderPrepared) return;
    IUnknown* encoder = nullptr;
    // No encoder object: nothing to prepare, and that is no failure.
    if (FAILED(CoCreateInstance(CLSID_FFDSHOW_ENCODER, nullptr, CLSCTX_INPROC_SERVER, IID_IFFDSHOW_ENCODER,
                                reinterpret_cast<void**>(&encoder))))
        return;
    encoder->Release();
    // Not built yet: the encoder's settings are not prepared, which answers
    // failure.
    *lRetCode = -1;
}

void StoreIFrameInterval(LONG interval) { g_Engine.lIFrameInterval = interval; }

void SetRecordFrameRate(LONG frameRate, LONG* lRetCode)
{
    g_Engine.lRecFrameRate = frameRate;
    // While recording, PictureTune takes the new limit at once: not built yet.
    *lRetCode = 1;
}

void StoreDropExtraAudio(BOOL drop, LONG* lRetCode)
{
    g_Engine.fDropExtraAudio = drop ? 1 : 0;
    *lRetCode = 1;
}
