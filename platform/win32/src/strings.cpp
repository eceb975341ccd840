/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and folds or compares names by
 * ASCII case alone. The two internal converters replace each malformed piece with U+FFFD, carry
 * on, and report whether the input was well formed. ToUtf16 and ToUtf8 drop that report, while the
 * two Win32 calls fail on it only under MB_ERR_INVALID_CHARS. Those calls build the whole result
 * before looking at the caller's buffer, so one that is too small is left untouched.
 */
#include "win32/strings.h"

#include <cstring>

#include "win32/errors.h"

namespace win32 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`; advances `pos`. Returns false (and a
// replacement) for a malformed, overlong or surrogate sequence.
bool DecodeUtf8(std::string_view s, size_t& pos, char32_t& out)
{
    // Needs pos < s.size() on entry. The cast matters because char may be signed, which would
    // spoil the comparisons below.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        ++pos;
        return true;
    }
    int extra;
    char32_t cp;
    // The smallest value that needs this many bytes; anything lower is overlong, as C0 80 gives 0,
    // below 0x80.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte or 0xF8 and above cannot start a sequence. Stepping over it keeps
        // the callers' loops moving.
        out = kReplacement;
        ++pos;
        return false;
    }
    size_t i = pos + 1;
    for (int k = 0; k < extra; ++k, ++i) {
        // For E2 82 41 this stops at 41: one replacement comes out and the 'A' is then decoded by
        // itself.
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80) {
            out = kReplacement;
            pos = i;  // resynchronise at the byte that broke the sequence
            return false;
        }
        // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out = kReplacement;
        return false;
    }
    out = cp;
    return true;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200 give
        // DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Converts; `valid` reports whether the input was well formed.
std::u16string Utf8To16(std::string_view s, bool& valid)
{
    std::u16string out;
    // Enough for any input: a code unit comes from at least one byte, and a surrogate pair from
    // four.
    out.reserve(s.size());
    valid = true;
    for (size_t pos = 0; pos < s.size();) {
        char32_t cp;
        if (!DecodeUtf8(s, pos, cp)) valid = false;
        AppendUtf16(out, cp);
    }
    return out;
}

std::string Utf16To8(std::u16string_view s, bool& valid)
{
    std::string out;
    out.reserve(s.size());
    valid = true;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate without a low one after it falls to the next branch, which replaces
        // that unit alone; its neighbour is judged on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
            valid = false;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8)
{
    bool valid;
    return Utf8To16(utf8, valid);
}

std::string ToUtf8(std::u16string_view utf16)
{
    bool valid;
    return Utf16To8(utf16, valid);
}

bool IsValidUtf8(std::string_view text)
{
    for (size_t pos = 0; pos < text.size();) {
        char32_t cp;
        if (!DecodeUtf8(text, pos, cp)) return false;
    }
    return true;
}

size_t WideLength(LPCWSTR text)
{
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

std::string FoldCase(std::string_view name)
{
    // Bytes of 0x80 and above stay as they are, so UTF-8 sequences survive and the length never
    // changes.
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace win32

namespace {

// All three are converted as UTF-8; the number makes no difference to the bytes produced.
bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8; }

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wideSize)
{
    if (!KnownCodePage(codePage) || text == nullptr || length < -1 || length == 0 || wideSize < 0 ||
        (wideSize > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted, so "abc" answers 4; with an explicit length
    // none is added.
    size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    bool valid;
    std::u16string out = win32::Utf8To16(std::string_view(text, n), valid);
    if (!valid && (flags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // A size query comes after the validity check, so under MB_ERR_INVALID_CHARS it fails on
    // malformed text too.
    if (wideSize == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(wideSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int length, LPSTR text, int textSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    if (!KnownCodePage(codePage) || wide == nullptr || length < -1 || length == 0 || textSize < 0 ||
        (textSize > 0 && text == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 has no default character, as on Windows for CP_UTF8.
    if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Reached with a pointer only for the code pages other than CP_UTF8; the caller's default
    // character is never put into the output.
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    size_t n = length == -1 ? win32::WideLength(wide) + 1 : static_cast<size_t>(length);
    bool valid;
    std::string out = win32::Utf16To8(std::u16string_view(wide, n), valid);
    if (!valid && (flags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (textSize == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(textSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(text, out.data(), out.size());
    return static_cast<int>(out.size());
}
