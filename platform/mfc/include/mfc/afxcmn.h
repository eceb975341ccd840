// The common controls StillSource uses: an icon list view with an image
// list, bitmaps loaded from files for it, and a progress bar.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mfc/afxwin.h"
#include "win32/bitmap.h"

class QImage;

// 0x00BBGGRR, as GDI has it.
using COLORREF = DWORD;

// List view styles (DialogItem::style) and extended styles.
inline constexpr DWORD LVS_ICON = 0x0000;
inline constexpr DWORD LVS_SORTASCENDING = 0x0010;
inline constexpr DWORD LVS_EX_TRACKSELECT = 0x00000008;
inline constexpr DWORD LVS_EX_ONECLICKACTIVATE = 0x00000040;
inline constexpr DWORD LVS_EX_FLATSB = 0x00000100;
inline constexpr DWORD LVS_EX_INFOTIP = 0x00000400;
inline constexpr DWORD LVS_EX_UNDERLINEHOT = 0x00000800;
inline constexpr int LVSIL_NORMAL = 0;
inline constexpr int LVNI_ALL = 0x0000;
inline constexpr int LVNI_SELECTED = 0x0002;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT ILC_COLOR24 = 0x0018;

// A bitmap in memory: what LoadImageA(LR_LOADFROMFILE) gives.
class CBitmap {
public:
    CBitmap();
    ~CBitmap();
    // The BMP file scaled to width x height (its own size for 0, 0); FALSE
    // when the file cannot be read as a bitmap.
    BOOL LoadFromFile(const std::string& path, int width = 0, int height = 0);
    // A 24-bit uncompressed DIB (rows padded to 4 bytes, bottom-up for a
    // positive height) stretched to width x height as StretchDIBits does in
    // COLORONCOLOR mode: each pixel takes the nearest source pixel. FALSE
    // for another kind of DIB or sizes below 1.
    BOOL CreateFromDib(const BITMAPINFOHEADER& header, const BYTE* bits, int width, int height);
    // width x height of one colour.
    BOOL CreateFilled(int width, int height, COLORREF colour);
    BOOL IsLoaded() const;
    const QImage& Image() const { return *m_image; }

private:
    std::unique_ptr<QImage> m_image;
};

class CImageList {
public:
    CImageList();
    ~CImageList();
    // Pictures of cx x cy; the colour flags and the growth do not matter
    // here.
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    BOOL IsCreated() const { return m_cx > 0; }
    // The bitmap, scaled to the list's size; its index, or -1.
    int Add(const CBitmap* bitmap, const CBitmap* mask);
    // -1 removes every picture.
    BOOL Remove(int index);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    const QImage* Image(int index) const;
    SIZE ImageSize() const { return {m_cx, m_cy}; }

private:
    int m_cx = 0;
    int m_cy = 0;
    std::vector<std::unique_ptr<QImage>> m_images;
};

class CListCtrl : public CWnd {
public:
    DWORD SetExtendedStyle(DWORD style);
    DWORD GetExtendedStyle() const { return m_extendedStyle; }
    // Returns the previous list of that kind.
    CImageList* SetImageList(CImageList* images, int kind);
    CImageList* GetImageList(int kind) const { return kind == LVSIL_NORMAL ? m_images : nullptr; }
    // The index the item got (a sorted list places it by its text), or -1.
    int InsertItem(int index, const std::string& text, int image);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    std::string GetItemText(int item, int subItem) const;
    int GetItemImage(int item) const;
    // The next item after `start` (-1: from the first) with the state asked
    // for (LVNI_SELECTED), or -1.
    int GetNextItem(int start, int flags) const;
    UINT GetSelectedCount() const;
    // LVIS_SELECTED of one item (-1: every item).
    BOOL SetItemState(int item, UINT state, UINT mask);
    BOOL EnsureVisible(int item, BOOL partialOk);

private:
    DWORD m_extendedStyle = 0;
    CImageList* m_images = nullptr;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    void SetRange(short lower, short upper) { SetRange32(lower, upper); }
    void GetRange(int& lower, int& upper) const;
    int SetPos(int position);
    int GetPos() const;
    int SetStep(int step);

private:
    int m_step = 10;
};
