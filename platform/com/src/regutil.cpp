/*
 * Wraps registry calls so that callers pass std::string paths and get error codes or a plain yes
 * or no. A scoped Key holds the handles opened for reading and deleting and closes them on every
 * return path; WriteString creates its key and closes that handle itself. The functions share no
 * state, and each opens its path anew.
 */
#include "regutil.h"

#include <vector>

namespace com::detail {

namespace {
class Key {
public:
    Key(HKEY root, const std::string& path, REGSAM access) : opened_(RegOpenKeyExA(root, path.c_str(), 0, access, &key_))
    {
        // The destructor and the bool test go by null alone, so a failed open must not leave any
        // other value here.
        if (opened_ != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key()
    {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    // Why it did not open (ERROR_FILE_NOT_FOUND: it does not exist).
    LONG Opened() const { return opened_; }

private:
    // Must stay declared before opened_. Members are initialised in this order, so the null is set
    // before RegOpenKeyExA stores the handle; the other way round, it would overwrite the handle.
    HKEY key_ = nullptr;
    LONG opened_;
};
}  // namespace

LONG ReadStringValue(HKEY root, const std::string& path, const std::string& valueName, std::string* text)
{
    Key key(root, path, KEY_QUERY_VALUE);
    if (!key) return key.Opened();
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer this asks only for the type and size; the second call fetches the data.
    LONG rc = RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
    // The extra byte keeps the buffer nonempty for a value of size zero.
    std::vector<BYTE> data(size + 1, 0);
    rc = RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The stored size normally includes the terminator, so trailing nulls are cut: abc stored as
    // four bytes comes back as three characters. *text is assigned only on success.
    std::string value(reinterpret_cast<const char*>(data.data()), size);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    *text = value;
    return ERROR_SUCCESS;
}

bool ReadString(HKEY root, const std::string& path, const std::string& valueName, std::string* text)
{
    return ReadStringValue(root, path, valueName, text) == ERROR_SUCCESS;
}

LONG WriteString(HKEY root, const std::string& path, const std::string& valueName, const std::string& text)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size must include the terminator, hence the added one.
    rc = RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc;
}

LONG DeleteValue(HKEY root, const std::string& path, const std::string& valueName)
{
    Key key(root, path, KEY_SET_VALUE);
    if (!key) return key.Opened();
    return RegDeleteValueA(key.get(), valueName.c_str());
}

bool KeyExists(HKEY root, const std::string& path)
{
    Key key(root, path, KEY_QUERY_VALUE);
    return static_cast<bool>(key);
}

LONG DeleteKeyIfEmpty(HKEY root, const std::string& path)
{
    DWORD subKeys = 0;
    DWORD values = 0;
    {
        // The inner scope closes this handle before the key is deleted by path.
        Key key(root, path, KEY_READ);
        if (!key) return key.Opened();
        LONG rc = RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // The value count matters as much as the subkeys, since RegDeleteKeyA removes a key together
    // with its values.
    if (subKeys != 0 || values != 0) return ERROR_DIR_NOT_EMPTY;
    return RegDeleteKeyA(root, path.c_str());
}

}  // namespace com::detail
