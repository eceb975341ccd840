// Memory and counted strings.
#include <cstdarg>
#include <string>
#include <type_traits>

#include "kernel/pool.h"
#include "kernel/rtl.h"
#include "win32/strings.h"

namespace {

// Implements counted strings, memory comparison and the printf forms. Lengths in a UNICODE_STRING
// are bytes, so the code divides or multiplies by sizeof(WCHAR) wherever it crosses to characters.
// The printf forms share one path: Format expands the arguments into a string as long as needed,
// then Store cuts it to the caller's buffer. MakeUnicodeString takes its buffer from the pool, to
// be given back with RtlFreeUnicodeString, while View and RtlInitUnicodeString only point at the
// caller's text.
constexpr ULONG kStringTag = MAKE_POOL_TAG('U', 's', 't', 'r');

// A null string or null buffer reads as empty, which spares the callers their own tests. An odd
// Length loses its last byte.
std::u16string_view Chars(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return {s->Buffer, s->Length / sizeof(WCHAR)};
}

// Folds only a to z, so accented letters that differ in case still compare as different.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::size_t Length(const char16_t* s)
{
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The formatter behind the printf forms, writing characters of type C.
template <typename C>
std::basic_string<C> Format(const C* format, va_list args)
{
    std::basic_string<C> out;
    for (const C* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.push_back('%');
            continue;
        }
        bool left = false, zero = false;
        // Flags come before the width, so the 0 in "%05d" is a flag while the one in "%10d"
        // belongs to the width, since the 1 has already ended this loop.
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int size = 0;  // 0 int, 1 long, 2 long long, -1 short
        bool prefixWide = false, prefixNarrow = false;
        // Each l adds one, so "%ld" gives 1 and "%lld" gives 2. For I64 the two skipped characters
        // plus the loop's own step pass all three.
        for (;; ++p) {
            if (*p == 'l') {
                ++size;
                prefixWide = true;
            } else if (*p == 'h') {
                size = -1;
                prefixNarrow = true;
            } else if (*p == 'w') {
                prefixWide = true;
            } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
                size = 2;
                p += 2;
            } else {
                break;
            }
        }
        std::basic_string<C> field;
        auto number = [&](bool isSigned, int base, bool upper) {
            unsigned long long value;
            bool negative = false;
            if (isSigned) {
                // va_arg must name the type that was passed or the later arguments go astray. A
                // short arrives promoted to int and is cut back afterwards.
                long long v = size >= 2 ? va_arg(args, long long) : size == 1 ? va_arg(args, long) : va_arg(args, int);
                if (size < 0) v = static_cast<short>(v);
                negative = v < 0;
                // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
                value = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            } else {
                value = size >= 2   ? va_arg(args, unsigned long long)
                        : size == 1 ? va_arg(args, unsigned long)
                                    : va_arg(args, unsigned int);
                if (size < 0) value = static_cast<unsigned short>(value);
            }
            std::string digits;
            do {
                unsigned d = static_cast<unsigned>(value % static_cast<unsigned>(base));
                digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
                value /= static_cast<unsigned>(base);
            } while (value != 0);
            // Zeros go in before the sign and leave room for it: -42 under "%05d" grows to 0042
            // and then becomes -0042. With a '-' flag the zero flag is ignored.
            if (zero && !left)
                while (static_cast<int>(digits.size()) + (negative ? 1 : 0) < width) digits.insert(digits.begin(), '0');
            if (negative) digits.insert(digits.begin(), '-');
            for (char c : digits) field.push_back(static_cast<C>(c));
        };
        switch (*p) {
        case 'd':
        case 'i':
            number(true, 10, false);
            break;
        case 'u':
            number(false, 10, false);
            break;
        case 'x':
            number(false, 16, false);
            break;
        case 'X':
            number(false, 16, true);
            break;
        case 'c':
            field.push_back(static_cast<C>(va_arg(args, int)));
            break;
        case 's':
        case 'S': {
            constexpr bool kWideForm = std::is_same_v<C, char16_t>;
            // A plain s follows the width of the format string and S means the opposite one. A
            // prefix overrides both, so "%hs" is narrow and "%ls" wide in either form.
            bool wide = *p == 's' ? kWideForm : !kWideForm;
            if (prefixWide) wide = true;
            if (prefixNarrow) wide = false;
            if (wide) {
                const char16_t* s = va_arg(args, const char16_t*);
                if (s == nullptr) s = u"(null)";
                for (; *s != 0; ++s) field.push_back(static_cast<C>(*s));
            } else {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) s = "(null)";
                // Going through unsigned char stops sign extension: byte 0xE9 widens to 0x00E9,
                // not 0xFFE9.
                for (; *s != 0; ++s) field.push_back(static_cast<C>(static_cast<unsigned char>(*s)));
            }
            break;
        }
        case 0:
            // The format ended inside a specifier. Stepping back lets the loop's increment land on
            // the terminator instead of running past it.
            --p;
            break;
        default:
            out.push_back('%');
            out.push_back(*p);
            continue;
        }
        // A field wider than the width is never cut. Padding here is spaces, as zeros were already
        // put into the digits.
        std::size_t pad = static_cast<std::size_t>(width) > field.size() ? width - field.size() : 0;
        if (!left) out.append(pad, static_cast<C>(' '));
        out += field;
        if (left) out.append(pad, static_cast<C>(' '));
    }
    return out;
}

