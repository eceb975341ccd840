/*
 * Implements Win32 handles, mutexes, events and waits on one process-wide lock and condition, and
 * critical sections apart from them. A handle is a number in a table of shared objects; a wait
 * resolves its handles, sleeps until CanTake allows it, then calls Take to change their state.
 * Whatever makes an object takeable must happen under that lock and be followed by a notification,
 * or waits sleep on. Named mutexes also reach other processes through two locked files each, which
 * a poller makes waits look at again, while named events stay inside the process.
 */
#include "win32/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace win32 {

namespace {

// One lock and one condition for every kernel object of the process: a
// wait on several objects then needs no lock ordering, and any change wakes
// the waits to look again.
std::mutex& KernelMutex()
{
    // Never destroyed, so threads still running while the process exits, the poller among them,
    // can go on using it.
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::condition_variable_any& KernelChanged()
{
    static std::condition_variable_any* cv = new std::condition_variable_any;
    return *cv;
}

struct Table {
    // Several handles may share one object. The entries here own it, while those in names are weak
    // and do not keep it alive.
    std::map<std::uint32_t, std::shared_ptr<KernelObject>> handles;
    std::uint32_t next = 0x1000;
    std::map<std::string, std::weak_ptr<KernelObject>> names;  // this process's named objects
};

Table& Objects()  // guarded by KernelMutex()
{
    static Table* table = new Table;
    return *table;
}

// ---- waiting for other processes ----

// A named mutex held by another process cannot notify this one, so while a
// wait involves one, a poller wakes the waits every few milliseconds of
// real time to try its lock again.
class Poller {
public:
    static Poller& Instance()
    {
        static Poller* poller = new Poller;  // its thread runs until exit
        return *poller;
    }
    // Called with KernelMutex held. That cannot deadlock, because Run lets go of mu_ before it
    // takes KernelMutex.
    void Begin()
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (++users_ == 1) wake_.notify_all();
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    void End()
    {
        std::lock_guard<std::mutex> guard(mu_);
        // The thread may notify once more after the last user leaves, and then sleeps until the
        // next Begin.
        --users_;
    }

private:
    void Run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                wake_.wait(lock, [&] { return users_ > 0; });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Holding the lock keeps the notification from falling between a wait's check and its
            // going to sleep.
            std::lock_guard<std::mutex> guard(KernelMutex());
            KernelChanged().notify_all();
        }
    }
    std::mutex mu_;  // guards users_
    std::condition_variable wake_;
    int users_ = 0;
    std::thread thread_;
};

// ---- objects ----

class EventObject final : public KernelObject {
public:
    EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
    bool CanTake() override { return signalled_; }
    DWORD Take() override
    {
        // An auto-reset event lets one wait through for each time it is set; a manual one stays
        // signalled until Reset.
        if (!manual_) signalled_ = false;
        return WAIT_OBJECT_0;
    }
    void Set() { signalled_ = true; }
    void Reset() { signalled_ = false; }

private:
    bool manual_;
    bool signalled_;  // guarded by KernelMutex()
};

class MutexObject;

// The mutexes a thread owns, so that they are abandoned when it ends.
struct OwnedMutexes {
    std::vector<std::weak_ptr<MutexObject>> list;  // guarded by KernelMutex()
    ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;

// A recursive mutex owned by a thread. Within the process owner_ and count_ decide; between
// processes it is the lock on the owner file. That file's first byte is 1 while the mutex is held
// and 0 after a proper release. When a process dies holding it, the system drops the lock but the
// 1 remains, which tells the next taker that the mutex was abandoned.
class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
public:
    // Named mutexes come with the cross-process files (-1 when unnamed).
    MutexObject(int existsFd, int ownerFd, std::string base = {})
        : existsFd_(existsFd), ownerFd_(ownerFd), base_(std::move(base))
    {
    }
    ~MutexObject() override;

    bool CanTake() override
    {
        // Threads of this process are told apart here, since they share one descriptor and flock
        // would succeed for each of them.
        if (count_ > 0) return owner_ == std::this_thread::get_id();
        if (ownerFd_ < 0 || locked_) return true;
        // Taking the file lock is a side effect of asking, so a true answer must be followed by
        // Take or Untake. It must not block, as KernelMutex is held and every other kernel call
        // would stall.
        if (flock(ownerFd_, LOCK_EX | LOCK_NB) != 0) return false;
        locked_ = true;
        return true;
    }

