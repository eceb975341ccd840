// Files for drivers, inside the machine root's drive folders.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "dispatcher.h"
#include "handles.h"
#include "kernel/file.h"
#include "kernel/rtl.h"
#include "win32/paths.h"

namespace kernel::detail {

namespace {

// Opens, reads and writes host files for drivers through the Zw calls. ZwCreateFile turns a kernel
// name into a Windows path and then a host path, opens it, checks what kind of object it got and
// puts the descriptor behind a handle. ZwReadFile and ZwWriteFile share Transfer, which finds the
// handle's file, seeks if asked and fills in the status block. Host errors reach the driver as
// NTSTATUS values through FromErrno.
struct KernelFile {
    int fd;
    std::string name;
};

// Folds only ASCII letters, so the result does not depend on the locale and other UTF-8 bytes must
// match exactly.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// The Windows path a kernel file name stands for ("C:\..."), or nothing.
std::optional<std::string> WindowsPath(const std::string& name)
{
    static constexpr std::string_view kSystemRoot = "\\SystemRoot\\";
    static constexpr std::string_view kDosDevices = "\\DosDevices\\";
    static constexpr std::string_view kGlobal = "\\??\\";
    std::string_view rest;
    if (StartsWithNoCase(name, kSystemRoot)) {
        // An installed system has C:\WINDOWS\Temp; a fresh machine root may not yet.
        if (auto windows = win32::MapPath("C:\\WINDOWS\\Temp")) {
            // A failure here is ignored; it shows up later, when the file itself cannot be opened.
            std::error_code error;
            std::filesystem::create_directories(*windows, error);
        }
        // The 12-character prefix is cut off: \SystemRoot\Temp\a.log becomes
        // C:\WINDOWS\Temp\a.log.
        return "C:\\WINDOWS\\" + name.substr(kSystemRoot.size());
    }
    if (StartsWithNoCase(name, kDosDevices))
        rest = std::string_view(name).substr(kDosDevices.size());
    else if (StartsWithNoCase(name, kGlobal))
        rest = std::string_view(name).substr(kGlobal.size());
    else
        return std::nullopt;
    if (rest.size() < 3 || rest[1] != ':' || rest[2] != '\\') return std::nullopt;
    char drive = rest[0];
    if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) return std::nullopt;
    return std::string(rest);
}

// Pass errno before any other call can overwrite it. Values not listed become STATUS_UNSUCCESSFUL.
NTSTATUS FromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENXIO:  // a pipe with no reader, a device with nothing behind it
    case ENODEV:
        return STATUS_ACCESS_DENIED;
    case ENOSPC:
        return STATUS_DISK_FULL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

// Takes ownership of a KernelFile that ZwCreateFile allocated; both the descriptor and the object
// are gone afterwards.
void CloseFileObject(void* object)
{
    auto* file = static_cast<KernelFile*>(object);
    ::close(file->fd);
    delete file;
}

}  // namespace kernel::detail

using namespace kernel::detail;

