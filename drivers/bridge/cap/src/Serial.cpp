/*
 * Programs a front-end device through bridge registers, driven by tables whose byte counts are
 * checked before use. Selecting an input runs BeginInit, the input's table and EndInit; picture
 * features are first recorded by SetFeature and reach the device only when CommitFeatures runs.
 * Table and feature writes pass through MaskedWrite, which merges them into a shadow of the
 * device's registers and hands the result to the WriteRegister8 or WriteRegister16 of the serial
 * mode's class. The I2C and mode 8 classes then go through Write and I2cTransfer, while modes 1
 * and 3 drive the bridge registers themselves. Activate has to come before input selection,
 * feature changes and raw transfers, which are refused until then.
 */
#include "Serial.h"

#include <algorithm>

#include "driverworks/spinlock.h"
#include "lumacord/TimeServices.h"

namespace {

constexpr int kBusyPolls = 26;

USHORT Le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

}  // namespace

NTSTATUS I2cTransfer(CAsicRegisters* registers, bool read, UCHAR address, PUCHAR buffer, ULONG count, bool cont,
                     bool hold)
{
    if (count > 4) return STATUS_INVALID_PARAMETER;
    // The control byte joins the start bit 0x10, the direction, the count and the two chain bits.
    // A lone 2-byte write gives 0x12; a 6-byte write sent as 4 + 2 gives 0x94 (hold) and then 0x52
    // (continue).
    UCHAR request[6] = {address,
                        static_cast<UCHAR>(0x10 | (read ? 0x08 : 0) | (count & 7) | (cont ? 0x40 : 0) |
                                           (hold ? 0x80 : 0))};
    if (!read) std::copy_n(buffer, count, request + 2);
    // A read sends only address and control, because its data registers are filled by the device
    // and fetched after the poll.
    NTSTATUS status = registers->WriteRegisters(8, request, read ? 2 : 2 + count);
    if (!NT_SUCCESS(status)) return status;
    // The bus's answer: the error bit, or busy cleared. A bus that stays
    // busy, or reports an error (a device that did not acknowledge), fails
    // the transfer; the data registers would hold nothing of it.
    UCHAR state = 0x10;
    for (int i = 0; i < kBusyPolls; ++i) {
        status = registers->ReadRegisterByte(9, &state);
        if (!NT_SUCCESS(status)) return status;
        if ((state & 0x20) != 0 || (state & 0x10) == 0) break;
    }
    if ((state & 0x20) != 0) return STATUS_DEVICE_DATA_ERROR;
    if ((state & 0x10) != 0) return STATUS_IO_TIMEOUT;
    return read ? registers->ReadRegisters(10, buffer, count) : STATUS_SUCCESS;
}

// ---- CSerialDevice ----

CSerialDevice::CSerialDevice(CAsicRegisters* registers, const UCHAR* serialMode, const SerialTables& tables)
    : registers_(registers), serialMode_(serialMode), tables_(tables)
{
    KeInitializeMutex(&mutex_, 0);
    Recount();
}

// A gap hides whatever follows it: with tables 0, 1 and 3 present the count is 2, and index 3 is
// refused as out of range.
void CSerialDevice::Recount()
{
    // Counted up to the first missing table.
    inputs_ = 0;
    while (inputs_ < 6 && tables_.init[inputs_].Present()) ++inputs_;
    crossbars_ = 0;
    while (crossbars_ < 6 && tables_.crossbar[crossbars_].Present()) ++crossbars_;
    featureCount_ = 0;
    while (featureCount_ < 16 && tables_.feature[featureCount_].Present()) ++featureCount_;
}

// The smaller of the declared count and what fits after the count byte, so callers can walk the
// list without further checks. A 10-byte table of 3-byte entries that declares 4 at offset 0
// yields (10 - 0 - 1) / 3 = 3.
ULONG CSerialDevice::EntryCount(const SerialTable& table, ULONG at) const
{
    if (!table.Present() || table.size <= at) return 0;
    const ULONG declared = table.data[at];
    const ULONG whole = (table.size - at - 1) / EntrySize();
    return std::min(declared, whole);
}

