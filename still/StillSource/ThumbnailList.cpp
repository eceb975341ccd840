#include "ThumbnailList.h"

#include "StillSource.h"
#include "win32/files.h"

CThumbnailList::CThumbnailList() = default;
CThumbnailList::~CThumbnailList() = default;

BOOL CThumbnailList::SetThumbnailFolder(const std::string& folder)
{
    SetExtendedStyle(LVS_EX_UNDERLINEHOT | LVS_EX_INFOTIP | LVS_EX_FLATSB | LVS_EX_ONECLICKACTIVATE |
                     LVS_EX_TRACKSELECT);
    m_folder = folder;
    Source().cacheFolder = folder;
    if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(folder.c_str(), nullptr);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TRUE : FALSE;
}

void CThumbnailList::ListCachedPictures()
{
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((m_folder + "\\*.bmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        AddThumbnail(m_folder + "\\" + found.cFileName, found.cFileName, FALSE);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

BOOL CThumbnailList::AddThumbnail(const std::string& path, const std::string& text, BOOL makeVisible)
{
    if (!m_images) {
        m_images = std::make_unique<CImageList>();
        m_images->Create(kThumbnailWidth, kThumbnailHeight, ILC_COLOR24, 10, 10);
        SetImageList(m_images.get(), LVSIL_NORMAL);
    }
    CBitmap bitmap;
    if (!bitmap.LoadFromFile(path, kThumbnailWidth, kThumbnailHeight)) return FALSE;
    const int image = m_images->Add(&bitmap, nullptr);
    if (image < 0) return FALSE;
    const int item = InsertItem(GetItemCount(), text, image);
    if (makeVisible) EnsureVisible(item, FALSE);
    ++m_count;
    return TRUE;
}

void CThumbnailList::ClearThumbnails()
{
    DeleteAllItems();
    if (m_images) m_images->Remove(-1);
    m_count = 0;
}
