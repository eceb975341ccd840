// The ini reader on files of any content: every line is kept byte for byte
// when the file is written back, what it reads stays within the line cap,
// and a value set is read back as set.
//
// Seeds: fuzz/platform/ini_seeds/, each ini file the suite reads or writes
// and a few as written by hand, e.g.
//   ini_fuzz -max_len=100000 corpus fuzz/platform/ini_seeds
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "win32/ini.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    win32::IniFile ini = win32::IniFile::Parse(bytes);
    // Text in UTF-16 is written back as text in UTF-16, not necessarily in
    // the same bytes; every other file exactly.
    const bool utf16 = size >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF");
    if (!utf16) Check(ini.Bytes() == bytes);

    for (const std::string& section : ini.SectionNames()) {
        Check(section.size() <= win32::kMaxProfileLine);
        for (const std::string& key : ini.KeyNames(section)) {
            Check(key.size() <= win32::kMaxProfileLine);
            const std::optional<std::string> value = ini.Get(section, key);
            Check(value.has_value() && value->size() <= win32::kMaxProfileLine);
            win32::ProfileInt(*value);
        }
        ini.SectionLines(section);
    }

    // A plain value set in a section the file may or may not have. (Bytes
    // that start like UTF-16 but are not may read as UTF-16 once a write
    // makes their length even: left out.)
    if (utf16) return 0;
    ini.Set("Fuzz", "Key", "value");
    const win32::IniFile again = win32::IniFile::Parse(ini.Bytes());
    Check(again.Get("Fuzz", "Key") == ini.Get("Fuzz", "Key"));
    return 0;
}
