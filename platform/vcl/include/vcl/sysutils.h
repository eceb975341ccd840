// The runtime's system utilities: exceptions, dates and times in the
// process's format settings, number and text conversions, file names and
// files. No widgets here: plain code and tests use it without a window.
//
// Texts are UTF-8. File names may be Windows paths ("C:\dir\file", "dir\f")
// or host paths; every file function maps them through the machine root and,
// like Windows, finds an existing file whatever the letter case of its name.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "win32/types.h"

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// A text that is not a number, date or time.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A failed COM call (class not registered, server failure).
class EOleSysError : public Exception {
public:
    EOleSysError(std::string message, HRESULT code) : Exception(std::move(message)), ErrorCode(code) {}
    HRESULT ErrorCode;
};

// Raises EOleSysError for a failed result.
void OleCheck(HRESULT result);
// The same for a call of a hosted control: the message names the control,
// what it was asked to do, the result code and why COM says it failed
// ("QNIOControl: creating the control failed (80040154): ...").
void OleCheck(HRESULT result, const char* control, const char* what);

// ---- Dates and times -------------------------------------------------------
// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

// The process's formats: the regional settings' formats once the
// application starts (GetFormatSettings); a program may set its own.
struct TFormatSettings {
    char DateSeparator = '/';
    std::string ShortDateFormat = "M/d/yyyy";
    std::string LongDateFormat = "dddd, MMMM d, yyyy";
    char TimeSeparator = ':';
    std::string ShortTimeFormat = "h:mm AMPM";
    std::string LongTimeFormat = "h:mm:ss AMPM";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
};
extern TFormatSettings FormatSettings;

// Reloads FormatSettings from the user's regional settings.
void GetFormatSettings();

TDateTime EncodeDate(int year, int month, int day);  // EConvertError when invalid
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);

// From the injectable clock's local time.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Format letters (any case): d dd ddd dddd ddddd (short date) dddddd (long
// date), m mm mmm mmmm (minutes right after an hour), yy yyyy, h hh, n nn,
// s ss, z zzz, t (short time) tt (long time), c (short date and long time),
// am/pm a/p ampm, '/' the date separator, ':' the time separator, text in
// quotes as it stands.
std::string FormatDateTime(std::string_view format, TDateTime value);
std::string DateToStr(TDateTime value);      // ShortDateFormat
std::string TimeToStr(TDateTime value);      // LongTimeFormat
std::string DateTimeToStr(TDateTime value);  // date, blank, time
// Read in the order of ShortDateFormat with DateSeparator (a two-digit year
// is taken within 50 years of now), and hours, minutes, optional seconds and
// milliseconds with TimeSeparator and an optional AM/PM; EConvertError on
// anything else.
TDateTime StrToDate(std::string_view text);
TDateTime StrToTime(std::string_view text);
TDateTime StrToDateTime(std::string_view text);

// ---- Numbers and text ------------------------------------------------------
std::string IntToStr(std::int64_t value);
// Decimal, or hexadecimal after "$" or "0x", with an optional sign and
// surrounding blanks; EConvertError otherwise.
int StrToInt(std::string_view text);
int StrToIntDef(std::string_view text, int defaultValue);
bool TryStrToInt(std::string_view text, int& value);
std::string FloatToStr(double value);

std::string Trim(std::string_view text);  // blanks and control characters
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string UpperCase(std::string_view text);  // A-Z only, as the runtime does
std::string LowerCase(std::string_view text);
int CompareStr(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);  // A-Z without case
bool SameText(std::string_view a, std::string_view b);
// In the user's collation order (case counts / case does not count).
int AnsiCompareStr(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);

// ---- File names and files --------------------------------------------------
// Up to and with the last '\', '/' or ':'.
std::string ExtractFilePath(std::string_view fileName);
std::string ExtractFileName(std::string_view fileName);
// From the last '.' of the name, with the dot; "" when the name has none.
std::string ExtractFileExt(std::string_view fileName);
std::string ChangeFileExt(std::string_view fileName, std::string_view extension);
std::string IncludeTrailingBackslash(std::string_view path);
std::string ExcludeTrailingBackslash(std::string_view path);

bool FileExists(std::string_view fileName);       // a file, not a folder; "X.exe" also finds the program X
bool DirectoryExists(std::string_view directory);
bool DeleteFile(std::string_view fileName);
bool RenameFile(std::string_view oldName, std::string_view newName);
bool CreateDir(std::string_view directory);
bool ForceDirectories(std::string_view directory);

// The absolute name of the running program (a host path).
std::string ParamStr0();

namespace vcl {

// Where a file name lies on this host: mapped through the machine root, and
// each existing part of it matched without regard to letter case, as Windows
// finds it. Empty for a name the host cannot hold (network paths).
std::filesystem::path HostPath(std::string_view fileName);

}  // namespace vcl