    void Untake() override
    {
        // With count_ above 0 the lock belongs to a real owner and has to stay.
        if (count_ == 0 && locked_) {
            flock(ownerFd_, LOCK_UN);
            locked_ = false;
        }
    }

    DWORD Take() override
    {
        std::thread::id me = std::this_thread::get_id();
        // Does not check the owner: it relies on CanTake having said yes under the same hold of
        // KernelMutex. A repeated take adds no second entry to t_owned.
        if (count_ > 0) {
            ++count_;
            return WAIT_OBJECT_0;
        }
        owner_ = me;
        count_ = 1;
        // abandoned_ covers a thread of this process that ended, the mark a holder elsewhere.
        // Either is reported to one taker only.
        DWORD result = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
        abandoned_ = false;
        if (ownerFd_ >= 0) {
            char mark = 0;
            // A new mutex has an empty owner file, so nothing is read and it does not count as
            // abandoned.
            if (pread(ownerFd_, &mark, 1, 0) == 1 && mark == 1) result = WAIT_ABANDONED;
            mark = 1;
            (void)!pwrite(ownerFd_, &mark, 1, 0);
        }
        t_owned.list.push_back(weak_from_this());
        return result;
    }

    bool ChangesElsewhere() const override { return ownerFd_ >= 0; }

    bool Release()
    {
        if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
        // Each Take needs its own Release: at a count of 2 the first call succeeds but the thread
        // still owns the mutex.
        if (--count_ > 0) return true;
        owner_ = std::thread::id();
        if (ownerFd_ >= 0) {
            // The mark is cleared before the lock goes. The other way round, another process could
            // take the mutex in between and find it marked abandoned, or have its own mark wiped.
            char mark = 0;
            (void)!pwrite(ownerFd_, &mark, 1, 0);
            flock(ownerFd_, LOCK_UN);
            locked_ = false;
        }
        // The owner check above makes this the list the mutex was entered in. Entries whose mutex
        // is gone are dropped as well.
        auto& list = t_owned.list;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<MutexObject>& w) {
                                      auto p = w.lock();
                                      return p == nullptr || p.get() == this;
                                  }),
                   list.end());
        return true;
    }

    // Its owning thread ended without releasing it.
    void Abandon()
    {
        if (count_ == 0 || owner_ != std::this_thread::get_id()) return;
        // Gives up the whole recursion at once, however deep it was.
        count_ = 0;
        owner_ = std::thread::id();
        abandoned_ = true;
        if (ownerFd_ >= 0 && locked_) {
            flock(ownerFd_, LOCK_UN);  // the mark stays set: other processes see it abandoned too
            locked_ = false;
        }
    }

private:
    int existsFd_;
    int ownerFd_;
    std::string base_;  // objects/<name>, for the files
    // guarded by KernelMutex():
    std::thread::id owner_;
    int count_ = 0;
    bool abandoned_ = false;
    bool locked_ = false;  // this process holds the owner file's lock
};

OwnedMutexes::~OwnedMutexes()
{
    // Runs as the thread ends, so Abandon sees that thread as the caller. A mutex whose last
    // handle is already closed no longer locks and is passed over.
    std::lock_guard<std::mutex> guard(KernelMutex());
    for (auto& weak : list)
        if (auto mutex = weak.lock()) mutex->Abandon();
    list.clear();
    KernelChanged().notify_all();
}

// ---- names ----

// "Global\X" and "Local\X" are X; any other backslash is refused.
std::optional<std::string> ObjectName(LPCSTR name, DWORD& error)
{
    std::string text = name;
    for (const char* prefix : {"Global\\", "Local\\"})
        if (text.rfind(prefix, 0) == 0) text.erase(0, std::char_traits<char>::length(prefix));
    // The length is measured after the prefix has been removed.
    if (text.find('\\') != std::string::npos || text.size() > 255) {
        error = ERROR_INVALID_NAME;
        return std::nullopt;
    }
    return text;
}

