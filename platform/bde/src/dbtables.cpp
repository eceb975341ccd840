#include "bde/dbtables.h"

#include <cctype>
#include <cstdio>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "bde/aliases.h"

namespace {

// One connection per database file and process, as the engine keeps one
// session; opened on the first statement. With it, the queries whose
// selects still have rows to read on each connection.
struct Databases {
    std::mutex mu;  // guards `open` and `cursors`
    std::map<std::string, sqlite3*> open;
    std::map<sqlite3*, std::set<TQuery*>> cursors;
};

Databases& TheDatabases()
{
    static Databases* databases = new Databases();
    return *databases;
}

// A database file that is damaged, or empty where tables are asked for, is
// named with the set-up step that repairs it: the bare engine message tells
// the user neither which file nor what to do.
std::string Describe(sqlite3* db, int code, const std::string& context)
{
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    message += context.empty() ? "" : " (" + context + ")";
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    if (file == nullptr || *file == '\0') return message;
    // A change refused by a file that cannot be written: the file is named,
    // not only the alias.
    if ((code & 0xFF) == SQLITE_READONLY || (code & 0xFF) == SQLITE_PERM)
        return "The database file " + std::string(file) + " is read-only: the change cannot be saved (" + message +
               "). Make the file writable.";
    bool damaged = (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB;
    if (!damaged && (code & 0xFF) == SQLITE_ERROR && message.rfind("no such table", 0) == 0) {
        sqlite3_stmt* count = nullptr;
        damaged = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &count, nullptr) == SQLITE_OK &&
                  sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == 0;
        sqlite3_finalize(count);
        if (damaged) message = "it holds no tables";
    }
    if (!damaged) return message;
    return "The database file " + std::string(file) + " is damaged: " + message +
           ". Run \"camward-install --repair-database\" to keep it aside and start a new one.";
}

[[noreturn]] void Fail(sqlite3* db, int code, const std::string& context)
{
    throw EDBEngineError(Describe(db, code, context), code);
}

// The file name as a SQLite URI path.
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

sqlite3* Connect(const std::string& alias)
{
    std::string why;
    std::optional<std::filesystem::path> path = bde::AliasPath(alias, &why);
    if (!path)
        throw EDBEngineError("Unknown database: " + alias + ". " + why +
                                 ". Run \"camward-install\" to define the alias again.",
                             SQLITE_CANTOPEN);
    Databases& d = TheDatabases();
    std::lock_guard lock(d.mu);
    auto it = d.open.find(path->string());
    if (it != d.open.end()) return it->second;
    // Never creates the file: the set-up step does. A file its owner may
    // not write is read as it is; a change to it is refused naming it.
    struct stat st{};
    const bool readOnly = stat(path->c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
    auto open = [&](const char* mode, sqlite3** db) {
        const std::string uri = "file:" + UriPath(path->string()) + mode;
        return sqlite3_open_v2(uri.c_str(), db,
                               SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX |
                                   (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE),
                               nullptr);
    };
    sqlite3* db = nullptr;
    int rc = open(readOnly ? "?mode=ro" : "", &db);
    if (rc == SQLITE_OK && readOnly &&
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_CANTOPEN) {
        // No room for the log's index beside a read-only file: read it as
        // it stands.
        sqlite3_close(db);
        db = nullptr;
        rc = open("?immutable=1", &db);
    }
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw EDBEngineError("Cannot open database " + alias + " (" + path->string() + "): " + message, rc);
    }
    // CamWard and CamWardMate share the file: wait for the other's write.
    sqlite3_busy_timeout(db, 10000);
    try {
        d.open.emplace(path->string(), db);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

// The ":name" parameters of a statement, in order, without repeats; quoted
// text and comments hold none.
std::vector<std::string> ParameterNames(const std::string& text)
{
    std::vector<std::string> names;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : c;
            size_t end = text.find(close, i + 1);
            i = end == std::string::npos ? text.size() : end + 1;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
        } else if (c == ':' && i + 1 < text.size() &&
                   (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_')) {
            size_t end = i + 1;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
            std::string name = text.substr(i + 1, end - i - 1);
            bool seen = false;
            for (const std::string& n : names) seen = seen || SameText(n, name);
            if (!seen) names.push_back(name);
            i = end;
        } else {
            ++i;
        }
    }
    return names;
}

bool OnlyBlanks(const char* tail)
{
    for (; tail && *tail; ++tail)
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    return true;
}

std::string ValueText(const TDbValue& v)
{
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return FloatToStr(*d);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

int ValueInt(const TDbValue& v)
{
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<int>(*i);
    if (auto* d = std::get_if<double>(&v)) return static_cast<int>(std::trunc(*d));
    if (auto* s = std::get_if<std::string>(&v)) return StrToInt(*s);
    return 0;
}

double ValueFloat(const TDbValue& v)
{
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            size_t used = 0;
            double d = std::stod(*s, &used);
            if (used == s->size()) return d;
        } catch (...) {
        }
        throw EConvertError("'" + *s + "' is not a valid floating point value");
    }
    return 0;
}

// A row of the statement as values.
std::vector<TDbValue> ReadRow(sqlite3_stmt* stmt, int columns)
{
    std::vector<TDbValue> row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default: {
            const unsigned char* t = sqlite3_column_text(stmt, c);
            row.emplace_back(
                std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
        }
        }
    }
    return row;
}

}  // namespace