// Descriptor layout as used here: byte 0 the register count, bytes 1-4 the register numbers, masks
// from byte 5 at two bytes each, byte 14 the number of steps, byte 15 the initial step, and from
// byte 16 the values, grouped by step. Two registers with 10 steps need 16 + 20 = 36 bytes at
// 8-bit width and 56 at 16-bit.
bool CSerialDevice::FeatureUsable(const SerialTable& d, ULONG* r) const
{
    if (!d.Present() || d.size < 16) return false;
    *r = d.data[0];
    if (*r < 1 || *r > 4) return false;
    const ULONG steps = d.data[14];
    const ULONG valueBytes = Width8() ? 1 : 2;
    return d.size >= 16 + steps * *r * valueBytes;
}

// Bits outside the mask are sent again as the shadow holds them, so the device need not be read
// back. Shadow 0xA5 with value 0x03 and mask 0x0F sends 0xA3.
LONG CSerialDevice::MaskedWrite(ULONG reg, ULONG value, ULONG mask)
{
    reg &= 0xFF;
    shadow_[reg] = (shadow_[reg] & ~mask) | (value & mask);
    return Width8() ? WriteRegister8(reg, shadow_[reg] & 0xFF) : WriteRegister16(reg, shadow_[reg] & 0xFFFF);
}

// An entry is a register number followed by its value, one byte or two with the low byte first.
// The full mask makes each entry replace the whole shadow register, and the first failure ends the
// list.
LONG CSerialDevice::WriteEntries(const SerialTable& table, ULONG at)
{
    const ULONG n = EntryCount(table, at);
    const UCHAR* p = table.data + at + 1;
    const ULONG full = Width8() ? 0xFF : 0xFFFF;
    for (ULONG i = 0; i < n; ++i, p += EntrySize()) {
        const ULONG value = Width8() ? p[1] : Le16(p + 1);
        const LONG result = MaskedWrite(p[0], value, full);
        if (result != 0) return result;
    }
    return 0;
}

// Reads are not split into chunks, so I2cTransfer refuses a count above 4.
LONG CSerialDevice::Read(UCHAR address, PUCHAR buffer, ULONG count)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    DwMutexHold hold(mutex_);
    return I2cTransfer(registers_, true, address, buffer, count, false, false);
}

LONG CSerialDevice::Write(UCHAR address, const UCHAR* buffer, ULONG count)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    DwMutexHold hold(mutex_);
    auto* bytes = const_cast<PUCHAR>(buffer);
    // Without multiChunk_ a longer write still goes to I2cTransfer, which rejects it before
    // touching the bus.
    if (count <= 4 || !multiChunk_) return I2cTransfer(registers_, false, address, bytes, count, false, false);
    // Chunks of 4: the first holds the bus, the middle ones continue and
    // hold, the last continues and ends.
    for (ULONG at = 0; at < count; at += 4) {
        const ULONG n = std::min<ULONG>(4, count - at);
        const bool first = at == 0;
        const bool last = at + n == count;
        const NTSTATUS status = I2cTransfer(registers_, false, address, bytes + at, n, !first, !last);
        if (!NT_SUCCESS(status)) return status;
    }
    return 0;
}

LONG CSerialDevice::WriteInputInit() { return WriteEntries(tables_.init[currentInput_], 0); }

// The shadow restarts at zero, so bits that no later write sets are sent as 0 in masked writes.
LONG CSerialDevice::Activate()
{
    active_ = true;
    std::fill(std::begin(shadow_), std::end(shadow_), 0u);
    return 0;
}

// Forgetting the input makes the next SelectInput send the set-up again, and step -1 makes the
// next accepted SetFeature count as a change.
VOID CSerialDevice::Deactivate()
{
    currentInput_ = -1;
    active_ = false;
    for (FeatureEntry& f : features_) f = FeatureEntry{};
}

LONG CSerialDevice::SelectInput(ULONG input)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    if (static_cast<LONG>(input) == currentInput_) return 0;
    if (input >= inputs_) return ASIC_E_RANGE;
    // Set before the table is sent because WriteInputInit takes the table from currentInput_.
    currentInput_ = static_cast<LONG>(input);
    LONG result = BeginInit();
    if (result == 0 && EntryCount(tables_.init[input], 0) > 0) result = WriteInputInit();
    // EndInit runs even after a failure, since in mode 8 it returns bridge register 6 to 2 after
    // BeginInit set it to 3. The earlier error is the one reported.
    const LONG end = EndInit();
    if (result == 0) result = end;
    // A front end that did not take its set-up is not on that input: asking
    // for it again must send it again.
    if (result != 0) currentInput_ = -1;
    return result;
}

