// The registry store: one SQLite file shared by every process of the
// machine. Keys form a tree in table `keys` (the roots HKEY_LOCAL_MACHINE and
// HKEY_USERS have fixed ids); values live in `vals`. Every API call is one
// transaction: writes begin with BEGIN IMMEDIATE, so two processes that
// write at once queue on the store's lock (busy timeout) instead of losing a
// write, and WAL lets readers go on meanwhile.
#include "win32/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "win32/autostart.h"
#include "win32/clock.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace win32 {

namespace {

using Id = sqlite3_int64;

constexpr Id kMachineKey = 1;
constexpr Id kUsersKey = 2;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 60000;
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;

// A failed SQLite call, carried to the API boundary.
struct DbError {
    int rc;
    std::string message;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw DbError{rc, sqlite3_errmsg(db)};
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, Id value)
    {
        Check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& Bind(int index, std::string_view text)
    {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int index, const void* data, size_t size)
    {
        if (size == 0)
            Check(sqlite3_bind_zeroblob(stmt_, index, 0));
        else
            Check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is available.
    bool Step()
    {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw DbError{rc, sqlite3_errmsg(db_)};
    }
    void Run()
    {
        while (Step()) {
        }
    }

    Id Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col)
    {
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    std::string Blob(int col)
    {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK) throw DbError{rc, sqlite3_errmsg(db_)};
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw DbError{rc, message};
    }
}

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  written INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_key ON vals(key, fold);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
  (2, 0, 'HKEY_USERS', 'hkey_users');
)sql";

std::int64_t NowUtcMs() { return CurrentClock().UtcMs(); }

// The current user's key under HKEY_USERS, named like a Windows user id.
std::string CurrentUserKeyName() { return "S-1-5-21-0-0-0-" + std::to_string(getuid()); }

// Splits "A\B\C" into its names. A leading backslash or an empty name in the
// middle is a bad path; one trailing backslash is allowed.
LONG SplitPath(const char* subKey, std::vector<std::string>& parts)
{
    parts.clear();
    if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
    std::string_view path(subKey);
    if (path.front() == '\\') return ERROR_BAD_PATHNAME;
    if (path.back() == '\\') path.remove_suffix(1);
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (i == start) return ERROR_BAD_PATHNAME;
            if (i - start > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
            parts.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return ERROR_SUCCESS;
}

// What a handle refers to.
struct OpenKey {
    Id key;
    REGSAM access;
};

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies `bytes` to a caller's buffer with the registry's size rules: a
// null buffer asks for the size, a short one gives ERROR_MORE_DATA and the
// size needed.
LONG CopyData(const std::string& bytes, BYTE* data, DWORD* dataSize)
{
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        *dataSize = need;
        return ERROR_SUCCESS;
    }
    if (*dataSize < need) {
        *dataSize = need;
        return ERROR_MORE_DATA;
    }
    if (need > 0) std::memcpy(data, bytes.data(), need);
    *dataSize = need;
    return ERROR_SUCCESS;
}

// Copies a name with its terminating zero into a buffer of *size characters;
// on success *size is the length without the zero.
template <typename Char>
LONG CopyName(const std::basic_string<Char>& name, Char* buffer, DWORD* size)
{
    if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *size) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The file name as a SQLite URI path (the characters a URI gives a meaning
// of its own are escaped).
std::string UriPath(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// A connection to a store file, closed on every way out unless released.
// It never folds the log into the file when it closes until told the file
// is sound: a damaged store stays as it was found.
class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `readOnly`: nothing is ever written; `asItStands`: not even the log's
    // index is made (a read-only folder), the file and its log read as
    // they are.
    int Open(const std::string& path, bool readOnly, bool asItStands)
    {
        Close();
        const std::string uri =
            "file:" + UriPath(path) + (asItStands ? "?immutable=1" : readOnly ? "?mode=ro" : "");
        const int flags = SQLITE_OPEN_URI | (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
        const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            return rc;
        }
        error_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        Close();
        return rc;
    }
    const std::string& Error(int) const { return error_; }
    void Close()
    {
        if (db != nullptr) sqlite3_close_v2(db);
        db = nullptr;
    }
    sqlite3* Release() { return std::exchange(db, nullptr); }

    sqlite3* db = nullptr;

private:
    std::string error_;
};

// The whole of a file; false when it cannot be read (missing: empty, true).
bool FileBytes(const std::string& path, std::string& bytes)
{
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return errno == ENOENT;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The first name "<path>.damaged-N" that is free.
std::string FreeDamagedName(const std::string& path)
{
    std::error_code ec;
    for (int n = 1;; ++n) {
        std::string name = path + ".damaged-" + std::to_string(n);
        if (!std::filesystem::exists(name, ec) && !std::filesystem::exists(name + "-wal", ec)) return name;
    }
}

// Copies a damaged store aside whole, with its log and the log's index, as
// "<path>.damaged-N", before anything changes it; a copy of the very same
// bytes made before (by another program, at another start) serves again.
// The name kept; empty when no copy could be made.
std::string KeepDamagedCopy(const std::string& path)
{
    std::string store, log;
    if (!FileBytes(path, store) || !FileBytes(path + "-wal", log)) return {};
    std::error_code ec;
    std::string newest;
    for (int n = 1;; ++n) {
        std::string name = path + ".damaged-" + std::to_string(n);
        if (!std::filesystem::exists(name, ec)) break;
        newest = name;
    }
    if (!newest.empty()) {
        std::string keptStore, keptLog;
        if (FileBytes(newest, keptStore) && FileBytes(newest + "-wal", keptLog) && keptStore == store && keptLog == log)
            return newest;
    }
    const std::string kept = FreeDamagedName(path);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (!std::filesystem::exists(path + suffix, ec)) continue;
        std::filesystem::copy_file(path + suffix, kept + suffix, ec);
        if (ec && *suffix != '-') return {};
    }
    return kept;
}

// A new store is made whole under another name and then linked into place,
// so no process ever sees a store half made; an empty file at the store's
// name is then never a store being made but one that lost its keys.
bool CreateStoreFile(const std::string& path, std::string& error)
{
    const std::string temp = path + ".new-" + std::to_string(getpid());
    auto remove = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((temp + suffix).c_str());
    };
    remove();
    sqlite3* db = nullptr;
    try {
        if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw DbError{SQLITE_CANTOPEN, db != nullptr ? sqlite3_errmsg(db) : "out of memory"};
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "BEGIN");
        Exec(db, kSchema);
        Exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        Exec(db, "COMMIT");
    } catch (const DbError& e) {
        sqlite3_close_v2(db);
        remove();
        error = e.message;
        return false;
    } catch (...) {
        sqlite3_close_v2(db);
        remove();
        throw;
    }
    sqlite3_close_v2(db);
    // Another process may have put its own in place meanwhile: that one holds.
    const bool linked = link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    if (!linked) error = std::strerror(errno);
    remove();
    return linked;
}

