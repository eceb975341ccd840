/*
 * Exercises the registry API of win32/registry.h against a live store: keys are created, written,
 * read back, enumerated and deleted, with the exact return code checked at nearly each step. Small
 * helpers wrap the raw calls so that a test can work with strings and vectors, while the buffer
 * and size rules are tested by calling the API directly. The tests share one store and keep apart
 * by using different key paths, and several of them leave their keys behind. Some expect a path to
 * be absent at first, such as SOFTWARE\MixedCase, so a run needs a store without leftovers from an
 * earlier one.
 */
#include "win32/registry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/strings.h"

namespace {

// Opens the key if it exists and creates it with any missing parents if not; the caller must close
// the handle. Pass disposition to learn which of the two happened.
HKEY Create(HKEY base, const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr)
{
    // Stays null if the call fails. The check below is an EXPECT because ASSERT macros return
    // without a value and can't be used in a function that returns one.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
}

LONG SetDword(HKEY key, const char* name, DWORD value)
{
    // The DWORD is stored as its four bytes in memory order, so on a little-endian machine 5 reads
    // back as 05 00 00 00.
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG SetString(HKEY key, const char* name, const std::string& value)
{
    // The size counts the terminating zero, as REG_SZ data should include it: "Surveillance" is
    // stored as 13 bytes, not 12.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// The value's bytes, or the error.
LONG Query(HKEY key, const char* name, DWORD& type, std::string& bytes)
{
    // Two calls are made: the first, with a null buffer, only asks for the size, and the second
    // fetches the data into a string of that size. Errors such as a missing value or a deleted key
    // already show up in the first call and leave bytes untouched.
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    bytes.assign(size, '\0');
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    // The second call updates size to the count it delivered, so the string ends up with exactly
    // the stored bytes, including any terminating zero.
    bytes.resize(size);
    return rc;
}

std::vector<std::string> SubkeyNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // The size is both input and output: it goes in as the buffer's capacity and comes back as
        // the name's length without the terminator. It must be reset on each pass, or the next
        // name would be limited to the length of the last one.
        DWORD size = sizeof name;
        LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // An unexpected error has to end the loop as well, since only ERROR_NO_MORE_ITEMS would
        // stop it otherwise and the same failure could repeat without end.
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

std::vector<std::string> ValueNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Reset for each value, for the same reason as in SubkeyNames.
        DWORD size = sizeof name;
        LONG rc = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// Every value type comes back with its type and exact bytes (a store that
// converted or trimmed data would corrupt binary settings and multi-strings).
TEST(Registry, ValuesOfEveryTypeRoundTrip)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0");
    double date = 45123.5;
    // Built from a pointer and a length because the double's bytes may include zeros, which would
    // cut a plain C string short.
    std::string binaryDate(reinterpret_cast<const char*>(&date), sizeof date);
    ULONGLONG big = 0x0123456789ABCDEFull;
    // The byte strings are given explicit lengths so that embedded and trailing zeros count.
    // "Camera1\0Camera2\0\0" is 7 + 1 + 7 + 1 + 1 = 17 bytes, and the last zero is what ends a
    // multi-string list. The set also covers data of zero length and the default value, whose name
    // is empty.
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {"Quality", REG_DWORD, std::string("\x07\x00\x00\x00", 4)},
        {"StorageDir", REG_SZ, std::string("C:\\Records\\\0", 12)},
        {"Path", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 16)},
        {"LastDelete", REG_BINARY, binaryDate},
        {"Cameras", REG_MULTI_SZ, std::string("Camera1\0Camera2\0\0", 17)},
        {"Big", REG_QWORD, std::string(reinterpret_cast<const char*>(&big), 8)},
        {"Empty", REG_BINARY, std::string()},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS)
            << c.name;
    RegCloseKey(key);