// Writes a terminator whenever there is room for one character. With chars 4, "hello" is stored as
// "hel" and the overflow status tells the caller it was cut.
template <typename C>
NTSTATUS Store(C* destination, std::size_t chars, const std::basic_string<C>& text)
{
    if (destination == nullptr || chars == 0) return STATUS_INVALID_PARAMETER;
    std::size_t n = std::min(text.size(), chars - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), destination);
    destination[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// Returns how many leading bytes match, not an ordering. Equal blocks therefore give length, not
// zero.
SIZE_T RtlCompareMemory(const VOID* source1, const VOID* source2, SIZE_T length)
{
    auto* a = static_cast<const UCHAR*>(source1);
    auto* b = static_cast<const UCHAR*>(source2);
    SIZE_T i = 0;
    while (i < length && a[i] == b[i]) ++i;
    return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    destination->Buffer = const_cast<PWSTR>(source);
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        return;
    }
    auto bytes = static_cast<USHORT>(Length(source) * sizeof(WCHAR));
    destination->Length = bytes;
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // A source that is too long is cut without notice, since the routine has no status to return.
    USHORT n = std::min(source->Length, destination->MaximumLength);
    RtlCopyMemory(destination->Buffer, source->Buffer, n);
    destination->Length = n;
    // The terminator is optional: 8 bytes copied into a MaximumLength of 10 get one at index 4,
    // into 8 they get none.
    if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
    // Nothing is written when the whole source does not fit. The terminator is not counted, so an
    // exact fit succeeds without one.
    if (destination->Length + source->Length > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlMoveMemory(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
    destination->Length = static_cast<USHORT>(destination->Length + source->Length);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source)
{
    UNICODE_STRING s;
    // A null source becomes an empty string here, and appending that succeeds without a change.
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(destination, &s);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    std::u16string_view x = Chars(a), y = Chars(b);
    if (x.size() != y.size()) return FALSE;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (caseInsensitive ? Upper(x[i]) != Upper(y[i]) : x[i] != y[i]) return FALSE;
    return TRUE;
}

// The buffer must come from the pool. Clearing the fields makes a second call harmless.
VOID RtlFreeUnicodeString(PUNICODE_STRING string)
{
    if (string->Buffer != nullptr) ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

NTSTATUS RtlStringCbPrintfW(PWSTR destination, SIZE_T destinationBytes, PCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    std::u16string text = Format<char16_t>(format, args);
    va_end(args);
    // Store counts characters, so an odd last byte is dropped, and a one-byte buffer counts as
    // zero characters and is refused.
    return Store(destination, destinationBytes / sizeof(WCHAR), text);
}

NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T destinationChars, PCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    std::u16string text = Format<char16_t>(format, args);
    va_end(args);
    return Store(destination, destinationChars, text);
}

NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T destinationBytes, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format<char>(format, args);
    va_end(args);
    return Store(destination, destinationBytes, text);
}

namespace kernel {

std::string ToUtf8(PCUNICODE_STRING string) { return win32::ToUtf8(Chars(string)); }

bool MakeUnicodeString(std::string_view utf8, PUNICODE_STRING result)
{
    std::u16string text = win32::ToUtf16(utf8);
    std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    // The byte counts are 16 bits wide, which limits the text to 32766 characters plus the
    // terminator. On failure result is left untouched.
    if (bytes > 0xFFFF) return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (buffer == nullptr) return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    result->Buffer = buffer;
    result->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    result->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

// The result borrows text, which must outlive it, and must not be passed to RtlFreeUnicodeString.
UNICODE_STRING View(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// Takes the length from the string object, so embedded zeros are kept. Changing or destroying text
// invalidates the view.
UNICODE_STRING View(const std::u16string& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.c_str());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    return s;
}

}  // namespace kernel