Id FindChild(sqlite3* db, Id parent, std::string_view name);

class Store {
public:
    static Store& Instance()
    {
        static Store* store = new Store;  // never destroyed: handles may be used during exit
        return *store;
    }

    std::filesystem::path Path() { return MachineRoot() / "registry.db"; }

    void Close()
    {
        std::lock_guard<std::mutex> guard(mu_);
        CloseLocked();
    }

    // Runs `body(db)` in a read or write transaction; failures become Win32
    // error codes.
    template <typename Body>
    LONG Run(bool write, Body&& body)
    {
        std::lock_guard<std::mutex> guard(mu_);
        // SQLite answers "busy" without waiting in a few cases its busy
        // handler does not cover (another process recovering or
        // checkpointing the log): the whole transaction is tried again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (int attempt = 0;; ++attempt) {
            const bool lastTry = std::chrono::steady_clock::now() >= deadline;
            LONG opened;
            try {
                opened = OpenLocked(lastTry);
            } catch (const std::bad_alloc&) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            if (opened == kOpenBusy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempt, 20)));
                continue;
            }
            if (opened != ERROR_SUCCESS) return opened;
            bool begun = false;
            try {
                // A read-only store is read; a write in it meets SQLite's
                // refusal, reported as the store's.
                Exec(db_, write && !readOnly_ ? "BEGIN IMMEDIATE" : "BEGIN");
                begun = true;
                LONG result = body(db_);
                if (result == ERROR_SUCCESS || !write)
                    Exec(db_, "COMMIT");
                else
                    Exec(db_, "ROLLBACK");
                return result;
            } catch (const DbError& e) {
                if (begun) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                if (IsBusy(e.rc) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempt, 20)));
                    continue;
                }
                return Failure(e, write);
            } catch (const std::bad_alloc&) {
                // A transaction left open would hold every later call of
                // this process (and a write, every other process) for good.
                if (begun) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                return ERROR_NOT_ENOUGH_MEMORY;
            } catch (...) {
                if (begun) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    }

    // An open another process kept busy, to be tried again.
    static constexpr LONG kOpenBusy = -1;

    static bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

    Id CurrentUserKey() const { return currentUser_.load(); }
    Id ClassesKey() const { return classes_.load(); }

    // Runs `body()` with this process's connection closed and no other call
    // of this process in the store meanwhile (repair).
    template <typename Body>
    auto Exclusive(Body&& body)
    {
        std::lock_guard<std::mutex> guard(mu_);
        CloseLocked();
        reported_.clear();
        problem_.clear();
        keptCopy_.clear();
        return body();
    }

    // Handle table. Ids count up and are not reused soon, so a stale handle
    // gives ERROR_INVALID_HANDLE instead of reaching another key.
    HKEY AddHandle(Id key, REGSAM access)
    {
        std::lock_guard<std::mutex> guard(handlesMu_);
        for (;;) {
            if (nextHandle_ >= 0x7FFFFFF0u) nextHandle_ = kFirstHandle;
            std::uint32_t id = nextHandle_;
            nextHandle_ += 4;
            if (handles_.count(id) == 0) {
                handles_[id] = OpenKey{key, access};
                return HandleFromId<HKEY>(id);
            }
        }
    }

    bool RemoveHandle(HKEY handle)
    {
        std::lock_guard<std::mutex> guard(handlesMu_);
        return handles_.erase(HandleToId(handle)) == 1;
    }

    std::optional<OpenKey> FindHandle(HKEY handle)
    {
        std::lock_guard<std::mutex> guard(handlesMu_);
        auto it = handles_.find(HandleToId(handle));
        if (it == handles_.end()) return std::nullopt;
        return it->second;
    }