LONG CSerialDevice::SelectStandard(ULONG crossbarInput)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    if (crossbarInput >= crossbars_) return ASIC_E_RANGE;
    DwMutexHold hold(mutex_);
    // The list's count byte is at offset 4 in a crossbar table; the four bytes ahead of it are not
    // used here.
    return WriteEntries(tables_.crossbar[crossbarInput], 4);
}

LONG CSerialDevice::SetFeature(ULONG feature, LONG step)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    if (feature >= featureCount_) return ASIC_E_RANGE;
    DwMutexHold hold(mutex_);
    const SerialTable& d = tables_.feature[feature];
    ULONG r = 0;
    if (!FeatureUsable(d, &r) || step < 0 || step >= d.data[14]) return ASIC_E_RANGE;
    // Only a changed step is marked, so repeating the current one causes no bus traffic at the
    // next commit.
    if (step != features_[feature].step) {
        features_[feature].step = step;
        features_[feature].pending = true;
    }
    return 0;
}

LONG CSerialDevice::CommitFeatures()
{
    // The register writes below can reach Write, which takes mutex_ again; a KMUTEX allows that to
    // the thread that owns it.
    DwMutexHold hold(mutex_);
    LONG result = BeforeCommit();
    for (ULONG j = 0; j < featureCount_ && result == 0; ++j) {
        FeatureEntry& f = features_[j];
        if (!f.pending) continue;
        const SerialTable& d = tables_.feature[j];
        ULONG r = 0;
        if (FeatureUsable(d, &r)) {
            for (ULONG k = 0; k < r && result == 0; ++k) {
                // Values are stored step by step: step 3 of a two-register feature has entries 6
                // and 7, and entry 7 lies at byte 23 for 8-bit values or byte 30 for 16-bit ones.
                // The masks stay two bytes apart at either width.
                const ULONG entry = static_cast<ULONG>(f.step) * r + k;
                const ULONG mask = Width8() ? d.data[5 + 2 * k] : Le16(d.data + 5 + 2 * k);
                const ULONG value = Width8() ? d.data[16 + entry] : Le16(d.data + 16 + 2 * entry);
                result = MaskedWrite(d.data[1 + k], value, mask);
            }
        }
        // A feature that failed, and those after it, stay pending and are sent by the next commit.
        if (result == 0) f.pending = false;
    }
    const LONG after = AfterCommit();
    return result != 0 ? result : after;
}

// Writes the number of a status register, reads one byte back and decodes it by device address.
// The two device families use opposite polarities: in the first, 0x40 set means no signal and 0x20
// set means 525; in the second, 0x40 clear means no signal and 0x10 set means 625. So status 0x20
// gives 525 in the first, and 0x50 gives 625 in the second.
LONG CSerialDevice::DetectStandard()
{
    if (!active_) return 0;
    const UCHAR address = DeviceAddress();
    UCHAR status = 0;
    if (address == 0x48 || address == 0x4A) {
        UCHAR pointer = 31;
        if (Write(address, &pointer, 1) != 0 || Read(address, &status, 1) != 0) return 0;
        if ((status & 0x40) != 0) return 0;
        return (status & 0x20) != 0 ? 525 : 625;
    }
    if (address == 0x88 || address == 0x8A) {
        UCHAR pointer = 0;
        if (Write(address, &pointer, 1) != 0 || Read(address, &status, 1) != 0) return 0;
        if ((status & 0x40) == 0) return 0;
        return (status & 0x10) != 0 ? 625 : 525;
    }
    return -1;
}

// ---- CI2cDevice ----

LONG CI2cDevice::WriteRegister8(ULONG reg, ULONG value)
{
    const UCHAR bytes[2] = {static_cast<UCHAR>(reg), static_cast<UCHAR>(value)};
    return Write(DeviceAddress(), bytes, 2);
}

