// Register access through the bridge's vendor request, with the write
// shadow, and the writers of the chip's register images.
#include <cstring>

#include "Asic.h"
#include "lumacord/TimeServices.h"

NTSTATUS CAsic::AccessBridgeRegisters(bool read, ULONG first, PUCHAR buffer, ULONG count)
{
    DwMutexHold hold(registerMutex_);
    if (stopReason_ != 0 || !settingSelected_) {
        // Nothing reaches the bridge. A write stays an image for later; a
        // read has nothing to answer with and says so.
        return read ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
    }
    if (count > 8 || first + count > kRegisterCount) return STATUS_INVALID_PARAMETER;
    UCHAR before[8];
    if (!read) {
        const bool alwaysSent = (first >= 6 && first <= 18) || first == 66;
        if (!alwaysSent && std::memcmp(shadow_ + first, buffer, count) == 0) return STATUS_SUCCESS;
        std::memcpy(before, shadow_ + first, count);
        std::memcpy(shadow_ + first, buffer, count);
    }
    const NTSTATUS status = usb_->ControlTransfer(&controlPipe_, read, read ? 0xC2 : 0x42, 0x33, 0,
                                                  static_cast<USHORT>(first), buffer, count);
    // A write the bridge did not take must not count as its state, or the
    // same write would be skipped for good.
    if (!read && !NT_SUCCESS(status)) std::memcpy(shadow_ + first, before, count);
    return status;
}

LONG CAsic::WriteControl() { return WriteRegisterByte(0, control_); }

LONG CAsic::WriteInputControl()
{
    // Register 28 bit 1: the preview client's picture is interlaced (the
    // VBI programming sets it of its own).
    if ((preview_ != nullptr && preview_->Param[5] != 0) || vbiMark_ != 0) {
        input_[1] |= 0x02;
    } else {
        input_[1] &= static_cast<UCHAR>(~0x02);
    }
    return WriteRegisters(27, input_, 2);
}

LONG CAsic::WriteLayoutRegisters()
{
    const LONG result = WriteRegisters(19, layout_, 8);
    const LONG second = WriteRegisters(46, recovery_, 4);
    return result != 0 ? result : second;
}

LONG CAsic::WriteWindowRegisters(bool force)
{
    if (videoRunning_ && !force) {
        windowDeferred_ = true;
        return 0;
    }
    windowDeferred_ = false;
    window_[0] = static_cast<UCHAR>(windowWidth_);
    window_[1] = static_cast<UCHAR>(windowWidth_ >> 8);
    window_[2] = static_cast<UCHAR>(windowHeight_);
    window_[3] = static_cast<UCHAR>(windowHeight_ >> 8);
    window_[4] = static_cast<UCHAR>(horzOffset_);
    window_[5] = static_cast<UCHAR>(horzOffset_ >> 8);
    window_[6] = static_cast<UCHAR>(vertOffset_);
    window_[7] = static_cast<UCHAR>(vertOffset_ >> 8);
    return WriteRegisters(29, window_, 8);
}

LONG CAsic::WriteOutputRegisters(bool force)
{
    if (videoRunning_ && !force) {
        outputDeferred_ = true;
        return 0;
    }
    outputDeferred_ = false;
    output_[0] = static_cast<UCHAR>(outputWidth_);
    output_[1] = static_cast<UCHAR>(outputWidth_ >> 8);
    output_[2] = static_cast<UCHAR>(outputHeight_);
    output_[3] = static_cast<UCHAR>(outputHeight_ >> 8);
    output_[4] = ScalingCode();
    output_[5] = static_cast<UCHAR>(outputFormat_);
    output_[7] = decimation_;
    return WriteRegisters(38, output_, 8);
}

VOID CAsic::WaitReady()
{
    for (int i = 0; i < 27; ++i) {
        if (i > 0) DelayMs(2);
        UCHAR status = 0;
        if (NT_SUCCESS(ReadRegisterByte(5, &status)) && status == 1) return;
    }
}

VOID CAsic::WaitBusy()
{
    for (int i = 0; i < 27; ++i) {
        if (i > 0) DelayMs(2);
        UCHAR status = 1;
        if (NT_SUCCESS(ReadRegisterByte(5, &status)) && status == 0) return;
    }
}
