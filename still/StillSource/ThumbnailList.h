// The camera dialog's picture list: a thumbnail of 80 x 60 for every
// picture of the cache folder it shows.
#pragma once

#include <memory>
#include <string>

#include "mfc/afxcmn.h"

class CThumbnailList : public CListCtrl {
public:
    static constexpr int kThumbnailWidth = 80;
    static constexpr int kThumbnailHeight = 60;

    CThumbnailList();
    ~CThumbnailList() override;

    // Also the source's cache folder; made (and marked as the source's own)
    // when it is missing and on one of the machine's drives. Whether the
    // folder exists afterwards.
    BOOL SetThumbnailFolder(const std::string& folder);
    const std::string& ThumbnailFolder() const { return m_folder; }
    // A thumbnail for every "*.bmp" of the folder, in the order the search
    // gives them; none for a folder that is not on one of the drives.
    void ListCachedPictures();
    // The file loaded, scaled to a thumbnail, and listed under `text`;
    // FALSE, with nothing added, when it cannot be loaded.
    BOOL AddThumbnail(const std::string& path, const std::string& text, BOOL makeVisible);
    // No items, no images, a count of 0.
    void ClearThumbnails();
    int ThumbnailCount() const { return m_count; }

private:
    std::string m_folder;
    std::unique_ptr<CImageList> m_images;
    int m_count = 0;
};
