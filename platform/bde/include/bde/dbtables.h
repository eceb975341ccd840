// Queries on a database alias, over SQLite.
//
// Every statement runs as the programs write it: Close, SQL->Clear,
// SQL->Add, then Open (a select: the query then stands on its first row) or
// ExecSQL (anything else). A select reads its rows as the query moves over
// them (one row ahead, so the last row read ends the statement): showing
// the first few rows of a long result costs those rows, not the result. A
// query left open before its end keeps its statement until Close; any
// statement that writes (or begins, ends or rolls back a transaction) on
// the same database first reads the rest of every such query into memory,
// so an open query keeps the rows it had when it was opened and never holds
// the database up. Parameters written ":name" in the text are
// bound, never pasted into it; ParamByName sets their values before Open or
// ExecSQL. Rows come back in the order the statement gives: a select
// without "Order By" on a table returns the table's order (its rows in the
// order they were inserted).
//
// A query never creates a database or a table: an undefined alias, a
// missing database file, a missing table or any other error of the
// database raises EDBEngineError with the database's own message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vcl/classes.h"
#include "vcl/sysutils.h"

struct sqlite3;
struct sqlite3_stmt;

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

class EDBEngineError : public EDatabaseError {
public:
    EDBEngineError(std::string message, int code) : EDatabaseError(std::move(message)), ErrorCode(code) {}
    int ErrorCode;  // the database's result code
};

// A value of a parameter or a field: null, integer, real or text.
using TDbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

class TParam {
public:
    explicit TParam(std::string name) : Name(std::move(name)) {}
    const std::string Name;

    std::string AsString() const;
    int AsInteger() const;
    double AsFloat() const;
    void SetAsString(std::string_view value) { Set(std::string(value)); }
    void SetAsInteger(std::int64_t value) { Set(value); }
    void SetAsFloat(double value) { Set(value); }
    // Null, on purpose.
    void Clear() { Set(std::monostate{}); }
    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    // Whether a value (or null) was given since the statement was set.
    bool Assigned() const { return assigned_; }
    const TDbValue& Value() const { return value_; }

private:
    void Set(TDbValue value)
    {
        value_ = std::move(value);
        assigned_ = true;
    }
    TDbValue value_;
    bool assigned_ = false;
};

class TField {
public:
    explicit TField(std::string name) : FieldName(std::move(name)) {}
    const std::string FieldName;

    // Text of the value (a number in decimal, null as "").
    std::string AsString() const;
    // EConvertError for text that is not a number; null is 0.
    int AsInteger() const;
    double AsFloat() const;
    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    const TDbValue& Value() const { return value_; }

private:
    friend class TQuery;
    TDbValue value_;
};

class TQuery : public TComponent {
public:
    explicit TQuery(TComponent* owner);
    ~TQuery() override;

    // The alias the query runs on.
    std::string DatabaseName;
    // The statement text; changing it closes the query and makes its
    // parameters anew.
    TStrings* SQL() { return &sql_; }

    void Open();
    void Close();
    void ExecSQL();
    bool Active() const { return active_; }

    // EDatabaseError when the statement has no such parameter.
    TParam* ParamByName(std::string_view name);
    int ParamCount() const { return static_cast<int>(params_.size()); }

    // Fields of the current row; EDatabaseError when there is no such
    // column or the query is not open.
    TField* FieldByName(std::string_view name);
    TField* FindField(std::string_view name);
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField* Fields(int index);

    bool Eof() const { return eof_; }
    bool Bof() const { return position_ == 0; }
    void First();
    void Next();
    // The number of rows of the result (reads the rest of it).
    int RecordCount();
    // Rows changed by the last ExecSQL.
    int RowsAffected() const { return rowsAffected_; }

private:
    friend struct QueryCursors;
    void SqlChanged();
    // Runs the statement; a select keeps its statement for the rows to come.
    void Run(bool select);
    void ShowRow();
    void CheckActive() const;
    // Under cursorMu_: reads one more row of the open statement (false at
    // its end or on an error, either of which finishes it); reads all of
    // them.
    bool FetchRowLocked();
    void ReadRestLocked();
    void FinishStatementLocked();
    // Throws the error a read of the statement met, if any.
    void RaiseReadErrorLocked();

    TStringList sql_;
    std::vector<std::unique_ptr<TParam>> params_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<std::vector<TDbValue>> rows_;
    bool active_ = false;
    bool eof_ = true;
    size_t position_ = 0;
    int rowsAffected_ = 0;
    // The open select's statement while rows remain, its database, and an
    // error met reading ahead for another statement.
    std::mutex cursorMu_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int readErrorCode_ = 0;
    std::string readError_;
};

namespace bde {

// Closes this process's connections to the databases (tests that remove a
// database file; the next statement reopens).
void CloseDatabases();

}  // namespace bde