// A name as a file name under objects/.
std::string FileName(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        // A leading dot is escaped, so ".x" becomes "%2Ex". As '%' is escaped too, two different
        // names never share a file.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == ' ' || (c == '.' && !out.empty());
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

int LockFile(int fd, int operation)
{
    int rc;
    do {
        // A signal can interrupt a blocking flock, which is then simply tried again.
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Plain descriptors that nothing closes by itself: the MutexObject built from them takes them over
// and closes them in its destructor.
struct NamedFiles {
    int exists = -1;
    int owner = -1;
    bool existed = false;
    std::string base;
};

// Takes the lock that creating, opening and removing named-object files
// happen under; -1 when it cannot be had.
int LockGuard()
{
    std::filesystem::path dir = MachineRoot() / "objects";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Closing this descriptor is what releases the guard. Without O_CLOEXEC a program started
    // meanwhile would inherit it and keep the lock held.
    int guard = open((dir / ".guard").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (guard >= 0 && LockFile(guard, LOCK_EX) != 0) {
        close(guard);
        return -1;
    }
    return guard;
}

// Opens a named mutex's files. Creation and the existence probe happen under
// one guard lock, so two processes creating at once cannot both see it as
// new.
std::optional<NamedFiles> OpenNamedMutexFiles(const std::string& name, bool create, DWORD& error)
{
    std::string base = (MachineRoot() / "objects" / FileName(name)).string();
    int guard = LockGuard();
    if (guard < 0) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    NamedFiles files;
    files.base = base;
    files.exists = open((base + ".exists").c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (files.exists < 0) {
        close(guard);
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    // Every process that has the mutex open keeps a shared lock on this file, so an exclusive one
    // fails exactly while somebody has it. The lock shows existence, not the file: one left by a
    // killed process counts as new.
    files.existed = flock(files.exists, LOCK_EX | LOCK_NB) != 0;
    if (!files.existed && !create) {
        close(files.exists);
        close(guard);
        error = ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    // From here on this process counts as a user of the mutex, until the descriptor is closed. The
    // guard must still be held, because flock does not change a lock's mode atomically.
    LockFile(files.exists, LOCK_SH);
    files.owner = open((base + ".owner").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (files.owner < 0) {
        close(guard);
        close(files.exists);
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    // No process had it open: it is a new mutex, whatever a killed last
    // holder left in the file.
    if (!files.existed) (void)!ftruncate(files.owner, 0);
    close(guard);
    return files;
}

MutexObject::~MutexObject()
{
    if (existsFd_ < 0) return;
    // The last handle of the last process removes the files.
    int guard = LockGuard();
    // The exclusive lock is granted only when no other process holds its shared one. The guard
    // keeps others from opening the files between this test and the removal. Without the guard the
    // files stay, and the next opener sees from the missing locks that the mutex is new.
    if (guard >= 0 && flock(existsFd_, LOCK_EX | LOCK_NB) == 0) {
        unlink((base_ + ".exists").c_str());
        unlink((base_ + ".owner").c_str());
    }
    close(ownerFd_);  // releases the lock if held; the mark stays for the next owner
    close(existsFd_);
    // Last, so that the next process to open this name finds this one's locks already gone.
    if (guard >= 0) close(guard);
}

// Needs KernelMutex held. Numbers run 0x1000, 0x1004 and so on, and start over near 0x7FFFFFF0,
// skipping those still in use; 0 is never given out, so a null handle means failure.
HANDLE AddLocked(std::shared_ptr<KernelObject> object)
{
    Table& t = Objects();
    for (;;) {
        if (t.next >= 0x7FFFFFF0u) t.next = 0x1000;
        std::uint32_t id = t.next;
        t.next += 4;
        if (t.handles.count(id) == 0) {
            t.handles[id] = std::move(object);
            return HandleFromId<HANDLE>(id);
        }
    }
}

// Needs KernelMutex held. The returned reference keeps the object alive even if its handle is
// closed afterwards.
std::shared_ptr<KernelObject> FindLocked(HANDLE handle)
{
    auto it = Objects().handles.find(HandleToId(handle));
    return it == Objects().handles.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> FindName(const std::string& name)
{
    auto it = Objects().names.find(name);
    if (it == Objects().names.end()) return nullptr;
    auto object = it->second.lock();
    // The object died with its last handle; dropping the entry frees the name for a mutex or an
    // event alike.
    if (object == nullptr) Objects().names.erase(it);
    return object;
}

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle)
{
    // Null both for an unknown handle and for an object of another kind, so callers answer
    // ERROR_INVALID_HANDLE to either.
    return std::dynamic_pointer_cast<T>(FindLocked(handle));
}

HANDLE Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

}  // namespace

HANDLE AddKernelObject(std::shared_ptr<KernelObject> object)
{
    std::lock_guard<std::mutex> guard(KernelMutex());
    return AddLocked(std::move(object));
}

std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(KernelMutex());
    return FindLocked(handle);
}

void ChangeKernelObjects(const std::function<void()>& change)
{
    std::lock_guard<std::mutex> guard(KernelMutex());
    // Runs with KernelMutex held, which is not recursive: the change must not call SetEvent,
    // AddKernelObject or anything else here that locks it.
    change();
    KernelChanged().notify_all();
}

}  // namespace win32

using win32::EventObject;
using win32::MutexObject;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name)
{
    // Held across the file work too, so two threads creating the same name cannot both miss it in
    // the table.
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    if (name == nullptr || *name == '\0') {
        auto mutex = std::make_shared<MutexObject>(-1, -1);
        // Take may go without CanTake here, as nobody else can own a new unnamed mutex.
        if (initialOwner) mutex->Take();
        SetLastError(ERROR_SUCCESS);
        return win32::AddLocked(mutex);
    }
    DWORD error = ERROR_SUCCESS;
    std::optional<std::string> objectName = win32::ObjectName(name, error);
    if (!objectName) return win32::Fail(error);
    if (auto existing = win32::FindName(*objectName)) {
        // Mutexes and events share one set of names, so the name may belong to an event.
        if (std::dynamic_pointer_cast<MutexObject>(existing) == nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
        // A new handle to the same object; the request for ownership is ignored on this path as
        // well.
        HANDLE handle = win32::AddLocked(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    std::optional<win32::NamedFiles> files = win32::OpenNamedMutexFiles(*objectName, true, error);
    if (!files) return win32::Fail(error);
    auto mutex = std::make_shared<MutexObject>(files->exists, files->owner, files->base);
    // An existing mutex ignores the request for ownership, as on Windows.
    if (initialOwner && !files->existed && mutex->CanTake()) mutex->Take();
    win32::Objects().names[*objectName] = mutex;
    HANDLE handle = win32::AddLocked(mutex);
    SetLastError(files->existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
    if (name == nullptr) return win32::Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    DWORD error = ERROR_SUCCESS;
    std::optional<std::string> objectName = win32::ObjectName(name, error);
    if (!objectName) return win32::Fail(error);
    if (auto existing = win32::FindName(*objectName)) {
        if (std::dynamic_pointer_cast<MutexObject>(existing) == nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
        return win32::AddLocked(existing);
    }
    // Without create this succeeds only while another process has the mutex open; files left
    // behind are not enough.
    std::optional<win32::NamedFiles> files = win32::OpenNamedMutexFiles(*objectName, false, error);
    if (!files) return win32::Fail(error);
    auto mutex = std::make_shared<MutexObject>(files->exists, files->owner, files->base);
    win32::Objects().names[*objectName] = mutex;
    return win32::AddLocked(mutex);
}

BOOL ReleaseMutex(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    auto mutex = win32::FindAs<MutexObject>(handle);
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mutex->Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Wakes the waits of this process; those in other processes notice at their poller's next
    // round.
    win32::KernelChanged().notify_all();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    std::optional<std::string> objectName;
    if (name != nullptr && *name != '\0') {
        DWORD error = ERROR_SUCCESS;
        objectName = win32::ObjectName(name, error);
        if (!objectName) return win32::Fail(error);
        if (auto existing = win32::FindName(*objectName)) {
            if (std::dynamic_pointer_cast<EventObject>(existing) == nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
            HANDLE handle = win32::AddLocked(existing);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    auto event = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
    if (objectName) win32::Objects().names[*objectName] = event;
    SetLastError(ERROR_SUCCESS);
    return win32::AddLocked(event);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name)
{
    if (name == nullptr) return win32::Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    DWORD error = ERROR_SUCCESS;
    std::optional<std::string> objectName = win32::ObjectName(name, error);
    if (!objectName) return win32::Fail(error);
    // Events have no files, so only names from this process can be found.
    auto existing = win32::FindName(*objectName);
    if (existing == nullptr) return win32::Fail(ERROR_FILE_NOT_FOUND);
    if (std::dynamic_pointer_cast<EventObject>(existing) == nullptr) return win32::Fail(ERROR_INVALID_HANDLE);
    return win32::AddLocked(existing);
}

namespace {

BOOL ChangeEvent(HANDLE handle, bool set)
{
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    auto event = win32::FindAs<EventObject>(handle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (set) {
        event->Set();
        // Wakes all waits, but with an auto-reset event the first to take it clears it, and the
        // rest find nothing and sleep again.
        win32::KernelChanged().notify_all();
    } else {
        // Needs no notification, since a reset cannot let a wait through.
        event->Reset();
    }
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, true); }

BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, false); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    win32::Clock& clock = win32::CurrentClock();
    // Fixed once, so being woken for other objects does not lengthen the wait.
    std::int64_t deadline = milliseconds == INFINITE ? win32::kNever : clock.NowMs() + milliseconds;
    std::unique_lock<std::mutex> lock(win32::KernelMutex());
    // Shared references, so a handle closed by another thread during the wait does not destroy its
    // object.
    std::vector<std::shared_ptr<win32::KernelObject>> objects;
    bool elsewhere = false;
    for (DWORD i = 0; i < count; ++i) {
        auto object = win32::FindLocked(handles[i]);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Compares objects, not handles, so two handles to one event are refused too; otherwise a
        // single signal would count for both places.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        elsewhere = elsewhere || object->ChangesElsewhere();
        objects.push_back(std::move(object));
    }

    size_t chosen = 0;
    auto ready = [&] {
        if (!waitAll) {
            // The lowest index wins. Stopping there also means that at most one file lock is
            // taken, that of the object taken below.
            for (size_t i = 0; i < objects.size(); ++i)
                if (objects[i]->CanTake()) {
                    chosen = i;
                    return true;
                }
            return false;
        }
        // All at once or none: give back what was taken when one is missing.
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->CanTake()) {
                // Otherwise this wait would sleep holding named mutexes that other processes could
                // be using.
                for (size_t j = 0; j < i; ++j) objects[j]->Untake();
                return false;
            }
        }
        return true;
    };
    if (elsewhere) win32::Poller::Instance().Begin();
    // The lock must still be held on return: were it let go before Take, another thread could take
    // the same object.
    bool done = clock.WaitUntil(lock, win32::KernelChanged(), deadline, ready);
    if (elsewhere) win32::Poller::Instance().End();
    if (!done) return WAIT_TIMEOUT;

    if (!waitAll) {
        DWORD taken = objects[chosen]->Take();
        // The third handle answers WAIT_OBJECT_0 + 2, or WAIT_ABANDONED_0 + 2 when its last owner
        // ended without releasing it.
        return (taken == WAIT_ABANDONED ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(chosen);
    }
    DWORD result = WAIT_OBJECT_0;
    // Take stands first in the condition so that it runs for each object; the result names the
    // first abandoned one.
    for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i]->Take() == WAIT_ABANDONED && result == WAIT_OBJECT_0)
            result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle)
{
    // Being declared before the guard makes it outlive it. A named mutex's destructor may wait for
    // the file guard, which would hold up every kernel call if the lock were still held.
    std::shared_ptr<win32::KernelObject> object;  // released after the lock
    std::lock_guard<std::mutex> guard(win32::KernelMutex());
    auto& handles = win32::Objects().handles;
    auto it = handles.find(HandleToId(handle));
    if (it == handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only this number ends here; the object lives on while other handles or a running wait refer
    // to it.
    object = std::move(it->second);
    handles.erase(it);
    return TRUE;
}

// Critical sections use neither handles nor KernelMutex. The owning thread may enter again and
// must leave as often; impl is valid only between this call and DeleteCriticalSection.
void InitializeCriticalSection(CRITICAL_SECTION* section) { section->impl = new std::recursive_mutex; }

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD)
{
    // The spin count is ignored.
    InitializeCriticalSection(section);
    return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION* section)
{
    delete static_cast<std::recursive_mutex*>(section->impl);
    section->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* section) { static_cast<std::recursive_mutex*>(section->impl)->lock(); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section)
{
    return static_cast<std::recursive_mutex*>(section->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) { static_cast<std::recursive_mutex*>(section->impl)->unlock(); }
