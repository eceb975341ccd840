// Sensor detection by probing the bridge's serial bus, the bridge's control
// set-up, and the sensor's set-up from the registry's register tables.
#include <cstring>

#include "registry.h"

namespace {

// Indexed by SensorType. The first 14 names keep the order of kProbes, because detection stores
// the index of the matching probe as the type; reorder both together.
const WCHAR* const kSensorNames[CAM_SENSOR_NAME_COUNT] = {
    u"OV9640",   u"ICM108T",  u"PO2130N",  u"MI1310",    u"MI360",    u"7131R",   u"OV7649",
    u"PAS302BCW", u"OV7660",  u"PO3130NC", u"PO1030KC",  u"MI1310_SOC", u"OV9650", u"S5K532",
    u"CS2102",   u"CS2103",   u"OV7620",   u"OVCIF",     u"HDCS2020", u"HDCS1020", u"PB0330",
    u"PB0111",   u"ICM105A",  u"ICM102A",  u"PAS202B",   u"SA7113",   u"TVP5150",
};

// Probe entries: bytes 0 and 1 go to 0xB300 in turn, 3 to 0xB301, 4 is the
// bus address, 5 the id register, 6-7 the id (little-endian).
const UCHAR kProbes[14][8] = {
    {0x25, 0x24, 0x00, 0x05, 0xB0, 0x0A, 0x49, 0x96},  // OV9640
    {0x24, 0x25, 0x03, 0x01, 0xA0, 0x82, 0xD0, 0x80},  // ICM108T
    {0x24, 0x25, 0x01, 0x01, 0xF6, 0x00, 0x30, 0x21},  // PO2130N
    {0x24, 0x25, 0x03, 0x01, 0xDD, 0x00, 0x22, 0x14},  // MI1310
    {0x24, 0x25, 0x03, 0x01, 0xDD, 0x00, 0x43, 0x82},  // MI360
    {0x24, 0x25, 0x03, 0x01, 0x91, 0x00, 0x09, 0x02},  // 7131R
    {0x21, 0x20, 0x00, 0x05, 0xA1, 0x0A, 0x48, 0x76},  // OV7649
    {0x20, 0x22, 0x00, 0x05, 0xC0, 0x00, 0x00, 0x03},  // PAS302BCW
    {0x26, 0x26, 0x00, 0x05, 0xA1, 0x0A, 0x60, 0x76},  // OV7660
    {0x24, 0x25, 0x01, 0x01, 0xF6, 0x00, 0x30, 0x31},  // PO3130NC
    {0x24, 0x25, 0x01, 0x01, 0xEE, 0x00, 0x30, 0x10},  // PO1030KC
    {0x24, 0x25, 0x01, 0x01, 0xDD, 0x00, 0x3A, 0x14},  // MI1310_SOC
    {0x25, 0x24, 0x00, 0x05, 0xB0, 0x0A, 0x52, 0x96},  // OV9650
    {0x24, 0x25, 0x00, 0x01, 0x91, 0x39, 0x1A, 0x1A},  // S5K532
};

// Tags found in byte 3 of a register table entry; they select how CamRunRegisterTable reads the
// other three bytes.
constexpr ULONG kTableSensor8 = 0xAA;
constexpr ULONG kTableSensor16 = 0xBB;
constexpr ULONG kTableBridge = 0xCC;
constexpr ULONG kTablePause = 0xDD;

// Sets up the bus for one candidate and compares its id. The results of the set-up writes are
// ignored, so the id read alone decides. The caller holds the bus lock, since another transfer in
// between would use the wrong bus address or width.
bool Probe(PCAMERA_CONTEXT context, ULONG entry)
{
    const UCHAR* p = kProbes[entry];
    CamWriteBridgeReg(context, 0xB334, 2);
    CamWriteBridgeReg(context, 0xB300, p[0]);
    CamWriteBridgeReg(context, 0xB300, p[1]);
    CamWriteBridgeReg(context, 0xB308, 1);
    CamWriteBridgeReg(context, 0xB309, 12);
    // This candidate is read one byte at a time, so the width set above is replaced before the
    // first sensor access.
    if (entry == 1) CamWriteBridgeReg(context, 0xB334, 1);
    CamWriteBridgeReg(context, 0xB335, p[4]);
    CamWriteBridgeReg(context, 0xB301, p[3]);
    USHORT id = 0;
    if (!CamReadSensorReg(context, p[5], &id)) return false;
    // For entry 0 the bytes 0x49, 0x96 give 0x9649.
    const USHORT expected = static_cast<USHORT>(p[6] | p[7] << 8);
    if (entry == 1) {
        USHORT second = 0;
        if (!CamReadSensorReg(context, static_cast<UCHAR>(p[5] + 1), &second)) return false;
        // Joins two one-byte reads and ignores the low four bits of the first: 0x83 from register
        // 0x82 and 0xD0 from 0x83 give 0x80D0, the expected id.
        id = static_cast<USHORT>(((id & 0xFFF0) << 8) + second);
    }
    // Entry 4 accepts two ids, 0x8243 from the table and 0x8221.
    if (entry == 4) return id == expected || id == 0x8221;
    return id == expected;
}

}  // namespace