private:
    static constexpr std::uint32_t kFirstHandle = 0x100;

    void CloseLocked()
    {
        if (db_ != nullptr) {
            if (pid_ == getpid())
                sqlite3_close_v2(db_);
            else
                inherited_.push_back(db_);  // a forked child must not touch its parent's connection
        }
        db_ = nullptr;
    }

    // Busy answers kOpenBusy unless it is the last try, which fails and
    // reports like any other write.
    LONG OpenLocked(bool lastTry)
    {
        std::string path = Path().string();
        if (db_ != nullptr && pid_ == getpid() && path == path_) return ERROR_SUCCESS;
        CloseLocked();
        struct stat st{};
        if (stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                Report(path, std::string("cannot be opened (") + std::strerror(errno) + ")");
                return ERROR_CANTOPEN;
            }
            std::string error;
            if (!CreateStoreFile(path, error)) {
                Report(path, "cannot be created (" + error + ")");
                return ERROR_CANTOPEN;
            }
            if (stat(path.c_str(), &st) != 0) st.st_mode = S_IRUSR | S_IWUSR;
        }
        // A file its owner may not write is read as it is, never written:
        // opening it for writing would fail every call, reads included.
        const bool readOnly = (st.st_mode & S_IWUSR) == 0;
        Connection connection;
        if (LONG rc = connection.Open(path, readOnly, false); rc != SQLITE_OK) {
            Report(path, "cannot be opened (" + connection.Error(rc) + ")");
            return ERROR_CANTOPEN;
        }
        sqlite3* db = connection.db;
        std::string damage;
        try {
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
            // Before anything is written to it: a store that holds nothing
            // lost its keys, and taken for a new one it would lose them for good.
            try {
                Statement tables(db, "SELECT count(*) FROM sqlite_master");
                if (!tables.Step() || tables.Int(0) == 0) throw DbError{SQLITE_NOTADB, "it is empty"};
            } catch (const DbError& e) {
                // A read-only folder leaves no room for the log's index: the
                // store is then read as it stands.
                if (!readOnly || (e.rc & 0xFF) != SQLITE_CANTOPEN) throw;
                connection.Close();
                if (LONG rc = connection.Open(path, true, true); rc != SQLITE_OK) throw DbError{rc, connection.Error(rc)};
                db = connection.db;
                Statement tables(db, "SELECT count(*) FROM sqlite_master");
                if (!tables.Step() || tables.Int(0) == 0) throw DbError{SQLITE_NOTADB, "it is empty"};
            }
            // ... and a damaged one is kept aside whole, with its log, before
            // a write (or the log folded in at a close) changes it.
            damage = Damage(db);
            if (!damage.empty()) {
                keptCopy_ = KeepDamagedCopy(path);
                Report(path, "is damaged (" + damage + ")");
            } else {
                sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
            }
            if (readOnly) {
                Report(path, "is read-only: settings are read from it but none can be saved; make the file "
                             "writable to save them");
            }
            if (readOnly || !damage.empty()) {
                // Nothing is written on opening a store that must stay as it
                // is; a damaged one never has its log folded into it either
                // (the writes its programs still make stay in the log until
                // the repair).
                if (!readOnly) Exec(db, "PRAGMA wal_autocheckpoint=0");
                Id software = FindChild(db, kMachineKey, "SOFTWARE");
                classes_ = software != 0 ? FindChild(db, software, "Classes") : 0;
                currentUser_ = FindChild(db, kUsersKey, CurrentUserKeyName());
            } else {
                Exec(db, "PRAGMA journal_mode=WAL");
                Exec(db, "PRAGMA synchronous=NORMAL");
                Exec(db, "BEGIN IMMEDIATE");
                try {
                    Exec(db, kSchema);
                    Exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
                    Id software = EnsureChild(db, kMachineKey, "SOFTWARE");
                    classes_ = EnsureChild(db, software, "Classes");
                    currentUser_ = EnsureChild(db, kUsersKey, CurrentUserKeyName());
                    Exec(db, "COMMIT");
                } catch (...) {
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
            }
        } catch (const DbError& e) {
            connection.Close();
            if (IsBusy(e.rc) && !lastTry) return kOpenBusy;
            return Failure(e, true, path);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (!readOnly && damage.empty()) problem_.clear();
        db_ = connection.Release();
        readOnly_ = readOnly;
        path_ = path;
        pid_ = getpid();
        return ERROR_SUCCESS;
    }

    // What a first look at a store finds wrong with it (SQLite's quick
    // check, stopped at the first finding); empty when nothing is.
    static std::string Damage(sqlite3* db)
    {
        try {
            Statement check(db, "PRAGMA quick_check(1)");
            if (check.Step() && check.Text(0) != "ok") return check.Text(0);
        } catch (const DbError& e) {
            if (IsBusy(e.rc) || (e.rc & 0xFF) == SQLITE_NOMEM) throw;
            return e.message;
        }
        return {};
    }

    LONG Failure(const DbError& e, bool write, std::string path = {})
    {
        if (path.empty()) path = path_;
        switch (e.rc & 0xFF) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
                Report(path, "is damaged (" + e.message + ")");
                return ERROR_BADDB;
            case SQLITE_CANTOPEN:
                Report(path, "cannot be opened (" + e.message + ")");
                return ERROR_CANTOPEN;
            case SQLITE_NOMEM:
                return ERROR_NOT_ENOUGH_MEMORY;
            case SQLITE_READONLY:
                Report(path, "is read-only: settings are read from it but none can be saved; make the file "
                             "writable to save them");
                return ERROR_ACCESS_DENIED;
            default:
                Report(path, std::string(write ? "cannot be written" : "cannot be read") + " (" + e.message + ")");
                return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
        }
    }

    // One line on stderr per store and kind of trouble; the latest is what
    // the user is told (Problem).
    void Report(const std::string& path, const std::string& what)
    {
        const bool readOnly = what.rfind("is read-only", 0) == 0;
        std::string text = "the registry store " + path + " " + what;
        if (what.rfind("is damaged", 0) == 0 && !keptCopy_.empty() && keptCopy_.rfind(path + ".", 0) == 0)
            text += "; the store as it was is kept as " + keptCopy_;
        text += ".";
        if (!readOnly) text += " Run \"camward-install --repair-registry\" to save what is readable into a new store.";
        problem_ = text;
        // Once per store and kind of trouble ("is damaged", "cannot be read").
        const size_t second = what.find(' ', what.find(' ') + 1);
        std::string key = path + "\n" + what.substr(0, second);
        if (reported_.count(key) != 0) return;
        reported_.insert(key);
        std::fprintf(stderr, "camward: %s\n", text.c_str());
    }

public:
    std::string Problem()
    {
        std::lock_guard<std::mutex> guard(mu_);
        return problem_;
    }

