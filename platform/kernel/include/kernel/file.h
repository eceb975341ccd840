// Files for drivers, kept inside the machine root: "\SystemRoot\..." is the
// folder C:\WINDOWS, and "\??\C:\..." or "\DosDevices\C:\..." a path on a
// drive (win32/paths.h), so a driver's file never lands outside the root.
// Any other name is refused with STATUS_OBJECT_PATH_NOT_FOUND. Synchronous
// I/O only; every call runs at PASSIVE_LEVEL.
#pragma once

#include "kernel/io.h"
#include "kernel/object.h"

// ZwCreateFile dispositions
inline constexpr ULONG FILE_SUPERSEDE = 0x00000000;
inline constexpr ULONG FILE_OPEN = 0x00000001;
inline constexpr ULONG FILE_CREATE = 0x00000002;
inline constexpr ULONG FILE_OPEN_IF = 0x00000003;
inline constexpr ULONG FILE_OVERWRITE = 0x00000004;
inline constexpr ULONG FILE_OVERWRITE_IF = 0x00000005;

// ZwCreateFile options
// A folder: FILE_CREATE or FILE_OPEN_IF makes it (mode 0700 on the host);
// the handle only names it.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
// The name itself, never what a link there names: a link in its place is
// refused with STATUS_ACCESS_DENIED.
inline constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;

inline constexpr ULONG FILE_SHARE_READ = 0x00000001;
inline constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;

// IO_STATUS_BLOCK.Information after a create
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength);
// Writes at `byteOffset` (or at the file's position when null) and moves the
// position past the bytes written.
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                     PULONG key);
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                    PULONG key);