// The handle is written only on success. The status block may be null; refusals of the name or the
// parameters return before it is filled in.
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition,
                      ULONG createOptions, PVOID, ULONG)
{
    kernel::CheckPagedCode("ZwCreateFile");
    if (objectAttributes == nullptr || objectAttributes->ObjectName == nullptr ||
        objectAttributes->RootDirectory != nullptr)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if ((createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0)
        return STATUS_INVALID_PARAMETER;  // only synchronous files here
    std::string name = kernel::ToUtf8(objectAttributes->ObjectName);
    std::optional<std::string> windowsPath = WindowsPath(name);
    if (!windowsPath) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::optional<std::filesystem::path> hostPath = win32::MapPath(*windowsPath);
    if (!hostPath) return STATUS_OBJECT_PATH_NOT_FOUND;

    bool write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | 0x0002 | 0x0004)) != 0;
    bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL | 0x0001)) != 0;
    // Asking for neither right still opens for reading; GENERIC_ALL sets both and gives O_RDWR.
    int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    std::error_code existError;
    // Must be asked before the open, since with O_CREAT the file exists afterwards either way.
    bool existed = std::filesystem::exists(*hostPath, existError);
    ULONG_PTR information;
    switch (createDisposition) {
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        information = existed ? (createDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                              : FILE_CREATED;
        break;
    case FILE_OPEN:
        information = FILE_OPENED;
        break;
    case FILE_CREATE:
        // O_EXCL makes the open fail with EEXIST if the name is taken, so FILE_CREATED can be
        // settled here in advance.
        flags |= O_CREAT | O_EXCL;
        information = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        information = existed ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        // Without O_CREAT a missing file fails with ENOENT instead of being made.
        flags |= O_TRUNC;
        information = FILE_OVERWRITTEN;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // ftruncate needs a writable descriptor, so a truncating disposition opens read-write even
    // when only reading was asked for.
    if ((flags & O_TRUNC) != 0 && !write) flags |= O_RDWR;
    // The file is cut only once it is known to be a regular file.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    if ((createOptions & FILE_OPEN_REPARSE_POINT) != 0) flags |= O_NOFOLLOW;
    if ((createOptions & FILE_DIRECTORY_FILE) != 0) {
        if ((createOptions & FILE_NON_DIRECTORY_FILE) != 0 || truncate) return STATUS_INVALID_PARAMETER;
        // With FILE_OPEN_IF a folder that is already there is accepted and opened below.
        // FILE_CREATE carries O_EXCL, so the same EEXIST becomes a name collision.
        if ((flags & O_CREAT) != 0 && ::mkdir(hostPath->c_str(), 0700) != 0 &&
            (errno != EEXIST || (flags & O_EXCL) != 0)) {
            NTSTATUS status = FromErrno(errno);
            if (ioStatusBlock != nullptr) {
                ioStatusBlock->Status = status;
                ioStatusBlock->Information = 0;
            }
            return status;
        }
        // mkdir has done any creating, and a folder cannot be opened for writing, so only the
        // symlink rule is kept from the earlier flags.
        flags = O_RDONLY | O_DIRECTORY | (flags & O_NOFOLLOW);
    }
    auto fail = [&](NTSTATUS status) {
        if (ioStatusBlock != nullptr) {
            ioStatusBlock->Status = status;
            ioStatusBlock->Information = 0;
        }
        return status;
    };
    // Never waits: a pipe planted at the name would hold the calling thread
    // until someone opened its other end.
    int fd = ::open(hostPath->c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Taken first, because the filesystem queries below may change errno.
        NTSTATUS status = FromErrno(errno);
        std::error_code linkError;
        if ((flags & O_NOFOLLOW) != 0 && std::filesystem::is_symlink(*hostPath, linkError))
            status = STATUS_ACCESS_DENIED;  // a folder opened as one fails ENOTDIR first
        std::error_code parentError;
        // ENOENT does not say which part is missing. For C:\a\b.txt, a missing folder a gives the
        // path error, a missing b.txt the name error.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && !std::filesystem::exists(hostPath->parent_path(), parentError))
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        return fail(status);
    }
    // Only files and folders are opened here: a pipe, a device or a socket
    // at the name is refused.
    struct stat st{};
    const bool folder = (createOptions & FILE_DIRECTORY_FILE) != 0;
    // The checks use the open descriptor, so they judge the object really opened even if the name
    // changes meanwhile. A regular file then gets blocking mode back and is cut last.
    NTSTATUS refused = STATUS_SUCCESS;
    if (::fstat(fd, &st) != 0)
        refused = FromErrno(errno);
    else if (S_ISDIR(st.st_mode) && !folder)
        refused = STATUS_FILE_IS_A_DIRECTORY;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        refused = STATUS_ACCESS_DENIED;
    else if (!folder && (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
                         (truncate && ::ftruncate(fd, 0) != 0)))
        refused = FromErrno(errno);
    if (refused != STATUS_SUCCESS) {
        ::close(fd);
        return fail(refused);
    }
    *fileHandle = InsertHandle(HandleKind::File, new KernelFile{fd, name}, __builtin_return_address(0), "file " + name);
    if (ioStatusBlock != nullptr) {
        ioStatusBlock->Status = STATUS_SUCCESS;
        ioStatusBlock->Information = information;
    }
    return STATUS_SUCCESS;
}

namespace {

// op must return the bytes moved, or -1 with errno set. With a null byteOffset the transfer goes
// on from the descriptor's current position.
template <typename Op>
NTSTATUS Transfer(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER byteOffset, bool reading,
                  Op op)
{
    kernel::CheckPagedCode(reading ? "ZwReadFile" : "ZwWriteFile");
    auto* file = static_cast<KernelFile*>(LookupHandle(fileHandle, HandleKind::File));
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    if (byteOffset != nullptr && ::lseek(file->fd, byteOffset->QuadPart, SEEK_SET) < 0) return STATUS_INVALID_PARAMETER;
    ssize_t n = op(file->fd);
    NTSTATUS status = n < 0 ? FromErrno(errno) : STATUS_SUCCESS;
    // With 10 bytes left and 64 asked for, the read succeeds with Information 10; the next one
    // gets STATUS_END_OF_FILE.
    if (reading && n == 0) status = STATUS_END_OF_FILE;
    if (ioStatusBlock != nullptr) {
        ioStatusBlock->Status = status;
        ioStatusBlock->Information = n < 0 ? 0 : static_cast<ULONG_PTR>(n);
    }
    return status;
}

}  // namespace

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG)
{
    return Transfer(fileHandle, ioStatusBlock, byteOffset, false, [&](int fd) -> ssize_t {
        std::size_t done = 0;
        // write may take less than it was given: if it takes 4 of 10 bytes, the next round sends
        // the remaining 6 from buffer + 4. An interrupted call is simply repeated.
        while (done < length) {
            ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, length - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    });
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG)
{
    return Transfer(fileHandle, ioStatusBlock, byteOffset, true,
                    [&](int fd) -> ssize_t { return ::read(fd, buffer, length); });
}
