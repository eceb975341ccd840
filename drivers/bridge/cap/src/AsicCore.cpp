// The chip family's life: the factory, the registry values, the parameters
// and the device-information block, start and stop, the stream users with
// power-up and the delayed power-down.
#include <cstring>
#include <iterator>

#include "Asic.h"
#include "Asic2204.h"
#include "FrameConverter.h"
#include "lumacord/ChipTable.h"
#include "lumacord/DeviceKeys.h"
#include "lumacord/TimeServices.h"

namespace {

// Turns the identity in a device's USB descriptor into the matching chip object and carries that
// object from start to stop. The factory picks a class by a registry value; Start then claims the
// pipes, loads the registry parameters into pool blocks, condenses them into info_, picks an idle
// bandwidth and creates the peripheral. Stop undoes this in an order that keeps the bridge
// reachable until its last register write. Between the two, a user count guarded by powerMutex_
// switches the bridge on for the first stream and lets a system thread switch it off 30 seconds
// after a last release.
constexpr PCWSTR kServicesRoot = kBridgeServicesRoot;

// "Name" followed by the decimal number `n` (one digit below 10).
void NumberedName(PWCHAR out, PCWSTR name, ULONG n)
{
    // Handles numbers up to 99, and `out` needs room for the name, two digits and the terminator:
    // "Feature" with 12 gives "Feature12", with 7 "Feature7".
    std::size_t i = 0;
    for (; name[i] != 0; ++i) out[i] = name[i];
    if (n >= 10) out[i++] = static_cast<WCHAR>(u'0' + n / 10);
    out[i++] = static_cast<WCHAR>(u'0' + n % 10);
    out[i] = 0;
}

// Cuts a path that is too long and still terminates it, so `capacity` must be at least 1.
void CopyPath(PWCHAR out, std::size_t capacity, PCWSTR in)
{
    std::size_t i = 0;
    for (; i + 1 < capacity && in[i] != 0; ++i) out[i] = in[i];
    out[i] = 0;
}

}  // namespace

// ---- factory ----

CAsicBase* CreateChipObject(PDEVICE_OBJECT lowerDevice)
{
    // Ownership stays here until a chip is constructed, so each early return deletes it;
    // afterwards the chip's destructor does.
    auto* usb = new DwUsbDevice(lowerDevice);
    if (usb == nullptr) return nullptr;
    UCHAR descriptor[18] = {};
    if (!NT_SUCCESS(usb->ReadDeviceDescriptor(descriptor))) {
        delete usb;
        return nullptr;
    }
    WCHAR path[kBridgePathChars];
    // Bytes 8-9 are the vendor id and 10-11 the product id, low byte first: 34 12 becomes 0x1234.
    // The registry path is built from the pair.
    BuildParametersPath(path, static_cast<USHORT>(descriptor[8] | descriptor[9] << 8),
                        static_cast<USHORT>(descriptor[10] | descriptor[11] << 8));
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kServicesRoot, path, kDwRegistryRead))) {
        delete usb;
        return nullptr;
    }
    // Zero matches no case below, so a device whose value can't be read gets the plain CAsic.
    USHORT version = 0;
    key.ReadFixed(u"AsicVersion", &version, sizeof version);
    key.Close();
    CAsic* chip = nullptr;
    switch (version) {
    case 0x2204:
        chip = new CAsic2204(usb, path);
        break;
    case 0x2206:
        chip = new CAsic2206(usb, path);
        break;
    case 0x2214:
        chip = new CAsic2214(usb, path);
        break;
    default:
        chip = new CAsic(usb, path);
        break;
    }
    if (chip == nullptr) delete usb;
    return chip;
}

// ---- construction ----

