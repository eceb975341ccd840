// Ini files with Windows profile semantics, and the profile calls on them.
//
// Reading: sections and keys match in any letter case; names and values are
// trimmed of blanks; a value in matching double or single quotes loses the
// quotes; lines starting with ';' are comments; nothing after '=' is ever
// cut (";" inside a value is text). A file that is missing or unreadable
// (a folder, a pipe, a device) reads as empty, as Windows reads it; bytes
// that are not text never stop the lines around them from being read.
//
// Writing keeps every line it does not change byte for byte (comments,
// order, blank lines, line ends, unreadable bytes), replaces the file
// atomically (a temporary file, made anew under a random name, renamed over
// it) and holds a lock on the file's folder meanwhile, so two processes
// writing at once lose nothing. No link is ever followed: a link at the
// file's name is refused, as is a file its owner may not write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {

// The longest line read, in bytes, as the profile functions read at most
// 32,767 characters: a longer line (a section header or a key) is not read
// as anything, but is kept when the file is written back. A file with a
// line of megabytes then costs no more to read than its size.
inline constexpr size_t kMaxProfileLine = 32767;

class IniFile {
public:
    IniFile() = default;
    static IniFile Parse(std::string_view bytes);
    // The file as it is: a missing file is an empty IniFile (*exists false);
    // one that cannot be read (a folder, a pipe or device, no permission)
    // gives nothing and *error names it with the reason. Never throws and
    // never waits on a pipe.
    static std::optional<IniFile> Read(const std::filesystem::path& path, bool* exists = nullptr,
                                       std::string* error = nullptr);
    // A missing or unreadable file gives an empty IniFile.
    static IniFile Load(const std::filesystem::path& path);

    // The value of the first `key` in a section named `section`.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    bool HasSection(std::string_view section) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(std::string_view section) const;
    // The section's lines other than comments and blanks, trimmed
    // ("key=value").
    std::vector<std::string> SectionLines(std::string_view section) const;

    // Sets a value: in place when the key exists (its name keeps its case),
    // else after the section's last key, else in a new section at the end.
    void Set(std::string_view section, std::string_view key, std::string_view value);
    // Return whether anything was removed.
    bool DeleteKey(std::string_view section, std::string_view key);
    bool DeleteSection(std::string_view section);

    // The file's bytes.
    std::string Bytes() const;

    // Loads `path`, applies `change` and writes the result back atomically,
    // all under the folder's lock. Fails (and writes nothing) when the folder
    // is missing, or the existing file cannot be read or is read-only (its
    // owner may not write it); `error` then names the file and says why.
    static bool Update(const std::filesystem::path& path, const std::function<void(IniFile&)>& change,
                       std::string* error = nullptr);

private:
    enum class Kind { Other, Comment, Section, Key };
    struct Line {
        std::string raw;  // without its line end
        std::string eol;
        Kind kind = Kind::Other;
        std::string name;   // section or key, trimmed
        std::string value;  // trimmed, quotes removed
    };
    enum class Encoding { Bytes, Utf8Bom, Utf16Le, Utf16Be };

    static Line MakeLine(std::string raw, std::string eol);
    std::string NewLineEnd() const;
    // Index ranges [header, end) of the sections named `section`.
    std::vector<std::pair<size_t, size_t>> Sections(std::string_view section) const;

    std::vector<Line> lines_;
    Encoding encoding_ = Encoding::Bytes;
};

// GetPrivateProfileIntA's reading of a value: an optional sign, then "0x"
// and hex digits or decimal digits, up to the first other character
// ("12abc" is 12); no digits at all is 0.
INT ProfileInt(std::string_view value);

// The file a profile call names: a bare file name lies in the Windows
// folder (C:\WINDOWS), as on Windows; anything else goes through MapPath.
// Null names win.ini.
std::optional<std::filesystem::path> ProfilePath(LPCSTR fileName);

}  // namespace win32

// Missing file, section or key gives the default (null is ""; its trailing
// blanks are dropped). A null section lists the section names, a null key
// the section's keys, each ending in a zero, with a second zero at the end.
// A short buffer gets what fits: the return is then size - 1 (size - 2 for
// lists).
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
// A missing key (or an empty value) gives the default; other text reads as
// ProfileInt does, so text that is not a number gives 0.
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// A null value deletes the key, a null key deletes the section. Names and
// values with line breaks, keys with '=' and sections with ']' are refused
// (ERROR_INVALID_PARAMETER): they would write other keys into the file.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName);
