/*
 * Carries audio calls over to a chip object that another driver publishes, found through a handle
 * kept in the registry. FindChip reads and caches that handle, and ChipReference turns it into a
 * chip pointer for the length of one call. A successful open notes the handle in openedOn_, and
 * start, stop and close reach the chip only while the registry still holds that same handle. The
 * clock calls skip the registry and depend on the handle an earlier FindChip left in
 * cachedHandle_.
 */
#include "AsicProxy.h"

#include "driverworks/usb.h"
#include "lumacord/ChipTable.h"

namespace {

// Holds a table reference to the chip `handle` names for its lifetime.
class ChipReference {
public:
    ChipReference(ULONG handle, PCWSTR path)
        : handle_(handle), chip_(handle != 0 ? LumacordReferenceChip(handle, path) : nullptr)
    {
    }
    ~ChipReference()
    {
        // A null chip_ means no reference was obtained, so there is none to give back.
        if (chip_ != nullptr) LumacordDereferenceChip(handle_);
    }
    // A copy would give the same reference back twice.
    ChipReference(const ChipReference&) = delete;
    ChipReference& operator=(const ChipReference&) = delete;
    CAsicBase* operator->() const { return chip_; }
    explicit operator bool() const { return chip_ != nullptr; }

private:
    ULONG handle_;
    CAsicBase* chip_;
};

}  // namespace

CAsicProxy* CAsicProxy::Create(PDEVICE_OBJECT lowerDevice)
{
    UCHAR descriptor[18] = {};
    {
        // The kit's device object only for the descriptor.
        auto* usb = new DwUsbDevice(lowerDevice);
        if (usb == nullptr) return nullptr;
        const NTSTATUS status = usb->ReadDeviceDescriptor(descriptor);
        delete usb;
        if (!NT_SUCCESS(status)) return nullptr;
    }
    WCHAR path[kBridgePathChars];
    // The USB descriptor stores the vendor id at bytes 8-9 and the product id at 10-11, low byte
    // first: 0x34, 0x12 gives 0x1234.
    BuildParametersPath(path, static_cast<USHORT>(descriptor[8] | descriptor[9] << 8),
                        static_cast<USHORT>(descriptor[10] | descriptor[11] << 8));
    return new CAsicProxy(path);
}

CAsicProxy::CAsicProxy(PCWSTR parametersPath)
{
    ULONG i = 0;
    // Stopping one short of the array leaves room for the terminator, so a longer path is cut off.
    for (; i + 1 < kBridgePathChars && parametersPath[i] != 0; ++i) paramsPath_[i] = parametersPath[i];
    paramsPath_[i] = 0;
    BuildSettingsPath(settingsPath_, kBridgePathChars, paramsPath_);
}

VOID CAsicProxy::Destroy(BOOLEAN deleteObject)
{
    // Closes both clients while openedOn_ and the paths still exist.
    Stop(1);
    CAsicBase::Destroy(deleteObject);
}

LONG CAsicProxy::Stop(ULONG reason)
{
    stopReason_ = reason;
    // LumacordCap's chip lets go of the clients opened through here: each
    // open counts as a stream user of the chip, and the streams open them
    // again when they resume.
    CloseClient(kCapture);
    CloseClient(kPreview);
    return 0;
}

ULONG CAsicProxy::FindChip()
{
    ULONG handle = 0;
    if (ReadSetting(u"KDEncoder", &handle) == 0) handle = 0;
    // A failed read stores 0 too, so the audio clock stops asking for a chip that is gone.
    InterlockedExchange(&cachedHandle_, static_cast<LONG>(handle));
    return handle;
}

ULONG CAsicProxy::OpenClient(Client which, ChipClient* client)
{
    const ULONG handle = FindChip();
    ChipReference chip(handle, paramsPath_);
    if (!chip) return 0;
    const ULONG result = which == kCapture ? chip->OpenAudio(client) : chip->OpenAudioPreview(client);
    if (result != 0) openedOn_[which] = handle;
    return result;
}

VOID CAsicProxy::CloseClient(Client which)
{
    const ULONG handle = FindChip();
    const ULONG opened = openedOn_[which];
    // Cleared before the checks, so a second close does nothing even when this one cannot reach
    // the chip.
    openedOn_[which] = 0;
    // A chip published since the open never had this client.
    if (opened == 0 || handle != opened) return;
    ChipReference chip(handle, paramsPath_);
    if (!chip) return;
    if (which == kCapture) {
        chip->CloseAudio();
    } else {
        chip->CloseAudioPreview();
    }
}

LONG CAsicProxy::StartStop(Client which, bool start)
{
    const ULONG handle = FindChip();
    // The zero test is needed because openedOn_ is also 0 for a client that is not open, and the
    // two zeros would match.
    if (handle == 0 || handle != openedOn_[which]) return ASIC_E_DEVICE;
    ChipReference chip(handle, paramsPath_);
    if (!chip) return ASIC_E_DEVICE;
    if (which == kCapture) return start ? chip->StartAudio() : chip->StopAudio();
    return start ? chip->StartAudioPreview() : chip->StopAudioPreview();
}

ULONGLONG CAsicProxy::GetAudioTime()
{
    // Called at DISPATCH_LEVEL: the cached handle, no registry.
    const auto handle = static_cast<ULONG>(cachedHandle_);
    ChipReference chip(handle, paramsPath_);
    return chip ? chip->GetAudioTime() : 0;
}

VOID CAsicProxy::SetAudioTime(ULONGLONG time)
{
    const auto handle = static_cast<ULONG>(cachedHandle_);
    ChipReference chip(handle, paramsPath_);
    if (chip) chip->SetAudioTime(time);
}
