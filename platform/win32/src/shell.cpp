// The shell's "open": programs are started as processes of their own with
// their arguments as a list; folders, documents and URLs go to xdg-open,
// whose verdict is waited for a moment: it ends at once, unsuccessfully,
// when nothing on the desktop can open the document. On a busy machine, or
// while it looks through the desktop's programs, it may take longer than
// that moment to say so: an opener still at work when the call returns is
// watched, and its failure is told to the caller's window afterwards.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/strings.h"
#include "win32/system.h"

extern char** environ;

namespace win32 {

namespace fs = std::filesystem;

namespace {

// How long the opener has to say that it cannot open a document before the
// call returns; one still running then is taken as showing it (some run the
// viewer in the foreground) until it ends.
constexpr std::int64_t kOpenerVerdictMs = 2000;

// How a started process ended, for whoever waits for it.
struct Ending {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;  // guarded by mu
    int status = 0;      // guarded by mu: waitpid's
    // An opener that outlived the wait: the window to tell of its failure
    // (none: nobody to tell) and the value the call returned. Guarded by mu.
    bool watched = false;
    HWND owner = nullptr;
    std::intptr_t started = 0;
};

HINSTANCE Result(std::intptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

bool Failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// Every call that succeeds answers a value of its own above 32 (Windows
// gives no meaning to it beyond that), so a late failure names its call.
std::intptr_t NextStarted()
{
    constexpr std::uint32_t kFirst = 42, kLast = 0x7FFFFFFF;
    static std::atomic<std::uint32_t> calls{0};
    return static_cast<std::intptr_t>(kFirst + calls.fetch_add(1) % (kLast - kFirst + 1));
}

// The opener that outlived the call failed: its caller's window learns it.
void TellLateFailure(HWND owner, std::intptr_t started)
{
    if (owner == nullptr) return;
    PostMessageA(owner, RegisterWindowMessageA(kShellOpenFailedMessage), static_cast<WPARAM>(started),
                 SE_ERR_NOASSOC);
}

bool IsUrl(std::string_view text)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return text.rfind("www.", 0) == 0;
    if (colon < 2) return false;  // "C:" is a drive, not a scheme
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                  c == '-' || c == '.'));
        if (!ok) return false;
    }
    return text.compare(colon, 3, "://") == 0 || EqualsNoCase(text.substr(0, colon), "mailto");
}

bool IsProgram(const fs::path& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct Target {
    enum class Kind { Missing, Program, Document } kind = Kind::Missing;
    std::string what;  // a host path or a URL
};

Target Resolve(const std::string& file, const char* directory)
{
    if (IsUrl(file)) return Target{Target::Kind::Document, file};
    std::optional<fs::path> path = MapPath(file);
    if (!path) return Target{};
    if (path->is_relative() && directory != nullptr && *directory != '\0')
        if (std::optional<fs::path> base = MapPath(directory)) path = *base / *path;
    std::error_code ec;
    if (fs::is_directory(*path, ec)) return Target{Target::Kind::Document, path->string()};
    if (IsProgram(*path)) return Target{Target::Kind::Program, path->string()};
    if (fs::exists(*path, ec)) return Target{Target::Kind::Document, path->string()};
    // "CamWardMate.exe" is the program CamWardMate on this host.
    std::string name = path->filename().string();
    if (name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".exe")) {
        fs::path program = path->parent_path() / name.substr(0, name.size() - 4);
        if (IsProgram(program)) return Target{Target::Kind::Program, program.string()};
    }
    return Target{};
}

// Starts a process and lets a thread of its own wait for it, so that it
// never lingers as a zombie; `ending`, when given, learns how it ended.
int Spawn(const std::string& program, const std::vector<std::string>& args, const char* directory, bool search,
          std::shared_ptr<Ending> ending = nullptr)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), program);
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string folder;
    if (directory != nullptr && *directory != '\0')
        if (std::optional<fs::path> dir = MapPath(directory)) {
            folder = dir->string();
            posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        }
    pid_t pid = -1;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                    : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    std::thread([pid, ending] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!ending) return;
        HWND tell = nullptr;
        std::intptr_t started = 0;
        {
            std::lock_guard<std::mutex> guard(ending->mu);
            ending->ended = true;
            ending->status = status;
            ending->cv.notify_all();
            if (ending->watched && Failed(status)) {
                tell = ending->owner;
                started = ending->started;
            }
        }
        TellLateFailure(tell, started);
    }).detach();
    return 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text)
{
    std::vector<std::string> args;
    size_t i = 0;
    auto blank = [&](size_t at) { return at < text.size() && (text[at] == ' ' || text[at] == '\t'); };
    for (;;) {
        while (blank(i)) ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !blank(i))) {
            size_t slashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(slashes, '\\');
                if (i < text.size() && (quoted || !blank(i))) arg += text[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace win32

HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT showCommand)
{
    using namespace win32;
    RecordCall("ShellExecute", {operation != nullptr ? operation : "", file != nullptr ? file : "",
                                parameters != nullptr ? parameters : "", directory != nullptr ? directory : "",
                                std::to_string(showCommand)});
    if (operation != nullptr && *operation != '\0' && !EqualsNoCase(operation, "open")) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return Result(SE_ERR_NOASSOC);
    }
    if (file == nullptr || *file == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Result(SE_ERR_FNF);
    }
    Target target = Resolve(file, directory);
    if (target.kind == Target::Kind::Missing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Result(SE_ERR_FNF);
    }
    const std::intptr_t started = NextStarted();
    if (CurrentShellMode() == ShellMode::Record) return Result(started);
    int rc;
    if (target.kind == Target::Kind::Program) {
        rc = Spawn(target.what, SplitCommandLine(parameters != nullptr ? parameters : ""), directory, false);
        if (rc != 0) {
            SetLastError(rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
            return Result(rc == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
        }
    } else {
        auto ending = std::make_shared<Ending>();
        rc = Spawn("xdg-open", {target.what}, directory, true, ending);
        bool failed = rc != 0;
        if (!failed) {
            Clock& clock = CurrentClock();
            std::unique_lock<std::mutex> lock(ending->mu);
            clock.WaitUntil(lock, ending->cv, clock.NowMs() + kOpenerVerdictMs, [&] { return ending->ended; });
            if (ending->ended) {
                failed = Failed(ending->status);
            } else {
                ending->watched = true;
                ending->owner = window;
                ending->started = started;
            }
        }
        if (failed) {
            SetLastError(ERROR_NO_ASSOCIATION);
            return Result(SE_ERR_NOASSOC);
        }
    }
    return Result(started);
}
