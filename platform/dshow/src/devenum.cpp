/*
 * Lists the registered entries of a device category and turns an entry into a live object.
 * CreateClassEnumerator reads the entry names once and gives them to an enumerator, which makes
 * one moniker per name. A moniker keeps just the category and the name, and goes to the registry
 * when it is bound: BindToStorage opens the entry as a property bag, and BindToObject reads the
 * CLSID through such a bag, creates the object and lets it load its settings from the same bag. An
 * entry removed after it was listed therefore still yields a moniker, but binding it fails.
 */
#include "dshow/devenum.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "com/ole.h"
#include "dshow/filtermapper.h"
#include "handout.h"
#include "win32/errors.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace dshow {

namespace {

// The path is relative to HKEY_CLASSES_ROOT, so it must be opened under that root.
std::string InstanceKeyPath(REFCLSID category, const std::string& instance)
{
    return "CLSID\\" + win32::GuidToString(category) + "\\Instance\\" + instance;
}

// The values of one category entry. The key stays open while the bag lives,
// so a bag read after the entry was removed fails rather than reading
// another entry that took its name.
class CDevicePropertyBag final : public CUnknown, public IPropertyBag {
public:
    // Takes ownership of an open key: the destructor closes it, so the caller must not close it
    // once the bag exists.
    explicit CDevicePropertyBag(HKEY key) : CUnknown("CDevicePropertyBag", nullptr), m_key(key) {}
    ~CDevicePropertyBag() override { RegCloseKey(m_key); }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // The incoming var->vt is a request: VT_EMPTY accepts the value's own type, and another type
    // asks for a conversion. The caller must therefore initialise the variant first, since its
    // type is read and its old content is cleared on success.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog* /*errorLog*/) override
    {
        if (name == nullptr || var == nullptr) return E_POINTER;
        DWORD type = 0, size = 0;
        // With no data buffer this call yields just the type and the size in bytes, which choose
        // the branch and size the buffer below. A missing value fails here; ERROR_FILE_NOT_FOUND
        // (2) comes back as 0x80070002.
        LONG rc = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        VARIANT value;
        VariantInit(&value);
        if (type == REG_SZ) {
            // A registry string may be stored without its terminator, so one extra zeroed
            // character guarantees an end. "cam" stored with its terminator is 8 bytes: 8 / 2 + 1
            // gives 5 characters, and 10 bytes are offered to the second query.
            std::u16string text(size / sizeof(char16_t) + 1, u'\0');
            DWORD bytes = static_cast<DWORD>(text.size() * sizeof(char16_t));
            rc = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
            if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
            // Cuts the text at the first null, dropping the stored terminator and the spare
            // character: the 5 characters of "cam" shrink to 3.
            text.resize(std::char_traits<char16_t>::length(text.c_str()));
            value.vt = VT_BSTR;
            value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (value.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if (type == REG_DWORD) {
            DWORD number = 0, bytes = sizeof number;
            rc = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&number), &bytes);
            if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
            value.vt = VT_I4;
            // The bits are kept but the sign changes: 0xFFFFFFFF is read as -1.
            value.lVal = static_cast<LONG>(number);
        } else {
            // Binary values (FilterData) would need arrays in variants, which
            // nothing here reads.
            return E_NOTIMPL;
        }
        HRESULT hr = S_OK;
        // Converts the local value in place, so a failed conversion leaves the caller's variant as
        // it was. A stored number 7 requested as VT_BSTR becomes the string "7".
        if (var->vt != VT_EMPTY && var->vt != value.vt) hr = VariantChangeType(&value, &value, 0, var->vt);
        if (FAILED(hr)) {
            VariantClear(&value);
            return hr;
        }
        // Frees what the caller's variant held before it is overwritten. The plain assignment then
        // hands over the BSTR, so the local value must not be cleared afterwards.
        VariantClear(var);
        *var = value;
        return S_OK;
    }

    // Device entries belong to whoever registered them.
    STDMETHODIMP Write(LPCOLESTR /*name*/, VARIANT* /*var*/) override { return E_ACCESSDENIED; }

private:
    HKEY m_key;
};

class CDeviceMoniker final : public CUnknown, public IMoniker {
public:
    CDeviceMoniker(REFCLSID category, std::string instance)
        : CUnknown("CDeviceMoniker", nullptr), m_category(category), m_instance(std::move(instance))
    {
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP BindToObject(IBindCtx* /*pbc*/, IMoniker* /*pmkToLeft*/, REFIID riidResult, void** ppvResult) override
    {
        if (ppvResult == nullptr) return E_POINTER;
        *ppvResult = nullptr;
        com::ComPtr<IPropertyBag> bag;
        HRESULT hr = BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid());
        if (FAILED(hr)) return hr;
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        hr = bag->Read(u"CLSID", &text, nullptr);
        if (FAILED(hr)) return hr;
        CLSID clsid{};
        hr = CLSIDFromString(text.bstrVal, &clsid);
        VariantClear(&text);
        if (FAILED(hr)) return hr;
        com::ComPtr<IUnknown> object;
        // Created as IUnknown first, because the object has to load its settings before the
        // requested interface is given out.
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid());
        if (FAILED(hr)) return hr;
        // A class that serves many devices learns from the entry which one
        // it is.
        com::ComPtr<IPersistPropertyBag> persist;
        // Supporting IPersistPropertyBag is optional, and an object without it is used as created.
        // When it is supported, a failed Load fails the whole bind and the object is released.
        if (SUCCEEDED(object->QueryInterface(IID_IPersistPropertyBag, persist.PutVoid())) && persist) {
            hr = persist->Load(bag.Get(), nullptr);
            if (FAILED(hr)) return hr;
        }
        return object->QueryInterface(riidResult, ppvResult);
    }