LONG CI2cDevice::BeginInit()
{
    // The set-up may rewrite the registers SetVbiMode changes, so the remembered mode is dropped
    // and the next call writes them again.
    vbiMode_ = 0;
    return 0;
}

// Sends runs of consecutive registers as the first register number followed by the values, which
// relies on the device advancing its register by itself. Registers 2, 3, 4 and 8 become two
// writes, one of four bytes and one of two. `keepShadow` is off for a list that goes to another
// address, as the shadow describes only this device.
LONG CI2cDevice::WriteGrouped(UCHAR address, const UCHAR* pairs, ULONG count, bool keepShadow)
{
    UCHAR group[257];
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR reg = pairs[2 * i];
        const UCHAR value = pairs[2 * i + 1];
        if (keepShadow) shadow_[reg] = value;
        // With n - 1 values gathered, the next register of the run is group[0] + n - 1, wrapping
        // from 0xFF to 0. The buffer holds the register number and at most 256 values.
        if (n > 0 && reg == static_cast<UCHAR>(group[0] + n - 1) && n < sizeof group) {
            group[n++] = value;
            continue;
        }
        if (n > 0) {
            const LONG result = Write(address, group, n);
            if (result != 0) return result;
        }
        group[0] = reg;
        group[1] = value;
        n = 2;
    }
    return n > 0 ? Write(address, group, n) : 0;
}

LONG CI2cDevice::WriteInputInit()
{
    const SerialTable& table = tables_.init[currentInput_];
    // Grouping needs byte pairs and writes longer than 4 bytes, so 16-bit tables and devices
    // without multi-chunk writes go entry by entry.
    if (!multiChunk_ || !Width8()) return CSerialDevice::WriteInputInit();
    return WriteGrouped(DeviceAddress(), table.data + 1, EntryCount(table, 0), true);
}

// The extra table carries its own device address in byte 0 and a pair count in byte 1, cut to the
// pairs that fit: a count of 5 in 9 bytes gives (9 - 2) / 2 = 3.
LONG CI2cDevice::EndInit()
{
    const SerialTable& extra = tables_.extraInit;
    if (!extra.Present() || extra.size < 2) return 0;
    const ULONG n = std::min<ULONG>(extra.data[1], (extra.size - 2) / 2);
    if (n == 0) return 0;
    const UCHAR address = extra.data[0];
    if (multiChunk_) return WriteGrouped(address, extra.data + 2, n, false);
    for (ULONG i = 0; i < n; ++i) {
        const LONG result = Write(address, extra.data + 2 + 2 * i, 2);
        if (result != 0) return result;
    }
    return 0;
}

LONG CI2cDevice::SetVbiMode(BOOLEAN on)
{
    const LONG mode = on ? 1 : 2;
    if (DeviceAddress() != 0x48 || mode == vbiMode_) return 0;
    LONG result = MaskedWrite(9, on ? 128 : 1, 0xFF);
    if (result == 0) result = MaskedWrite(14, on ? 9 : 1, 0xFF);
    // Register 8 changes only in bit 0x08; its other bits come from the shadow, so they are right
    // only once the input's set-up has passed through it.
    if (result == 0) result = MaskedWrite(8, on ? shadow_[8] & ~0x08u : shadow_[8] | 0x08u, 0xFF);
    // Remembered only when all three writes succeeded, so a failed switch is tried in full next
    // time.
    if (result == 0) vbiMode_ = mode;
    return result;
}

// ---- CI2cMultiInputDevice ----

CI2cMultiInputDevice::CI2cMultiInputDevice(CAsicRegisters* registers, const UCHAR (*rowModes)[4],
                                           const SerialTables& tables, const SerialTable (*rowFeatures)[16])
    : CI2cDevice(registers, rowModes[0], tables), rowModes_(rowModes), rowFeatures_(rowFeatures)
{
    UseRow(0);
    // The starting steps come from row 0's descriptors, byte 15, or 0 where a descriptor is
    // missing or too short.
    for (ULONG j = 0; j < 16; ++j) {
        const SerialTable& d = tables_.feature[j];
        rememberedStep_[j] = d.Present() && d.size > 15 ? d.data[15] : 0;
    }
}

