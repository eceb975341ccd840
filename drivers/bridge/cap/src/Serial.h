// The front end behind the bridge's serial port (a video decoder or another
// programmable device) and the bridge's I2C master. The chip object makes
// one peripheral from the "SerialMode" value and uses it to set up the front
// end for a video input, switch it to a crossbar input, apply picture
// features, switch its VBI output, detect the line standard and pass raw
// bytes for the bridge property set and the KD2205 companion.
//
// The registry tables it interprets come from the chip object with their
// sizes: an entry that runs past its table's end is not used.
//
// Results: 0; ASIC_E_NOT_ACTIVE while not activated; ASIC_E_RANGE for an
// index out of range; a kernel status for a register transfer or an I2C
// transaction that failed (STATUS_DEVICE_DATA_ERROR when the bus reported
// an error, STATUS_IO_TIMEOUT when it stayed busy).
#pragma once

#include "lumacord/AsicBase.h"

// A registry table: its bytes and their number (null when the value is missing).
struct SerialTable {
    const UCHAR* data = nullptr;
    ULONG size = 0;
    bool Present() const { return data != nullptr; }
};

struct SerialTables {
    SerialTable init[6];      // "InitValues0".."InitValues5" (or the rows' tables)
    SerialTable crossbar[6];  // "VideoInput0".."VideoInput5"
    SerialTable feature[16];  // "Feature0".."Feature15"
    SerialTable extraInit;    // "InitValuesEx"
};

// One I2C transfer through bridge registers 8 (address), 9 (control and
// status) and 10-13 (data): at most 4 bytes; `cont` continues the open
// transaction without a start condition, `hold` keeps it open.
NTSTATUS I2cTransfer(CAsicRegisters* registers, bool read, UCHAR address, PUCHAR buffer, ULONG count, bool cont,
                     bool hold);

class CSerialDevice {
public:
    static void* operator new(std::size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, kAsicPoolTag); }
    static void operator delete(void* block) noexcept
    {
        if (block != nullptr) ExFreePoolWithTag(block, kAsicPoolTag);
    }

    // `serialMode` points at the chip's 4 serial-mode bytes.
    CSerialDevice(CAsicRegisters* registers, const UCHAR* serialMode, const SerialTables& tables);
    virtual ~CSerialDevice() = default;
    CSerialDevice(const CSerialDevice&) = delete;
    CSerialDevice& operator=(const CSerialDevice&) = delete;

    virtual LONG Read(UCHAR address, PUCHAR buffer, ULONG count);
    virtual LONG Write(UCHAR address, const UCHAR* buffer, ULONG count);
    virtual LONG WriteRegister8(ULONG reg, ULONG value) { return 0; }
    virtual LONG WriteRegister16(ULONG reg, ULONG value) { return 0; }
    virtual LONG BeginInit() { return 0; }
    virtual LONG WriteInputInit();
    virtual LONG EndInit() { return 0; }
    virtual LONG BeforeCommit() { return 0; }
    virtual LONG AfterCommit() { return 0; }
    virtual LONG SetVbiMode(BOOLEAN on) { return 0; }
    virtual VOID Attach() {}
    virtual LONG EnableSerialPort() { return 0; }
    virtual LONG Activate();
    virtual VOID Deactivate();
    virtual LONG SelectInput(ULONG input);
    virtual LONG SetFeature(ULONG feature, LONG step);
    virtual LONG CommitFeatures();
    virtual LONG SelectStandard(ULONG crossbarInput);
    // 525 or 625 lines, 0 for no signal (or a status that could not be
    // read), -1 for a front end whose status this driver does not know.
    virtual LONG DetectStandard();

    bool Active() const { return active_; }
    LONG CurrentInput() const { return currentInput_; }
    ULONG Shadow(ULONG reg) const { return shadow_[reg & 0xFF]; }
    LONG FeatureStep(ULONG feature) const { return feature < 16 ? features_[feature].step : -1; }
    bool FeaturePending(ULONG feature) const { return feature < 16 && features_[feature].pending; }
    ULONG InputCount() const { return inputs_; }
    ULONG CrossbarCount() const { return crossbars_; }
    ULONG FeatureCount() const { return featureCount_; }

