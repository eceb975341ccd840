// Text helpers: UTF-8 <-> UTF-16 (WCHAR text is UTF-16, ANSI text is UTF-8
// on this host) and the case-insensitive name comparison Windows uses for
// registry keys, ini sections and ini keys.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

// Invalid input (bad UTF-8 sequences, unpaired surrogates) becomes U+FFFD,
// so a conversion never fails and never drops the rest of the text.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view text);

// Length of a zero-terminated UTF-16 string (null gives 0).
size_t WideLength(LPCWSTR text);

// Names compare without regard to the letter case of A-Z; other characters
// compare as they are.
std::string FoldCase(std::string_view name);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace win32

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// Both code pages mean UTF-8 here. A length of -1 counts the terminating
// zero; a destination size of 0 asks for the size needed. Too small a
// destination gives 0 and ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wideSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int length, LPSTR text, int textSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
