// The kernel's registry view, the driver file area, caller-memory probes and
// the string helpers.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Relative to HKEY_LOCAL_MACHINE. SetUp ties this key to the device, so IoOpenDeviceRegistryKey
// and the Reg calls in the tests reach the same place.
constexpr char kDriverKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

class RegistryTest : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver_ = kernel::CreateDriverObject("\\Driver\\bus");
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_), STATUS_SUCCESS);
        kernel::SetDeviceRegistryKeys(pdo_, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\1", kDriverKey);
    }
    void TearDown() override
    {
        IoDeleteDevice(pdo_);
        kernel::DeleteDriverObject(driver_);
        KernelTest::TearDown();
    }

    // Opens `path` relative to `root` (or absolute when root is null).
    NTSTATUS Open(HANDLE root, const std::u16string& path, ACCESS_MASK access, HANDLE* key, bool create = false)
    {
        UNICODE_STRING name = kernel::View(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        // ZwCreateKey opens a key that already exists, so create = true also works on keys left
        // from an earlier run.
        return create ? ZwCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr) : ZwOpenKey(key, access, &attributes);
    }
    static NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG size)
    {
        UNICODE_STRING value = kernel::View(name);
        // The size is in bytes, so a string value counts two for each character and includes its
        // terminator.
        return ZwSetValueKey(key, &value, 0, type, const_cast<void*>(data), size);
    }
    static NTSTATUS Query(HANDLE key, const std::u16string& name, void* buffer, ULONG length, ULONG* needed)
    {
        UNICODE_STRING value = kernel::View(name);
        // The partial form is a fixed part of 12 bytes followed by the data; needed receives the
        // size of both together, even when the buffer is too short for the data.
        return ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, length, needed);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(RegistryTest, TheDriverKeyHoldsDwordBinaryAndStringValuesOfTheRegistryStandIn)
{
    // A failed ASSERT in here leaves only the lambda; the checks after the call still run.
    kernel::Call([&] {
        HANDLE driverKey;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey), STATUS_SUCCESS);
        HANDLE settings;
        ASSERT_EQ(Open(driverKey, u"Settings", KEY_ALL_ACCESS, &settings, true), STATUS_SUCCESS);
        ULONG brightness = 20;
        const UCHAR gamma[3] = {0, 19, 56};
        const char16_t link[] = u"\\??\\USB#link";
        EXPECT_EQ(Set(settings, u"Brightness", REG_DWORD, &brightness, 4), STATUS_SUCCESS);
        EXPECT_EQ(Set(settings, u"GammaT", REG_BINARY, gamma, 3), STATUS_SUCCESS);
        EXPECT_EQ(Set(driverKey, u"CreateFileName", REG_SZ, link, sizeof link), STATUS_SUCCESS);

        alignas(8) UCHAR buffer[64];
        ULONG needed = 0;
        ASSERT_EQ(Query(settings, u"Brightness", buffer, sizeof buffer, &needed), STATUS_SUCCESS);
        // Points into the buffer, so it also shows the result of the later queries that reuse it.
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        // Title index, type and data length take 4 bytes each, and the DWORD adds 4 more.
        EXPECT_EQ(needed, 12u + 4);
        EXPECT_EQ(info->Type, REG_DWORD);
        EXPECT_EQ(info->DataLength, 4u);
        EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 20u);
        // A buffer for the fixed part only: its length is told, no data.
        EXPECT_EQ(Query(settings, u"GammaT", buffer, 12, &needed), STATUS_BUFFER_OVERFLOW);
        // The 12 fixed bytes plus 3 of data, from which a caller can size its next buffer.
        EXPECT_EQ(needed, 15u);
        EXPECT_EQ(info->DataLength, 3u);
        // Four bytes cannot hold even the fixed part, which is a different error from having no
        // room for the data.
        EXPECT_EQ(Query(settings, u"GammaT", buffer, 4, &needed), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Query(settings, u"Missing", buffer, sizeof buffer, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
        ZwClose(settings);
        ZwClose(driverKey);
    });
    // The registry stand-in holds what the driver wrote.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\Settings").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Brightness", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 20u);
    RegCloseKey(key);
    char text[64] = {};
    // The query above used size for its result, so it is set again to the room in text.
    size = sizeof text;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "CreateFileName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    // Written as UTF-16 by the driver and read through the narrow function, so a match also covers
    // the conversion.
    EXPECT_STREQ(text, "\\??\\USB#link");
    RegCloseKey(key);
}

