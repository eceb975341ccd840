/*
 * Moves the encoder settings between a plain struct and two keys under HKEY_CURRENT_USER, and maps
 * codec ids to codecs, four-character codes and names. Loading starts from the struct's defaults
 * and replaces a field only with a stored value that passes its check, so a missing key or a value
 * of the wrong type leaves the default standing. Saving writes the fields as they are, so range
 * checks are the caller's task.
 */
#include "encodersettings.h"

#include "win32/registry.h"

namespace dshow::codecs {

namespace {

// Type and size must both match, so a string stored under the same name counts as missing. *value
// is written only on success. A DWORD above 0x7FFFFFFF turns negative in the cast, so a check such
// as v >= 1 refuses it.
bool ReadDword(HKEY key, const char* name, int* value)
{
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    *value = static_cast<int>(data);
    return true;
}

bool WriteDword(HKEY key, const char* name, int value)
{
    DWORD data = static_cast<DWORD>(value);
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
           ERROR_SUCCESS;
}

// Reads a value into *field when it holds and passes the check.
template <typename Check>
void Take(HKEY key, const char* name, int* field, Check ok)
{
    int value = 0;
    if (ReadDword(key, name, &value) && ok(value)) *field = value;
}

}  // namespace

EncoderSettings LoadEncoderSettings()
{
    EncoderSettings s;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kCodecKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // Any codec id is kept as written: an unknown one means MPEG-4.
        Take(key, "codecId", &s.codecId, [](int) { return true; });
        Take(key, "bitrate", &s.bitRateKbps, [](int v) { return v > 0 && v <= 1000000; });
        Take(key, "keyInterval", &s.keyInterval, [](int v) { return v >= 1; });
        Take(key, "quantMin", &s.quantMin, [](int v) { return v >= 1 && v <= 31; });
        Take(key, "quantMax", &s.quantMax, [](int v) { return v >= 1 && v <= 31; });
        // Each bound passed its own check, yet the pair can still cross: a stored quantMax of 1
        // with no quantMin meets the default minimum of 2, and the minimum drops to 1.
        if (s.quantMin > s.quantMax) s.quantMin = s.quantMax;
        RegCloseKey(key);
    }
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kResizeKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // Locals hold the pair until both sides pass. A saved 0 x 0 fails the check and so leaves
        // the default, which is 0 x 0 too.
        int width = 0, height = 0;
        // The size counts only as a pair the compressor can make.
        if (ReadDword(key, "resizeDx", &width) && ReadDword(key, "resizeDy", &height) && IsValidFrameSide(width) &&
            IsValidFrameSide(height)) {
            s.width = width;
            s.height = height;
        }
        RegCloseKey(key);
    }
    return s;
}

bool SaveEncoderSettings(const EncoderSettings& s)
{
    // An array rather than a literal, because RegCreateKeyExA takes the class name as a non-const
    // LPSTR.
    char className[] = "config";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kCodecKey, 0, className, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The chain stops at the first failed write and what was written before it stays, so false can
    // mean a partly saved set.
    bool ok = WriteDword(key, "codecId", s.codecId) && WriteDword(key, "bitrate", s.bitRateKbps) &&
              WriteDword(key, "keyInterval", s.keyInterval) && WriteDword(key, "quantMin", s.quantMin) &&
              WriteDword(key, "quantMax", s.quantMax);
    RegCloseKey(key);
    if (!ok) return false;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kResizeKey, 0, className, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    ok = WriteDword(key, "resizeDx", s.width) && WriteDword(key, "resizeDy", s.height);
    RegCloseKey(key);
    return ok;
}

Codec CodecFromId(int codecId)
{
    switch (codecId) {
    case 8: return Codec::kMjpeg;
    case 1: return Codec::kMpeg1;
    case 49: return Codec::kMpeg2;
    default: return Codec::kMpeg4;
    }
}

bool IsKnownCodecId(int codecId) { return codecId == 8 || codecId == 1 || codecId == 49 || codecId == 10; }

std::uint32_t CodecFourCC(Codec codec)
{
    // The first character lands in the lowest byte: 'M', 'J', 'P', 'G' gives 0x47504A4D, which
    // reads "MJPG" in little-endian memory.
    auto fourcc = [](char a, char b, char c, char d) {
        return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
               static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
    };
    switch (codec) {
    case Codec::kMjpeg: return fourcc('M', 'J', 'P', 'G');
    case Codec::kMpeg1: return fourcc('m', 'p', 'g', '1');
    case Codec::kMpeg2: return fourcc('m', 'p', 'g', '2');
    case Codec::kMpeg4: return fourcc('F', 'M', 'P', '4');
    }
    return 0;
}

const char16_t* CodecName(Codec codec)
{
    switch (codec) {
    case Codec::kMjpeg: return u"MJPEG";
    case Codec::kMpeg1: return u"MPEG-1";
    case Codec::kMpeg2: return u"MPEG-2";
    case Codec::kMpeg4: return u"MPEG-4";
    }
    return u"";
}

bool IsValidFrameSide(long side) { return side >= 16 && side <= 4096 && side % 2 == 0; }

}  // namespace dshow::codecs
