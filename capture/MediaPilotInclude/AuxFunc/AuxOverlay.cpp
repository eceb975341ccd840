// Text overlays through the CaptionStamp wrappers, the on-screen display
// and still grabs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "AuxFunc.h"
#include "OverlayEffect.h"
#include "StillTap/iStillTap.h"
#include "gdi/gdi.h"
#include "win32/bitmap.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/strings.h"

namespace {

// The capture graph's wrapper when there is one, else the playback graph's.
COverlayEffect* AnyEffect() { return g_Engine.pCaptureEffect != nullptr ? g_Engine.pCaptureEffect : g_Engine.pPlayEffect; }

}  // namespace

// ---- Overlays -------------------------------------------------------------------

void AddOverlayEffect(VARIANT_BOOL capture, LONG* lRetValue)
{
    *lRetValue = -1;
    COverlayEffect* effect = capture && g_Engine.pCaptureEffect != nullptr ? g_Engine.pCaptureEffect : g_Engine.pPlayEffect;
    if (effect == nullptr) return;
    *lRetValue = effect->AddEffect();
}

void AttachOverlayText(LONG id, const WCHAR* text, LONG colour, LONG font, LONG* lRetValue)
{
    *lRetValue = 0;
    COverlayEffect* effect = AnyEffect();
    if (effect == nullptr) return;
    // The host passes the font handle as a dispatch long.
    *lRetValue = effect->AttachText(id, text, static_cast<COLORREF>(colour),
                                    HandleFromId<HFONT>(static_cast<std::uint32_t>(font)));
}

void SetOverlayPosition(LONG id, LONG left, LONG top, LONG* lRetValue)
{
    *lRetValue = 0;
    COverlayEffect* effect = AnyEffect();
    if (effect == nullptr) return;
    *lRetValue = effect->SetPosition(id, left, top);
}

void ShowOverlayEffect(LONG id, LONG* lRetCode)
{
    COverlayEffect* effect = AnyEffect();
    *lRetCode = effect != nullptr && effect->ShowEffect(id) == 1 ? 1 : -1;
}

void HideOverlayEffect(LONG id, LONG* lRetCode)
{
    COverlayEffect* effect = AnyEffect();
    *lRetCode = effect != nullptr && effect->HideEffect(id) == 1 ? 1 : -1;
}

// ---- Still grabs ------------------------------------------------------------------

namespace {

constexpr DWORD kHeadersSize = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);  // 54

struct BmpHeaders {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
};

// 24-bit headers for a width x height picture. Rows are padded to 4 bytes,
// as every reader of the format expects.
BmpHeaders MakeHeaders(LONG width, LONG height, LONG pixelsPerMetre)
{
    const DWORD image = static_cast<DWORD>(DibImageBytes(width, height, 24));
    BmpHeaders h{};
    h.file.bfType = kBitmapFileType;
    h.file.bfSize = image + kHeadersSize;
    h.file.bfOffBits = kHeadersSize;
    h.info.biSize = sizeof(BITMAPINFOHEADER);
    h.info.biWidth = width;
    h.info.biHeight = height;
    h.info.biPlanes = 1;
    h.info.biBitCount = 24;
    h.info.biCompression = BI_RGB;
    h.info.biSizeImage = image;
    h.info.biXPelsPerMeter = pixelsPerMetre;
    h.info.biYPelsPerMeter = pixelsPerMetre;
    return h;
}

// Writes the headers and `height` rows of width x 3 bytes each, padded,
// bottom row first; `row(i)` gives the i-th row in file order. The file is
// made whole beside its name and then put in its place: a link left at the
// name (the thumbnails' names are fixed) is replaced, not written through,
// and a write that fails leaves the earlier file as it was.
template <typename RowSource>
bool WriteBmp(const WCHAR* path, const BmpHeaders& headers, LONG width, LONG height, RowSource row)
{
    if (path == nullptr) return false;
    const size_t bytes = static_cast<size_t>(width) * 3;
    const size_t stride = static_cast<size_t>(WidthBytes(width, 24));
    std::vector<BYTE> file(sizeof headers.file + sizeof headers.info + stride * static_cast<size_t>(height), 0);
    std::memcpy(file.data(), &headers.file, sizeof headers.file);
    std::memcpy(file.data() + sizeof headers.file, &headers.info, sizeof headers.info);
    BYTE* rows = file.data() + sizeof headers.file + sizeof headers.info;
    for (LONG i = 0; i < height; ++i) std::memcpy(rows + static_cast<size_t>(i) * stride, row(i), bytes);
    return win32::WriteWholeFile(win32::ToUtf8(path), file.data(), file.size()) != FALSE;
}