CAsic::CAsic(DwUsbDevice* usb, PCWSTR parametersPath, AsicModel model) : model_(model), usb_(usb)
{
    CopyPath(paramsPath_, std::size(paramsPath_), parametersPath);
    BuildSettingsPath(settingsPath_, std::size(settingsPath_), parametersPath);
    // Kernel mutexes can be taken again by the thread that owns them, which matters where one
    // method reaches another that holds the same one.
    KeInitializeMutex(&registerMutex_, 0);
    KeInitializeMutex(&chipMutex_, 0);
    KeInitializeMutex(&isoStartMutex_, 0);
    KeInitializeMutex(&powerMutex_, 0);
    // Notification events stay signalled until cleared, hence the KeClearEvent calls before each
    // new use. The worker's event below is a synchronization event and resets itself when it
    // releases a waiter.
    KeInitializeEvent(&powerDownEvent_, NotificationEvent, FALSE);
    KeInitializeEvent(&quietEvent_, NotificationEvent, FALSE);
    KeInitializeEvent(&frameEvent_, NotificationEvent, FALSE);
    KeInitializeEvent(&workerEvent_, SynchronizationEvent, FALSE);
    KeInitializeDpc(&frameDpc_, FrameDpcRoutine, this);
    decimation_ = 1;
}

// FreeParameters may already have run in Stop; the blocks are then empty and the second pass does
// nothing.
CAsic::~CAsic()
{
    FreeFrameBuffers();
    FreeParameters();
    delete usb_;
}

// Stop has to come first, because its shutdown still writes registers through usb_, which goes
// away with the object.
VOID CAsic::Destroy(BOOLEAN deleteObject)
{
    Stop(1);
    CAsicBase::Destroy(deleteObject);
}

// ---- registry ----

ULONG CAsic::ReadSetting(PCWSTR name, PULONG value) { return ReadDeviceDword(settingsPath_, name, value); }

ULONG CAsic::WriteSetting(PCWSTR name, ULONG value) { return WriteDeviceDword(settingsPath_, name, value); }

ULONG CAsic::ReadParameter(PCWSTR name, PVOID buffer, ULONG size) { return ReadDeviceBytes(paramsPath_, name, buffer, size); }

ULONG CAsic::WriteParameter(PCWSTR name, const VOID* data, ULONG size)
{
    return WriteDeviceBytes(paramsPath_, name, data, size);
}

// Returns the number of bytes read, or 0 on failure. The loaders ignore the result, so a missing
// value is not an error.
ULONG CAsic::ReadParam(DwRegistryKey& key, PCWSTR name, PVOID out, ULONG size)
{
    ULONG read = 0;
    return NT_SUCCESS(key.ReadFixed(name, out, size, &read)) ? read : 0;
}

VOID CAsic::ReadParamBlock(DwRegistryKey& key, PCWSTR name, ParamBlock* block)
{
    // Frees the old contents first, so loading again on a later Start leaks nothing. A failed read
    // leaves the block empty, which BuildDeviceInfo takes as the end of a list.
    FreeBlock(block);
    PUCHAR data = nullptr;
    ULONG size = 0;
    if (NT_SUCCESS(key.ReadAlloc(name, NonPagedPool, kAsicPoolTag, &data, &size)) && data != nullptr) {
        block->data = data;
        block->size = size;
    }
}

// The tag must match the one ReadParamBlock allocates with. Clearing pointer and size makes a
// repeated call harmless.
VOID CAsic::FreeBlock(ParamBlock* block)
{
    if (block->data != nullptr) ExFreePoolWithTag(block->data, kAsicPoolTag);
    block->data = nullptr;
    block->size = 0;
}

VOID CAsic::FreeParameters()
{
    for (InputConfig& input : inputs_) {
        FreeBlock(&input.initValues);
        FreeBlock(&input.horzOffsets);
        FreeBlock(&input.vertOffsets);
    }
    for (ParamBlock& b : features_) FreeBlock(&b);
    for (ParamBlock& b : crossbarVideo_) FreeBlock(&b);
    for (ParamBlock& b : crossbarAudio_) FreeBlock(&b);
    FreeBlock(&initValuesEx_);
}

