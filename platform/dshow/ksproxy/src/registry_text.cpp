/*
 * Wraps one open registry key and moves zero-terminated ANSI text in and out of its values,
 * closing the key when the object that owns it goes.
 */
#include "registry_text.h"

#include <vector>

#include "win32/errors.h"

namespace dshow::ks {

std::optional<RegistryText> RegistryText::Open(const std::string& path, bool create)
{
    HKEY key = nullptr;
    LONG rc = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &key, nullptr)
                     : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return RegistryText(key);
}

RegistryText::~RegistryText()
{
    // Null after a move, so the key is closed once, by the object it was moved to.
    if (key_ != nullptr) RegCloseKey(key_);
}

std::string RegistryText::Get(const char* name) const
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
    // The extra zero byte ends the text even when the value was stored without a terminator.
    std::vector<BYTE> bytes(size + 1, 0);
    if (RegQueryValueExA(key_, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return {};
    return std::string(reinterpret_cast<const char*>(bytes.data()));
}

bool RegistryText::Set(const char* name, const std::string& text)
{
    // The terminator is stored too, so an empty text still writes a value, of one byte.
    return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

void RegistryText::Remove(const char* name) { RegDeleteValueA(key_, name); }

}  // namespace dshow::ks