public:
    static Id EnsureChild(sqlite3* db, Id parent, const std::string& name)
    {
        Statement insert(db, "INSERT OR IGNORE INTO keys(parent, name, fold, written) VALUES(?, ?, ?, ?)");
        insert.Bind(1, parent).Bind(2, name).Bind(3, FoldCase(name)).Bind(4, NowUtcMs()).Run();
        Statement find(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
        find.Bind(1, parent).Bind(2, FoldCase(name));
        if (!find.Step()) throw DbError{SQLITE_CORRUPT, "a root key is missing"};
        return find.Int(0);
    }

private:
    std::mutex mu_;  // guards the connection and the fields below
    sqlite3* db_ = nullptr;
    std::string path_;
    pid_t pid_ = 0;
    std::atomic<Id> currentUser_{0};
    std::atomic<Id> classes_{0};
    bool readOnly_ = false;
    std::string problem_;   // what the user is told of the store's trouble
    std::string keptCopy_;  // where the damaged store was copied aside
    std::set<std::string> reported_;
    std::vector<sqlite3*> inherited_;

    std::mutex handlesMu_;  // guards the handle table
    std::map<std::uint32_t, OpenKey> handles_;
    std::uint32_t nextHandle_ = kFirstHandle;
};

// ---- operations inside a transaction ----

bool KeyExists(sqlite3* db, Id key)
{
    Statement s(db, "SELECT 1 FROM keys WHERE id = ?");
    s.Bind(1, key);
    return s.Step();
}

Id FindChild(sqlite3* db, Id parent, std::string_view name)
{
    Statement s(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    s.Bind(1, parent).Bind(2, FoldCase(name));
    return s.Step() ? s.Int(0) : 0;
}

// The key at `parts` below `base`, or 0.
Id FindPath(sqlite3* db, Id base, const std::vector<std::string>& parts)
{
    Id key = base;
    for (const std::string& part : parts) {
        key = FindChild(db, key, part);
        if (key == 0) return 0;
    }
    return key;
}

// Whether `key` is a Run key, whose values the autostart folder mirrors:
// Software\Microsoft\Windows\CurrentVersion\Run of HKEY_LOCAL_MACHINE or of
// the current user.
bool IsRunKey(sqlite3* db, Id key)
{
    std::vector<std::string> path;  // the key's names, the key's own first
    for (Id id = key; id != 0 && path.size() < 8;) {
        Statement s(db, "SELECT parent, fold FROM keys WHERE id = ?");
        s.Bind(1, id);
        if (!s.Step()) return false;
        path.push_back(s.Text(1));
        if (path.size() == 1 && path[0] != "run") return false;
        id = s.Int(0);
    }
    const std::vector<std::string> run = {"run", "currentversion", "windows", "microsoft", "software"};
    if (path.size() < run.size() || !std::equal(run.begin(), run.end(), path.begin())) return false;
    std::vector<std::string> above(path.begin() + static_cast<std::ptrdiff_t>(run.size()), path.end());
    return above == std::vector<std::string>{"hkey_local_machine"} ||
           above == std::vector<std::string>{FoldCase(CurrentUserKeyName()), "hkey_users"};
}

void Touch(sqlite3* db, Id key)
{
    Statement s(db, "UPDATE keys SET written = ? WHERE id = ?");
    s.Bind(1, NowUtcMs()).Bind(2, key).Run();
}

Id InsertKey(sqlite3* db, Id parent, const std::string& name, const std::string& className)
{
    Statement s(db, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?, ?, ?, ?, ?)");
    s.Bind(1, parent).Bind(2, name).Bind(3, FoldCase(name)).Bind(4, className).Bind(5, NowUtcMs()).Run();
    Touch(db, parent);
    return sqlite3_last_insert_rowid(db);
}

// Keys that hold up the predefined keys cannot be deleted, as on Windows.
bool IsProtected(sqlite3* db, Id key)
{
    Store& store = Store::Instance();
    for (Id root : {kMachineKey, kUsersKey, store.CurrentUserKey(), store.ClassesKey()}) {
        for (Id k = root; k != 0;) {
            if (k == key) return true;
            Statement s(db, "SELECT parent FROM keys WHERE id = ?");
            s.Bind(1, k);
            k = s.Step() ? s.Int(0) : 0;
        }
    }
    return false;
}

// `key` and every key below it.
std::vector<Id> Subtree(sqlite3* db, Id key)
{
    Statement s(db,
                "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
                "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) SELECT id FROM tree");
    s.Bind(1, key);
    std::vector<Id> ids;
    while (s.Step()) ids.push_back(s.Int(0));
    return ids;
}

void DeleteValuesOf(sqlite3* db, Id key)
{
    Statement s(db, "DELETE FROM vals WHERE key = ?");
    s.Bind(1, key).Run();
}

void DeleteKeyRow(sqlite3* db, Id key)
{
    DeleteValuesOf(db, key);
    Statement s(db, "DELETE FROM keys WHERE id = ?");
    s.Bind(1, key).Run();
}

// ---- handles ----

// Resolves a handle to its key and rights (the predefined keys have all).
LONG Resolve(HKEY handle, OpenKey& out)
{
    switch (HandleToId(handle)) {
        case 0x80000000u:  // HKEY_CLASSES_ROOT
        case 0x80000001u:  // HKEY_CURRENT_USER
        {
            // The store knows the ids only once it is open.
            LONG rc = Store::Instance().Run(false, [](sqlite3*) { return ERROR_SUCCESS; });
            if (rc != ERROR_SUCCESS) return rc;
            out.key = HandleToId(handle) == 0x80000000u ? Store::Instance().ClassesKey()
                                                        : Store::Instance().CurrentUserKey();
            out.access = KEY_ALL_ACCESS;
            return ERROR_SUCCESS;
        }
        case 0x80000002u:
            out = OpenKey{kMachineKey, KEY_ALL_ACCESS};
            return ERROR_SUCCESS;
        case 0x80000003u:
            out = OpenKey{kUsersKey, KEY_ALL_ACCESS};
            return ERROR_SUCCESS;
        default:
            break;
    }
    std::optional<OpenKey> found = Store::Instance().FindHandle(handle);
    if (!found) return ERROR_INVALID_HANDLE;
    out = *found;
    return ERROR_SUCCESS;
}

REGSAM EffectiveAccess(REGSAM access)
{
    if (access & MAXIMUM_ALLOWED) return KEY_ALL_ACCESS;
    return access;
}

// ---- the calls, in UTF-8 ----

LONG CreateKey(HKEY base, const char* subKey, const char* className, REGSAM access, HKEY* result,
               DWORD* disposition)
{
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> parts;
    if (LONG rc = SplitPath(subKey, parts); rc != ERROR_SUCCESS) return rc;
    OpenKey from;
    if (LONG rc = Resolve(base, from); rc != ERROR_SUCCESS) return rc;
    Id key = 0;
    bool created = false;
    LONG rc = Store::Instance().Run(true, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, from.key)) return ERROR_KEY_DELETED;
        key = from.key;
        for (size_t i = 0; i < parts.size(); ++i) {
            Id child = FindChild(db, key, parts[i]);
            if (child == 0) {
                // Creating needs the right to create below the handle's key.
                if (!(from.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                bool last = i + 1 == parts.size();
                child = InsertKey(db, key, parts[i], last && className != nullptr ? className : "");
                created = last;
            }
            key = child;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *result = Store::Instance().AddHandle(key, EffectiveAccess(access));
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG OpenKeyAt(HKEY base, const char* subKey, REGSAM access, HKEY* result)
{
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> parts;
    if (LONG rc = SplitPath(subKey, parts); rc != ERROR_SUCCESS) return rc;
    OpenKey from;
    if (LONG rc = Resolve(base, from); rc != ERROR_SUCCESS) return rc;
    Id key = 0;
    LONG rc = Store::Instance().Run(false, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, from.key)) return ERROR_KEY_DELETED;
        key = FindPath(db, from.key, parts);
        return key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *result = Store::Instance().AddHandle(key, EffectiveAccess(access));
    return ERROR_SUCCESS;
}

// Reads a value's type and stored bytes.
LONG ReadValue(HKEY handle, const char* name, DWORD& type, std::string& bytes)
{
    OpenKey key;
    if (LONG rc = Resolve(handle, key); rc != ERROR_SUCCESS) return rc;
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::string fold = FoldCase(name != nullptr ? name : "");
    return Store::Instance().Run(false, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, key.key)) return ERROR_KEY_DELETED;
        Statement s(db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
        s.Bind(1, key.key).Bind(2, fold);
        if (!s.Step()) return ERROR_FILE_NOT_FOUND;
        type = static_cast<DWORD>(s.Int(0));
        bytes = s.Blob(1);
        return ERROR_SUCCESS;
    });
}

LONG WriteValue(HKEY handle, const char* name, DWORD type, const std::string& bytes)
{
    OpenKey key;
    if (LONG rc = Resolve(handle, key); rc != ERROR_SUCCESS) return rc;
    if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string valueName = name != nullptr ? name : "";
    if (valueName.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    bool runKey = false;
    LONG result = Store::Instance().Run(true, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, key.key)) return ERROR_KEY_DELETED;
        runKey = IsRunKey(db, key.key);
        // An existing value keeps its name's case and its place in the order.
        Statement s(db,
                    "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
                    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        s.Bind(1, key.key).Bind(2, valueName).Bind(3, FoldCase(valueName)).Bind(4, static_cast<Id>(type));
        s.BindBlob(5, bytes.data(), bytes.size());
        s.Run();
        Touch(db, key.key);
        return ERROR_SUCCESS;
    });
    if (result == ERROR_SUCCESS && runKey) SyncAutostart();
    return result;
}