VOID CAsic::LoadInputParameters(DwRegistryKey& key, ULONG input)
{
    InputConfig& in = inputs_[input];
    WCHAR name[32];
    NumberedName(name, u"VideoStandard", input);
    ReadParam(key, name, &in.standards, 4);
    NumberedName(name, u"MaxFrameRate", input);
    ReadParam(key, name, &in.maxFrameRate, 1);
    // Zeroed so that a failed read yields a 0 by 0 window, which BuildDeviceInfo refuses.
    UCHAR size[4] = {};
    NumberedName(name, u"InputWindowSize", input);
    ReadParam(key, name, size, 4);
    // Width then height, low byte first: 80 02 E0 01 gives 640 by 480.
    in.windowWidth = static_cast<USHORT>(size[0] | size[1] << 8);
    in.windowHeight = static_cast<USHORT>(size[2] | size[3] << 8);
    NumberedName(name, u"InitValues", input);
    ReadParamBlock(key, name, &in.initValues);
    NumberedName(name, u"HorzOffset", input);
    ReadParamBlock(key, name, &in.horzOffsets);
    NumberedName(name, u"VertOffset", input);
    ReadParamBlock(key, name, &in.vertOffsets);
}

// Fails only when the key can't be opened. Whether the values found are enough is judged later,
// when Start checks that at least one video input was counted.
LONG CAsic::LoadParameters()
{
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kServicesRoot, paramsPath_, kDwRegistryRead))) return ASIC_E_NOT_SUPPORTED;
    ReadParam(key, u"Vin1", &vin1_, 1);
    ReadParam(key, u"Vin2", &vin2_, 1);
    ReadParam(key, u"SerialMode", serialMode_, 4);
    ReadParam(key, u"HorzFilter", horzFilter_, 3);
    ReadParam(key, u"VertFilter", &vertFilter_, 1);
    ReadParamBlock(key, u"InitValuesEx", &initValuesEx_);
    ReadParam(key, u"PreviewEnable", &previewEnable_, 1);
    ReadParam(key, u"ForceUncompressedMode", &uncompressedOnly_, 1);
    ReadParam(key, u"RGB555Disable", &rgb555Disabled_, 1);
    ReadParam(key, u"DynamicBandwidthDisable", &dynamicBandwidthDisable_, 1);
    // Must follow both reads: forcing uncompressed video overrides whatever PreviewEnable said.
    if (uncompressedOnly_ != 0) previewEnable_ = 0;
    ReadParam(key, u"IntraCycle", &intraCycle_, 1);
    for (ULONG i = 0; i < 6; ++i) LoadInputParameters(key, i);
    WCHAR name[32];
    for (ULONG j = 0; j < 16; ++j) {
        NumberedName(name, u"Feature", j);
        ReadParamBlock(key, name, &features_[j]);
    }
    for (ULONG k = 0; k < 6; ++k) {
        NumberedName(name, u"VideoInput", k);
        ReadParamBlock(key, name, &crossbarVideo_[k]);
    }
    for (ULONG k = 0; k < 4; ++k) {
        NumberedName(name, u"AudioInput", k);
        ReadParamBlock(key, name, &crossbarAudio_[k]);
    }
    ReadParam(key, u"AudioInputMute", &audioInputMute_, 1);
    return 0;
}

// ---- the device-information block ----

namespace {

// Reads the first four bytes low byte first, so 04 00 00 00 is 4; a block shorter than that gives
// 0.
ULONG FirstWord(const ParamBlock& b) { return b.size >= 4 ? static_cast<ULONG>(b.data[0] | b.data[1] << 8 | b.data[2] << 16 | b.data[3] << 24) : 0; }

}  // namespace