// The registry of open selects. Lock order: the registry, then a query's
// cursor lock; a query never takes the registry while holding its own.
struct QueryCursors {
    static void Register(TQuery* q)
    {
        Databases& d = TheDatabases();
        std::lock_guard lock(d.mu);
        d.cursors[q->db_].insert(q);
    }
    static void Unregister(TQuery* q)
    {
        Databases& d = TheDatabases();
        std::lock_guard lock(d.mu);
        for (auto& [db, queries] : d.cursors) queries.erase(q);
    }
    // Reads the rest of every open select on `db` but `except`'s, with the
    // registry held.
    static void ReadAheadLocked(Databases& d, sqlite3* db, const TQuery* except)
    {
        auto it = d.cursors.find(db);
        if (it == d.cursors.end()) return;
        for (auto q = it->second.begin(); q != it->second.end();) {
            if (*q == except) {
                ++q;
                continue;
            }
            {
                // An error is kept in the query; its owner meets it when it
                // reads on.
                std::lock_guard own((*q)->cursorMu_);
                (*q)->ReadRestLocked();
            }
            q = it->second.erase(q);
        }
    }
    static void ReadAhead(sqlite3* db, const TQuery* except)
    {
        Databases& d = TheDatabases();
        std::lock_guard lock(d.mu);
        ReadAheadLocked(d, db, except);
    }
};

std::string TParam::AsString() const { return ValueText(value_); }
int TParam::AsInteger() const { return ValueInt(value_); }
double TParam::AsFloat() const { return ValueFloat(value_); }

std::string TField::AsString() const { return ValueText(value_); }
int TField::AsInteger() const { return ValueInt(value_); }
double TField::AsFloat() const { return ValueFloat(value_); }

TQuery::TQuery(TComponent* owner) : TComponent(owner)
{
    sql_.OnChange = [this](TObject*) { SqlChanged(); };
}

TQuery::~TQuery() { Close(); }

void TQuery::SqlChanged()
{
    Close();
    params_.clear();
    for (const std::string& name : ParameterNames(sql_.Text())) params_.push_back(std::make_unique<TParam>(name));
}

TParam* TQuery::ParamByName(std::string_view name)
{
    for (auto& p : params_)
        if (SameText(p->Name, name)) return p.get();
    throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

void TQuery::Close()
{
    QueryCursors::Unregister(this);
    {
        std::lock_guard own(cursorMu_);
        FinishStatementLocked();
        readErrorCode_ = 0;
        readError_.clear();
    }
    active_ = false;
    eof_ = true;
    position_ = 0;
    rows_.clear();
    fields_.clear();
}

void TQuery::Open() { Run(true); }

void TQuery::ExecSQL() { Run(false); }

void TQuery::Run(bool select)
{
    Close();
    rowsAffected_ = 0;
    sqlite3* db = Connect(DatabaseName);
    const std::string text = sql_.Text();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK) Fail(db, rc, DatabaseName);
    // One statement per run: text after it would be a second one.
    if (stmt == nullptr || !OnlyBlanks(tail)) {
        sqlite3_finalize(stmt);
        throw EDatabaseError(stmt == nullptr ? "No SQL statement available" : "Only one SQL statement is allowed");
    }
    struct Finalizer {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{stmt};

    for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
        const char* raw = sqlite3_bind_parameter_name(stmt, i);
        if (raw == nullptr) throw EDatabaseError("Unnamed parameters are not supported");
        TParam* param = ParamByName(raw + 1);
        if (!param->Assigned()) throw EDatabaseError("No value for parameter '" + param->Name + "'");
        const TDbValue& v = param->Value();
        if (auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(stmt, i, *n);
        else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, i, *d);
        else if (auto* s = std::get_if<std::string>(&v))
            rc = sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else rc = sqlite3_bind_null(stmt, i);
        if (rc != SQLITE_OK) Fail(db, rc, DatabaseName);
    }

    const int columns = sqlite3_column_count(stmt);
    if (select && columns == 0) throw EDatabaseError("Error creating cursor handle");
    // A statement that writes or ends a transaction would change or abort
    // the rows other open selects have yet to read: they read them first.
    if (!sqlite3_stmt_readonly(stmt) || columns == 0) QueryCursors::ReadAhead(db, this);
    if (!select) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) Fail(db, rc, DatabaseName);
        rowsAffected_ = sqlite3_changes(db);
        return;
    }
    for (int c = 0; c < columns; ++c) fields_.push_back(std::make_unique<TField>(sqlite3_column_name(stmt, c)));

    // The statement stays with the query for the rows to come.
    finalizer.s = nullptr;
    {
        std::lock_guard own(cursorMu_);
        db_ = db;
        stmt_ = stmt;
        // The first row and the one after it; a select whose first row
        // fails does not open.
        if (FetchRowLocked()) FetchRowLocked();
        if (rows_.empty() && readErrorCode_ != 0) {
            fields_.clear();
            const EDBEngineError error(readError_, readErrorCode_);
            readErrorCode_ = 0;
            readError_.clear();
            throw error;
        }
    }
    if (stmt_) QueryCursors::Register(this);
    active_ = true;
    First();
}