    STDMETHODIMP BindToStorage(IBindCtx* /*pbc*/, IMoniker* /*pmkToLeft*/, REFIID riid, void** ppvObj) override
    {
        if (ppvObj == nullptr) return E_POINTER;
        *ppvObj = nullptr;
        if (riid != IID_IPropertyBag) return E_NOINTERFACE;
        HKEY key;
        LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, InstanceKeyPath(m_category, m_instance).c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        auto* bag = new (std::nothrow) CDevicePropertyBag(key);
        if (bag == nullptr) {
            // No bag took over the key, so it has to be closed here.
            RegCloseKey(key);
            return E_OUTOFMEMORY;
        }
        return dshow::detail::HandOut(bag, riid, ppvObj);
    }

    STDMETHODIMP GetDisplayName(IBindCtx* /*pbc*/, IMoniker* /*pmkToLeft*/, LPOLESTR* ppszDisplayName) override
    {
        if (ppszDisplayName == nullptr) return E_POINTER;
        std::u16string name = win32::ToUtf16("@device:sw:" + win32::GuidToString(m_category) + "\\" + m_instance);
        // The caller owns the string and frees it with CoTaskMemFree. The extra character holds
        // the terminator, which the copy below includes.
        auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
        if (text == nullptr) return E_OUTOFMEMORY;
        std::char_traits<char16_t>::copy(text, name.c_str(), name.size() + 1);
        *ppszDisplayName = text;
        return S_OK;
    }

private:
    CLSID m_category;
    std::string m_instance;
};

// Walks a private copy of the names, so registry changes after creation don't alter the list.
// m_position stays between 0 and the number of names, where the latter means the end.
class CDeviceEnumMoniker final : public CUnknown, public IEnumMoniker {
public:
    CDeviceEnumMoniker(REFCLSID category, std::vector<std::string> instances, size_t position)
        : CUnknown("CDeviceEnumMoniker", nullptr), m_category(category), m_instances(std::move(instances)),
          m_position(position)
    {
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Next(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) override
    {
        if (rgelt == nullptr) return E_POINTER;
        // Without a count, S_FALSE could not tell the caller how many of several slots were
        // filled, so the count may be omitted just for a single item.
        if (pceltFetched == nullptr && celt != 1) return E_INVALIDARG;
        ULONG fetched = 0;
        while (fetched < celt && m_position < m_instances.size()) {
            auto* moniker = new (std::nothrow) CDeviceMoniker(m_category, m_instances[m_position]);
            // Monikers already stored remain the caller's and are reported in the count. The
            // position has not moved past the failed name, so a later call tries it again.
            if (moniker == nullptr) break;
            ++m_position;
            moniker->NonDelegatingAddRef();
            rgelt[fetched++] = moniker;
        }
        if (pceltFetched != nullptr) *pceltFetched = fetched;
        // With 3 names and the position at 2, asking for 2 stores one moniker and returns S_FALSE.
        return fetched == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override
    {
        // Clamping to what is left keeps the position within the list: at position 1 of 3,
        // skipping 5 moves by 2 to the end and returns S_FALSE.
        size_t left = m_instances.size() - m_position;
        m_position += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMoniker** ppenum) override
    {
        if (ppenum == nullptr) return E_POINTER;
        // The copy starts at the current position and then advances independently of this one.
        auto* copy = new (std::nothrow) CDeviceEnumMoniker(m_category, m_instances, m_position);
        if (copy == nullptr) return E_OUTOFMEMORY;
        copy->NonDelegatingAddRef();
        *ppenum = copy;
        return S_OK;
    }

private:
    CLSID m_category;
    std::vector<std::string> m_instances;
    size_t m_position;
};

class CSystemDeviceEnum final : public CUnknown, public ICreateDevEnum {
public:
    explicit CSystemDeviceEnum(IUnknown* outer) : CUnknown("CSystemDeviceEnum", outer) {}

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker, DWORD /*dwFlags*/) override
    {
        if (ppEnumMoniker == nullptr) return E_POINTER;
        *ppEnumMoniker = nullptr;
        std::vector<std::string> instances;
        for (const CategoryEntry& entry : EnumerateCategory(clsidDeviceClass)) instances.push_back(entry.instanceKey);
        // An empty category gives S_FALSE with a null enumerator. SUCCEEDED accepts that code, so
        // callers must compare with S_OK or check the pointer before using it.
        if (instances.empty()) return S_FALSE;
        auto* e = new (std::nothrow) CDeviceEnumMoniker(clsidDeviceClass, std::move(instances), 0);
        if (e == nullptr) return E_OUTOFMEMORY;
        e->NonDelegatingAddRef();
        *ppEnumMoniker = e;
        return S_OK;
    }
};

}  // namespace

// Unlike the enumerators and monikers above, the object is returned with no reference taken here.
// On success *phr is left as the caller set it.
CUnknown* CreateSystemDeviceEnumInstance(IUnknown* outer, HRESULT* phr)
{
    auto* e = new (std::nothrow) CSystemDeviceEnum(outer);
    if (e == nullptr) *phr = E_OUTOFMEMORY;
    return e;
}

}  // namespace dshow