VOID CAsic::BuildDeviceInfo()
{
    // ParseAlternateSettings has filled the alternate fields before this runs, so they are carried
    // over the wipe.
    const ULONG alternates = info_.Alternates;
    ULONG packets[16];
    std::memcpy(packets, info_.AlternatePacketSize, sizeof packets);
    info_ = {};
    info_.Alternates = alternates;
    std::memcpy(info_.AlternatePacketSize, packets, sizeof packets);
    // An input counts while its tables exist; one without a window size or
    // a frame rate would divide by zero wherever it is used, so it ends the
    // list as a missing table does.
    for (ULONG i = 0; i < 6; ++i) {
        const InputConfig& in = inputs_[i];
        if (in.initValues.data == nullptr || in.horzOffsets.size < 2 || in.vertOffsets.size < 2) break;
        if (in.windowWidth == 0 || in.windowHeight == 0 || in.maxFrameRate == 0) break;
        BRIDGE_VIDEO_INPUT_INFO& out = info_.Input[i];
        out.StandardsMask = in.standards;
        out.WindowWidth = in.windowWidth;
        out.WindowHeight = in.windowHeight;
        out.MaxFrameRate = in.maxFrameRate;
        // An offset table starts with its entry count and the index of its default entry; the
        // 16-bit offsets follow.
        out.HorzOffsetDefault = in.horzOffsets.data[1];
        out.HorzOffsetCount = in.horzOffsets.data[0];
        out.VertOffsetDefault = in.vertOffsets.data[1];
        out.VertOffsetCount = in.vertOffsets.data[0];
        info_.VideoInputs = i + 1;
    }
    // The list ends at the first block that is too short, even if later ones exist, so valid
    // indexes always run from 0 to the count minus 1. The audio and feature lists work the same
    // way.
    for (ULONG k = 0; k < 6 && crossbarVideo_[k].size >= 5; ++k) {
        info_.CrossbarVideoType[k] = FirstWord(crossbarVideo_[k]);
        info_.CrossbarVideoInputs = k + 1;
    }
    for (ULONG k = 0; k < 4 && crossbarAudio_[k].size >= 8; ++k) {
        info_.CrossbarAudioType[k] = FirstWord(crossbarAudio_[k]);
        info_.CrossbarAudioInputs = k + 1;
    }
    // Byte 15 is the highest one used, hence the minimum of 16 bytes.
    for (ULONG j = 0; j < 16 && features_[j].size >= 16; ++j) {
        info_.Feature[j] = {features_[j].data[13], features_[j].data[15], features_[j].data[14]};
        info_.Features = j + 1;
    }
}

// Stop deletes the peripheral before it frees the blocks these views are taken from; keep that
// order.
SerialTables CAsic::Tables() const
{
    SerialTables t;
    for (ULONG i = 0; i < 6; ++i) t.init[i] = inputs_[i].initValues.View();
    for (ULONG k = 0; k < 6; ++k) t.crossbar[k] = crossbarVideo_[k].View();
    for (ULONG j = 0; j < 16; ++j) t.feature[j] = features_[j].View();
    t.extraInit = initValuesEx_.View();
    return t;
}

VOID CAsic::CreatePeripheral()
{
    // Removes an earlier peripheral so that a restart doesn't leak it. Users of peripheral_ test
    // it for null before calling it.
    DeletePeripheral();
    peripheral_ = CreateSerialDevice(this, serialMode_, Tables());
}

VOID CAsic::DeletePeripheral()
{
    delete peripheral_;
    peripheral_ = nullptr;
}

// ---- start and stop ----

ULONG CAsic::Pipes(DwUsbPipe** pipes)
{
    // Callers supply an array of four pointers, so no more than four may be filled in; the return
    // value says how many were.
    pipes[0] = &controlPipe_;
    pipes[1] = &videoPipe_;
    return 2;
}

