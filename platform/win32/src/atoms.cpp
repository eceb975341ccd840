// Registered window messages: the names live in <root>/objects/window-messages,
// one per line, the id of the n-th line (from 0) being 0xC000 + n. Every
// process on the machine root reads and appends the file under a lock, so
// the same name gets the same id everywhere, in any order of registration.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace win32 {

namespace {

constexpr UINT kFirstId = 0xC000;
constexpr UINT kLastId = 0xFFFF;
constexpr size_t kMaxNameLength = 255;

struct Cache {
    std::mutex mu;
    std::string root;                 // the root the ids below belong to
    std::map<std::string, UINT> ids;  // by folded name
};

Cache& Known()
{
    static Cache* cache = new Cache;
    return *cache;
}

bool ReadAll(int fd, std::string& out)
{
    out.clear();
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Looks the name up in the file, appending it when missing; 0 on failure.
UINT LookUpOrAdd(const std::string& folded)
{
    std::filesystem::path dir = MachineRoot() / "objects";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    int fd = open((dir / "window-messages").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    UINT id = 0;
    std::string text;
    if (rc == 0 && ReadAll(fd, text)) {
        // A last line without its line end was cut short by a crash: it
        // never counted, and goes.
        size_t complete = text.rfind('\n');
        complete = complete == std::string::npos ? 0 : complete + 1;
        if (complete < text.size()) {
            text.resize(complete);
            if (ftruncate(fd, static_cast<off_t>(complete)) != 0) text.clear();
        }
        UINT next = kFirstId;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (text.compare(start, end - start, folded) == 0) {
                id = next;
                break;
            }
            ++next;
            start = end + 1;
        }
        if (id == 0 && next <= kLastId && lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, folded + "\n")) id = next;
    }
    close(fd);  // releases the lock
    return id;
}

}  // namespace

}  // namespace win32

UINT RegisterWindowMessageA(LPCSTR name)
{
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string folded = win32::FoldCase(name);
    if (folded.size() > win32::kMaxNameLength || folded.find('\n') != std::string::npos ||
        folded.find('\r') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    win32::Cache& cache = win32::Known();
    std::lock_guard<std::mutex> guard(cache.mu);
    std::string root = win32::MachineRoot().string();
    if (cache.root != root) {  // ids of another root mean nothing here
        cache.ids.clear();
        cache.root = root;
    }
    auto it = cache.ids.find(folded);
    if (it != cache.ids.end()) return it->second;
    UINT id = win32::LookUpOrAdd(folded);
    if (id == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    cache.ids[folded] = id;
    return id;
}