// Reads one row of the open statement; at its end, or on an error (kept
// for RaiseReadErrorLocked), finishes it and answers false.
bool TQuery::FetchRowLocked()
{
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        rows_.push_back(ReadRow(stmt_, static_cast<int>(fields_.size())));
        return true;
    }
    if (rc == SQLITE_DONE) {
        FinishStatementLocked();
        return false;
    }
    // Met when the query moves past the rows read before it.
    readErrorCode_ = rc;
    readError_ = Describe(db_, rc, DatabaseName);
    FinishStatementLocked();
    return false;
}

void TQuery::ReadRestLocked()
{
    while (FetchRowLocked()) {
    }
}

void TQuery::FinishStatementLocked()
{
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

void TQuery::RaiseReadErrorLocked()
{
    if (readErrorCode_ != 0) throw EDBEngineError(readError_, readErrorCode_);
}

void TQuery::CheckActive() const
{
    if (!active_) throw EDatabaseError(Name.empty() ? "Query is closed" : Name + ": Cannot perform this operation on a closed dataset");
}

void TQuery::ShowRow()
{
    for (size_t c = 0; c < fields_.size(); ++c)
        fields_[c]->value_ = position_ < rows_.size() ? rows_[position_][c] : TDbValue{};
}

void TQuery::First()
{
    CheckActive();
    std::lock_guard own(cursorMu_);
    position_ = 0;
    eof_ = rows_.empty();
    ShowRow();
}

void TQuery::Next()
{
    CheckActive();
    std::lock_guard own(cursorMu_);
    // Rows read ahead for another statement come before its error.
    if (position_ + 1 >= rows_.size()) RaiseReadErrorLocked();
    if (position_ + 1 < rows_.size()) {
        ++position_;
        ShowRow();
        // Keep one row ahead, so the end is known when the last row shows.
        if (position_ + 1 >= rows_.size()) FetchRowLocked();
    } else {
        // The last row stays current, as the engine keeps it.
        eof_ = true;
    }
}

int TQuery::RecordCount()
{
    CheckActive();
    std::lock_guard own(cursorMu_);
    ReadRestLocked();
    RaiseReadErrorLocked();
    return static_cast<int>(rows_.size());
}

TField* TQuery::FindField(std::string_view name)
{
    for (auto& f : fields_)
        if (SameText(f->FieldName, name)) return f.get();
    return nullptr;
}

TField* TQuery::FieldByName(std::string_view name)
{
    CheckActive();
    if (TField* f = FindField(name)) return f;
    throw EDatabaseError((Name.empty() ? "Query" : Name) + ": Field '" + std::string(name) + "' not found");
}

TField* TQuery::Fields(int index)
{
    CheckActive();
    if (index < 0 || index >= FieldCount()) throw EDatabaseError("Field index out of range");
    return fields_[static_cast<size_t>(index)].get();
}

namespace bde {

void CloseDatabases()
{
    Databases& d = TheDatabases();
    std::lock_guard lock(d.mu);
    // Open selects keep the rows they have yet to read.
    for (auto& [path, db] : d.open) {
        QueryCursors::ReadAheadLocked(d, db, nullptr);
        sqlite3_close_v2(db);
    }
    d.open.clear();
    d.cursors.clear();
}

}  // namespace bde
