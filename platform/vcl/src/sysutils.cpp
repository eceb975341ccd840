/*
 * Supplies the runtime's general routines: checks of COM results, dates as day counts, conversion
 * of numbers and text, and work on files. Formatting and parsing of dates share the global
 * FormatSettings, so its separators and short date format decide both how a date is written and
 * how it is read. Parsing moves a Scanner through the text, date before time, and the StrTo
 * functions turn a failed scan into EConvertError. File functions first turn a name into a host
 * path with HostPath(), where an empty path means that the name can't be mapped.
 */
#include "vcl/sysutils.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "com/objbase.h"
#include "win32/clock.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/system.h"

namespace fs = std::filesystem;

TFormatSettings FormatSettings;

void OleCheck(HRESULT result)
{
    // Failures are the negative results, so success codes other than 0, such as S_FALSE, pass too.
    if (result >= 0) return;
    char text[64];
    std::snprintf(text, sizeof text, "OLE error %08X", static_cast<unsigned>(result));
    throw EOleSysError(text, result);
}

// The message names the control and the step, as in "Grid: Open failed (80004005)", and ends with
// the COM error text when there is one.
void OleCheck(HRESULT result, const char* control, const char* what)
{
    if (result >= 0) return;
    const std::string detail = com::LastErrorText();
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(result));
    throw EOleSysError(std::string(control) + ": " + what + " failed (" + code + ")" +
                           (detail.empty() ? "" : ": " + detail),
                       result);
}

// ---- Dates -----------------------------------------------------------------

namespace {

// 1899-12-30, the day 0 of TDateTime, counted from 1970-01-01.
constexpr std::int64_t kEpochShift = -25569;

// By these rules 2000 is a leap year and 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The whole milliseconds of a date-time, rounded as the runtime does so
// that 13:05:09 never reads as 13:05:08.999.
std::int64_t TotalMs(TDateTime value) { return std::llround(value * 86400000.0); }

// Sunday comes first in both day tables, to match DayOfWeek() - 1 as the index.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

namespace {

// The fallback serves only when the call fails. A setting that is present but empty comes back
// empty, so callers that need a character check for that.
std::string LocaleText(LCTYPE type, const char* fallback)
{
    char text[128];
    int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, text, sizeof text);
    return n > 0 ? std::string(text) : std::string(fallback);
}

// The regional settings' time letters as the runtime's: "tt" is AMPM.
std::string RuntimeTimeFormat(std::string format)
{
    // "h:mm:ss tt" becomes "h:mm:ss AMPM". The double letter is looked for first, since replacing
    // a single 't' in it would leave the other behind.
    size_t at = format.find("tt");
    if (at != std::string::npos) format.replace(at, 2, "AMPM");
    else if ((at = format.find('t')) != std::string::npos) format.replace(at, 1, "AMPM");
    return format;
}

}  // namespace

void GetFormatSettings()
{
    // Starts from a fresh object, so the fields not set below, such as TimeAMString, return to
    // their defaults. The global is replaced only once all is read.
    TFormatSettings s;
    s.ShortDateFormat = LocaleText(LOCALE_SSHORTDATE, "M/d/yyyy");
    s.LongDateFormat = LocaleText(LOCALE_SLONGDATE, "dddd, MMMM d, yyyy");
    std::string date = LocaleText(LOCALE_SDATE, "/");
    std::string time = LocaleText(LOCALE_STIME, ":");
    // Only the first character of a longer separator is used, so ". " counts as '.'.
    s.DateSeparator = date.empty() ? '/' : date[0];
    s.TimeSeparator = time.empty() ? ':' : time[0];
    s.LongTimeFormat = RuntimeTimeFormat(LocaleText(LOCALE_STIMEFORMAT, "h:mm:ss tt"));
    // The short time is the long one without its seconds.
    s.ShortTimeFormat = s.LongTimeFormat;
    // The separator goes with the seconds, three characters in all: "h:mm:ss AMPM" becomes "h:mm
    // AMPM". A format without that exact piece keeps its seconds.
    size_t seconds = s.ShortTimeFormat.find(s.TimeSeparator + std::string("ss"));
    if (seconds != std::string::npos) s.ShortTimeFormat.erase(seconds, 3);
    FormatSettings = s;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result)
{
    // The month is tested before the day, because DaysInMonth() uses it as an index. On failure
    // result is left as it was.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    // The shift is negative, so subtracting it adds 25569: 1970-01-01, day 0 of the civil count,
    // becomes 25569.
    result = static_cast<double>(
        win32::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kEpochShift);
    return true;
}

