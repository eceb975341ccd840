// Ini files as the runtime gives them: every read looks at the file as it is
// now, every write goes straight to it. A bare file name lies in the Windows
// folder, as the profile calls take it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vcl/classes.h"

class TIniFile : public TObject {
public:
    explicit TIniFile(std::string_view fileName);

    const std::string& FileName() const { return fileName_; }

    // A missing file, section or key gives the default.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Also the default for an empty value or text that is not a number.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    // Any number but 0 is true.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // The key names of a section, in file order.
    void ReadSection(std::string_view section, TStrings& keys) const;

    // A write that fails raises Exception.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    void DeleteKey(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

private:
    std::string fileName_;
    std::filesystem::path path_;
};