    // A second process would see the same: read through a fresh connection.
    win32::CloseRegistryStore();
    HKEY again;
    // The path is spelled in other letter case than at creation, so this also checks that key
    // lookup ignores case after the store is reopened.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\quentar corporation\\CAM_WARD\\1.0", 0, KEY_READ, &again),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(Query(again, c.name, type, bytes), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
    // A null name is the default value too.
    DWORD type;
    std::string bytes;
    ASSERT_EQ(Query(again, nullptr, type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("default\0", 8));
    RegCloseKey(again);
}

// The buffer rules callers depend on: size query with a null buffer,
// ERROR_MORE_DATA plus the size needed for a short one, missing values.
TEST(Registry, QueryFollowsTheBufferRules)
{
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Test");
    ASSERT_EQ(SetString(key, "Name", "Surveillance"), ERROR_SUCCESS);

    DWORD size = 0, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(type, REG_SZ);

    char small[4] = {};
    // Size is reset to the real capacity before each call, because the call before left 13 in it
    // and would let the API write past the four bytes of small.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 13u);

    // Exactly 12 letters and the terminator, so this checks that a buffer with no room to spare is
    // accepted.
    char exact[13];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key, "NAME", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
    EXPECT_STREQ(exact, "Surveillance");

    // A data buffer without a size pointer is refused, since the call can't know how much it may
    // write.
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
              ERROR_INVALID_PARAMETER);
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
              ERROR_FILE_NOT_FOUND);
    // The default value was never set on this key, so it counts as missing and doesn't read as an
    // empty string.
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// Names match in any letter case but keep the case they were created with,
// and rewriting a value keeps its name and its place in the order.
TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    DWORD disposition = 0;
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\MixedCase\\Inner", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The same path in other letter case must reach the existing key, giving a second, independent
    // handle to it.
    HKEY same = Create(HKEY_LOCAL_MACHINE, "software\\MIXEDCASE\\inner", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetDword(key, "OverlayBits", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Second", 2), ERROR_SUCCESS);
    // Written through the other handle and under another spelling: the data must become 3, while
    // the name stays "OverlayBits" and keeps its place before "Second".
    ASSERT_EQ(SetDword(same, "OVERLAYBITS", 3), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"OverlayBits", "Second"}));
    DWORD type;
    std::string bytes;
    ASSERT_EQ(Query(key, "overlaybits", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("\x03\0\0\0", 4));

    HKEY parent;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &parent), ERROR_SUCCESS);
    std::vector<std::string> names = SubkeyNames(parent);
    // Searches for the name instead of comparing the whole list, because SOFTWARE also holds keys
    // that this test didn't create.
    EXPECT_NE(std::find(names.begin(), names.end(), "MixedCase"), names.end());
    for (HKEY k : {key, same, parent}) RegCloseKey(k);
}

// Opening without create never creates; a bad path is refused.
TEST(Registry, OpenWithoutCreateDoesNotCreate)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // Asked a second time to prove that the failed open before it didn't create the key as a side
    // effect.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    // The doubled backslash leaves an empty component between A and B. The open of "A" that
    // follows checks that the path is refused as a whole, before its valid first part is created.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// A read-only handle reads but refuses every write with ERROR_ACCESS_DENIED,