BYTE Clamp(double v)
{
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<BYTE>(v);  // truncated
}

}  // namespace

bool WriteRgb24Bmp(const WCHAR* path, const BYTE* frame, LONG width, LONG height)
{
    if (frame == nullptr || width <= 0 || height <= 0) return false;
    const size_t stride = static_cast<size_t>(width) * 3;
    // A bottom-up RGB24 frame is already in the file's row order.
    return WriteBmp(path, MakeHeaders(width, height, 0), width, height,
                    [&](LONG i) { return frame + static_cast<size_t>(i) * stride; });
}

void YuvToRgb24(BYTE y, BYTE u, BYTE v, BYTE* bgr)
{
    const double Y = y, U = u - 128.0, V = v - 128.0;
    bgr[2] = Clamp(Y + 1.402 * V);
    bgr[1] = Clamp(Y - 0.714 * V - 0.344 * U);
    bgr[0] = Clamp(Y + 1.772 * U);
}

int Yuy2ToBmp(const WCHAR* path, const BYTE* frame, LONG width, LONG height)
{
    if (frame == nullptr || width <= 0 || height <= 0) return 1;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::unique_ptr<BYTE[]> planes(new (std::nothrow) BYTE[pixels * 3]);
    if (!planes) return 1;
    BYTE* Y = planes.get();
    BYTE* U = Y + pixels;
    BYTE* V = U + pixels;
    // Each pair's first pixel takes its own chroma, the second the rounded
    // mean with the next pair's; the last pair of a row repeats its own.
    const LONG pairs = width / 2;
    for (LONG row = 0; row < height; ++row) {
        const BYTE* src = frame + static_cast<size_t>(row) * static_cast<size_t>(width) * 2;
        const size_t at = static_cast<size_t>(row) * static_cast<size_t>(width);
        for (LONG p = 0; p < pairs; ++p) {
            const BYTE* q = src + p * 4;
            const BYTE* next = p + 1 < pairs ? q + 4 : q;
            const size_t x = at + static_cast<size_t>(p) * 2;
            Y[x] = q[0];
            U[x] = q[1];
            V[x] = q[3];
            Y[x + 1] = q[2];
            U[x + 1] = static_cast<BYTE>((q[1] + next[1] + 1) / 2);
            V[x + 1] = static_cast<BYTE>((q[3] + next[3] + 1) / 2);
        }
        if (width % 2 != 0) {
            // An odd last pixel has no pair of its own: it takes the last
            // pair's chroma.
            const size_t x = at + static_cast<size_t>(width) - 1;
            Y[x] = src[(width - 1) * 2];
            U[x] = pairs > 0 ? src[(pairs - 1) * 4 + 1] : 128;
            V[x] = pairs > 0 ? src[(pairs - 1) * 4 + 3] : 128;
        }
    }
    std::vector<BYTE> line(static_cast<size_t>(width) * 3);
    // The frame is top-down; the file starts with the bottom row.
    bool ok = WriteBmp(path, MakeHeaders(width, height, 2925), width, height, [&](LONG i) {
        const size_t at = static_cast<size_t>(height - 1 - i) * static_cast<size_t>(width);
        for (LONG x = 0; x < width; ++x) YuvToRgb24(Y[at + x], U[at + x], V[at + x], &line[static_cast<size_t>(x) * 3]);
        return line.data();
    });
    return ok ? 0 : 2;
}

void GrabStillToBmp(const WCHAR* path, LONG* lRetCode)
{
    *lRetCode = -1;
    auto* grab = static_cast<IViewCrateStillTap*>(g_Engine.pStlTapGrab);
    if (grab == nullptr) return;
    int width = 0, height = 0, bits = 0;
    if (FAILED(grab->GetImageFormat(&width, &height, &bits)) || width <= 0 || height <= 0 || bits <= 0) return;
    BITMAPINFOHEADER header{};
    grab->GetBitmapInfoHeader(&header);
    // The writer must match the frames as they are, not only the format
    // asked for: a 16- or 32-bit frame written as RGB24 is no picture.
    const LONG type = g_Engine.lMediaType;
    const bool rgb24 = type == 1 && bits == 24 && header.biCompression == BI_RGB;
    const bool yuy2 = type == 0 && bits == 16 && header.biCompression == MAKEFOURCC('Y', 'U', 'Y', '2');
    if (!rgb24 && !yuy2) return;
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bits) / 8;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer) return;
    // Only a frame that arrived is a picture: a time-out, a stopped graph or
    // a refusal writes nothing.
    if (grab->GrabFrame(buffer.get(), TRUE) != S_OK) return;
    bool written = rgb24 ? WriteRgb24Bmp(path, buffer.get(), width, height)
                         : Yuy2ToBmp(path, buffer.get(), width, height) == 0;
    *lRetCode = written ? 1 : -1;
}

