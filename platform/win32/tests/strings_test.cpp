#include "win32/strings.h"

#include <gtest/gtest.h>

#include "win32/errors.h"

namespace {

// Text in every plane survives UTF-8 -> UTF-16 -> UTF-8.
TEST(Strings, RoundTripsEveryPlane)
{
    std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7";  // A é € 📷
    std::u16string wide = win32::ToUtf16(text);
    EXPECT_EQ(wide, u"A\u00e9\u20ac\U0001F4F7");
    EXPECT_EQ(win32::ToUtf8(wide), text);
    EXPECT_TRUE(win32::IsValidUtf8(text));
}

// Broken input becomes U+FFFD and the rest of the text is kept (a converter
// that stops at the first bad byte would drop settings after it).
TEST(Strings, BrokenInputIsReplacedNotDropped)
{
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"a\xff" "b", u"a\uFFFDb"},
        {"a\xc3", u"a\uFFFD"},                   // cut sequence at the end
        {"\xe2\x82" "x", u"\uFFFDx"},            // cut sequence in the middle
        {"\xc0\xaf", u"\uFFFD"},                 // overlong
        {"\xed\xa0\x80z", u"\uFFFDz"},           // encoded surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::ToUtf16(c.utf8), c.wide) << c.utf8;
        EXPECT_FALSE(win32::IsValidUtf8(c.utf8));
    }
    EXPECT_EQ(win32::ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xef\xbf\xbdy");
}

TEST(Strings, CaseFoldingTouchesOnlyAsciiLetters)
{
    EXPECT_TRUE(win32::EqualsNoCase("DeviceEncoder", "deviceENCODER"));
    EXPECT_FALSE(win32::EqualsNoCase("abc", "abd"));
    EXPECT_FALSE(win32::EqualsNoCase("abc", "ab"));
    EXPECT_EQ(win32::FoldCase("AbC\xc3\x89"), "abc\xc3\x89");
}

// The Win32 conversion calls: size query, -1 counting the terminator, a
// short buffer failing with ERROR_INSUFFICIENT_BUFFER, strict mode.
TEST(Strings, MultiByteCallsFollowWindowsRules)
{
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9", -1, nullptr, 0), 3);
    WCHAR wide[3];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xc3\xa9", -1, wide, 3), 3);
    EXPECT_EQ(std::u16string(wide, 2), u"h\u00e9");
    EXPECT_EQ(wide[2], 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00e9", -1, nullptr, 0, nullptr, nullptr), 4);
    char text[4];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00e9", 2, text, 4, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(text, 3), "h\xc3\xa9");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00e9", -1, text, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