// and a handle without query rights refuses reads.
TEST(Registry, ReadOnlyHandleRefusesWrites)
{
    HKEY writable = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ReadOnly");
    ASSERT_EQ(SetDword(writable, "Value", 5), ERROR_SUCCESS);
    HKEY reader;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ReadOnly", 0, KEY_READ, &reader), ERROR_SUCCESS);

    DWORD type;
    std::string bytes;
    EXPECT_EQ(Query(reader, "Value", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(reader, "Value", 6), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(reader, "Other", 6), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(reader, "Value"), ERROR_ACCESS_DENIED);
    HKEY sub;
    EXPECT_EQ(RegCreateKeyExA(reader, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // A null subkey means the contents of the handle's own key, so this would remove "Value" if
    // rights weren't checked first.
    EXPECT_EQ(RegDeleteTreeA(reader, nullptr), ERROR_ACCESS_DENIED);
    // Reads back through the writable handle: the value must still be 5 after the refused writes
    // and deletes.
    ASSERT_EQ(Query(writable, "Value", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("\x05\0\0\0", 4)) << "a refused write changed the value";

    HKEY blind;
    // KEY_SET_VALUE alone grants writing without reading, so the query below fails while the write
    // succeeds. The two rights are checked separately.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ReadOnly", 0, KEY_SET_VALUE, &blind), ERROR_SUCCESS);
    EXPECT_EQ(Query(blind, "Value", type, bytes), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(blind, "Value", 7), ERROR_SUCCESS);
    for (HKEY k : {writable, reader, blind}) RegCloseKey(k);
}

// RegDeleteKey refuses a key with subkeys (as Windows), RegDeleteTree takes
// everything, and handles to deleted keys say so instead of reaching a key
// later created at the same path.
TEST(Registry, DeletingKeysAndHandlesToDeletedKeys)
{
    HKEY top = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed");
    // One call creates both levels; the handle refers to Grandchild, not to Child.
    HKEY child = Create(top, "Child\\Grandchild");
    ASSERT_EQ(SetDword(child, "v", 1), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(top, "Child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(top, "Missing"), ERROR_FILE_NOT_FOUND);
    // A key without subkeys can be deleted even though it holds a value and a handle to it is
    // still open. That handle remains but answers ERROR_KEY_DELETED from here on.
    EXPECT_EQ(RegDeleteKeyA(top, "Child\\Grandchild"), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(child, "v", 2), ERROR_KEY_DELETED);
    DWORD type;
    std::string bytes;
    EXPECT_EQ(Query(child, "v", type, bytes), ERROR_KEY_DELETED);

    // Same path, new key: the old handle must stay dead, and the new key must start without the
    // value "v".
    HKEY recreated = Create(top, "Child\\Grandchild");
    EXPECT_EQ(Query(child, "v", type, bytes), ERROR_KEY_DELETED) << "old handle reached the new key";
    EXPECT_EQ(Query(recreated, "v", type, bytes), ERROR_FILE_NOT_FOUND) << "values survived deletion";

    ASSERT_EQ(SetDword(top, "kept", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(top, nullptr), ERROR_SUCCESS);  // contents only
    EXPECT_TRUE(SubkeyNames(top).empty());
    EXPECT_TRUE(ValueNames(top).empty());
    HKEY probe;
    // Clearing the contents through a null subkey leaves the key itself in place, so it can still
    // be opened by path.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed", 0, KEY_READ, &probe), ERROR_SUCCESS);
    RegCloseKey(probe);

    Create(top, "A\\B\\C");
    // With a subkey named, the key goes along with everything below it, so top now refers to a
    // deleted key and can neither take values nor serve as a parent for new keys.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(top, "x", 1), ERROR_KEY_DELETED);
    HKEY sub;
    EXPECT_EQ(RegCreateKeyExA(top, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);

    // The keys the predefined handles stand on stay.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
    // Refused because Classes, the key behind HKEY_CLASSES_ROOT, lies below SOFTWARE and would be
    // deleted with it.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
    for (HKEY k : {top, child, recreated}) RegCloseKey(k);
}

// Subkeys enumerate in name order, values in creation order; a short name
// buffer gives ERROR_MORE_DATA; the info call counts and measures.
TEST(Registry, EnumerationAndKeyInfo)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
    // Created out of alphabetical order, so that the sorted result below can't come from creation
    // order.
    for (const char* name : {"delta", "Alpha", "charlie", "Bravo"}) RegCloseKey(Create(key, name));
    ASSERT_EQ(SetDword(key, "z", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, "LongerName", "0123456789"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "a", 1), ERROR_SUCCESS);

    EXPECT_EQ(SubkeyNames(key), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
    // Neither sorted nor reversed, which shows that values keep the order in which they were first
    // set.
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"z", "LongerName", "a"}));

    // Too short for either name tried here: "Alpha" needs 6 characters with its terminator and
    // "LongerName" needs 11.
    char name[3];
    DWORD size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    size = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    char valueName[32];
    BYTE data[4];
    DWORD nameSize = sizeof valueName, dataSize = sizeof data, type = 0;
    // Here the name fits but the data doesn't: the ten digits and their terminator need 11 bytes
    // against the 4 in the buffer, and dataSize reports the need.
    EXPECT_EQ(RegEnumValueA(key, 1, valueName, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 11u);

    DWORD subKeys, maxSubKey, values, maxValueName, maxValue;
    FILETIME written{};
    // The longest names are counted in characters without a terminator, 7 for "charlie" and 10 for
    // "LongerName", whereas the largest data is counted in bytes with it, 11 for "0123456789".
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                               &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    EXPECT_EQ(maxSubKey, 7u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxValueName, 10u);
    EXPECT_EQ(maxValue, 11u);
    // FILETIME counts 100-nanosecond steps from 1601, so its high half is nonzero for any
    // present-day time. Zero would mean that no time was filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    RegCloseKey(key);
}

// HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes (where class registrations
// land), and HKEY_CURRENT_USER is apart from HKLM.
TEST(Registry, PredefinedKeys)
{
    HKEY clsid = Create(HKEY_CLASSES_ROOT, "CLSID\\{8AF6A1B7-C143-4B4C-86A0-51DA3458B423}\\InprocServer32");
    // The empty name sets the key's default value, and the read through HKEY_LOCAL_MACHINE below
    // must find it there.
    ASSERT_EQ(SetString(clsid, "", "/opt/x.so"), ERROR_SUCCESS);
    HKEY viaMachine;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Classes\\CLSID\\{8AF6A1B7-C143-4B4C-86A0-51DA3458B423}\\InprocServer32", 0,
                            KEY_READ, &viaMachine),
              ERROR_SUCCESS);
    DWORD type;
    std::string bytes;
    ASSERT_EQ(Query(viaMachine, "", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("/opt/x.so\0", 10));

    HKEY user = Create(HKEY_CURRENT_USER, "Software\\Only");
    HKEY probe;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Only", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    // Closing a predefined handle reports success but has no effect, as the next Create on it
    // shows.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HandleFromId<HKEY>(0x1234567)), ERROR_INVALID_HANDLE);
    HKEY closed = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Closed");
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(closed, "x", 1), ERROR_INVALID_HANDLE);
    // Closing twice is reported as an error, as is any use of a handle after its close.
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    for (HKEY k : {clsid, viaMachine, user}) RegCloseKey(k);
}

// The W functions take UTF-16 and keep string data as UTF-8 in the store,
// so A and W callers see the same text.
TEST(Registry, WideCallsShareTextWithAnsiCalls)
{
    std::u16string path = u"SOFTWARE\\Wide\\Gr\u00fc\u00dfe";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string text = u"Caf\u00e9 \U0001F4F7";
    // The size is in bytes, not characters. The camera sign is a surrogate pair, so the text has 7
    // units, and with the terminator that makes 8 * 2 = 16 bytes.
    ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);

    HKEY ansi;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, win32::ToUtf8(path).c_str(), 0, KEY_READ, &ansi), ERROR_SUCCESS);
    DWORD type;
    std::string bytes;
    ASSERT_EQ(Query(ansi, "name", type, bytes), ERROR_SUCCESS);
    // The narrow call sees UTF-8 with a single terminating zero: 10 bytes of text plus 1, in place
    // of the 16 that were passed in.
    EXPECT_EQ(bytes, win32::ToUtf8(text) + std::string(1, '\0'));

    // The opposite direction: "été" is 5 bytes in UTF-8 and 6 with the terminator. The wide call
    // must report the converted size, 4 units or 8 bytes, not the stored one.
    ASSERT_EQ(SetString(key, "Back", "\xc3\xa9t\xc3\xa9"), ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Back", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    std::u16string wide(size / 2, u'\0');
    ASSERT_EQ(RegQueryValueExW(key, u"Back", nullptr, &type, reinterpret_cast<BYTE*>(wide.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(wide, std::u16string(u"\u00e9t\u00e9\0", 4));

    WCHAR name[16];
    // Name lengths are counted in characters even in the wide call, unlike data sizes, which are
    // in bytes.
    DWORD nameSize = 16;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, nameSize), u"Name");
    EXPECT_EQ(RegDeleteValueW(key, u"NAME"), ERROR_SUCCESS);
    RegCloseKey(ansi);
    RegCloseKey(key);
    // Deletes only the last key of the path. The value "Back" is still in it, but only subkeys
    // stand in the way of a delete, not values.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
}

}  // namespace