// A type beyond the table gets the first name, so callers always receive a valid string.
const WCHAR* CamSensorName(USHORT type)
{
    return type < CAM_SENSOR_NAME_COUNT ? kSensorNames[type] : kSensorNames[0];
}

// Tries the candidates in table order, then two further chips with their own bus set-up; the first
// match wins. When nothing answers, SensorType keeps its earlier value and the result is still
// STATUS_SUCCESS.
NTSTATUS CamDetectSensor(PCAMERA_CONTEXT context)
{
    UCHAR offset = 0;
    NTSTATUS status = CamReadBridgeReg(context, 0xBFCF, &offset);
    // A failed read keeps the previous offset and does not stop detection; its status is returned
    // only in test mode.
    if (NT_SUCCESS(status)) context->RawDataOffset = offset;
    if (CamReadField(context->Testmode)) {
        context->SensorType = 0;
        return status;
    }
    // Held over the whole scan so that no other thread's sensor access falls between a candidate's
    // set-up and its id read. Every return below has to release it.
    CamLockBus(context);
    for (ULONG entry = 0; entry < 14; ++entry) {
        if (Probe(context, entry)) {
            context->SensorType = static_cast<USHORT>(entry);
            CamUnlockBus(context);
            return STATUS_SUCCESS;
        }
    }
    USHORT value = 0;
    CamWriteBridgeReg(context, 0xB300, 0x24);
    CamDelayMs(500);
    CamWriteBridgeReg(context, 0xB308, 1);
    CamWriteBridgeReg(context, 0xB309, 0x1C);
    // With a width of 1 the read returns a single byte, which is why the id is compared with 0x11
    // and not with a 16-bit value.
    CamWriteBridgeReg(context, 0xB334, 1);
    CamWriteBridgeReg(context, 0xB335, 0xA5);
    if (CamReadSensorReg(context, 0, &value) && value == 0x11) {
        context->SensorType = CAM_SENSOR_SA7113;
        CamUnlockBus(context);
        return STATUS_SUCCESS;
    }
    CamWriteBridgeReg(context, 0xB002, 2);
    CamWriteBridgeReg(context, 0xB300, 0x24);
    CamDelayMs(500);
    CamWriteBridgeReg(context, 0xB301, 5);
    CamWriteBridgeReg(context, 0xB334, 1);
    CamWriteBridgeReg(context, 0xB308, 0x20);
    CamWriteBridgeReg(context, 0xB309, 0);
    CamWriteBridgeReg(context, 0xB335, 0xDC);
    USHORT second = 0;
    // Both id bytes must match, in registers 0x80 and 0x81; the second is read only if the first
    // fits.
    if (CamReadSensorReg(context, 0x80, &value) && value == 0x51 && CamReadSensorReg(context, 0x81, &second) &&
        second == 0x50) {
        context->SensorType = CAM_SENSOR_TVP5150;
    }
    CamUnlockBus(context);
    return STATUS_SUCCESS;
}

