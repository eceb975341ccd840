// Posted messages between processes over Unix domain sockets (see
// transport.h). One SOCK_SEQPACKET connection carries one record, so a
// record is never split or merged and the kernel vouches for the sender's
// user at connect time.
#include "win32/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/window.h"

namespace win32 {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMagic = 0x314D5743;  // "CWM1"
constexpr std::uint32_t kKindPost = 1;
constexpr std::uint32_t kKindQuery = 2;
constexpr std::uint32_t kBroadcastId = 0xFFFF;

// What one connection carries. Window handles travel as their 32-bit ids,
// which mean the same in every process on the root.
struct Record {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t window;
    std::uint32_t message;
    std::uint64_t wParam;
    std::uint64_t lParam;
};
static_assert(sizeof(Record) == 32);

struct Reply {
    std::uint32_t magic;
    std::uint32_t exists;
};

// Connections accepted but not yet read; beyond this the oldest is dropped,
// so a peer that connects and never writes cannot pile up descriptors.
constexpr size_t kMaxPending = 256;
// An IsWindow question to a live process: its receiver answers without its
// UI thread, so this only runs out when that process is stopped.
constexpr int kQueryTimeoutMs = 500;

// Messages below WM_USER whose parameters are pointers in the sender.
constexpr UINT kWmCopyData = 0x004A;
bool CarriesPointer(UINT message, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_WINDOWPOSCHANGED:
    case kWmCopyData:
        return true;
    case WM_SETTINGCHANGE:
        return lParam != 0;  // the name of the section that changed
    default:
        return false;
    }
}

fs::path SocketFolder() { return MachineRoot() / "objects" / "windows"; }
std::string SocketName(std::uint32_t slot) { return "slot-" + std::to_string(slot) + ".sock"; }
std::string LockName(std::uint32_t slot) { return "slot-" + std::to_string(slot); }

