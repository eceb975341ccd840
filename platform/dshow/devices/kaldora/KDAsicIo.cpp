/*
 * Turns each register access into two property calls: Select names the register and byte count,
 * then REGISTERDATA moves the bytes, starting at Value[0]. The second call carries no register
 * number, so it relies on the selection just made, and one mutex spans both. NewKDAsicIo obtains
 * the property set that the object then holds for its life.
 */
#include "kaldora/KDAsicIo.h"

#include <cstring>
#include <mutex>
#include <new>

#include "com/unknown.h"
#include "dshow/bridgedevice.h"
#include "dshow/capture.h"

namespace {

constexpr ULONG kMaxBytes = 4;

class CKsAsicIo final : public KDAsicIo {
public:
    explicit CKsAsicIo(com::ComPtr<IKsPropertySet> props) : m_props(std::move(props)) {}

    HRESULT ReadRegister(ULONG reg, BYTE* buffer, ULONG length) override
    {
        if (buffer == nullptr) return E_POINTER;
        if (length == 0 || length > kMaxBytes) return E_INVALIDARG;
        std::lock_guard hold(m_lock);
        // A failed selection ends the call here, so the data step never acts on a register
        // selected earlier.
        if (HRESULT hr = Select(reg, length); FAILED(hr)) return hr;
        KSPROPERTY_BRIDGE_S record{};
        DWORD returned = 0;
        // The set and property id travel as arguments, so the instance data is just the part after
        // the KSPROPERTY header, while the data area is the whole record.
        HRESULT hr = m_props->Get(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA,
                                  reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY),
                                  sizeof record - sizeof(KSPROPERTY), &record, sizeof record, &returned);
        if (FAILED(hr)) return hr;
        // Reached only on success: a failed read leaves the caller's buffer as it was.
        std::memcpy(buffer, &record.Value[0], length);
        return S_OK;
    }

    HRESULT WriteRegister(ULONG reg, BYTE* buffer, ULONG length) override
    {
        if (buffer == nullptr) return E_POINTER;
        if (length == 0 || length > kMaxBytes) return E_INVALIDARG;
        std::lock_guard hold(m_lock);
        if (HRESULT hr = Select(reg, length); FAILED(hr)) return hr;
        // Zeroed first, so with a length of 2 the bytes after those two go out as 0.
        KSPROPERTY_BRIDGE_S record{};
        std::memcpy(&record.Value[0], buffer, length);
        return m_props->Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA,
                            reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY), sizeof record - sizeof(KSPROPERTY),
                            &record, sizeof record);
    }

private:
    HRESULT Select(ULONG reg, ULONG length)
    {
        KSPROPERTY_BRIDGE_S record{};
        record.Value[0] = reg;
        record.Value[1] = length;
        return m_props->Set(PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERSELECT,
                            reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY), sizeof record - sizeof(KSPROPERTY),
                            &record, sizeof record);
    }

    std::mutex m_lock;  // one select-and-data pair at a time
    com::ComPtr<IKsPropertySet> m_props;
};

}  // namespace

extern "C" HRESULT NewKDAsicIo(IBaseFilter* captureFilter, KDAsicIo** asicIo)
{
    if (asicIo == nullptr) return E_POINTER;
    *asicIo = nullptr;
    if (captureFilter == nullptr) return E_POINTER;
    com::ComPtr<IKsPropertySet> props;
    // Any query failure becomes E_NOINTERFACE, and so does success with a null pointer.
    if (FAILED(captureFilter->QueryInterface(IID_IKsPropertySet, props.PutVoid())) || !props) return E_NOINTERFACE;
    auto* io = new (std::nothrow) CKsAsicIo(std::move(props));
    if (io == nullptr) return E_OUTOFMEMORY;
    *asicIo = io;
    return S_OK;
}