LONG DeleteValue(HKEY handle, const char* name)
{
    OpenKey key;
    if (LONG rc = Resolve(handle, key); rc != ERROR_SUCCESS) return rc;
    if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string fold = FoldCase(name != nullptr ? name : "");
    bool runKey = false;
    LONG result = Store::Instance().Run(true, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, key.key)) return ERROR_KEY_DELETED;
        Statement s(db, "DELETE FROM vals WHERE key = ? AND fold = ?");
        s.Bind(1, key.key).Bind(2, fold).Run();
        if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
        Touch(db, key.key);
        runKey = IsRunKey(db, key.key);
        return ERROR_SUCCESS;
    });
    if (result == ERROR_SUCCESS && runKey) SyncAutostart();
    return result;
}

LONG DeleteKey(HKEY handle, const char* subKey, bool tree)
{
    if (subKey == nullptr && !tree) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    if (LONG rc = SplitPath(subKey, parts); rc != ERROR_SUCCESS) return rc;
    OpenKey from;
    if (LONG rc = Resolve(handle, from); rc != ERROR_SUCCESS) return rc;
    if (!(from.access & kWriteRights)) return ERROR_ACCESS_DENIED;
    bool deleted = false;
    LONG result = Store::Instance().Run(true, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, from.key)) return ERROR_KEY_DELETED;
        Id target = FindPath(db, from.key, parts);
        if (target == 0) return ERROR_FILE_NOT_FOUND;
        deleted = true;
        bool keepTarget = tree && subKey == nullptr;
        if (!tree) {
            if (IsProtected(db, target)) return ERROR_ACCESS_DENIED;
            Statement children(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
            children.Bind(1, target);
            if (children.Step()) return ERROR_ACCESS_DENIED;
            Statement parent(db, "SELECT parent FROM keys WHERE id = ?");
            parent.Bind(1, target);
            Id parentId = parent.Step() ? parent.Int(0) : 0;
            DeleteKeyRow(db, target);
            if (parentId != 0) Touch(db, parentId);
            return ERROR_SUCCESS;
        }
        if (!keepTarget && IsProtected(db, target)) return ERROR_ACCESS_DENIED;
        bool skipped = false;
        std::vector<Id> ids = Subtree(db, target);
        // Children before parents, so a protected key keeps its ancestors.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            if (*it == target && keepTarget) {
                DeleteValuesOf(db, *it);
            } else if (IsProtected(db, *it)) {
                DeleteValuesOf(db, *it);
                skipped = true;
            } else {
                DeleteKeyRow(db, *it);
            }
        }
        Touch(db, keepTarget ? target : from.key);
        return skipped ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    });
    // A Run key may have gone with the deleted ones.
    if (deleted && (result == ERROR_SUCCESS || result == ERROR_ACCESS_DENIED)) SyncAutostart();
    return result;
}

