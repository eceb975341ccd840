// The registry as the runtime wraps it: a root key, one open key at a time,
// typed reads that raise ERegistryException when a value is missing or of
// another type.
#pragma once

#include <string>
#include <string_view>

#include "vcl/classes.h"
#include "vcl/sysutils.h"
#include "win32/registry.h"

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

class TRegistry : public TObject {
public:
    TRegistry();
    explicit TRegistry(REGSAM access);
    ~TRegistry() override;

    HKEY RootKey = HKEY_CURRENT_USER;
    REGSAM Access = KEY_ALL_ACCESS;

    // A key starting with '\' is taken from the root key, any other from the
    // open key (or the root when none is open). Closes the open key first.
    bool OpenKey(std::string_view key, bool canCreate);
    bool OpenKeyReadOnly(std::string_view key);
    void CloseKey();
    bool KeyExists(std::string_view key);
    bool DeleteKey(std::string_view key);
    HKEY CurrentKey() const { return current_; }
    const std::string& CurrentPath() const { return currentPath_; }

    bool ValueExists(std::string_view name);
    bool DeleteValue(std::string_view name);

    int ReadInteger(std::string_view name);
    bool ReadBool(std::string_view name);
    std::string ReadString(std::string_view name);
    // Dates are kept as 8-byte binary doubles.
    TDateTime ReadDateTime(std::string_view name);
    void WriteInteger(std::string_view name, int value);
    void WriteBool(std::string_view name, bool value);
    void WriteString(std::string_view name, std::string_view value);
    void WriteDateTime(std::string_view name, TDateTime value);

private:
    std::string Resolve(std::string_view key) const;
    bool Open(std::string_view key, bool canCreate, REGSAM access);
    void Write(std::string_view name, DWORD type, const void* data, DWORD size);

    HKEY current_ = nullptr;
    std::string currentPath_;
};
