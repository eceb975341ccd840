// Reading and writing the text values of a key under HKEY_LOCAL_MACHINE.
#pragma once

#include <optional>
#include <string>

#include "win32/registry.h"

namespace dshow::ks {

class RegistryText {
public:
    // The key, opened for reading (and writing with `create`, which makes it
    // when missing); nothing when it cannot be opened.
    static std::optional<RegistryText> Open(const std::string& path, bool create = false);
    RegistryText(RegistryText&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryText& operator=(RegistryText&&) = delete;
    ~RegistryText();

    // The value's text, empty when missing or not text.
    std::string Get(const char* name) const;
    bool Set(const char* name, const std::string& text);
    void Remove(const char* name);
    HKEY Handle() const { return key_; }

private:
    explicit RegistryText(HKEY key) : key_(key) {}
    HKEY key_;
};

}  // namespace dshow::ks