// ---- On-screen display ----------------------------------------------------------------

namespace {

constexpr UINT kOsdMilliseconds = 4000;
constexpr COLORREF kOsdTextColour = 0x00FF00;
constexpr float kOsdAlpha = 0.8f;

// The mixer-bitmap interface of the graph that shows video, when it has one.
com::ComPtr<IVMRMixerBitmap> MixerBitmap()
{
    IGraphBuilder* graph = g_Engine.pGraph != nullptr ? g_Engine.pGraph : g_Engine.pPlayGraph;
    com::ComPtr<IVMRMixerBitmap> mixer;
    if (graph != nullptr) graph->QueryInterface(IID_IVMRMixerBitmap, mixer.PutVoid());
    return mixer;
}

void CALLBACK OsdTimerProc(HWND, UINT, UINT_PTR, DWORD) { HideOsdText(); }

}  // namespace

void HideOsdText()
{
    if (com::ComPtr<IVMRMixerBitmap> mixer = MixerBitmap()) {
        VMRALPHABITMAP off{};
        off.dwFlags = VMRBITMAP_DISABLE;
        mixer->SetAlphaBitmap(&off);
    }
    if (g_Engine.nOsdTimer != 0) KillTimer(nullptr, g_Engine.nOsdTimer);
    g_Engine.nOsdTimer = 0;
}

void StartOsdTimer(UINT milliseconds) { g_Engine.nOsdTimer = SetTimer(nullptr, 0, milliseconds, OsdTimerProc); }

void DrawOsdText(const WCHAR* text, int type)
{
    EngineState& e = g_Engine;
    if (!e.fOsdEnabled || text == nullptr) return;
    HDC window = GetDC(e.hOwnerWnd);
    if (window == nullptr) return;
    HDC dc = CreateCompatibleDC(window);
    SIZE size{};
    const int length = static_cast<int>(win32::WideLength(text));
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    if (dc != nullptr && GetTextExtentPoint32W(dc, text, length, &size) && size.cx > 0 && size.cy > 0)
        bitmap = CreateCompatibleBitmap(window, size.cx, size.cy);
    if (bitmap != nullptr && (old = SelectObject(dc, bitmap)) != nullptr) {
        SetTextColor(dc, kOsdTextColour);
        SetBkColor(dc, RGB(0, 0, 0));
        SetBkMode(dc, OPAQUE);
        TextOutW(dc, 0, 0, text, length);
        // Only a mixing renderer could lay it over the video.
        if (com::ComPtr<IVMRMixerBitmap> mixer = MixerBitmap()) {
            VMRALPHABITMAP shown{};
            shown.dwFlags = VMRBITMAP_HDC | VMRBITMAP_SRCCOLORKEY;
            shown.hdc = dc;
            shown.rSrc = {0, 0, size.cx, size.cy};
            shown.rDest = e.rcOsd[type == 0 ? 0 : 1];
            shown.fAlpha = kOsdAlpha;
            shown.clrSrcKey = RGB(0, 0, 0);
            mixer->SetAlphaBitmap(&shown);
        }
        SelectObject(dc, old);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (dc != nullptr) DeleteDC(dc);
    ReleaseDC(e.hOwnerWnd, window);
}

void EnableOsd(LONG* lRetCode)
{
    *lRetCode = 1;
    g_Engine.fOsdEnabled = 1;
    HideOsdText();
    DrawOsdText(u"OSD on", 0);
    StartOsdTimer(kOsdMilliseconds);
}

void DisableOsd(LONG* lRetCode)
{
    HideOsdText();
    DrawOsdText(u"OSD off", 0);
    StartOsdTimer(kOsdMilliseconds);
    *lRetCode = 1;
    g_Engine.fOsdEnabled = 0;
}