// Copies only the pointers and sizes of the row's tables, so the bytes must outlive the device.
// The recount is needed because rows may differ in how many features they have.
void CI2cMultiInputDevice::UseRow(ULONG row)
{
    serialMode_ = rowModes_[row];
    for (ULONG j = 0; j < 16; ++j) tables_.feature[j] = rowFeatures_[row][j];
    Recount();
}

LONG CI2cMultiInputDevice::SelectInput(ULONG row)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    if (static_cast<LONG>(row) == currentInput_) return 0;
    // A row the tables do not describe changes nothing.
    if (row >= inputs_) return ASIC_E_RANGE;
    // Set before the base class runs, because entry width and device address are both read through
    // serialMode_. The feature tables are left as they are; only SelectStandard changes those.
    serialMode_ = rowModes_[row];
    return CSerialDevice::SelectInput(row);
}

LONG CI2cMultiInputDevice::SetFeature(ULONG feature, LONG step)
{
    const LONG result = CSerialDevice::SetFeature(feature, step);
    // Only an accepted step is kept, for SelectStandard to apply again on another row.
    if (result == 0) rememberedStep_[feature] = step;
    return result;
}

LONG CI2cMultiInputDevice::SelectStandard(ULONG row)
{
    if (!active_) return ASIC_E_NOT_ACTIVE;
    if (row >= crossbars_ || row >= 6) return ASIC_E_RANGE;
    DwMutexHold hold(mutex_);
    // Clearing the entries makes every remembered step differ from -1, so each one accepted below
    // becomes pending for the new row.
    for (FeatureEntry& f : features_) f = FeatureEntry{};
    std::fill(std::begin(shadow_), std::end(shadow_), 0u);
    currentInput_ = static_cast<LONG>(row);
    const ULONG crossbars = crossbars_;
    UseRow(row);
    crossbars_ = crossbars;
    LONG result = CSerialDevice::SelectStandard(row);
    for (ULONG j = 0; j < featureCount_; ++j) {
        // The base version is called so that a step the new row refuses does not disturb
        // rememberedStep_. The steps are only recorded here; CommitFeatures has to follow to send
        // them.
        const LONG set = CSerialDevice::SetFeature(j, rememberedStep_[j]);
        if (result == 0 && set != 0) result = set;
    }
    return result;
}

// ---- the other serial modes ----

namespace {

// A sequence of single bridge register writes; stops at the first failure.
LONG WriteSequence(CAsicRegisters* registers, std::initializer_list<std::pair<ULONG, UCHAR>> writes)
{
    for (const auto& [reg, value] : writes) {
        const NTSTATUS status = registers->WriteRegisterByte(reg, value);
        if (!NT_SUCCESS(status)) return status;
    }
    return 0;
}

}  // namespace

// Bit 2 of the register number goes out in bit 1 of bridge register 7, first with bit 0 clear and
// then with it set: register 5 gives 2, 3, and register 3 gives 0, 1. The order of these writes is
// the signal itself.
LONG CSerialMode1Device::WriteRegister16(ULONG reg, ULONG value)
{
    const UCHAR a = DeviceAddress();
    LONG result = WriteSequence(registers_, {{7, 0},
                                             {6, 2},
                                             {7, 1},
                                             {7, static_cast<UCHAR>((reg >> 1) & 2)},
                                             {7, static_cast<UCHAR>((reg & 4) != 0 ? 3 : 1)},
                                             {7, 0}});
    if (result != 0) return result;
    // The low two address bits sit above the register number, and the value follows high byte
    // first, unlike in the tables. Address 1 and register 5 give 0x45.
    const UCHAR data[3] = {static_cast<UCHAR>((a << 6) | reg), static_cast<UCHAR>(value >> 8),
                           static_cast<UCHAR>(value & 0xFF)};
    const NTSTATUS status = registers_->WriteRegisters(10, data, 3);
    if (!NT_SUCCESS(status)) return status;
    return WriteSequence(registers_, {{7, 0x10}, {9, 0x13}, {6, 0}});
}