struct KeyRow {
    std::string name;
    std::string className;
    std::int64_t written = 0;
};

// The index-th row `sql` selects below a key the handle may `access` (the
// key and the index are its two parameters), handed to `take`.
template <class Take>
LONG EnumRow(HKEY handle, REGSAM access, DWORD index, const char* sql, Take take)
{
    OpenKey key;
    if (LONG rc = Resolve(handle, key); rc != ERROR_SUCCESS) return rc;
    if (!(key.access & access)) return ERROR_ACCESS_DENIED;
    return Store::Instance().Run(false, [&](sqlite3* db) -> LONG {
        if (!KeyExists(db, key.key)) return ERROR_KEY_DELETED;
        Statement s(db, sql);
        s.Bind(1, key.key).Bind(2, static_cast<Id>(index));
        if (!s.Step()) return ERROR_NO_MORE_ITEMS;
        take(s);
        return ERROR_SUCCESS;
    });
}

LONG EnumKey(HKEY handle, DWORD index, KeyRow& row)
{
    return EnumRow(handle, KEY_ENUMERATE_SUB_KEYS, index,
                   "SELECT name, class, written FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?",
                   [&](Statement& s) {
                       row.name = s.Text(0);
                       row.className = s.Text(1);
                       row.written = s.Int(2);
                   });
}

struct ValueRow {
    std::string name;
    DWORD type = REG_NONE;
    std::string bytes;
};

LONG EnumValue(HKEY handle, DWORD index, ValueRow& row)
{
    return EnumRow(handle, KEY_QUERY_VALUE, index,
                   "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?", [&](Statement& s) {
                       row.name = s.Text(0);
                       row.type = static_cast<DWORD>(s.Int(1));
                       row.bytes = s.Blob(2);
                   });
}

std::string ToUtf8Name(LPCWSTR name) { return ToUtf8(std::u16string_view(name, WideLength(name))); }

// Stored UTF-8 string data as the W functions hand it out, and back.
std::string StoredToWide(const std::string& bytes)
{
    std::u16string wide = ToUtf16(bytes);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
}

std::string WideToStored(const BYTE* data, DWORD size)
{
    std::u16string wide(size / sizeof(char16_t), u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * sizeof(char16_t));
    return ToUtf8(wide);
}

}  // namespace

std::filesystem::path RegistryStorePath() { return Store::Instance().Path(); }

void CloseRegistryStore() { Store::Instance().Close(); }

std::string RegistryStoreProblem() { return Store::Instance().Problem(); }

LONG CheckRegistryStore(std::string* report)
{
    std::string found;
    LONG rc = Store::Instance().Run(false, [&](sqlite3* db) -> LONG {
        Statement s(db, "PRAGMA quick_check");
        while (s.Step()) {
            std::string line = s.Text(0);
            if (line == "ok") continue;
            if (!found.empty()) found += "\n";
            found += line;
        }
        return found.empty() ? ERROR_SUCCESS : ERROR_BADDB;
    });
    if (report != nullptr) {
        if (rc == ERROR_SUCCESS)
            *report = "ok";
        else if (!found.empty())
            *report = found;
        else
            *report = "the store cannot be read (error " + std::to_string(rc) + ")";
    }
    return rc;
}

namespace {

struct SalvagedKey {
    Id id;
    Id parent;
    std::string name;
    std::string className;
    std::int64_t written;
};

struct SalvagedValue {
    Id key;
    std::string name;
    Id type;
    std::string data;
};

// Reads the rows of `sql` (which takes the last id seen and returns rows in
// id order, id first) for as long as they can be read. Past a damaged page
// the scan jumps ahead by growing steps, so rows beyond it are saved too.
template <typename Row>
int ScanRows(sqlite3* db, const char* sql, Row&& row)
{
    Id last = -1;
    Id skip = 1;
    int rows = 0;
    for (int failures = 0; failures < 64; ++failures) {
        std::optional<Statement> s;
        try {
            s.emplace(db, sql);
        } catch (const DbError&) {
            break;  // the table itself cannot be found
        }
        try {
            s->Bind(1, last);
            while (s->Step()) {
                last = s->Int(0);
                row(*s);
                ++rows;
                skip = 1;
            }
            break;  // read to the end
        } catch (const DbError&) {
            if (last > std::numeric_limits<Id>::max() / 2 - skip) break;
            last += skip;
            skip *= 2;
        }
    }
    return rows;
}

void RemoveStoreFiles(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
}

}  // namespace

