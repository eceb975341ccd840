// The picture cache folder's own files: "<n>.bmp" for the n-th picture of a
// download and "<n>.wav" for its sound clip (n from 1, in decimal).
#pragma once

#include <string>

std::string CachedPictureName(int n);
std::string CachedSoundName(int n);
// Whether a file name is one the cache writes (any case of the extension).
bool IsCacheFileName(const std::string& name);
// Deletes the cache's own files from `folder`, and nothing else that lies
// there; the number deleted.
int DeleteCachedFiles(const std::string& folder);
