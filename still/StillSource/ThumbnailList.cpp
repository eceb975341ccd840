/*
 * Fills the picture list from the cache folder, keeping list items, image list and count in step.
 * The folder is set first, since listing reads it; each bitmap found then becomes one image and
 * one item.
 */
#include "ThumbnailList.h"

#include "PictureCache.h"
#include "StillSource.h"
#include "win32/files.h"

CThumbnailList::CThumbnailList() = default;
CThumbnailList::~CThumbnailList() = default;

BOOL CThumbnailList::SetThumbnailFolder(const std::string& folder)
{
    SetExtendedStyle(LVS_EX_UNDERLINEHOT | LVS_EX_INFOTIP | LVS_EX_FLATSB | LVS_EX_ONECLICKACTIVATE |
                     LVS_EX_TRACKSELECT);
    m_folder = folder;
    // Shared with the source, and set even when the folder cannot be made and FALSE is returned.
    Source().cacheFolder = folder;
    // Made, and marked as the source's own, only on the machine's drives.
    return MakeCacheFolder(folder) ? TRUE : FALSE;
}

// Adds to what is already listed, so ClearThumbnails has to come first when a folder is listed
// again. A picture that fails to load is skipped.
void CThumbnailList::ListCachedPictures()
{
    // A folder outside the machine's drives is no cache folder.
    if (!IsDriveFolder(m_folder)) return;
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
    // The list sorts by text, so the returned index, not the count passed in, locates the new
    // item.
    const int item = InsertItem(GetItemCount(), text, image);
    if (makeVisible) EnsureVisible(item, FALSE);
    ++m_count;
    return TRUE;
}

void CThumbnailList::ClearThumbnails()
{
    DeleteAllItems();
    // -1 removes all images; the image list itself stays attached for the next AddThumbnail.
    if (m_images) m_images->Remove(-1);
    m_count = 0;
}