// A socket address for a file in `folder`. A path too long for sun_path
// (a deep machine root) is reached through the folder's descriptor under
// /proc/self/fd, which is short; the descriptor lives as long as this.
class Address {
public:
    Address(const fs::path& folder, const std::string& name)
    {
        std::memset(&addr_, 0, sizeof addr_);
        addr_.sun_family = AF_UNIX;
        std::string path = (folder / name).string();
        if (path.size() >= sizeof addr_.sun_path) {
            dirFd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd_ < 0) return;
            path = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
            if (path.size() >= sizeof addr_.sun_path) return;
        }
        std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    ~Address()
    {
        if (dirFd_ >= 0) close(dirFd_);
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    bool Valid() const { return length_ != 0; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t Length() const { return length_; }
    const char* Path() const { return addr_.sun_path; }

private:
    sockaddr_un addr_;
    socklen_t length_ = 0;
    int dirFd_ = -1;
};

// The socket of a slot whose process has ended (its slot lock is free) is
// removed; a process that is still starting keeps its lock and its socket.
void RemoveIfStale(std::uint32_t slot)
{
    const fs::path folder = SocketFolder();
    int fd = open((folder / LockName(slot)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    Address address(folder, SocketName(slot));
    if (address.Valid()) unlink(address.Path());
    if (fd >= 0) close(fd);  // releases the lock
}

enum class Sent { Ok, Gone, Busy };

// Connects to a slot's socket and writes the record, never waiting.
// `keep` receives the connection (for a reply) instead of closing it.
Sent SendRecord(std::uint32_t slot, const Record& record, int* keep = nullptr)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Sent::Busy;
    Sent result = Sent::Ok;
    {
        Address address(SocketFolder(), SocketName(slot));
        if (!address.Valid() || connect(fd, address.Get(), address.Length()) != 0) {
            const int error = address.Valid() ? errno : ENOENT;
            close(fd);
            if (error == EAGAIN) return Sent::Busy;  // its backlog is full: the receiver does not keep up
            if (error == ECONNREFUSED) RemoveIfStale(slot);
            return Sent::Gone;
        }
    }
    ssize_t n = send(fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(sizeof record)) result = n < 0 && errno == EAGAIN ? Sent::Busy : Sent::Gone;
    if (result == Sent::Ok && keep != nullptr)
        *keep = fd;
    else
        close(fd);
    return result;
}

// Slots with a socket, other than this process's.
std::vector<std::uint32_t> OtherSlots()
{
    std::vector<std::uint32_t> slots;
    const std::uint32_t own = ProcessSlot();
    std::error_code ec;
    for (fs::directory_iterator it(SocketFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned slot = 0;
        char tail = 0;
        if (std::sscanf(name.c_str(), "slot-%u.soc%c", &slot, &tail) == 2 && tail == 'k' &&
            name == SocketName(slot) && slot != 0 && slot != own)
            slots.push_back(slot);
    }
    return slots;
}

bool RemotePost(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (CarriesPointer(message, lParam)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return false;
    }
    Record record{kMagic, kKindPost, HandleToId(window), message, static_cast<std::uint64_t>(wParam),
                  static_cast<std::uint64_t>(lParam)};
    if (window == HWND_BROADCAST) {
        // Every process that listens; one that is gone or stalled does not
        // hold up the others.
        for (std::uint32_t slot : OtherSlots()) SendRecord(slot, record);
        return true;
    }
    switch (SendRecord(WindowSlot(window), record)) {
    case Sent::Ok:
        return true;
    case Sent::Busy:
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    case Sent::Gone:
        break;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// IsWindow for another process's window: its receiver looks it up.
bool RemoteIsWindow(HWND window)
{
    Record record{kMagic, kKindQuery, HandleToId(window), 0, 0, 0};
    int fd = -1;
    switch (SendRecord(WindowSlot(window), record, &fd)) {
    case Sent::Gone:
        return false;
    case Sent::Busy:
        return true;  // alive but behind: it cannot say, so the window is taken to be there
    case Sent::Ok:
        break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, kQueryTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    bool exists = true;  // no answer in time: as with a busy receiver
    if (ready > 0) {
        Reply reply{};
        ssize_t n = recv(fd, &reply, sizeof reply, MSG_DONTWAIT);
        // A refused or vanished peer closes without an answer.
        exists = n == static_cast<ssize_t>(sizeof reply) && reply.magic == kMagic && reply.exists != 0;
    }
    close(fd);
    return exists;
}

// ---- the receiver ----

struct Receiver {
    std::uint32_t slot = 0;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
};

struct State {
    std::mutex mu;
    std::condition_variable changed;  // the counters moved
    Receiver* receiver = nullptr;     // guarded by mu
    TransportCounters counters;       // guarded by mu
    uid_t peerUser = geteuid();       // guarded by mu
    bool exitHook = false;            // guarded by mu
};

State& Shared()
{
    static State* state = new State;
    return *state;
}

void Count(std::uint64_t TransportCounters::*counter)
{
    State& s = Shared();
    {
        std::lock_guard<std::mutex> guard(s.mu);
        ++(s.counters.*counter);
    }
    s.changed.notify_all();
}

bool PeerAllowed(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
    return peer.uid == MessagePeerUser();
}

// Reads and acts on one connection's record. False while its record has not
// arrived yet.
bool Serve(int fd, std::uint32_t ownSlot)
{
    unsigned char buffer[sizeof(Record) + 1];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n == 0) return true;  // closed without a word
    if (n < 0) {
        Count(&TransportCounters::malformed);
        return true;
    }
    HandleMessageRecord(buffer, static_cast<size_t>(n), ownSlot,
                        [fd](const void* answer, size_t size) { send(fd, answer, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
    return true;
}

void Run(Receiver* r)
{
    std::deque<int> pending;  // accepted, in accept order
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({r->wakeFd, POLLIN, 0});
        fds.push_back({r->listenFd, POLLIN, 0});
        for (int fd : pending) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        // Connections accepted earlier first: a sender's earlier post is
        // in the older connection, so posts keep their order.
        std::deque<int> waiting;
        for (size_t i = 0; i < pending.size(); ++i) {
            const pollfd& p = fds[i + 2];
            if (p.revents == 0) {
                waiting.push_back(p.fd);
                continue;
            }
            if (Serve(p.fd, r->slot) || (p.revents & (POLLHUP | POLLERR)) != 0)
                close(p.fd);
            else
                waiting.push_back(p.fd);
        }
        pending.swap(waiting);
        if (fds[1].revents != 0) {
            for (;;) {
                int fd = accept4(r->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (!PeerAllowed(fd)) {
                    close(fd);
                    Count(&TransportCounters::refused);
                    continue;
                }
                if (Serve(fd, r->slot)) {
                    close(fd);
                    continue;
                }
                pending.push_back(fd);
                if (pending.size() > kMaxPending) {
                    close(pending.front());
                    pending.pop_front();
                }
            }
        }
    }
    for (int fd : pending) close(fd);
}

void StopAtExit() { StopMessageTransport(); }

}  // namespace

void HandleMessageRecord(const void* bytes, size_t size, std::uint32_t ownSlot,
                         const std::function<void(const void* answer, size_t size)>& reply)
{
    Record record;
    if (size != sizeof record) {
        Count(&TransportCounters::malformed);
        return;
    }
    std::memcpy(&record, bytes, sizeof record);
    if (record.magic != kMagic) {
        Count(&TransportCounters::malformed);
        return;
    }
    const HWND window = HandleFromId<HWND>(record.window);
    if (record.kind == kKindQuery) {
        // Only this process's windows are looked up here, so the question
        // never travels on.
        Reply answer{kMagic, WindowSlot(window) == ownSlot && IsWindow(window) ? 1u : 0u};
        reply(&answer, sizeof answer);
        Count(&TransportCounters::queries);
        return;
    }
    const LPARAM lParam = static_cast<LPARAM>(record.lParam);
    if (record.kind != kKindPost || CarriesPointer(record.message, lParam) ||
        (record.window != kBroadcastId && WindowSlot(window) != ownSlot)) {
        Count(&TransportCounters::malformed);
        return;
    }
    const BOOL ok = DeliverPostedMessage(window, record.message, static_cast<WPARAM>(record.wParam), lParam);
    Count(ok ? &TransportCounters::delivered : &TransportCounters::dropped);
}


bool StartMessageTransport()
{
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.mu);
    if (s.receiver != nullptr) return true;
    const std::uint32_t slot = ProcessSlot();
    if (slot == 0) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    const fs::path folder = SocketFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    Address address(folder, SocketName(slot));
    if (!address.Valid()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    int listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The slot is this process's, so a socket left there is a dead
    // process's. The socket is made for the owner only (the mode before
    // bind becomes the file's).
    unlink(address.Path());
    fchmod(listenFd, S_IRUSR | S_IWUSR);
    if (bind(listenFd, address.Get(), address.Length()) != 0 || listen(listenFd, SOMAXCONN) != 0) {
        close(listenFd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    chmod(address.Path(), S_IRUSR | S_IWUSR);
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        unlink(address.Path());
        close(listenFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    auto* r = new Receiver;
    r->slot = slot;
    r->listenFd = listenFd;
    r->wakeFd = wakeFd;
    s.counters = TransportCounters{};
    r->thread = std::thread(Run, r);
    s.receiver = r;
    SetRemotePoster(RemotePost);
    SetRemoteWindowCheck(RemoteIsWindow);
    if (!s.exitHook) {
        s.exitHook = true;
        std::atexit(StopAtExit);
    }
    return true;
}

void StopMessageTransport()
{
    State& s = Shared();
    Receiver* r;
    {
        std::lock_guard<std::mutex> guard(s.mu);
        r = s.receiver;
        s.receiver = nullptr;
    }
    if (r == nullptr) return;
    SetRemotePoster(nullptr);
    SetRemoteWindowCheck(nullptr);
    const std::uint64_t one = 1;
    if (write(r->wakeFd, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; the thread wakes.
    }
    r->thread.join();
    {
        Address address(SocketFolder(), SocketName(r->slot));
        if (address.Valid()) unlink(address.Path());
    }
    close(r->listenFd);
    close(r->wakeFd);
    delete r;
}

bool MessageTransportRunning()
{
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.receiver != nullptr;
}

TransportCounters MessageTransportCounters()
{
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.counters;
}

bool WaitForMessageTransport(const std::function<bool(const TransportCounters&)>& until, int timeoutMs)
{
    State& s = Shared();
    std::unique_lock<std::mutex> lock(s.mu);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return until(s.counters); });
}

void SetMessagePeerUser(uid_t user)
{
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.mu);
    s.peerUser = user;
}

uid_t MessagePeerUser()
{
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.peerUser;
}

}  // namespace win32