LONG CAsic::SelectConfigurationWith(UCHAR value)
{
    DwUsbPipe* pipes[4];
    const ULONG count = Pipes(pipes);
    return NT_SUCCESS(usb_->SelectConfiguration(value, pipes, count)) ? 0 : ASIC_E_DEVICE;
}

NTSTATUS CAsic::AllocateVideoRing()
{
    // Dropping the old ring lets Start call this a second time with a larger size. After a failed
    // allocation videoRing_ is null.
    FreeVideoRing();
    videoRing_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, videoRingSize_, kAsicPoolTag));
    if (videoRing_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ResetVideoRing();
    return STATUS_SUCCESS;
}

VOID CAsic::FreeVideoRing()
{
    if (videoRing_ != nullptr) ExFreePoolWithTag(videoRing_, kAsicPoolTag);
    videoRing_ = nullptr;
}

NTSTATUS CAsic::Start()
{
    // Must be cleared before any bandwidth is chosen: while it is nonzero, SelectAlternateSetting
    // reports success without touching the device.
    stopReason_ = 0;
    if (SelectConfigurationWith(0) != 0) return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(AllocateVideoRing())) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(shadow_, 0, sizeof shadow_);
    control_ = 2;
    WriteControl();  // kept as an image until a setting is selected
    if (LoadParameters() != 0) return STATUS_UNSUCCESSFUL;
    // The need for a large ring is known only once the parameters are loaded, so the ring
    // allocated above is replaced here.
    if (uncompressedOnly_ != 0 && videoRingSize_ < kLargeFrameRingBytes) {
        videoRingSize_ = kLargeFrameRingBytes;
        if (!NT_SUCCESS(AllocateVideoRing())) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Comes before BuildDeviceInfo, which preserves its results, and before SelectIdleBandwidth,
    // which chooses from the packet sizes it finds.
    ParseAlternateSettings();
    BuildDeviceInfo();
    if (info_.VideoInputs == 0) return STATUS_UNSUCCESSFUL;
    // Forced, because with dynamic bandwidth disabled the call would otherwise return without
    // selecting a setting.
    if (SelectIdleBandwidth(true) != 0) return STATUS_UNSUCCESSFUL;
    CreatePeripheral();
    ResetEncoder();
    streamUsers_ = 0;
    return STATUS_SUCCESS;
}

LONG CAsic::Stop(ULONG reason)
{
    StopIsoVideo();
    {
        KIRQL old;
        KeAcquireSpinLock(clientLock_.Native(), &old);
        // The pointers are copied under the spin lock and the callbacks run after it is released,
        // since holding it raises the IRQL to dispatch level.
        ChipClient* clients[] = {preview_, capture_, still_, vbi_};
        KeReleaseSpinLock(clientLock_.Native(), old);
        // Whatever the paths still hold comes back as cancelled.
        for (ChipClient* c : clients) {
            if (c != nullptr && c->Flush != nullptr) c->Flush(c->Context);
        }
    }
    if (preview_ != nullptr) ClosePreview();
    if (capture_ != nullptr) CloseCapture();
    if (still_ != nullptr) CloseStill();
    if (vbi_ != nullptr) CloseVbi();
    // Has to happen before powerMutex_ is taken: the thread needs that mutex to finish, so waiting
    // for it while holding the mutex would deadlock.
    StopPowerDownThread();
    {
        DwMutexHold hold(powerMutex_);
        PowerDown();
        streamUsers_ = 0;
    }
    FreeVideoRing();
    DeletePeripheral();
    usb_->Unconfigure();
    settingSelected_ = false;
    FreeParameters();
    // Only now: the shutdown writes above had to reach the bridge.
    stopReason_ = reason;
    return 0;
}

// ---- stream users and power ----

LONG CAsic::AddStreamUser()
{
    DwMutexHold hold(powerMutex_);
    const LONG users = ++streamUsers_;
    // Only the step from 0 to 1 powers up. If the delayed power-down is still pending, the bridge
    // is still on and PowerUp returns at once.
    if (users == 1) PowerUp();
    return users;
}