TEST_F(RegistryTest, KeysOpenByAbsolutePathAndAreMadeOneLevelAtATime)
{
    // The missing-parent check below holds only while ChipConfig does not exist.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\ChipConfig").c_str());  // from an earlier run
    HKEY seed;
    // Unlike ZwCreateKey below, this call makes missing parent keys itself.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &seed, nullptr),
              ERROR_SUCCESS);
    const char version[] = "4.10.1998";
    RegSetValueExA(seed, "VersionNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    RegCloseKey(seed);
    kernel::Call([&] {
        HANDLE key;
        // \Registry\Machine corresponds to HKEY_LOCAL_MACHINE, and the trailing backslash must not
        // get in the way.
        ASSERT_EQ(Open(nullptr, u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\", KEY_READ, &key),
                  STATUS_SUCCESS);
        alignas(8) UCHAR buffer[128];
        ULONG needed;
        ASSERT_EQ(Query(key, u"VersionNumber", buffer, sizeof buffer, &needed), STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        EXPECT_EQ(info->Type, REG_SZ);
        // Skipping the 5 characters "4.10." of the UTF-16 text leaves the year.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Data) + 5, 4), u"1998");
        ULONG value = 1;
        EXPECT_EQ(Set(key, u"Written", REG_DWORD, &value, 4), STATUS_ACCESS_DENIED) << "opened for reading";
        ZwClose(key);

        HANDLE driverKey, created;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey), STATUS_SUCCESS);
        // A create makes just the last part of the path, so this fails until ChipConfig has been
        // created on its own.
        EXPECT_EQ(Open(driverKey, u"ChipConfig\\SupportSensor", KEY_ALL_ACCESS, &created, true),
                  STATUS_OBJECT_NAME_NOT_FOUND)
            << "its parent is missing";
        ASSERT_EQ(Open(driverKey, u"ChipConfig", KEY_ALL_ACCESS, &created, true), STATUS_SUCCESS);
        ZwClose(created);
        ASSERT_EQ(Open(driverKey, u"ChipConfig\\SupportSensor", KEY_ALL_ACCESS, &created, true), STATUS_SUCCESS);
        ZwClose(created);
        EXPECT_EQ(Open(nullptr, u"\\Registry\\Machine\\Nowhere", KEY_READ, &created), STATUS_OBJECT_NAME_NOT_FOUND);
        // A path outside \Registry gets a different error from a missing key inside it.
        EXPECT_EQ(Open(nullptr, u"\\Device\\Elsewhere", KEY_READ, &created), STATUS_OBJECT_PATH_NOT_FOUND);
        ZwClose(driverKey);
    });
    HANDLE key;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo_, 7, KEY_READ, &key), STATUS_INVALID_PARAMETER) << "no such kind of key";
}

TEST_F(RegistryTest, RegistryCallsAtDispatchLevelAreReported)
{
    HANDLE key;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    // Lowered before the checks and before ZwClose, which belongs at passive level.
    KeLowerIrql(old);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(HasSubstr("IoOpenDeviceRegistryKey called at IRQL 2")));
    // The call may have opened the key in spite of the fault, and the handle must then be closed.
    if (NT_SUCCESS(status)) ZwClose(key);
}

using FileTest = kernel::testing::KernelTest;