TDateTime EncodeDate(int year, int month, int day)
{
    TDateTime result;
    if (!TryEncodeDate(year, month, day, result)) throw EConvertError("Invalid argument to date encode");
    return result;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        return false;
    // A time is a fraction of a day: 18:00 is 64800000 ms, and divided by 86400000 that gives
    // 0.75.
    result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
    return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond)
{
    TDateTime result;
    if (!TryEncodeTime(hour, minute, second, millisecond, result)) throw EConvertError("Invalid argument to time encode");
    return result;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day)
{
    // DecodeTime() starts from rounded milliseconds as well, so the two agree: a value a hair
    // short of midnight reads as the next day here and as 00:00 there.
    std::int64_t ms = TotalMs(value);
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t y;
    unsigned m, d;
    win32::CivilFromDays(days + kEpochShift, y, m, d);
    year = static_cast<int>(y);
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond)
{
    // The sign is dropped first, as a negative remainder would give negative hours and minutes.
    // The remainder then removes the whole days.
    std::int64_t ms = TotalMs(std::fabs(value)) % 86400000;
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    millisecond = static_cast<int>(ms % 1000);
}

// Returns 1 for Sunday up to 7 for Saturday. Day 0 gives (0 + 6) % 7 + 1 = 7; adding 7 before the
// second remainder keeps days before day 0 from giving a negative result.
int DayOfWeek(TDateTime value)
{
    std::int64_t ms = TotalMs(value);
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    // Day 0 (1899-12-30) was a Saturday.
    return static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
}

TDateTime Now()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    // Both halves come from one reading of the clock, so midnight can't fall between them. The
    // date is the whole part and the time the fraction, so they simply add up.
    return EncodeDate(st.wYear, st.wMonth, st.wDay) + EncodeTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

TDateTime Date() { return std::floor(Now()); }

TDateTime Time()
{
    // Read once, because two calls could lie on either side of midnight.
    TDateTime now = Now();
    return now - std::floor(now);
}

// ---- Formatting ------------------------------------------------------------

namespace {

// The width is a minimum: Pad(7, 2) gives "07", and Pad(123, 1) still gives "123".
std::string Pad(int value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

// Only text is lowered, so what must be given in lower case. at must not lie beyond the end of
// text, or the subtraction wraps round.
bool StartsNoCase(std::string_view text, size_t at, std::string_view what)
{
    if (text.size() - at < what.size()) return false;
    for (size_t i = 0; i < what.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != what[i]) return false;
    return true;
}

// The mark usually follows the hours, so Format() has to know of it before it writes them. Quoted
// text is skipped: "h 'am/pm'" stays on the 24-hour clock.
bool HasAmPm(std::string_view format)
{
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '\'' || c == '"') {
            size_t end = format.find(c, i + 1);
            if (end == std::string_view::npos) return false;
            i = end;
        } else if (StartsNoCase(format, i, "am/pm") || StartsNoCase(format, i, "a/p") ||
                   StartsNoCase(format, i, "ampm")) {
            return true;
        }
    }
    return false;
}

