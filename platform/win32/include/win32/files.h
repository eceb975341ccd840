// Drives, free space and file operations on Windows paths, all through
// MapPath (paths.h). Drive X: exists while <root>/drive_x exists. Its kind,
// label, serial number and, for tests, its free and total space are set in
// <root>/machine.ini, section [Drive X] (Type = fixed, removable, remote,
// cdrom, ramdisk or unknown; FreeBytes; TotalBytes; Label; Serial), so every
// process on the root sees the same; a drive without a setting is fixed and
// its space is what the host's file system reports for its folder.
//
// Names on a drive compare without regard to case when searched
// (FindFirstFileA), as on Windows. A file is read-only while its owner may
// not write it; DeleteFileA refuses read-only files, as Windows does. A test
// can make any operation fail (SetFileFault).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "win32/sync.h"
#include "win32/types.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};

// Bit 0 is A:, bit 2 C:, ...
DWORD GetLogicalDrives();
// "C:\<0>D:\<0><0>"; returns the length without the last zero, or, when
// `size` is too small, the size needed (and writes nothing).
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer);
// `root` is a drive root ("C:\" or "C:"; null is C:). Anything else, or a
// drive that does not exist, gives DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR root);
// Any existing folder (null: C:\), measured on the file system that holds
// it; a drive's faked space (machine.ini) stands for its folder's own file
// system, not for one mounted or linked below it.
BOOL GetDiskFreeSpaceExA(LPCSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes);
// The root of the volume (file system) that holds a path: "C:\", or the
// folder where another file system is mounted or linked, such as
// "C:\Disks\Small\". With GetVolumeInformationA's serial number it tells
// whether two paths share a file system.
BOOL GetVolumePathNameA(LPCSTR fileName, LPSTR volumePathName, DWORD bufferLength);
// `root` is a drive's root or a root GetVolumePathNameA gives, with its
// backslash. The serial number is machine.ini's for a drive that sets one
// (a disk of its own), else the same for every folder of one host file
// system.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryA(LPCSTR path);
BOOL DeleteFileA(LPCSTR path);
// Fails with ERROR_ALREADY_EXISTS when `newPath` exists; moves files across
// drives by copying.
BOOL MoveFileA(LPCSTR existingPath, LPCSTR newPath);
// The copy appears whole or not at all; ERROR_FILE_EXISTS when `failIfExists`
// and the destination exists.
BOOL CopyFileA(LPCSTR existingPath, LPCSTR newPath, BOOL failIfExists);
DWORD GetFileAttributesA(LPCSTR path);
// Only FILE_ATTRIBUTE_READONLY has an effect.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);

// `pattern` is a folder and a name with * and ? ("C:\rec\*.avi"; "*.*" is
// every name). Folders other than a drive's root list "." and ".." as well.
// The names are taken when the search starts, in name order.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE search);

namespace win32 {

// Sets the kind of drive `letter` in machine.ini and makes its folder; a
// type of DRIVE_NO_ROOT_DIR only removes the setting (a drive's files are
// never deleted here).
bool SetDriveType(char letter, UINT type);
// Fakes the drive's free space (and, when given, its size); nullopt for
// both goes back to the host's figures.
bool SetDriveSpace(char letter, std::optional<ULONGLONG> freeBytes, std::optional<ULONGLONG> totalBytes = std::nullopt);
// Gives the drive a volume serial number of its own: the drive then counts
// as a disk apart from the other folders of its host file system. Nullopt
// goes back to the host file system's.
bool SetDriveSerial(char letter, std::optional<DWORD> serial);

// Writes `size` bytes as the whole file at a Windows path: into a new file
// made exclusively beside it under a name no one can foresee, then renamed
// over the name. A link planted at the name is replaced, never followed,
// and a failed write leaves what was there. A folder or a read-only file at
// the name is refused (ERROR_ACCESS_DENIED). FALSE with the Windows error.
BOOL WriteWholeFile(std::string_view path, const void* data, size_t size);

// Makes file operations fail for a test: called with the operation's name
// ("DeleteFile", "MoveFile", "CopyFile", "CreateDirectory",
// "RemoveDirectory", "WriteFile" for WriteWholeFile) and the Windows path it
// was given; a nonzero answer is the error the operation fails with. Null
// removes it.
using FileFault = std::function<DWORD(std::string_view operation, std::string_view path)>;
void SetFileFault(FileFault fault);

// Whether a Windows name matches a pattern with * and ?, without regard to
// case ("*.*" matches every name).
bool MatchesPattern(std::string_view name, std::string_view pattern);

}  // namespace win32
