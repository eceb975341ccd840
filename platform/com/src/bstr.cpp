// BSTR layout: [4-byte byte count][text][zero character]. The pointer handed
// out is the text; the count sits just before it.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "com/oleauto.h"

namespace {

constexpr size_t kPrefix = sizeof(DWORD);
// Room for the terminating zero character, and one more byte so an odd byte
// count still ends in a whole zero character.
constexpr size_t kSuffix = sizeof(OLECHAR) + 1;

BSTR AllocBytes(const void* data, UINT bytes)
{
    if (bytes > std::numeric_limits<DWORD>::max() - kPrefix - kSuffix) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(kPrefix + bytes + kSuffix));
    if (block == nullptr) return nullptr;
    DWORD count = bytes;
    std::memcpy(block, &count, kPrefix);
    if (data != nullptr)
        std::memcpy(block + kPrefix, data, bytes);
    else
        std::memset(block + kPrefix, 0, bytes);
    std::memset(block + kPrefix + bytes, 0, kSuffix);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

BYTE* BlockOf(BSTR bstr) { return reinterpret_cast<BYTE*>(bstr) - kPrefix; }

}  // namespace

BSTR SysAllocString(LPCOLESTR text)
{
    if (text == nullptr) return nullptr;
    size_t length = std::char_traits<OLECHAR>::length(text);
    if (length > std::numeric_limits<UINT>::max() / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(text, static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (length > std::numeric_limits<UINT>::max() / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(text, length * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocBytes(bytes, length); }

INT SysReAllocString(BSTR* bstr, LPCOLESTR text)
{
    if (bstr == nullptr) return FALSE;
    // The new text may lie inside the old string: copy before freeing.
    BSTR fresh = SysAllocString(text);
    if (fresh == nullptr && text != nullptr) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length)
{
    if (bstr == nullptr) return FALSE;
    BSTR fresh = SysAllocStringLen(text, length);
    if (fresh == nullptr) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr)
{
    if (bstr != nullptr) std::free(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr)
{
    if (bstr == nullptr) return 0;
    DWORD count;
    std::memcpy(&count, BlockOf(bstr), kPrefix);
    return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace com {

Bstr::Bstr(std::u16string_view text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
{
    if (b_ == nullptr) throw std::bad_alloc();
}

Bstr::Bstr(const Bstr& other)
    : b_(other.b_ ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(other.b_), SysStringByteLen(other.b_)) : nullptr)
{
    if (other.b_ && !b_) throw std::bad_alloc();
}

}  // namespace com
