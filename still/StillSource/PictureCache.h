// The picture cache folder's own files: "<n>.bmp" for the n-th picture of a
// download and "<n>.wav" for its sound clip (n from 1, in decimal).
//
// The folder is a setting, so it may name any folder: the source clears and
// writes only a folder it made for its cache, which it marks when it makes
// it, and only on one of the machine's drives ("C:\..."), never a host path.
#pragma once

#include <string>

// The file that marks a folder as the source's own cache.
inline constexpr const char* kCacheMarkName = "StillCam.cache";

std::string CachedPictureName(int n);
std::string CachedSoundName(int n);
// Whether a file name is one the cache writes (any case of the extension).
bool IsCacheFileName(const std::string& name);

// Whether `folder` names a folder on one of the machine's drives: "X:\..."
// or "\..." (the current drive). Host paths ("/..."), network paths and
// relative ones are not.
bool IsDriveFolder(const std::string& folder);
// Makes the cache folder with its mark when it does not exist (on a drive
// only); whether the folder exists afterwards.
bool MakeCacheFolder(const std::string& folder);
// Marks an existing folder as the source's cache (for the default folder in
// the source's own folder, made before folders were marked); whether it
// carries the mark afterwards.
bool AdoptCacheFolder(const std::string& folder);
// Whether `folder` is a cache folder the source made: on a drive, and
// carrying the mark.
bool IsOwnCacheFolder(const std::string& folder);
// Deletes the cache's own files from `folder`, and nothing else that lies
// there; nothing at all from a folder that is not the source's own. The
// number deleted.
int DeleteCachedFiles(const std::string& folder);