LONG RepairRegistryStore(std::string* report)
{
    return Store::Instance().Exclusive([&]() -> LONG {
        std::string path = RegistryStorePath().string();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            if (report != nullptr) *report = "no store to repair at " + path;
            return ERROR_SUCCESS;
        }

        // The damaged store goes aside whole, with its log, before anything
        // reads it: a connection that wrote or folded its log would change it.
        const std::string kept = FreeDamagedName(path);
        std::filesystem::rename(path, kept, ec);
        if (ec) {
            if (report != nullptr) *report = "cannot keep " + path + " aside as " + kept + ": " + ec.message();
            return ERROR_CANTWRITE;
        }
        for (const char* suffix : {"-wal", "-shm"})
            if (std::filesystem::exists(path + suffix, ec)) std::filesystem::rename(path + suffix, kept + suffix, ec);
        auto putBack = [&] {
            for (const char* suffix : {"", "-wal", "-shm"})
                if (std::filesystem::exists(kept + suffix, ec)) std::filesystem::rename(kept + suffix, path + suffix, ec);
        };

        std::vector<SalvagedKey> keys;
        std::vector<SalvagedValue> values;
        {
            Connection old;
            if (old.Open(kept, true, false) == SQLITE_OK || old.Open(kept, true, true) == SQLITE_OK) {
                sqlite3_busy_timeout(old.db, kBusyTimeoutMs);
                // Lets SQLite read a file that is shorter than its header says.
                sqlite3_exec(old.db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
                ScanRows(old.db, "SELECT id, parent, name, class, written FROM keys WHERE id > ? ORDER BY id",
                         [&](Statement& s) { keys.push_back({s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Int(4)}); });
                ScanRows(old.db, "SELECT id, key, name, type, data FROM vals WHERE id > ? ORDER BY id",
                         [&](Statement& s) { values.push_back({s.Int(1), s.Text(2), s.Int(3), s.Blob(4)}); });
            }
        }

        std::string fresh = path + ".new";
        RemoveStoreFiles(fresh);
        sqlite3* db = nullptr;
        int recovered = 0;
        try {
            if (sqlite3_open_v2(fresh.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
                throw DbError{SQLITE_CANTOPEN, db != nullptr ? sqlite3_errmsg(db) : "out of memory"};
            Exec(db, "BEGIN");
            Exec(db, kSchema);
            Exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
            std::set<Id> present = {kMachineKey, kUsersKey};
            for (const SalvagedKey& k : keys) present.insert(k.id);
            Id recoveredRoot = 0;
            std::map<Id, Id> holders;  // lost parent id -> its stand-in under RecoveredKeys
            auto holderFor = [&](Id lost) {
                if (recoveredRoot == 0) recoveredRoot = Store::EnsureChild(db, kMachineKey, "RecoveredKeys");
                auto it = holders.find(lost);
                if (it != holders.end()) return it->second;
                Id holder = Store::EnsureChild(db, recoveredRoot, std::to_string(lost));
                holders[lost] = holder;
                ++recovered;
                return holder;
            };
            for (const SalvagedKey& k : keys) {
                if (k.id == kMachineKey || k.id == kUsersKey) continue;
                Id parent = present.count(k.parent) != 0 ? k.parent : holderFor(k.parent);
                Statement s(db,
                            "INSERT OR IGNORE INTO keys(id, parent, name, fold, class, written) "
                            "VALUES(?, ?, ?, ?, ?, ?)");
                s.Bind(1, k.id).Bind(2, parent).Bind(3, k.name).Bind(4, FoldCase(k.name)).Bind(5, k.className);
                s.Bind(6, k.written).Run();
            }
            for (const SalvagedValue& v : values) {
                Id key = present.count(v.key) != 0 ? v.key : holderFor(v.key);
                Statement s(db, "INSERT OR IGNORE INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)");
                s.Bind(1, key).Bind(2, v.name).Bind(3, FoldCase(v.name)).Bind(4, v.type);
                s.BindBlob(5, v.data.data(), v.data.size()).Run();
            }
            Exec(db, "COMMIT");
        } catch (const DbError& e) {
            sqlite3_close_v2(db);
            RemoveStoreFiles(fresh);
            putBack();
            if (report != nullptr) *report = "cannot write a fresh store at " + fresh + ": " + e.message;
            return ERROR_CANTWRITE;
        }
        sqlite3_close_v2(db);
        std::filesystem::rename(fresh, path, ec);
        if (ec) {
            RemoveStoreFiles(fresh);
            putBack();
            if (report != nullptr) *report = "cannot put the fresh store in place: " + ec.message();
            return ERROR_CANTWRITE;
        }
        if (report != nullptr) {
            *report = "saved " + std::to_string(keys.size()) + " keys and " + std::to_string(values.size()) +
                      " values; the damaged store is kept as " + kept;
            if (recovered > 0)
                *report += "; what hung below " + std::to_string(recovered) + " lost keys is under " +
                           "HKEY_LOCAL_MACHINE\\RecoveredKeys";
        }
        return ERROR_SUCCESS;
    });
}

// A stored (UTF-8) name as the A functions hand it out, or as the W
// functions do (UTF-16).
template <typename Char>
std::basic_string<Char> NameAs(const std::string& name)
{
    if constexpr (std::is_same_v<Char, char>)
        return name;
    else
        return ToUtf16(name);
}

// RegEnumKeyEx in either form.
template <typename Char>
LONG EnumKeyAs(HKEY key, DWORD index, Char* name, DWORD* nameSize, DWORD* reserved, Char* className,
               DWORD* classSize, FILETIME* lastWrite)
{
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (className != nullptr && classSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    KeyRow row;
    if (LONG rc = EnumKey(key, index, row); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = CopyName(NameAs<Char>(row.name), name, nameSize); rc != ERROR_SUCCESS) return rc;
    if (className != nullptr)
        if (LONG rc = CopyName(NameAs<Char>(row.className), className, classSize); rc != ERROR_SUCCESS) return rc;
    if (lastWrite != nullptr) *lastWrite = FileTimeFromMs(row.written);
    return ERROR_SUCCESS;
}

// RegEnumValue in either form: the W form hands string data out as UTF-16.
template <typename Char>
LONG EnumValueAs(HKEY key, DWORD index, Char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                 DWORD* dataSize)
{
    if (name == nullptr || nameSize == nullptr || reserved != nullptr || (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    ValueRow row;
    if (LONG rc = EnumValue(key, index, row); rc != ERROR_SUCCESS) return rc;
    if (LONG rc = CopyName(NameAs<Char>(row.name), name, nameSize); rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = row.type;
    if constexpr (!std::is_same_v<Char, char>)
        if (IsStringType(row.type)) return CopyData(StoredToWide(row.bytes), data, dataSize);
    return CopyData(row.bytes, data, dataSize);
}

}  // namespace win32

using win32::CopyData;
using win32::CopyName;
using win32::Id;

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition)
{
    return win32::CreateKey(key, subKey, className, access, result, disposition);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result)
{
    return win32::OpenKeyAt(key, subKey, access, result);
}

LONG RegCloseKey(HKEY key)
{
    if (HandleToId(key) >= 0x80000000u && HandleToId(key) <= 0x80000003u) return ERROR_SUCCESS;
    return win32::Store::Instance().RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize)
{
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    DWORD storedType;
    std::string bytes;
    if (LONG rc = win32::ReadValue(key, valueName, storedType, bytes); rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = storedType;
    return CopyData(bytes, data, dataSize);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize)
{
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    std::string bytes = data != nullptr ? std::string(reinterpret_cast<const char*>(data), dataSize) : std::string();
    return win32::WriteValue(key, valueName, type, bytes);
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) { return win32::DeleteValue(key, valueName); }

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) { return win32::DeleteKey(key, subKey, false); }

LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) { return win32::DeleteKey(key, subKey, true); }

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved, LPSTR className,
                   DWORD* classSize, FILETIME* lastWrite)
{
    return win32::EnumKeyAs(key, index, name, nameSize, reserved, className, classSize, lastWrite);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize)
{
    return win32::EnumValueAs(key, index, name, nameSize, reserved, type, data, dataSize);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR className, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                      DWORD* maxValueLen, DWORD* securityDescriptor, FILETIME* lastWrite)
{
    if (reserved != nullptr || (className != nullptr && classSize == nullptr)) return ERROR_INVALID_PARAMETER;
    win32::OpenKey open;
    if (LONG rc = win32::Resolve(key, open); rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::string ownClass;
    Id keyCount = 0, keyMax = 0, classMax = 0, valueCount = 0, nameMax = 0, dataMax = 0;
    std::int64_t written = 0;
    LONG rc = win32::Store::Instance().Run(false, [&](sqlite3* db) -> LONG {
        win32::Statement self(db, "SELECT class, written FROM keys WHERE id = ?");
        self.Bind(1, open.key);
        if (!self.Step()) return ERROR_KEY_DELETED;
        ownClass = self.Text(0);
        written = self.Int(1);
        win32::Statement k(db,
                           "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                           "coalesce(max(length(CAST(class AS BLOB))), 0) FROM keys WHERE parent = ?");
        k.Bind(1, open.key);
        if (k.Step()) keyCount = k.Int(0), keyMax = k.Int(1), classMax = k.Int(2);
        win32::Statement v(db,
                           "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                           "coalesce(max(length(data)), 0) FROM vals WHERE key = ?");
        v.Bind(1, open.key);
        if (v.Step()) valueCount = v.Int(0), nameMax = v.Int(1), dataMax = v.Int(2);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (className != nullptr)
        if (LONG copied = CopyName(ownClass, className, classSize); copied != ERROR_SUCCESS) return copied;
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(keyCount);
    if (maxSubKeyLen != nullptr) *maxSubKeyLen = static_cast<DWORD>(keyMax);
    if (maxClassLen != nullptr) *maxClassLen = static_cast<DWORD>(classMax);
    if (values != nullptr) *values = static_cast<DWORD>(valueCount);
    if (maxValueNameLen != nullptr) *maxValueNameLen = static_cast<DWORD>(nameMax);
    if (maxValueLen != nullptr) *maxValueLen = static_cast<DWORD>(dataMax);
    if (securityDescriptor != nullptr) *securityDescriptor = 0;
    if (lastWrite != nullptr) *lastWrite = win32::FileTimeFromMs(written);
    return ERROR_SUCCESS;
}

// ---- UTF-16 forms ----

namespace {

// A UTF-16 name as UTF-8, keeping "null" apart from "empty".
struct Utf8Arg {
    explicit Utf8Arg(LPCWSTR wide) : isNull(wide == nullptr), text(win32::ToUtf8Name(wide)) {}
    const char* get() const { return isNull ? nullptr : text.c_str(); }
    bool isNull;
    std::string text;
};

}  // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM access,
                     void* security, HKEY* result, DWORD* disposition)
{
    Utf8Arg sub(subKey), cls(className);
    return win32::CreateKey(key, sub.get(), cls.get(), access, result, disposition);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result)
{
    Utf8Arg sub(subKey);
    return win32::OpenKeyAt(key, sub.get(), access, result);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize)
{
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    Utf8Arg name(valueName);
    DWORD storedType;
    std::string bytes;
    if (LONG rc = win32::ReadValue(key, name.get(), storedType, bytes); rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = storedType;
    return CopyData(win32::IsStringType(storedType) ? win32::StoredToWide(bytes) : bytes, data, dataSize);
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize)
{
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    Utf8Arg name(valueName);
    std::string bytes;
    if (win32::IsStringType(type))
        bytes = win32::WideToStored(data, dataSize);
    else if (data != nullptr)
        bytes.assign(reinterpret_cast<const char*>(data), dataSize);
    return win32::WriteValue(key, name.get(), type, bytes);
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    Utf8Arg name(valueName);
    return win32::DeleteValue(key, name.get());
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    Utf8Arg sub(subKey);
    return win32::DeleteKey(key, sub.get(), false);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey)
{
    Utf8Arg sub(subKey);
    return win32::DeleteKey(key, sub.get(), true);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR className,
                   DWORD* classSize, FILETIME* lastWrite)
{
    return win32::EnumKeyAs(key, index, name, nameSize, reserved, className, classSize, lastWrite);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize)
{
    return win32::EnumValueAs(key, index, name, nameSize, reserved, type, data, dataSize);
}
