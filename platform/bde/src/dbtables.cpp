#include "bde/dbtables.h"

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include <sqlite3.h>

#include "bde/aliases.h"

namespace {

// One connection per database file and process, as the engine keeps one
// session; opened on the first statement.
struct Databases {
    std::mutex mu;  // guards `open`
    std::map<std::string, sqlite3*> open;
};

Databases& TheDatabases()
{
    static Databases* databases = new Databases();
    return *databases;
}

[[noreturn]] void Fail(sqlite3* db, int code, const std::string& context)
{
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw EDBEngineError(message + (context.empty() ? "" : " (" + context + ")"), code);
}

sqlite3* Connect(const std::string& alias)
{
    std::optional<std::filesystem::path> path = bde::AliasPath(alias);
    if (!path) throw EDBEngineError("Unknown database: " + alias, SQLITE_CANTOPEN);
    Databases& d = TheDatabases();
    std::lock_guard lock(d.mu);
    auto it = d.open.find(path->string());
    if (it != d.open.end()) return it->second;
    sqlite3* db = nullptr;
    // Never creates the file: the set-up step does.
    int rc = sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw EDBEngineError("Cannot open database " + alias + ": " + message, rc);
    }
    // CamWard and CamWardMate share the file: wait for the other's write.
    sqlite3_busy_timeout(db, 10000);
    d.open.emplace(path->string(), db);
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

}  // namespace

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

TQuery::~TQuery() = default;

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
    if (select)
        for (int c = 0; c < columns; ++c) fields_.push_back(std::make_unique<TField>(sqlite3_column_name(stmt, c)));

    // The whole result is read at once, so no read lock outlives the call
    // and the other program can write while this query stays open.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!select) continue;
        std::vector<TDbValue> row;
        row.reserve(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
            case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
            default: {
                const unsigned char* t = sqlite3_column_text(stmt, c);
                row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
            }
            }
        }
        rows_.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        Close();
        Fail(db, rc, DatabaseName);
    }
    if (!select) {
        rowsAffected_ = sqlite3_changes(db);
        return;
    }
    active_ = true;
    First();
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
    position_ = 0;
    eof_ = rows_.empty();
    ShowRow();
}

void TQuery::Next()
{
    CheckActive();
    if (position_ + 1 < rows_.size()) {
        ++position_;
        ShowRow();
    } else {
        // The last row stays current, as the engine keeps it.
        eof_ = true;
    }
}

int TQuery::RecordCount()
{
    CheckActive();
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
    for (auto& [path, db] : d.open) sqlite3_close_v2(db);
    d.open.clear();
}

}  // namespace bde
