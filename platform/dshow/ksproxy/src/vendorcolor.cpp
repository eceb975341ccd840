// IVendorColorControl over the wireless camera's own property set: the
// caller's setting record is the item-7 block, named in the 96-byte record
// by the id of a caller buffer registered for the call.
#include "controls.h"

#include "custom_property.h"
#include "host.h"
#include "kernel/probe.h"

namespace dshow::ks {

namespace {

constexpr ULONG kSettingItem = 7;

}  // namespace

STDMETHODIMP DeviceControls::GetSettingSize(ULONG* pcbSetting)
{
    if (pcbSetting == nullptr) return E_POINTER;
    *pcbSetting = sizeof(QN_CAMERA_SETTING);
    return S_OK;
}

STDMETHODIMP DeviceControls::GetSettingCount(ULONG* pcSettings)
{
    if (pcSettings == nullptr) return E_POINTER;
    *pcSettings = QN_SETTING_COUNT;
    return S_OK;
}

STDMETHODIMP DeviceControls::ColorSetting(ULONG cbSetting, QN_CAMERA_SETTING* pSetting)
{
    if (pSetting == nullptr) return E_POINTER;
    if (cbSetting != sizeof(QN_CAMERA_SETTING)) return E_INVALIDARG;
    // The driver reads the block and, for a read, writes its value back.
    kernel::CallerBuffer block(pSetting, sizeof *pSetting, true);
    QN_CAMERA_PROPERTY record{};
    record.Property.Set = PROPSETID_QN_CAMERA;
    record.Property.Id = kSettingItem;
    record.Property.Flags = KSPROPERTY_TYPE_SET;  // every operation, the read too
    record.ParameterBlock = block.Id();
    ULONG bytes = 0;
    const NTSTATUS status = m_device.Property(&record, sizeof record, &record, sizeof record, &bytes);
    return status == STATUS_NOT_FOUND ? E_PROP_ID_UNSUPPORTED : ResultFromStatus(status);
}

}  // namespace dshow::ks