LONG CAsic::ReleaseStreamUser()
{
    DwMutexHold hold(powerMutex_);
    const LONG users = --streamUsers_;
    // A countdown already running is not restarted. Release at 0 s, a new user at 10 s and a
    // release at 20 s still end with the first thread switching off at 30 s.
    if (users == 0 && powerDownEnded_ != 0) {
        if (powerDownObject_ != nullptr) {
            ObDereferenceObject(powerDownObject_);
            powerDownObject_ = nullptr;
        }
        // StopPowerDownThread leaves this event signalled; without the clear, the new thread's
        // wait would end immediately.
        KeClearEvent(&powerDownEvent_);
        powerDownEnded_ = 0;
        HANDLE thread = nullptr;
        if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, PowerDownThread, this))) {
            ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &powerDownObject_, nullptr);
            // The object reference, not the handle, is what StopPowerDownThread later waits on.
            ZwClose(thread);
        } else {
            // No thread is pending after a failed creation, so a later last release can try again.
            powerDownEnded_ = 1;
        }
    }
    return users;
}

VOID CAsic::PowerDownThread(PVOID context)
{
    auto* self = static_cast<CAsic*>(context);
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 30 seconds.
    timeout.QuadPart = -30LL * 10000000;
    KeWaitForSingleObject(&self->powerDownEvent_, Executive, KernelMode, FALSE, &timeout);
    {
        // The count is looked at under the lock the users change it under,
        // so a user who came back meanwhile keeps the bridge powered.
        DwMutexHold hold(self->powerMutex_);
        if (self->streamUsers_ <= 0) self->PowerDown();
        // Set under the mutex together with the decision above, so ReleaseStreamUser sees the
        // countdown as either pending or over.
        self->powerDownEnded_ = 1;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAsic::StopPowerDownThread()
{
    // Ends the 30-second wait early; the thread then still takes powerMutex_ and checks the user
    // count before it exits.
    KeSetEvent(&powerDownEvent_, 0, FALSE);
    if (powerDownObject_ != nullptr) {
        KeWaitForSingleObject(powerDownObject_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(powerDownObject_);
        powerDownObject_ = nullptr;
    }
    powerDownEnded_ = 1;
}

LONG CAsic::PowerUp()
{
    if (Powered()) return 0;
    if (dynamicBandwidthDisable_ != 0) {
        // With dynamic bandwidth disabled, the streaming setting is chosen here once and
        // SelectStreamingBandwidth leaves it alone. If the preferred index is refused, each higher
        // one up to smallestAlternate_ is tried.
        LONG result = SelectAlternateSetting(maxAlternate_);
        for (ULONG i = maxAlternate_ + 1; result != 0 && i <= smallestAlternate_; ++i) result = SelectAlternateSetting(i);
        if (result != 0) return result;
    }
    if (peripheral_ != nullptr) peripheral_->EnableSerialPort();
    input_[0] = vin1_;
    input_[1] = static_cast<UCHAR>(vin2_ | 0x80);
    WriteRegisters(27, input_, 2);
    control_ |= 0x20;
    WriteControl();
    // The peripheral is activated only after control bit 0x20 has been set for 200 ms.
    DelayMs(200);
    if (peripheral_ != nullptr) peripheral_->Activate();
    StartWorker();
    return 0;
}

VOID CAsic::PowerDown()
{
    if (!Powered()) return;
    // The worker stops before the input and control bits are taken away, the reverse of the order
    // in PowerUp.
    StopWorker();
    input_[0] &= static_cast<UCHAR>(~0x07);
    WriteRegisters(27, input_, 2);
    control_ &= static_cast<UCHAR>(~0x20);
    WriteControl();
    if (peripheral_ != nullptr) peripheral_->Deactivate();
    if (dynamicBandwidthDisable_ != 0) SelectIdleBandwidth(true);
}
