/*
 * Reads and writes typed registry values through one open key at a time. Open turns a key name
 * into a path below RootKey and keeps both the handle and the path, which later relative names
 * build on. Value methods work on that open key: readers fetch raw bytes through Query and check
 * the type, writers go through Write. Readers and writers throw ERegistryException on failure,
 * while the key methods and ValueExists report it as false.
 */
#include "vcl/registry.h"

#include <cstring>

#include "win32/registry.h"

TRegistry::TRegistry() = default;

TRegistry::TRegistry(REGSAM access) : Access(access) {}

TRegistry::~TRegistry() { CloseKey(); }

std::string TRegistry::Resolve(std::string_view key) const
{
    // A leading backslash means from RootKey, otherwise the name is added to the open key. With
    // Software\App open, "Options" gives Software\App\Options and "\Options" gives Options.
    if (!key.empty() && key.front() == '\\') return std::string(key.substr(1));
    if (current_ == nullptr || currentPath_.empty()) return std::string(key);
    if (key.empty()) return currentPath_;
    return currentPath_ + "\\" + std::string(key);
}

bool TRegistry::Open(std::string_view key, bool canCreate, REGSAM access)
{
    std::string path = Resolve(key);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    HKEY result = nullptr;
    LONG rc;
    if (canCreate)
        rc = RegCreateKeyExA(RootKey, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &result,
                             nullptr);
    else
        rc = RegOpenKeyExA(RootKey, path.c_str(), 0, access, &result);
    if (rc != ERROR_SUCCESS) return false;
    // The old key is closed only after the new one has opened, so a failed call leaves the current
    // key and path as they were.
    CloseKey();
    current_ = result;
    currentPath_ = path;
    return true;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) { return Open(key, canCreate, Access); }

bool TRegistry::OpenKeyReadOnly(std::string_view key) { return Open(key, false, KEY_READ); }

void TRegistry::CloseKey()
{
    // May be called with nothing open, as the destructor and the first Open do.
    if (current_ != nullptr) RegCloseKey(current_);
    current_ = nullptr;
    currentPath_.clear();
}

bool TRegistry::KeyExists(std::string_view key)
{
    std::string path = Resolve(key);
    HKEY k;
    // Opened for reading and closed again, leaving the current key alone. A key that exists but
    // may not be read counts as missing.
    if (RegOpenKeyExA(RootKey, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

bool TRegistry::DeleteKey(std::string_view key)
{
    std::string path = Resolve(key);
    // Removes the key together with all its subkeys and values.
    return RegDeleteTreeA(RootKey, path.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::ValueExists(std::string_view name)
{
    if (current_ == nullptr) return false;
    std::string n(name);
    DWORD size = 0;
    // With no buffer given, the call only looks the value up and reports its size.
    return RegQueryValueExA(current_, n.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(std::string_view name)
{
    if (current_ == nullptr) return false;
    std::string n(name);
    return RegDeleteValueA(current_, n.c_str()) == ERROR_SUCCESS;
}

namespace {

[[noreturn]] void BadType(std::string_view name)
{
    throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
}

std::string Query(HKEY key, std::string_view name, DWORD& type)
{
    // No open key and a missing value are reported with the same message as a wrong type.
    if (key == nullptr) BadType(name);
    std::string n(name);
    DWORD size = 0;
    if (RegQueryValueExA(key, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) BadType(name);
    std::string data(size, '\0');
    // The first call gave the size, this one fetches the data. If the value grew in between, the
    // call fails and throws; if it shrank, the resize below trims the rest.
    if (RegQueryValueExA(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        BadType(name);
    data.resize(size);
    return data;
}

}  // namespace

int TRegistry::ReadInteger(std::string_view name)
{
    DWORD type;
    std::string data = Query(current_, name, type);
    if (type != REG_DWORD || data.size() != 4) BadType(name);
    DWORD value;
    std::memcpy(&value, data.data(), 4);
    // The same 32 bits read as signed: 0xFFFFFFFF becomes -1, which is how WriteInteger stores -1.
    return static_cast<int>(value);
}

bool TRegistry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

std::string TRegistry::ReadString(std::string_view name)
{
    DWORD type;
    std::string data = Query(current_, name, type);
    if (type != REG_SZ && type != REG_EXPAND_SZ) BadType(name);
    // Stored strings normally carry their terminator, so "abc" arrives as 4 bytes and is cut to 3.
    // References in a REG_EXPAND_SZ are returned unexpanded.
    size_t zero = data.find('\0');
    if (zero != std::string::npos) data.resize(zero);
    return data;
}

TDateTime TRegistry::ReadDateTime(std::string_view name)
{
    DWORD type;
    std::string data = Query(current_, name, type);
    // Dates are kept as the raw 8 bytes of a double, as WriteDateTime writes them.
    if (type != REG_BINARY || data.size() != sizeof(double)) BadType(name);
    double value;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

void TRegistry::Write(std::string_view name, DWORD type, const void* data, DWORD size)
{
    std::string n(name);
    const LONG rc = current_ == nullptr
                        ? ERROR_INVALID_HANDLE
                        : RegSetValueExA(current_, n.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    if (rc == ERROR_SUCCESS) return;
    // A store that is damaged or read-only is named, with what to do.
    const std::string problem = rc == ERROR_INVALID_HANDLE ? std::string() : win32::RegistryStoreProblem();
    throw ERegistryException("Failed to set data for '" + n + "'" + (problem.empty() ? "" : ": " + problem));
}

void TRegistry::WriteInteger(std::string_view name, int value)
{
    DWORD v = static_cast<DWORD>(value);
    Write(name, REG_DWORD, &v, sizeof v);
}

void TRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

void TRegistry::WriteString(std::string_view name, std::string_view value)
{
    std::string v(value);
    // The size counts the terminating zero: "abc" is written as 4 bytes.
    Write(name, REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1));
}

void TRegistry::WriteDateTime(std::string_view name, TDateTime value)
{
    Write(name, REG_BINARY, &value, sizeof value);
}