// Here bit 2 of the device address, not of the register number, is signalled through bridge
// register 7. The cast below drops that bit from the first data byte: address 5 and register 2
// give 0x42.
LONG CSerialMode3Device::WriteRegister16(ULONG reg, ULONG value)
{
    const UCHAR a = DeviceAddress();
    LONG result = WriteSequence(registers_, {{7, 0},
                                             {6, 1},
                                             {7, 0},
                                             {6, 3},
                                             {7, static_cast<UCHAR>((a >> 1) & 2)},
                                             {7, static_cast<UCHAR>((a & 4) != 0 ? 3 : 1)},
                                             {7, 0}});
    if (result != 0) return result;
    const UCHAR data[3] = {static_cast<UCHAR>((a << 6) | reg), static_cast<UCHAR>(value >> 8),
                           static_cast<UCHAR>(value & 0xFF)};
    NTSTATUS status = registers_->WriteRegisters(10, data, 3);
    if (!NT_SUCCESS(status)) return status;
    // One block write fills bridge registers 7, 8 and 9 in turn. The last byte, 0x13, is the start
    // bit with a count of 3, matching the three data bytes.
    const UCHAR trigger[3] = {0x10, 0x00, 0x13};
    status = registers_->WriteRegisters(7, trigger, 3);
    if (!NT_SUCCESS(status)) return status;
    return WriteSequence(registers_, {{6, 1}, {7, 3}, {6, 2}});
}

LONG CSerialMode3Device::Activate()
{
    CSerialDevice::Activate();
    LONG result = WriteSequence(registers_, {{7, 0}, {6, 1}, {6, 3}});
    // The values go to bridge register 7 one write at a time, as each level has to appear there in
    // order; the first failure stops the sequence.
    static constexpr UCHAR kWakeUp[19] = {2, 3, 0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    for (UCHAR v : kWakeUp) {
        if (result != 0) return result;
        result = WriteSequence(registers_, {{7, v}});
    }
    return result != 0 ? result : WriteSequence(registers_, {{6, 1}});
}

LONG CSerialMode8Device::WriteRegister8(ULONG reg, ULONG value)
{
    const UCHAR bytes[2] = {static_cast<UCHAR>(reg), static_cast<UCHAR>(value)};
    // Sent to address 0 rather than DeviceAddress(), but still through Write, so it needs an
    // active device.
    return Write(0, bytes, 2);
}

LONG CSerialMode8Device::BeginInit()
{
    // The delays add up to 867 ms, so selecting an input on this device holds its caller for at
    // least that long.
    DelayMs(850);
    const LONG result = WriteSequence(registers_, {{7, 16}, {6, 3}});
    DelayMs(17);
    return result;
}

LONG CSerialMode8Device::BeforeCommit()
{
    bool pending = false;
    for (ULONG j = 0; j < featureCount_; ++j) pending |= features_[j].pending;
    if (!pending) return 0;
    // Set before the bridge write, so AfterCommit puts register 6 back to 2 even when this write
    // fails. With nothing pending, neither the write nor the delay takes place.
    committing_ = true;
    const LONG result = BridgeWrite(6, 3);
    DelayMs(17);
    return result;
}

LONG CSerialMode8Device::AfterCommit()
{
    if (!committing_) return 0;
    committing_ = false;
    return BridgeWrite(6, 2);
}

// The result is also null when memory runs out, because the class's operator new is noexcept. The
// device keeps the `serialMode` pointer, so those bytes must outlive it; the caller owns the
// device and deletes it.
CSerialDevice* CreateSerialDevice(CAsicRegisters* registers, const UCHAR* serialMode, const SerialTables& tables)
{
    switch (serialMode[0]) {
    case 0:
        return new CI2cDevice(registers, serialMode, tables);
    case 1:
        return new CSerialMode1Device(registers, serialMode, tables);
    case 3:
        return new CSerialMode3Device(registers, serialMode, tables);
    case 8:
        return new CSerialMode8Device(registers, serialMode, tables);
    default:
        return nullptr;
    }
}

CSerialDevice* CreateMultiInputDevice(CAsicRegisters* registers, const UCHAR (*rowModes)[4], const SerialTables& tables,
                                      const SerialTable (*rowFeatures)[16])
{
    // The type byte of the row modes is not looked at: this device is I2C whatever it holds.
    return new CI2cMultiInputDevice(registers, rowModes, tables, rowFeatures);
}