protected:
    bool Width8() const { return serialMode_[2] == 1; }
    UCHAR DeviceAddress() const { return serialMode_[3]; }
    // shadow = (shadow & ~mask) | (value & mask), then the register write.
    LONG MaskedWrite(ULONG reg, ULONG value, ULONG mask);
    // Writes every entry of an init-table-shaped list (count at `at`).
    LONG WriteEntries(const SerialTable& table, ULONG at);
    LONG BridgeWrite(ULONG reg, UCHAR value) { return registers_->WriteRegisterByte(reg, value); }
    // The number of whole entries of the list whose count byte is at `at`.
    ULONG EntryCount(const SerialTable& table, ULONG at) const;
    ULONG EntrySize() const { return Width8() ? 2 : 3; }
    // Whether feature descriptor `d` is whole; `r` receives its register count.
    bool FeatureUsable(const SerialTable& d, ULONG* r) const;
    void Recount();

    struct FeatureEntry {
        LONG step = -1;
        bool pending = false;
    };

    CAsicRegisters* registers_;
    const UCHAR* serialMode_;
    SerialTables tables_;
    ULONG inputs_ = 0;
    ULONG crossbars_ = 0;
    ULONG featureCount_ = 0;
    KMUTEX mutex_;  // around Read, Write, SetFeature, CommitFeatures, SelectStandard
    LONG currentInput_ = -1;
    bool active_ = false;
    bool multiChunk_ = false;
    ULONG shadow_[256] = {};
    FeatureEntry features_[16];
};

class CI2cDevice : public CSerialDevice {
public:
    using CSerialDevice::CSerialDevice;
    LONG WriteRegister8(ULONG reg, ULONG value) override;
    LONG BeginInit() override;
    LONG WriteInputInit() override;
    LONG EndInit() override;
    LONG SetVbiMode(BOOLEAN on) override;
    VOID Attach() override { multiChunk_ = true; }
    LONG EnableSerialPort() override { return BridgeWrite(7, 0x30); }

protected:
    // Consecutive registers of a list as one write each (multi-chunk).
    LONG WriteGrouped(UCHAR address, const UCHAR* pairs, ULONG count, bool keepShadow);
    LONG vbiMode_ = 0;  // 0 unknown, 1 on, 2 off
};

// The 2214's device: a serial mode and a feature set per standard row.
class CI2cMultiInputDevice : public CI2cDevice {
public:
    CI2cMultiInputDevice(CAsicRegisters* registers, const UCHAR (*rowModes)[4], const SerialTables& tables,
                         const SerialTable (*rowFeatures)[16]);
    LONG BeginInit() override { return 0; }
    LONG EndInit() override { return 0; }
    LONG SelectInput(ULONG row) override;
    LONG SetFeature(ULONG feature, LONG step) override;
    LONG SelectStandard(ULONG row) override;

private:
    void UseRow(ULONG row);
    const UCHAR (*rowModes_)[4];
    const SerialTable (*rowFeatures_)[16];
    LONG rememberedStep_[16] = {};
};

class CSerialMode1Device : public CSerialDevice {
public:
    using CSerialDevice::CSerialDevice;
    LONG WriteRegister16(ULONG reg, ULONG value) override;
    LONG EnableSerialPort() override { return BridgeWrite(6, 2); }
};

class CSerialMode3Device : public CSerialDevice {
public:
    using CSerialDevice::CSerialDevice;
    LONG WriteRegister16(ULONG reg, ULONG value) override;
    LONG EnableSerialPort() override { return BridgeWrite(6, 3); }
    LONG Activate() override;
};

class CSerialMode8Device : public CSerialDevice {
public:
    using CSerialDevice::CSerialDevice;
    LONG WriteRegister8(ULONG reg, ULONG value) override;
    LONG BeginInit() override;
    LONG EndInit() override { return BridgeWrite(6, 2); }
    LONG EnableSerialPort() override { return BridgeWrite(6, 2); }
    LONG BeforeCommit() override;
    LONG AfterCommit() override;

private:
    bool committing_ = false;
};

// By serial-mode byte 0: 0 I2C, 1, 3, 8; null for any other type.
CSerialDevice* CreateSerialDevice(CAsicRegisters* registers, const UCHAR* serialMode, const SerialTables& tables);
CSerialDevice* CreateMultiInputDevice(CAsicRegisters* registers, const UCHAR (*rowModes)[4], const SerialTables& tables,
                                      const SerialTable (*rowFeatures)[16]);
