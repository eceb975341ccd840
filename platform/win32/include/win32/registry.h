// The registry: HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_USER (a key
// under HKEY_USERS); HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes. It is kept
// in one SQLite file under the machine root ("registry.db") so that several
// processes read and write it at once without losing a write: every call is
// one transaction, writes take the store's write lock first.
// Names of keys and values are case-insensitive (A-Z) and keep the case they
// were created with; the empty value name is the key's default value.
// Subkeys enumerate in name order, values in the order they were created.
#pragma once

#include <filesystem>
#include <string>

#include "win32/errors.h"
#include "win32/types.h"

inline const HKEY HKEY_CLASSES_ROOT = HandleFromId<HKEY>(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = HandleFromId<HKEY>(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = HandleFromId<HKEY>(0x80000002u);
inline const HKEY HKEY_USERS = HandleFromId<HKEY>(0x80000003u);

using REGSAM = DWORD;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// A handle opened with neither KEY_SET_VALUE, KEY_CREATE_SUB_KEY nor DELETE
// is read-only: writes and deletes through it give ERROR_ACCESS_DENIED. A
// handle whose key was deleted gives ERROR_KEY_DELETED. A damaged store
// gives ERROR_BADDB (an unopenable one ERROR_CANTOPEN) with a message on
// stderr; it is copied aside whole, with its log, before anything writes
// to it; see RepairRegistryStore. A store file its owner may not write is
// read, never written: writes give ERROR_ACCESS_DENIED. What went wrong is
// told by RegistryStoreProblem.
//
// String values are stored as UTF-8 with their terminating zero (REG_SZ,
// REG_EXPAND_SZ) or terminating double zero (REG_MULTI_SZ); the A functions
// read and write them as such. The W functions take UTF-16 names and convert
// string data between UTF-16 and the stored UTF-8.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCloseKey(HKEY key);
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key without subkeys, as Windows does (a key with subkeys gives
// ERROR_ACCESS_DENIED; an empty subKey deletes the handle's own key).
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes a key and everything below it; a null subKey deletes the values
// and subkeys of `key` but keeps the key.
LONG RegDeleteTreeA(HKEY key, LPCSTR subKey);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved, LPSTR className,
                   DWORD* classSize, FILETIME* lastWrite);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
LONG RegQueryInfoKeyA(HKEY key, LPSTR className, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                      DWORD* maxValueLen, DWORD* securityDescriptor, FILETIME* lastWrite);

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR className,
                   DWORD* classSize, FILETIME* lastWrite);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);

namespace win32 {

// The store file: <machine root>/registry.db.
std::filesystem::path RegistryStorePath();

// Closes this process's connection to the store (open handles stay valid;
// the next call reopens it). The set-up tool and tests use it before they
// touch the file.
void CloseRegistryStore();

// What the user is to be told of the store's trouble, naming the file and
// what to do: damaged (with the copy of it kept aside and the repair
// command), unopenable, or read-only. Empty while the store is sound.
std::string RegistryStoreProblem();

// Checks the store: ERROR_SUCCESS, ERROR_BADDB (damaged; `report` says how)
// or ERROR_CANTOPEN.
LONG CheckRegistryStore(std::string* report = nullptr);

// The damaged store is never replaced behind the user's back: calls that
// reach a damaged part fail with ERROR_BADDB and the rest keep working.
// Repair (run by the set-up tool while no program uses the registry) first
// moves the damaged files aside whole as "registry.db.damaged-N", then
// copies every key and value that can still be read from them, row by row,
// into a fresh store, and files keys whose parent was lost under
// HKLM\RecoveredKeys\<n>. `report` says what was saved.
LONG RepairRegistryStore(std::string* report = nullptr);

}  // namespace win32