// Changes three control blocks of three bytes each by reading, modifying and writing them back,
// twice over. The first failure ends the sequence, leaving the blocks already written as they are.
NTSTATUS CamInitBridgeControl(PCAMERA_CONTEXT context)
{
    NTSTATUS status = CamWriteBridgeReg(context, 0xB002, 2);
    if (!NT_SUCCESS(status)) return status;
    struct Pair {
        UCHAR read;
        UCHAR write;
    };
    // Each pair holds the request that reads a block and the one that writes the same block back.
    static const Pair kPairs[3] = {{0x8A, 0x87}, {0x8C, 0x89}, {0x8B, 0x88}};
    // One read-modify-write per pair, then a second round.
    for (int round = 0; round < 2; ++round) {
        for (ULONG i = 0; i < 3; ++i) {
            UCHAR bytes[3] = {};
            ULONG length = 3;
            status = USBCAMD_ControlVendorCommand(context, kPairs[i].read, 0, 0, bytes, &length, TRUE, nullptr, nullptr);
            if (NT_SUCCESS(status) && length < 3) status = STATUS_DEVICE_DATA_ERROR;
            if (!NT_SUCCESS(status)) return status;
            if (round == 0) {
                // The first round only sets bits and keeps the rest: 0x40 becomes 0x47, and 0x10
                // in the last byte becomes 0x18.
                bytes[1] |= 0x07;
                bytes[2] |= 0x08;
            } else if (i == 1) {
                // In the second round the middle pair gets fixed values in its last two bytes,
                // whatever was read; the other two pairs only gain bit 0x40.
                bytes[1] = 0x57;
                bytes[2] = 0x0E;
            } else {
                bytes[1] |= 0x40;
            }
            // The three bytes travel in the request itself: the first as the value, the others as
            // the index, low byte first. 0x57 and 0x0E give index 0x0E57.
            status = USBCAMD_ControlVendorCommand(context, kPairs[i].write, bytes[0],
                                                  static_cast<USHORT>(bytes[1] | bytes[2] << 8), nullptr, nullptr,
                                                  FALSE, nullptr, nullptr);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    return STATUS_SUCCESS;
}

// Splits the path at its last backslash into a key path and a value name, then loads that value
// into the context's table. On failure the previous table and count stay in place.
NTSTATUS CamReadRegisterTable(PCAMERA_CONTEXT context, const WCHAR* path)
{
    std::size_t length = 0;
    std::size_t split = 0;
    for (; path[length] != 0; ++length) {
        if (path[length] == u'\\') split = length;
    }
    // A split of 0 means no backslash or only a leading one; the second test rejects a path that
    // ends in a backslash and so has no value name.
    if (split == 0 || split + 1 >= length) return STATUS_OBJECT_NAME_INVALID;
    CAM_REGISTRY_PATH keyPath;
    // The key part needs room for its terminator, so at most 127 characters fit in the 128.
    if (split >= sizeof keyPath.Text / sizeof(WCHAR)) return STATUS_OBJECT_NAME_INVALID;
    std::memcpy(keyPath.Text, path, split * sizeof(WCHAR));
    keyPath.Text[split] = 0;
    HANDLE key;
    NTSTATUS status = CamOpenKeyPath(context, keyPath.Text, &key);
    if (!NT_SUCCESS(status)) return status;
    // Never more than the table holds: a longer value is cut.
    ULONG table[CAM_REGISTER_TABLE_ENTRIES];
    ULONG bytes = 0;
    status = CamReadValueUpTo(key, path + split + 1, table, sizeof table, &bytes);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    // Bytes that do not fill a whole entry are dropped: a value of 10 bytes gives 2 entries.
    context->RegisterTableCount = bytes / 4;
    std::memcpy(context->RegisterTable, table, context->RegisterTableCount * 4);
    return STATUS_SUCCESS;
}

// Runs the entries in order under one hold of the bus lock. A failed write does not stop the run,
// and the returned status is that of the last write entry; pauses and unknown tags leave it
// unchanged.
NTSTATUS CamRunRegisterTable(PCAMERA_CONTEXT context, ULONG count, const ULONG* entries)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (count > CAM_REGISTER_TABLE_ENTRIES) count = CAM_REGISTER_TABLE_ENTRIES;
    CamLockBus(context);
    for (ULONG i = 0; i < count; ++i) {
        UCHAR b[4];
        // Byte 0 is the lowest byte of the entry on this little-endian layout: 0xAA801200 has tag
        // 0xAA and writes 0x80 to sensor register 0x12.
        std::memcpy(b, &entries[i], 4);
        switch (b[3]) {
        case kTableSensor8:
            status = CamWriteSensorReg(context, b[1], b[2]) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
            break;
        case kTableSensor16:
            // Here the register is in byte 0 and the value is high byte first: 0xBB341205 writes
            // 0x1234 to register 0x05.
            status = CamWriteSensorReg(context, b[0], static_cast<USHORT>(b[1] << 8 | b[2])) ? STATUS_SUCCESS
                                                                                             : STATUS_UNSUCCESSFUL;
            break;
        case kTableBridge: {
            const USHORT address = static_cast<USHORT>(b[0] << 8 | b[1]);
            status = CamWriteBridgeReg(context, address, b[2]);
            // Remembers the table's value for this register, whether or not the write succeeded.
            if (address == 0xB301) context->LastB301 = b[2];
            break;
        }
        case kTablePause:
            // The pause is in milliseconds, high byte in b[1]: 0x01 and 0xF4 wait 500 ms. The bus
            // stays locked meanwhile, so other sensor accesses wait too.
            CamDelayMs(static_cast<ULONG>(b[1] << 8 | b[2]));
            break;
        default:
            break;
        }
    }
    CamUnlockBus(context);
    return status;
}

// Does nothing in test mode, which also skips the hardware part of CamInitSensor. Both writes are
// attempted, and their results are ignored.
VOID CamParkSensor(PCAMERA_CONTEXT context)
{
    if (CamReadField(context->Testmode)) return;
    CamWriteBridgeReg(context, 0xB301, 1);
    CamWriteBridgeReg(context, 0xB003, 0x19);
}

// Resets the frame state, chooses the mode, then loads the sensor's registers and picture
// settings. The order matters because the mode selects the register table. Every path returns
// STATUS_SUCCESS, even if the table is missing or an allocation fails.
NTSTATUS CamInitSensor(PCAMERA_CONTEXT context)
{
    CamWriteField(context->SnapshotRequest, 0);
    context->FramesStarted = 0;
    CamWriteField(context->JpegFrameComplete, 0);

    const bool testmode = CamReadField(context->Testmode) != 0;
    const bool mjpgOutput = context->OutputSubtype == CAM_SUBTYPE_MJPG;
    LONG mode;
    if (testmode) {
        mode = mjpgOutput ? CAM_MODE_JPEG : CAM_MODE_RAW;
    } else if (!context->WideTransfer) {
        mode = CAM_MODE_JPEG;
    } else {
        mode = CamReadRegistryDword(context, u"Settings", u"IS_MJPG", 0) == 1 ? CAM_MODE_JPEG : CAM_MODE_RAW;
    }
    // MJPG output overrides the choice above: with WideTransfer set and IS_MJPG at 0, the mode
    // still becomes JPEG.
    if (mjpgOutput) mode = CAM_MODE_JPEG;
    CamWriteField(context->Mode, mode);
    // Clears the cached mark so that Huffman tables kept from before this start are not taken as
    // current; the decoder may not exist yet.
    if (context->Decoder != nullptr) context->Decoder->HuffmanCached = FALSE;

    if (testmode) {
        static const UCHAR kGamma[17] = {0, 19, 56, 89, 121, 146, 167, 185, 200, 212, 223, 231, 238, 244, 249, 252, 255};
        static const CHAR kMatrix[9] = {80, -8, -8, -8, 80, -8, -8, -8, 80};
        // Test mode uses these fixed tables and returns before any bridge write. Each matrix row
        // sums to 64, so equal inputs give equal outputs in all three channels.
        std::memcpy(context->GammaTable, kGamma, sizeof kGamma);
        std::memcpy(context->ColorMatrix, kMatrix, sizeof kMatrix);
        return STATUS_SUCCESS;
    }
    for (USHORT address = 0xBFEC; address <= 0xBFEF; ++address) CamWriteBridgeReg(context, address, 0xFF);

    auto* path = static_cast<CAM_REGISTRY_PATH*>(ExAllocatePoolWithTag(PagedPool, sizeof(CAM_REGISTRY_PATH), CAM_POOL_TAG));
    auto* block = static_cast<QN_CAMERA_SETTING*>(ExAllocatePoolWithTag(PagedPool, sizeof(QN_CAMERA_SETTING), CAM_POOL_TAG));
    // Either allocation may fail; then the whole set-up is skipped, and the frees at the end
    // release whichever one exists.
    if (path != nullptr && block != nullptr) {
        const ULONG width = static_cast<ULONG>(CamReadField(context->SensorWidth));
        const bool ntsc = CamReadField(context->Ntsc) != 0;
        // Used as it stands for any width outside the list below, whatever the mode and the TV
        // standard.
        const WCHAR* name = u"Init_PAL_YUV";
        if (width == 160 || width == 176 || width == 320 || width == 352 || width == 640 || width == 720) {
            if (mode == CAM_MODE_JPEG) {
                name = ntsc ? u"Init_NTSC_MJPG" : u"Init_PAL_MJPG";
            } else {
                name = ntsc ? u"Init_NTSC_YUV" : u"Init_PAL_YUV";
            }
        }
        CAM_REGISTRY_PATH sensorKey;
        // Only the address of sensorKey.Text is stored here; the text is filled in by
        // CamSensorKeyPath, which && runs before CamJoinPath reads it.
        const WCHAR* parts[] = {sensorKey.Text, name};
        if (CamSensorKeyPath(context, &sensorKey) && CamJoinPath(path, parts, 2) &&
            NT_SUCCESS(CamReadRegisterTable(context, path->Text))) {
            CamRunRegisterTable(context, context->RegisterTableCount, context->RegisterTable);
        }
        // These writes follow the register table, so they replace anything it put into the same
        // bridge registers.
        if (context->WideTransfer) {
            CamWriteBridgeReg(context, 0xB612, 0xF8);
            CamWriteBridgeReg(context, 0xB613, 0x3D);
        } else {
            CamWriteBridgeReg(context, 0xB66A, 0x4B);
            CamWriteBridgeReg(context, 0xB612, 0xF8);
            CamWriteBridgeReg(context, 0xB613, 0xF8);
        }
        // Picture settings are left alone while a still is in progress.
        if (!CamReadField(context->StillInProgress)) {
            // Stored settings are used only if they were saved for the sensor type now in the
            // context; for another type the default set is loaded.
            if (CamReadRegistryDword(context, u"Settings", u"Sensor_Type", 0) == context->SensorType) {
                CamLoadSettings(context, u"Settings");
                CamApplyPictureSettingsWith(context, block);
            } else {
                CamLoadDefaultSet(context);
            }
        }
    }
    if (block != nullptr) ExFreePoolWithTag(block, CAM_POOL_TAG);
    if (path != nullptr) ExFreePoolWithTag(path, CAM_POOL_TAG);
    return STATUS_SUCCESS;
}
