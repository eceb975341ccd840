/*
 * Implements Windows-style memory sections on POSIX: mappings with no name use memfd, named ones a
 * shared memory object that processes under the same machine root can share. Each named section is
 * paired with a lock file, and a shared flock on it marks the section as in use. Create and open
 * turn the name into that pair, probe the lock to tell a live section from leftovers, and wrap the
 * descriptors in a kernel object. Mapping looks the object up by handle and records the view,
 * which holds a reference until it is unmapped. The last holder to let go deletes both files.
 */
#include "win32/section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/paths.h"

namespace win32 {

namespace {

// Largest section accepted, 2 GiB minus one byte. A high size word of 1 with a low word of 0 gives
// 0x100000000 and is refused.
constexpr std::uint64_t kMaxSize = 0x7FFFFFFF;
// View offsets must be multiples of 64 KiB, as on Windows: 0x20000 passes, 0x1000 does not, though
// mmap itself would accept a page-aligned offset.
constexpr std::uint64_t kGranularity = 0x10000;

// The result ends up in object and file names, so processes sharing a section must compute the
// same value. Changing a constant here cuts them off from each other.
std::uint64_t Fnv1a(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Fills from the last digit backwards and pads with zeros to 16 characters, so 0x1f ends in "1f"
// after fourteen zeros.
std::string Hex(std::uint64_t v)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 15];
    return out;
}

// A name as a file-name part: letters, digits and a few marks kept, the
// rest as %XX.
std::string Escaped(const std::string& name)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == ' ';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

struct Names {
    std::string shm;   // the POSIX shared memory object
    std::string lock;  // the file whose shared locks count the processes
};

// Shared memory names are system-wide and can't hold a path, so a hash of the root stands in for
// it and keeps sections of different roots apart.
std::string RootPrefix() { return "/cw-" + Hex(Fnv1a(MachineRoot().string())) + "-"; }

// The shared memory object is the root's prefix and the stem; the lock file
// is <stem>.section, so a sweep can find the one from the other.
Names NamesForStem(const std::string& stem)
{
    return Names{RootPrefix() + stem, (MachineRoot() / "objects" / (stem + ".section")).string()};
}

// "Global\X" and "Local\X" are X; any other backslash is refused.
std::optional<Names> NamesFor(const char* name)
{
    std::string text = name;
    for (const char* prefix : {"Global\\", "Local\\"})
        if (text.rfind(prefix, 0) == 0) text.erase(0, std::char_traits<char>::length(prefix));
    if (text.empty() || text.size() > 255 || text.find('\\') != std::string::npos) return std::nullopt;
    std::string stem = Escaped(text);
    // An escaped character takes three, so 61 of them already make 183. The hashed form has 17
    // characters, which keeps both the object name and the lock file name within the usual
    // 255-character limit.
    if (stem.size() > 180) stem = "h" + Hex(Fnv1a(text));
    return NamesForStem(stem);
}

// Retries when a signal interrupts the wait. With LOCK_NB, a lock held elsewhere comes back at
// once as nonzero.
int LockFd(int fd, int operation)
{
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Creating, opening and removing sections happen under this lock, so that
// two processes never both take a section for new, nor one removes what
// another is opening.
class Guard {
public:
    Guard()
    {
        std::filesystem::path dir = MachineRoot() / "objects";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        fd_ = open((dir / ".section-guard").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0 && LockFd(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Guard()
    {
        // Closing the only descriptor drops the lock.
        if (fd_ >= 0) close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class SectionObject;

// Named sections open in this process, so that a normal exit lets go of
// them as Windows would (a killed process leaves them to the next creator
// or to RemoveStaleSections).
struct OpenSections {
    std::mutex mu;
    std::vector<SectionObject*> list;  // guarded by mu
    bool exiting = false;              // guarded by mu
};

// Allocated once and never destroyed, so it is still usable in exit handlers and in destructors
// that run late.
OpenSections& Open()
{
    static OpenSections* open = new OpenSections;
    return *open;
}

void ReleaseAtExit();

// Owns the memory descriptor and, for a named section, a lock descriptor on which OpenNamed has
// taken a shared lock. That lock lasts as long as the object, or until ReleaseAtExit.
class SectionObject final : public KernelObject {
public:
    SectionObject(int fd, std::uint64_t size, bool writable, int lockFd, Names names)
        : fd_(fd), size_(size), writable_(writable), lockFd_(lockFd), names_(std::move(names))
    {
        if (lockFd_ < 0) return;
        // The static initializer registers the handler once, with the first named section.
        static bool registered = (std::atexit(ReleaseAtExit), true);
        (void)registered;
        OpenSections& open = Open();
        std::lock_guard<std::mutex> guard(open.mu);
        open.list.push_back(this);
    }
    ~SectionObject() override
    {
        close(fd_);
        if (lockFd_ < 0) return;
        {
            // The list lock is dropped before Release, which may wait on the guard file for
            // another process.
            OpenSections& open = Open();
            std::lock_guard<std::mutex> guard(open.mu);
            if (open.exiting) return;  // released already
            open.list.erase(std::remove(open.list.begin(), open.list.end(), this), open.list.end());
        }
        Release();
    }
    bool CanTake() override { return false; }  // nothing to wait for

    int Fd() const { return fd_; }
    std::uint64_t Size() const { return size_; }
    bool Writable() const { return writable_; }

    // The last process to let go removes it.
    void Release()
    {
        Guard guard;
        // Upgrading to exclusive works only if no other descriptor has a shared lock, whether in
        // this process or another. The guard keeps an opener from slipping in between this test
        // and the unlinks. Without the guard the files stay behind for a later creator or sweep.
        if (guard.Held() && LockFd(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            shm_unlink(names_.shm.c_str());
            unlink(names_.lock.c_str());
        }
        close(lockFd_);
    }

private:
    int fd_;
    std::uint64_t size_;
    bool writable_;
    int lockFd_;  // -1 for an unnamed section
    Names names_;
};

void ReleaseAtExit()
{
    OpenSections& open = Open();
    std::vector<SectionObject*> list;
    {
        std::lock_guard<std::mutex> guard(open.mu);
        // Set together with emptying the list, so a destructor that runs later neither releases
        // nor closes the lock descriptor a second time.
        open.exiting = true;
        list.swap(open.list);
    }
    for (SectionObject* section : list) section->Release();
}

// The reference keeps the section and its lock alive while the view is mapped, even if no handle
// refers to it any more.
struct View {
    size_t length;
    std::shared_ptr<SectionObject> section;
};

struct Views {
    std::mutex mu;
    std::map<const void*, View> byBase;  // guarded by mu
};

Views& AllViews()
{
    static Views* views = new Views;
    return *views;
}

HANDLE Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

DWORD ErrnoToError(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case ENOMEM:
    case EFBIG:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Opens a named section, creating it when `create` and no process has it.
HANDLE OpenNamed(const Names& names, bool create, std::uint64_t size, bool writable)
{
    Guard guard;
    if (!guard.Held()) return Fail(ERROR_ACCESS_DENIED);
    // Without O_CREAT a missing lock file fails with ENOENT, which reports an unknown name as
    // ERROR_FILE_NOT_FOUND.
    int lockFd = open(names.lock.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (lockFd < 0) return Fail(ErrnoToError(errno));
    // Users hold shared locks, so failing to get the exclusive one means the section is live.
    // Getting it means this call is alone and may delete and recreate.
    bool existed = LockFd(lockFd, LOCK_EX | LOCK_NB) != 0;
    int fd = -1;
    if (existed) {
        fd = shm_open(names.shm.c_str(), writable ? O_RDWR : O_RDONLY, 0600);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    } else {
        // Nobody has it: whatever is left belonged to a process that died.
        shm_unlink(names.shm.c_str());
        if (!create) {
            unlink(names.lock.c_str());
            close(lockFd);
            return Fail(ERROR_FILE_NOT_FOUND);
        }
        fd = shm_open(names.shm.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // close and shm_unlink may overwrite errno, which is still needed below for the error
            // code.
            int e = errno;
            close(fd);
            shm_unlink(names.shm.c_str());
            errno = e;
            fd = -1;
        }
    }
    if (fd < 0) {
        DWORD error = ErrnoToError(errno);
        // A live section's lock file must stay, since its holders are counted through it.
        if (!existed) unlink(names.lock.c_str());
        close(lockFd);
        return Fail(error);
    }
    // Exclusive locks on this file are taken only under the guard, so this does not wait. It must
    // come before the guard is dropped, or another process could take the section for abandoned.
    LockFd(lockFd, LOCK_SH);  // from exclusive (new) or none (existing) to shared
    HANDLE handle = AddKernelObject(std::make_shared<SectionObject>(fd, size, writable, lockFd, names));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace

}  // namespace win32

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name)
{
    using namespace win32;
    if (file != INVALID_HANDLE_VALUE) return Fail(file == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    // Drops the section flags above the low byte, so PAGE_READWRITE | SEC_COMMIT is treated as
    // PAGE_READWRITE.
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY) return Fail(ERROR_INVALID_PARAMETER);
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (size > kMaxSize) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    bool writable = page != PAGE_READONLY;
    if (name == nullptr || *name == '\0') {
        int fd = memfd_create("camward-section", MFD_CLOEXEC);
        if (fd < 0) return Fail(ErrnoToError(errno));
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            DWORD error = ErrnoToError(errno);
            close(fd);
            return Fail(error);
        }
        // The lock descriptor of -1 keeps this section out of the exit list; closing its
        // descriptor and views is enough to free it.
        HANDLE handle = AddKernelObject(std::make_shared<SectionObject>(fd, size, writable, -1, Names{}));
        // Clears an earlier ERROR_ALREADY_EXISTS, which a caller would otherwise read as
        // describing this section.
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    std::optional<Names> names = NamesFor(name);
    if (!names) return Fail(ERROR_INVALID_NAME);
    return OpenNamed(*names, true, size, true);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name)
{
    using namespace win32;
    if (name == nullptr || *name == '\0') return Fail(ERROR_INVALID_PARAMETER);
    std::optional<Names> names = NamesFor(name);
    if (!names) return Fail(ERROR_INVALID_NAME);
    bool writable = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
    return OpenNamed(*names, false, 0, writable);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    using namespace win32;
    auto section = std::dynamic_pointer_cast<SectionObject>(FindKernelObject(mapping));
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Testing the offset first keeps the subtraction from wrapping. With a size of 0x30000 and an
    // offset of 0x20000, at most 0x10000 bytes may be asked for, and 0 means exactly that
    // remainder.
    if (offset >= section->Size() || (bytes != 0 && bytes > section->Size() - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    size_t length = bytes != 0 ? bytes : static_cast<size_t>(section->Size() - offset);
    // FILE_MAP_ALL_ACCESS contains the FILE_MAP_COPY bit, so it is singled out; otherwise full
    // access would give a private copy whose writes nobody else sees.
    bool copy = (access & FILE_MAP_COPY) != 0 && access != FILE_MAP_ALL_ACCESS;
    bool write = (access & FILE_MAP_WRITE) != 0 && !copy;
    if (write && !section->Writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A copy view is writable even on a read-only section, because its writes go to private pages.
    int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
    void* base = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, section->Fd(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        SetLastError(ErrnoToError(errno));
        return nullptr;
    }
    Views& views = AllViews();
    std::lock_guard<std::mutex> guard(views.mu);
    views.byBase[base] = View{length, section};
    return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress)
{
    using namespace win32;
    std::shared_ptr<SectionObject> section;  // released after the lock: it may be the last reference
    Views& views = AllViews();
    {
        std::lock_guard<std::mutex> guard(views.mu);
        auto it = views.byBase.find(baseAddress);
        if (it == views.byBase.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // Unmapping and erasing share one lock hold. Otherwise another thread could be given the
        // same address by mmap and record its view, only for the erase to remove it.
        munmap(const_cast<void*>(baseAddress), it->second.length);
        section = std::move(it->second.section);
        views.byBase.erase(it);
    }
    return TRUE;
}

// Accepts only the base address of a view, not one inside it, and ignores the length.
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T)
{
    using namespace win32;
    Views& views = AllViews();
    std::lock_guard<std::mutex> guard(views.mu);
    if (views.byBase.count(baseAddress) == 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return TRUE;  // shared memory has nothing to write back
}

namespace win32 {

// Deletes what killed processes left under this root and returns how many sections went, or 0 if
// the guard can't be taken. Sections in use, including this process's own, fail the lock probe and
// stay.
int RemoveStaleSections()
{
    Guard guard;
    if (!guard.Held()) return 0;
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(MachineRoot() / "objects", ec)) {
        // The guard file passes this by: the leading dot of ".section-guard" does not start an
        // extension.
        if (entry.path().extension() != ".section") continue;
        int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (LockFd(fd, LOCK_EX | LOCK_NB) == 0) {  // nobody holds it
            Names names = NamesForStem(entry.path().stem().string());
            shm_unlink(names.shm.c_str());
            unlink(names.lock.c_str());
            ++removed;
        }
        close(fd);
    }
    return removed;
}

}  // namespace win32