// Appends to out token by token. A run of one letter, in either case, is a token, and its length
// picks the form: with d, the plain day, the padded day, the short name or the long name. Tokens
// that stand for a whole format call this function again one level deeper.
void Format(std::string& out, std::string_view format, TDateTime value, int depth)
{
    if (depth > 2) return;  // a format that names itself
    int year, month, day, hour, minute, second, ms;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, minute, second, ms);
    const bool twelve = HasAmPm(format);
    // Tells minutes from months: in "h:mm" the mm follows an h and means minutes, in "d/mm" it
    // means the month. Separators, quoted text and AM/PM marks don't touch it, so an h still
    // counts across a ':'.
    char lastToken = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t run = 1;
        while (i + run < format.size() && std::tolower(static_cast<unsigned char>(format[i + run])) == lc) ++run;
        if (c == '\'' || c == '"') {
            // A quote that is never closed takes in the rest of the format.
            size_t end = format.find(c, i + 1);
            if (end == std::string_view::npos) end = format.size();
            out.append(format.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        // Handled before the switch, since these marks mix letters and the length of a run says
        // nothing about them.
        if (lc == 'a') {
            bool pm = hour >= 12;
            if (StartsNoCase(format, i, "am/pm")) {
                std::string text = pm ? "pm" : "am";
                // The case of the first letter decides: "AM/PM" writes "PM" and "am/pm" writes
                // "pm". The "ampm" form takes its text from FormatSettings instead.
                if (std::isupper(static_cast<unsigned char>(c))) text = pm ? "PM" : "AM";
                out += text;
                i += 5;
            } else if (StartsNoCase(format, i, "a/p")) {
                out += std::isupper(static_cast<unsigned char>(c)) ? (pm ? 'P' : 'A') : (pm ? 'p' : 'a');
                i += 3;
            } else if (StartsNoCase(format, i, "ampm")) {
                out += pm ? FormatSettings.TimePMString : FormatSettings.TimeAMString;
                i += 4;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        switch (lc) {
        case 'c':
            Format(out, FormatSettings.ShortDateFormat, value, depth + 1);
            out += ' ';
            Format(out, FormatSettings.LongTimeFormat, value, depth + 1);
            i += 1;
            lastToken = 'c';
            continue;
        case 'd':
            // A run longer than the longest form is cut to it, and the rest starts a new token:
            // seven d's are read as six and one. Months, hours, minutes and seconds are cut in the
            // same way.
            if (run >= 6) {
                Format(out, FormatSettings.LongDateFormat, value, depth + 1);
                run = 6;
            } else if (run == 5) {
                Format(out, FormatSettings.ShortDateFormat, value, depth + 1);
            } else if (run == 4) {
                out += kLongDays[DayOfWeek(value) - 1];
            } else if (run == 3) {
                out += kShortDays[DayOfWeek(value) - 1];
            } else {
                out += Pad(day, static_cast<int>(run));
            }
            break;
        case 'm':
            // Only one or two letters can mean minutes; three or more give a month's name even
            // after an hour.
            if (lastToken == 'h' && run <= 2) {
                out += Pad(minute, static_cast<int>(run));
            } else if (run >= 4) {
                out += kLongMonths[month - 1];
                run = 4;
            } else if (run == 3) {
                out += kShortMonths[month - 1];
            } else {
                out += Pad(month, static_cast<int>(run));
            }
            break;
        case 'y':
            // One or two letters give the last two digits, so 2005 is "05"; longer runs give all
            // four.
            out += run <= 2 ? Pad(year % 100, 2) : Pad(year, 4);
            break;
        case 'h': {
            int h = hour;
            if (twelve) {
                // On the 12-hour clock 13 becomes 1, while 0 and 12 both become 12.
                h %= 12;
                if (h == 0) h = 12;
            }
            run = std::min<size_t>(run, 2);
            out += Pad(h, static_cast<int>(run));
            break;
        }
        case 'n':
            run = std::min<size_t>(run, 2);
            out += Pad(minute, static_cast<int>(run));
            break;
        case 's':
            run = std::min<size_t>(run, 2);
            out += Pad(second, static_cast<int>(run));
            break;
        case 'z':
            run = run >= 3 ? 3 : 1;
            // 7 ms is "7" with one z and "007" with three.
            out += Pad(ms, run == 3 ? 3 : 1);
            break;
        case 't':
            run = std::min<size_t>(run, 2);
            Format(out, run == 1 ? FormatSettings.ShortTimeFormat : FormatSettings.LongTimeFormat, value, depth + 1);
            break;
        case '/':
            out += FormatSettings.DateSeparator;
            i += 1;
            continue;
        case ':':
            out += FormatSettings.TimeSeparator;
            i += 1;
            continue;
        default:
            out += c;
            i += 1;
            continue;
        }
        lastToken = lc;
        i += run;
    }
}

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime value)
{
    std::string out;
    Format(out, format, value, 0);
    return out;
}

std::string DateToStr(TDateTime value) { return FormatDateTime(FormatSettings.ShortDateFormat, value); }
std::string TimeToStr(TDateTime value) { return FormatDateTime(FormatSettings.LongTimeFormat, value); }
std::string DateTimeToStr(TDateTime value) { return DateToStr(value) + " " + TimeToStr(value); }

// ---- Parsing ---------------------------------------------------------------

namespace {

// A cursor over text that it only views, so the text must outlive it. Its readers skip blanks
// first, and a failed read may have moved pos past them; callers that need the old place save it.
struct Scanner {
    std::string_view text;
    size_t pos = 0;

    void Blanks()
    {
        while (pos < text.size() && text[pos] == ' ') ++pos;
    }
    bool Char(char c)
    {
        Blanks();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Stops after 9 digits, so value can't overflow an int. digits counts leading zeros too, which
    // matters for short years and for fractions of a second.
    bool Number(int& value, int& digits)
    {
        Blanks();
        size_t start = pos;
        value = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 9)
            value = value * 10 + (text[pos++] - '0');
        digits = static_cast<int>(pos - start);
        return digits > 0;
    }
    bool AtEnd()
    {
        Blanks();
        return pos == text.size();
    }
};

// The order of day, month and year in the short date format.
std::string DateOrder()
{
    // Each letter counts where it first appears: "dd.MM.yyyy" gives "dmy". If one is absent "mdy"
    // is used, so the result holds each of the three once, and ScanDate() relies on that.
    std::string order;
    for (char c : FormatSettings.ShortDateFormat) {
        char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((lc == 'd' || lc == 'm' || lc == 'y') && order.find(lc) == std::string::npos) order += lc;
    }
    return order.size() == 3 ? order : "mdy";
}

bool ScanDate(Scanner& s, TDateTime& result)
{
    int values[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int count = 0;
    if (!s.Number(values[0], digits[0])) return false;
    count = 1;
    while (count < 3) {
        // A separator without a number after it is not part of the date, so pos goes back to
        // before it and the caller deals with the rest.
        size_t save = s.pos;
        if (!s.Char(FormatSettings.DateSeparator)) break;
        if (!s.Number(values[count], digits[count])) {
            s.pos = save;
            break;
        }
        ++count;
    }
    if (count < 2) return false;
    std::string order = DateOrder();
    int year = 0, month = 0, day = 0;
    int currentYear, m, d;
    DecodeDate(Now(), currentYear, m, d);
    if (count == 2) {
        // Day and month only: this year.
        order.erase(order.find('y'), 1);
        year = currentYear;
        // With the year taken out, "mdy" leaves "md" and "3/4" is March 4; "dmy" leaves "dm" and
        // the same text is 3 April.
        for (int i = 0; i < 2; ++i) (order[static_cast<size_t>(i)] == 'd' ? day : month) = values[i];
    } else {
        for (int i = 0; i < 3; ++i) {
            char which = order[static_cast<size_t>(i)];
            if (which == 'd') day = values[i];
            else if (which == 'm') month = values[i];
            else {
                year = values[i];
                // The count of digits decides, not the value: "0024" is the year 24. With 2024 as
                // the current year, "30" becomes 2030, while "80" becomes 2080, passes 2074 and
                // falls back to 1980.
                if (digits[i] <= 2) {
                    // Within 50 years of this one.
                    int century = currentYear / 100 * 100;
                    year += century;
                    if (year > currentYear + 50) year -= 100;
                    else if (year <= currentYear - 50) year += 100;
                }
            }
        }
    }
    return TryEncodeDate(year, month, day, result);
}

// When no mark is found ampm keeps its value, so ScanTime() ignores the result and looks at ampm
// instead.
bool ScanAmPm(Scanner& s, int& ampm)
{
    s.Blanks();
    std::string_view rest = s.text.substr(s.pos);
    // The two-letter marks come first, or "PM" would match as "P" and leave an "M" that spoils the
    // rest of the scan.
    for (auto [text, value] : {std::pair<std::string_view, int>{"AM", 0}, {"PM", 1}, {"A", 0}, {"P", 1}}) {
        if (rest.size() >= text.size() && SameText(rest.substr(0, text.size()), text)) {
            s.pos += text.size();
            ampm = value;
            return true;
        }
    }
    for (auto [text, value] : {std::pair<std::string_view, int>{FormatSettings.TimeAMString, 0},
                               {FormatSettings.TimePMString, 1}}) {
        if (!text.empty() && rest.size() >= text.size() && SameText(rest.substr(0, text.size()), text)) {
            s.pos += text.size();
            ampm = value;
            return true;
        }
    }
    return false;
}

bool ScanTime(Scanner& s, TDateTime& result)
{
    // -1 means that no mark has been seen. One may stand before the hour or after the last number;
    // the second place is tried only if the first had none.
    int ampm = -1;
    ScanAmPm(s, ampm);
    int hour, minute = 0, second = 0, ms = 0, digits;
    if (!s.Number(hour, digits)) return false;
    // Minutes are required and seconds are not: "9" fails and "9:05" passes.
    if (!s.Char(FormatSettings.TimeSeparator) || !s.Number(minute, digits)) return false;
    if (s.Char(FormatSettings.TimeSeparator)) {
        if (!s.Number(second, digits)) return false;
        if (s.Char('.')) {
            if (!s.Number(ms, digits)) return false;
            // Brings the fraction to exactly three digits: ".5" is read as 5 with one digit and
            // becomes 500, and ".1239" is cut to 123 without rounding.
            while (digits > 3) {
                ms /= 10;
                --digits;
            }
            while (digits < 3) {
                ms *= 10;
                ++digits;
            }
        }
    }
    if (ampm < 0) ScanAmPm(s, ampm);
    if (ampm >= 0) {
        // With a mark the hour must be 1 to 12, so "13:00 PM" fails. 12 AM gives 12 % 12 = 0, 12
        // PM gives 0 + 12 = 12 and 1 PM gives 13.
        if (hour < 1 || hour > 12) return false;
        hour = hour % 12 + (ampm == 1 ? 12 : 0);
    }
    return TryEncodeTime(hour, minute, second, ms, result);
}

// Being noreturn is what lets StrToDateTime() end on this call without returning a value.
[[noreturn]] void Invalid(std::string_view text, const char* what)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

}  // namespace

TDateTime StrToDate(std::string_view text)
{
    Scanner s{text};
    TDateTime result;
    // Blanks may follow the date, but other text left over makes the whole conversion fail.
    if (!ScanDate(s, result) || !s.AtEnd()) Invalid(text, "date");
    return result;
}

TDateTime StrToTime(std::string_view text)
{
    Scanner s{text};
    TDateTime result;
    if (!ScanTime(s, result) || !s.AtEnd()) Invalid(text, "time");
    return result;
}

TDateTime StrToDateTime(std::string_view text)
{
    Scanner s{text};
    TDateTime date = 0, time = 0;
    if (ScanDate(s, date)) {
        if (s.AtEnd()) return date;
        if (ScanTime(s, time) && s.AtEnd()) return date + time;
    } else {
        // With '/' between dates, "13:05" fails as a date only after its 13 has been read, so the
        // time scan must start again from the beginning.
        s.pos = 0;
        if (ScanTime(s, time) && s.AtEnd()) return time;
    }
    Invalid(text, "date and time");
}

// ---- Numbers and text ------------------------------------------------------

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

// Takes blanks around the number, a sign, and either decimal digits or hex digits after "$" or
// "0x". value is written only on success.
bool TryStrToInt(std::string_view text, int& value)
{
    std::string t = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses empty text and a sign or prefix with no digits behind it, such as "-" or "$".
    if (i == t.size()) return false;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        int digit;
        char c = t[i];
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        v = v * base + digit;
        // Tested at each digit, so v stays far from the 64-bit limit however long the text is. The
        // decimal bound is one above INT_MAX, since the number may still become -2147483648; the
        // test after the sign refuses it as a positive number.
        if (v > (base == 16 ? 0xFFFFFFFFLL : 2147483648LL)) return false;
    }
    if (negative) v = -v;
    if (base == 10 && (v > 2147483647LL || v < -2147483648LL)) return false;
    // Hex digits are taken as a bit pattern, so "$FFFFFFFF" becomes -1.
    value = static_cast<int>(static_cast<std::uint32_t>(v));
    return true;
}

int StrToInt(std::string_view text)
{
    int value;
    if (!TryStrToInt(text, value)) Invalid(text, "integer value");
    return value;
}

int StrToIntDef(std::string_view text, int defaultValue)
{
    int value;
    return TryStrToInt(text, value) ? value : defaultValue;
}

std::string FloatToStr(double value)
{
    char text[64];
    // 15 significant digits hide the noise of binary fractions: 0.1 + 0.2 is written as "0.3".
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

namespace {
// Takes in tabs, line ends and other control characters along with the blank. Without the cast,
// bytes above 127 could be negative and would be trimmed as well.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }
}  // namespace

std::string TrimLeft(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && IsTrimmed(text[i])) ++i;
    return std::string(text.substr(i));
}

std::string TrimRight(std::string_view text)
{
    size_t n = text.size();
    while (n > 0 && IsTrimmed(text[n - 1])) --n;
    return std::string(text.substr(0, n));
}

std::string Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

// Changes only a to z, so other bytes, such as those of UTF-8 letters, pass through as they are.
std::string UpperCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int CompareStr(std::string_view a, std::string_view b) { return a.compare(b) < 0 ? -1 : a == b ? 0 : 1; }
// Folding to upper case also sets the order: '_' sorts after the letters, where lower case would
// put it before them.
int CompareText(std::string_view a, std::string_view b) { return CompareStr(UpperCase(a), UpperCase(b)); }
bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

int AnsiCompareStr(std::string_view a, std::string_view b)
{
    // The copies supply the closing zero that strcoll() needs and a view may lack. The order
    // follows the C library's current locale.
    int r = std::strcoll(std::string(a).c_str(), std::string(b).c_str());
    if (r == 0) r = CompareStr(a, b);  // equal in collation is not equal text
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int AnsiCompareText(std::string_view a, std::string_view b)
{
    // Unlike in AnsiCompareStr(), a tie is left as 0, so texts that the locale ranks equal count
    // as the same.
    int r = std::strcoll(LowerCase(a).c_str(), LowerCase(b).c_str());
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- File names ------------------------------------------------------------

namespace {
size_t LastDelimiter(std::string_view name, std::string_view delimiters)
{
    size_t i = name.find_last_of(delimiters);
    return i;
}
}  // namespace

// The delimiter stays with the path, so path and name joined give the full name again. A ':'
// counts too: "C:a.txt" splits into "C:" and "a.txt".
std::string ExtractFilePath(std::string_view fileName)
{
    size_t i = LastDelimiter(fileName, "\\/:");
    return i == std::string_view::npos ? std::string() : std::string(fileName.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view fileName)
{
    size_t i = LastDelimiter(fileName, "\\/:");
    return std::string(i == std::string_view::npos ? fileName : fileName.substr(i + 1));
}

std::string ExtractFileExt(std::string_view fileName)
{
    // Dots and delimiters are sought together, so that a dot in a folder's name isn't taken for an
    // extension: in "a.b\c" the last hit is the '\' and the result is empty.
    size_t i = LastDelimiter(fileName, ".\\/:");
    if (i == std::string_view::npos || fileName[i] != '.') return {};
    return std::string(fileName.substr(i));
}

std::string ChangeFileExt(std::string_view fileName, std::string_view extension)
{
    size_t i = LastDelimiter(fileName, ".\\/:");
    // A name without an extension is kept whole and the new one appended. extension has to bring
    // its own dot.
    if (i == std::string_view::npos || fileName[i] != '.') i = fileName.size();
    return std::string(fileName.substr(0, i)) + std::string(extension);
}

std::string IncludeTrailingBackslash(std::string_view path)
{
    std::string out(path);
    if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
    return out;
}

std::string ExcludeTrailingBackslash(std::string_view path)
{
    std::string out(path);
    if (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
}

namespace vcl {

// The path returned need not exist: for a new file, the folders that are there get their real
// spelling and the rest stays as given.
fs::path HostPath(std::string_view fileName)
{
    std::optional<fs::path> mapped = win32::MapPath(fileName);
    if (!mapped) return {};
    std::error_code ec;
    if (fs::exists(*mapped, ec)) return *mapped;
    // Walk down from the root, matching each part without regard to case
    // where the exact name is missing.
    fs::path result = mapped->root_path();
    // Set once a part is found in no spelling. Nothing can exist below it, so the later parts are
    // added without looking.
    bool lost = false;
    for (const fs::path& part : mapped->relative_path()) {
        fs::path exact = result / part;
        if (lost || fs::exists(exact, ec)) {
            result = exact;
            continue;
        }
        fs::path found;
        // A relative name starts from an empty path, which can't be opened as a folder, so "."
        // stands in for it.
        fs::path folder = result.empty() ? fs::path(".") : result;
        // If several names differ only in case, the first one the folder lists is taken. A folder
        // that can't be read ends the loop as if nothing matched.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (win32::EqualsNoCase(it->path().filename().string(), part.string())) {
                found = it->path().filename();
                break;
            }
        }
        if (found.empty()) {
            lost = true;
            result = exact;
        } else {
            result /= found;
        }
    }
    return result;
}

}  // namespace vcl

bool FileExists(std::string_view fileName)
{
    fs::path p = vcl::HostPath(fileName);
    std::error_code ec;
    if (!p.empty() && fs::is_regular_file(p, ec)) return true;
    // "X.exe" is the program X of this host, as the shell starts it.
    constexpr std::string_view kExe = ".exe";
    // A bare ".exe" names no program, so it is refused along with other endings.
    if (fileName.size() <= kExe.size() ||
        !win32::EqualsNoCase(fileName.substr(fileName.size() - kExe.size()), kExe))
        return false;
    fs::path program = vcl::HostPath(fileName.substr(0, fileName.size() - kExe.size()));
    // The file must also be executable by this process, so a plain data file X doesn't count as
    // "X.exe".
    return !program.empty() && fs::is_regular_file(program, ec) && access(program.c_str(), X_OK) == 0;
}

bool DirectoryExists(std::string_view directory)
{
    fs::path p = vcl::HostPath(ExcludeTrailingBackslash(directory));
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

bool DeleteFile(std::string_view fileName)
{
    fs::path p = vcl::HostPath(fileName);
    std::error_code ec;
    // Folders are refused here, before the system's call.
    if (p.empty() || !fs::is_regular_file(p, ec)) return false;
    // Through the system's call, so that a read-only file is refused as on
    // Windows and a test can make the deletion fail.
    return DeleteFileA(win32::UnmapPath(p).c_str()) != FALSE;
}

bool RenameFile(std::string_view oldName, std::string_view newName)
{
    fs::path from = vcl::HostPath(oldName);
    fs::path to = vcl::HostPath(newName);
    std::error_code ec;
    // rename() on a POSIX system replaces an existing file without asking, so a target that exists
    // is refused first.
    if (from.empty() || to.empty() || fs::exists(to, ec)) return false;
    fs::rename(from, to, ec);
    return !ec;
}

bool CreateDir(std::string_view directory)
{
    fs::path p = vcl::HostPath(ExcludeTrailingBackslash(directory));
    // Makes the last folder only, so its parent has to exist; ForceDirectories() makes the whole
    // chain.
    return !p.empty() && CreateDirectoryA(win32::UnmapPath(p).c_str(), nullptr) != FALSE;
}

bool ForceDirectories(std::string_view directory)
{
    fs::path p = vcl::HostPath(ExcludeTrailingBackslash(directory));
    std::error_code ec;
    if (p.empty()) return false;
    fs::create_directories(p, ec);
    // The disk is asked for the outcome, because create_directories() returns false when the
    // folder was there already, which counts as success here.
    return fs::is_directory(p, ec);
}

std::string ParamStr0()
{
    std::error_code ec;
    // The kernel's link names the running program whatever argv[0] or the current folder says. If
    // it can't be read the result is empty.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}