NTSTATUS CreateDriverFile(const std::u16string& path, ULONG disposition, HANDLE* file, IO_STATUS_BLOCK* iosb,
                          ULONG options = 0)
{
    UNICODE_STRING name = kernel::View(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Synchronous I/O needs SYNCHRONIZE in the access mask. The file then keeps its own position,
    // so the writes below pass neither an event nor an offset.
    return ZwCreateFile(file, GENERIC_WRITE | SYNCHRONIZE, &attributes, iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, FILE_SYNCHRONOUS_IO_NONALERT | options,
                        nullptr, 0);
}

std::string HostFile(const std::string& windowsPath)
{
    // Reads through the host's file system and not through the kernel calls under test. A file
    // that cannot be opened gives an empty string.
    std::ifstream in(*win32::MapPath(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileTest, DriverFilesStayInsideTheMachineRoot)
{
    // If the file were still there, the first create would report FILE_OVERWRITTEN instead of
    // FILE_CREATED.
    std::remove(win32::MapPath("C:\\WINDOWS\\Temp\\qnimg.raw")->c_str());  // from an earlier run
    kernel::Call([&] {
        HANDLE file;
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(CreateDriverFile(u"\\SystemRoot\\Temp\\qnimg.raw", FILE_OVERWRITE_IF, &file, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, FILE_CREATED);
        char header[] = "JQRBJ457";
        // Eight bytes leave out the array's terminating zero.
        EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, header, 8, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 8u);
        ZwClose(file);
        // Overwriting empties the file, so the 4 bytes written next are its whole content.
        ASSERT_EQ(CreateDriverFile(u"\\SystemRoot\\Temp\\qnimg.raw", FILE_OVERWRITE_IF, &file, &iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, FILE_OVERWRITTEN);
        EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, header, 4, nullptr, nullptr), STATUS_SUCCESS);
        ZwClose(file);
        // ".." never climbs out of the drive.
        ASSERT_EQ(CreateDriverFile(u"\\??\\C:\\..\\..\\escape.txt", FILE_OVERWRITE_IF, &file, &iosb), STATUS_SUCCESS);
        ZwClose(file);
        EXPECT_EQ(CreateDriverFile(u"\\Device\\HarddiskVolume1\\x", FILE_OVERWRITE_IF, &file, &iosb),
                  STATUS_OBJECT_PATH_NOT_FOUND);
        // Creating a file does not create the folder it should go in.
        EXPECT_EQ(CreateDriverFile(u"\\SystemRoot\\NoSuchFolder\\x", FILE_OVERWRITE_IF, &file, &iosb),
                  STATUS_OBJECT_PATH_NOT_FOUND);
    });
    EXPECT_EQ(HostFile("C:\\WINDOWS\\Temp\\qnimg.raw"), "JQRB") << "replaced by the second create";
    // Both ".." steps stop at the drive's root, so the file lands directly in C:\.
    EXPECT_TRUE(std::filesystem::exists(*win32::MapPath("C:\\escape.txt")));
}

// A driver makes its own folder, and asks for names that are never
// followed through a link someone planted there.
TEST_F(FileTest, FoldersAreMadeAndLinksRefusedWhenAsked)
{
    namespace fs = std::filesystem;
    const fs::path folder = *win32::MapPath("C:\\WINDOWS\\linktest");
    const fs::path target = *win32::MapPath("C:\\target.txt");
    std::error_code ec;
    // The error_code overloads do not throw, so a first run with nothing to remove goes on.
    fs::remove_all(folder, ec);
    fs::remove(target, ec);
    kernel::Call([&] {
        HANDLE handle;
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(CreateDriverFile(u"\\SystemRoot\\linktest", FILE_OPEN_IF, &handle, &iosb, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, FILE_CREATED);
        ZwClose(handle);
        // The folder exists now, so the same disposition opens it. The reparse point option does
        // not stand in the way of a real folder.
        ASSERT_EQ(CreateDriverFile(u"\\SystemRoot\\linktest", FILE_OPEN_IF, &handle, &iosb,
                                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT),
                  STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, FILE_OPENED);
        ZwClose(handle);
    });
    EXPECT_TRUE(fs::is_directory(folder));
    // The target was removed above, so this link dangles. A create that went through it would make
    // target.txt appear.
    fs::create_symlink(target, folder / "planted.raw");
    // Passing ec lets a link left from an earlier run stand.
    fs::create_symlink(folder, *win32::MapPath("C:\\WINDOWS\\linkfolder"), ec);
    kernel::Call([&] {
        HANDLE handle;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(CreateDriverFile(u"\\SystemRoot\\linktest\\planted.raw", FILE_OVERWRITE_IF, &handle, &iosb,
                                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT),
                  STATUS_ACCESS_DENIED);
        // The refusal covers a link to a folder as well as one to a file.
        EXPECT_EQ(CreateDriverFile(u"\\SystemRoot\\linkfolder", FILE_OPEN_IF, &handle, &iosb,
                                   FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT),
                  STATUS_ACCESS_DENIED);
        // Without the option the link is followed, as before.
        ASSERT_EQ(CreateDriverFile(u"\\SystemRoot\\linktest\\planted.raw", FILE_OVERWRITE_IF, &handle, &iosb),
                  STATUS_SUCCESS);
        ZwClose(handle);
    });
    // Created through the link by the last call, which shows that the link was followed.
    EXPECT_TRUE(fs::exists(target));
    // Removes the link itself and not the folder it points to, which is removed next.
    fs::remove(*win32::MapPath("C:\\WINDOWS\\linkfolder"), ec);
    fs::remove_all(folder, ec);
    fs::remove(target, ec);
}

// Something planted at a driver file's name that is not a file (a pipe
// nobody reads, a device, a folder) is refused at once: opening a pipe
// would hold the driver's thread until someone opened its other end, and a
// device would take what the driver writes.
TEST_F(FileTest, OnlyRegularFilesAreOpened)
{
    namespace fs = std::filesystem;
    const fs::path temp = *win32::MapPath("C:\\WINDOWS\\Temp");
    fs::create_directories(temp);
    struct Case {
        const char* name;
        // Puts the unwanted entry at the given host path.
        std::function<void(const fs::path&)> plant;
        NTSTATUS status;
    } cases[] = {
        {"pipe.raw", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, STATUS_ACCESS_DENIED},
        {"device.raw", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, STATUS_ACCESS_DENIED},
        {"folder.raw", [](const fs::path& p) { fs::create_directory(p); }, STATUS_FILE_IS_A_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path host = temp / c.name;
        std::error_code ec;
        // A leftover entry would make the planting fail, since mkfifo and create_symlink refuse an
        // existing name.
        fs::remove(host, ec);
        c.plant(host);
        // symlink_status looks at the entry itself, so device.raw counts as a link and not as the
        // device behind it.
        const fs::file_type planted = fs::symlink_status(host).type();
        const std::u16string name = u"\\SystemRoot\\Temp\\" + win32::ToUtf16(c.name);
        // These dispositions accept an existing name; FILE_CREATE would refuse one whatever its
        // kind. Several of them replace or empty what they open, so the refusal has to come before
        // that.
        for (ULONG disposition : {FILE_OVERWRITE_IF, FILE_SUPERSEDE, FILE_OPEN_IF, FILE_OPEN, FILE_OVERWRITE}) {
            SCOPED_TRACE(disposition);
            kernel::Call([&] {
                HANDLE file = nullptr;
                IO_STATUS_BLOCK iosb{};
                EXPECT_EQ(CreateDriverFile(name, disposition, &file, &iosb), c.status);
                // The status block must carry the same error as the return value.
                EXPECT_EQ(iosb.Status, c.status);
            });
        }
        EXPECT_EQ(fs::symlink_status(host).type(), planted) << "what was planted was changed";
        fs::remove(host, ec);
    }
    EXPECT_TRUE(fs::exists("/dev/null"));
}

using ProbeTest = kernel::testing::KernelTest;

NTSTATUS ProbeStatus(bool write, const void* address, SIZE_T length, ULONG alignment)
{
    // The probes report failure by throwing and return nothing. Turning that into a status lets
    // the cases below sit in a table, with a normal return counting as success.
    try {
        if (write)
            ProbeForWrite(const_cast<void*>(address), length, alignment);
        else
            ProbeForRead(address, length, alignment);
    } catch (const kernel::ProbeException& e) {
        return e.Status();
    }
    return STATUS_SUCCESS;
}

TEST_F(ProbeTest, OnlyRegisteredCallerMemoryPassesItsProbe)
{
    // The alignment cases need a start address that is a multiple of 4: offset 0 then passes an
    // alignment of 4 and offset 2 fails it.
    alignas(8) std::array<UCHAR, 96> record{};
    std::array<UCHAR, 16> readOnly{};
    // The range stays registered while this object lives, and the last argument says whether a
    // write probe may pass.
    kernel::CallerBuffer writable(record.data(), record.size(), true);
    kernel::CallerBuffer readable(readOnly.data(), readOnly.size(), false);
    EXPECT_EQ(kernel::CallerAddress(writable.Id()), record.data());
    EXPECT_EQ(kernel::CallerAddress(0), nullptr);
    struct Case {
        bool write;
        const void* address;
        SIZE_T length;
        ULONG alignment;
        NTSTATUS expected;
    };
    // Lengths are chosen against the 96 bytes of record: offset 8 with 88 and offset 1 with 95
    // both finish exactly at its end. The table's own address serves as memory that was not
    // registered.
    const Case cases[] = {
        {false, record.data(), 96, 4, STATUS_SUCCESS},
        {true, record.data() + 8, 88, 1, STATUS_SUCCESS},
        {false, record.data() + 1, 95, 1, STATUS_SUCCESS},
        {false, record.data(), 97, 1, STATUS_ACCESS_VIOLATION},      // one past the end
        {false, record.data() + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT},
        {false, readOnly.data(), 16, 1, STATUS_SUCCESS},
        {true, readOnly.data(), 16, 1, STATUS_ACCESS_VIOLATION},     // not writable
        {false, &cases, 8, 1, STATUS_ACCESS_VIOLATION},              // never registered
        {false, kernel::CallerAddress(0x7777), 1, 1, STATUS_ACCESS_VIOLATION},  // an id nobody holds
        {true, nullptr, 0, 1, STATUS_SUCCESS},                       // nothing to check
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProbeStatus(c.write, c.address, c.length, c.alignment), c.expected)
            << (c.write ? "write " : "read ") << c.length << " at +" << c.address;
    ULONG id;
    {
        // Registers the first 8 bytes a second time, until the end of this block.
        kernel::CallerBuffer gone(record.data(), 8, false);
        id = gone.Id();
    }
    // The same bytes are still registered through writable, so the probe would pass if the ended
    // id still led to them.
    EXPECT_EQ(ProbeStatus(false, kernel::CallerAddress(id), 1, 1), STATUS_ACCESS_VIOLATION);
}

TEST(Rtl, PrintfFormatsAsTheSafeStringFunctions)
{
    struct Case {
        std::u16string expected;
        NTSTATUS status;
    };
    WCHAR out[32];
    // %04X pads to four digits, which turns 0x4A5 into 04A5.
    EXPECT_EQ(RtlStringCbPrintfW(out, sizeof out, u"VID_%04X&PID_%04X", 0x4A5u, 0xABCDu), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"VID_04A5&PID_ABCD");
    // In the wide functions %s takes a wide string and %S a narrow one. %-3u pads on the right, so
    // 5 is followed by two spaces.
    EXPECT_EQ(RtlStringCbPrintfW(out, sizeof out, u"%s\\%S #%d %-3u|%x", u"Key", "Sub", -7, 5u, 255u), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"Key\\Sub #-7 5  |ff");
    // This variant counts characters, not bytes: 6 leave room for 5 and the terminator, so
    // Feature12 is cut after Featu.
    EXPECT_EQ(RtlStringCchPrintfW(out, 6, u"Feature%d", 12), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(out), u"Featu") << "cut, and still terminated";
    char narrow[32];
    // %I64d takes a 64-bit integer and %ls a wide string in a narrow format; %5d pads 42 on the
    // left to five characters.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof narrow, "%I64d/%ls/%5d", -5000000000LL, u"w", 42), STATUS_SUCCESS);
    EXPECT_STREQ(narrow, "-5000000000/w/   42");
    // With no room even for the terminator the call is an invalid parameter, not an overflow.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, 0, "x"), STATUS_INVALID_PARAMETER);
}

TEST(Rtl, CountedStringsCopyAppendAndCompare)
{
    WCHAR storage[8];
    // Both lengths are in bytes: the string starts empty with room for 16, which is 8 characters.
    UNICODE_STRING target{0, sizeof storage, storage};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"Feat");
    // Four characters of 2 bytes each; the terminator is not counted.
    EXPECT_EQ(source.Length, 8);
    RtlCopyUnicodeString(&target, &source);
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"ure"), STATUS_SUCCESS);
    // The target holds 7 characters, or 14 bytes; two more would need 18 of the 16. The comparison
    // below shows that the failed append left it as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"12"), STATUS_BUFFER_TOO_SMALL);
    UNICODE_STRING expected = kernel::View(u"FEATURE");
    EXPECT_TRUE(RtlEqualUnicodeString(&target, &expected, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&target, &expected, FALSE));
    const UCHAR a[] = {1, 2, 3, 4}, b[] = {1, 2, 9, 4};
    // The result is the number of equal bytes before the first difference, not an ordering. The
    // matching 4 after the 3 and 9 is not counted.
    EXPECT_EQ(RtlCompareMemory(a, b, 4), 2u);
}

}  // namespace
